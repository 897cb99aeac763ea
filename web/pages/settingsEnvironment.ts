// What the settings page reads from its surroundings: whether it runs in the desktop
// shell, on a phone, or in an Android web view too old for the confirmation dialogs.
import { readWebViewPrecheck, type WebViewPrecheck } from '../frame/webViewProbe'
import { getHostPlatform, isNativeHost } from '../platform/host'

/** The desktop shell defines `shellBridge` before any page script runs. */
export function hasShellBridge(): boolean {
  try {
    const value = (globalThis as { shellBridge?: unknown }).shellBridge
    return typeof value === 'object' && value !== null
  } catch {
    return false
  }
}

const MOBILE_AGENT = /Android|webOS|iPhone|iPad|iPod|BlackBerry|IEMobile|Opera Mini/i

export function isMobileUserAgent(userAgent: string): boolean {
  return MOBILE_AGENT.test(userAgent)
}

export function currentUserAgent(): string {
  try {
    return globalThis.navigator?.userAgent ?? ''
  } catch {
    return ''
  }
}

/** The web view's Chrome major version: the start page's record first, else the user agent. */
export function chromeMajorVersion(precheck: WebViewPrecheck | null, userAgent: string): number | null {
  if (precheck?.isAndroid && typeof precheck.chromeMajor === 'number' && precheck.chromeMajor > 0) return precheck.chromeMajor
  const match = /(?:Chrome|CriOS)\/(\d+)/.exec(userAgent)
  return match ? Number.parseInt(match[1], 10) : null
}

/**
 * Android host with a web view below Chrome 64: its dialogs misbehave, so the sync
 * buttons skip their confirmations and the page settles the layout after input.
 */
export function isOldAndroidWebView(
  env: { androidHost: boolean; precheck: WebViewPrecheck | null; userAgent: string } = {
    androidHost: isNativeHost() && getHostPlatform() === 'android',
    precheck: readWebViewPrecheck(),
    userAgent: currentUserAgent(),
  },
): boolean {
  if (!env.androidHost) return false
  const major = chromeMajorVersion(env.precheck, env.userAgent)
  return major !== null && major < 64
}
