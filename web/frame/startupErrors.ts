// Bridges the framework's own error reporting to the start page's guard.
import type { App } from 'vue'
import type { WebViewPrecheck } from './webViewProbe'

declare global {
  interface Window {
    __YVO_ANDROID_WEBVIEW_PRECHECK__?: WebViewPrecheck
    __YVO_SHOULD_IGNORE_STARTUP_ERROR__?: (message: string) => boolean
    __YVO_SHOW_STARTUP_FALLBACK__?: (reason?: string) => void
    __YVO_EXIT_APP__?: () => void
  }
}

export const APP_MOUNTED_CLASS = 'app-mounted'

export function isAppMounted(): boolean {
  return document.documentElement.classList.contains(APP_MOUNTED_CLASS)
}

/** Disarms the start-up guard: from here on errors only reach the diagnostic log. */
export function markAppMounted(): void {
  document.documentElement.classList.add(APP_MOUNTED_CLASS)
}

function errorText(err: unknown): string {
  if (err instanceof Error) return err.message
  try {
    return String(err)
  } catch {
    return ''
  }
}

/**
 * Vue hands render and setup errors to app.config.errorHandler instead of letting them
 * reach the window, so the guard's error listener never hears of them. Until the mount
 * is marked they are passed to the guard, so a failed first render shows the fallback
 * panel instead of a blank window; afterwards they are logged only.
 */
export function installStartupErrorHandler(app: App): void {
  const previous = app.config.errorHandler
  app.config.errorHandler = (err, instance, info) => {
    console.error('[App] 界面错误:', err, info)
    if (!isAppMounted()) {
      try {
        window.__YVO_SHOW_STARTUP_FALLBACK__?.(errorText(err))
      } catch {
        // The guard is best effort; the error is logged above.
      }
    }
    previous?.(err, instance, info)
  }
}
