// The interface's start-up: diagnostic capture first, then the platform, the
// application with its store registry and router, the mount, and the mark that
// disarms the start page's guard. Native-host steps are skipped in the desktop shell.
import { createApp, type App as VueApp } from 'vue'
import { createPinia, type Pinia } from 'pinia'
import type { Router } from 'vue-router'
import App from './App.vue'
import { appendDiagnosticLog, installDiagnosticCapture } from '../frame/diagnosticLog'
import { installBackListener } from '../frame/modalBackStack'
import { appRouter } from './routes'
import { installStartupErrorHandler, markAppMounted } from '../frame/startupErrors'
import { initSafeAreaInsets } from '../frame/theme'
import { ToastService } from '../frame/toastService'
import { detectLegacyWebView, shouldShowLegacyNotice } from '../frame/webViewProbe'
import { getHostPlatform, getHostPlugin, isNativeHost } from '../platform/host'
import { getPlatformServices } from '../platform/services'
import { useLocationStore } from '../location/locationStore'

export const PORTABLE_BEACON_PATH = '/__portable-client-closed'
const DEV_SERVER_PORT = '5173'
const LEGACY_NOTICE_MS = 8000

/** One state-store registry per page load; every store of the interface lives in it. */
export const storeRegistry: Pinia = createPinia()

/** The portable edition's local server serves from 127.0.0.1 on a port of its own. */
export function shouldSendPortableBeacon(loc: { hostname: string; port: string }): boolean {
  return loc.hostname === '127.0.0.1' && loc.port !== '' && loc.port !== DEV_SERVER_PORT
}

/** The path a deep link opens, or null for a link that is not ours or does not parse. */
export function deepLinkPath(url: unknown): string | null {
  if (typeof url !== 'string') return null
  try {
    return new URL(url).host === 'location-report' ? '/location-report' : null
  } catch {
    return null
  }
}

interface AppPlugin {
  addListener(event: string, listener: (data: { url?: string }) => void): unknown
}

function installPortableBeacon(): void {
  if (!shouldSendPortableBeacon(window.location)) return
  window.addEventListener('pagehide', () => {
    if (typeof navigator.sendBeacon === 'function') navigator.sendBeacon(PORTABLE_BEACON_PATH)
  })
}

function listenToDeepLinks(router: Router): void {
  const plugin = getHostPlugin<AppPlugin>('App')
  try {
    void plugin?.addListener('appUrlOpen', (data) => {
      const path = deepLinkPath(data?.url)
      if (path) void router.push(path)
    })
  } catch (err) {
    console.warn('[Bootstrap] appUrlOpen listener failed:', err)
  }
}

function probeAndroidWebView(): void {
  const probe = detectLegacyWebView(navigator.userAgent)
  const warn = probe.needsCompatibilityWarning
  const message = probe.criticalLegacyWebView
    ? 'Android WebView 版本过旧'
    : warn
      ? 'Android 旧系统兼容性风险'
      : 'Android 运行环境'
  appendDiagnosticLog(warn ? 'warn' : 'info', message, probe)
  if (warn && shouldShowLegacyNotice()) {
    ToastService.warning(
      probe.criticalLegacyWebView
        ? '当前 WebView/Chrome 过旧，请先升级系统 WebView 或 Chrome'
        : '当前 Android/WebView 较旧，如遇白屏或闪退请导出诊断日志',
      LEGACY_NOTICE_MS,
    )
  }
}

/** Runs the start-up with a given router (the bootstrap's own one by default). */
export function startApplicationWith(router: Router): VueApp {
  installDiagnosticCapture()
  const native = isNativeHost()
  const platform = getHostPlatform()
  if (native) document.documentElement.classList.add('native-' + platform)
  installPortableBeacon()
  if (native && platform === 'android') void initSafeAreaInsets()
  getPlatformServices()

  // The dialog Back handling listens ahead of the router's own history listener.
  installBackListener()
  const app = createApp(App)
  installStartupErrorHandler(app)
  app.use(storeRegistry)
  app.use(router)
  if (native) listenToDeepLinks(router)

  app.mount('#app')
  markAppMounted()

  if (native && platform === 'android') probeAndroidWebView()
  // Last, in every host: on the desktop its location calls do nothing.
  void useLocationStore(storeRegistry).init()
  return app
}

export function startApplication(): void {
  startApplicationWith(appRouter)
}
