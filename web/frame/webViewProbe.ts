// Judges from the user agent whether an Android web view is too old to run the
// interface well, and rations the old-web-view notice to once a week.

/** The start page's own check, kept in a window global by its inline guard. */
export interface WebViewPrecheck {
  isAndroid: boolean
  chromeMajor: number | null
  lacksModule: boolean
  tooOld: boolean
}

export interface WebViewProbeResult {
  userAgent: string
  isAndroid: boolean
  isWebView: boolean
  androidMajor: number | null
  chromeMajor: number | null
  lacksModuleSupport: boolean
  legacyAndroid: boolean
  legacyWebView: boolean
  criticalLegacyWebView: boolean
  needsCompatibilityWarning: boolean
  supportedInstallFloor: string
  minimumWebViewFloor: string
  recommendedFloor: string
}

export const LEGACY_NOTICE_STORAGE_KEY = 'yvo_legacy_android_notice_at'
export const LEGACY_NOTICE_INTERVAL_MS = 10080 * 60 * 1000

export function readWebViewPrecheck(): WebViewPrecheck | null {
  const value = (globalThis as { __YVO_ANDROID_WEBVIEW_PRECHECK__?: unknown }).__YVO_ANDROID_WEBVIEW_PRECHECK__
  return typeof value === 'object' && value !== null ? (value as WebViewPrecheck) : null
}

function majorAfter(pattern: RegExp, text: string): number | null {
  const match = pattern.exec(text)
  return match ? Number.parseInt(match[1], 10) : null
}

function knownBelow(value: number | null, limit: number): boolean {
  return value !== null && value !== 0 && value < limit
}

function currentUserAgent(): string {
  try {
    return globalThis.navigator?.userAgent ?? ''
  } catch {
    return ''
  }
}

export function detectLegacyWebView(userAgent: string = currentUserAgent()): WebViewProbeResult {
  const ua = typeof userAgent === 'string' ? userAgent : ''
  const precheck = readWebViewPrecheck()
  const isAndroid = /android/i.test(ua)
  const isWebView = /\bwv\b/i.test(ua) || /\bVersion\/\d+\.\d+\s+Chrome\//i.test(ua)
  const androidMajor = majorAfter(/android\s+(\d+)/i, ua)
  const chromeMajor = majorAfter(/(?:chrome|crios)\/(\d+)/i, ua)
  const legacyAndroid = knownBelow(androidMajor, 10)
  const legacyWebView = knownBelow(chromeMajor, 80)
  const criticalLegacyWebView = isAndroid && (knownBelow(chromeMajor, 61) || precheck?.tooOld === true)
  return {
    userAgent: ua,
    isAndroid,
    isWebView,
    androidMajor,
    chromeMajor,
    lacksModuleSupport: precheck?.lacksModule === true,
    legacyAndroid,
    legacyWebView,
    criticalLegacyWebView,
    needsCompatibilityWarning: isAndroid && (legacyAndroid || legacyWebView || criticalLegacyWebView),
    supportedInstallFloor: 'Android 7.0 / API 24',
    minimumWebViewFloor: 'Chrome/WebView 61+',
    recommendedFloor: 'Android 10+',
  }
}

/** True at most once per 7 days (and records the time); always true without storage. */
export function shouldShowLegacyNotice(now: number = Date.now()): boolean {
  try {
    const raw = globalThis.localStorage.getItem(LEGACY_NOTICE_STORAGE_KEY)
    const last = raw === null || raw.trim() === '' ? Number.NaN : Number(raw)
    if (Number.isFinite(last) && now - last < LEGACY_NOTICE_INTERVAL_MS) return false
    globalThis.localStorage.setItem(LEGACY_NOTICE_STORAGE_KEY, String(now))
    return true
  } catch {
    return true
  }
}
