import { afterEach, describe, expect, it } from 'vitest'
import { LEGACY_NOTICE_INTERVAL_MS, LEGACY_NOTICE_STORAGE_KEY, detectLegacyWebView, shouldShowLegacyNotice } from './webViewProbe'

const host = globalThis as { __YVO_ANDROID_WEBVIEW_PRECHECK__?: unknown }
afterEach(() => {
  delete host.__YVO_ANDROID_WEBVIEW_PRECHECK__
  localStorage.clear()
})

const ANDROID9_WV79 =
  'Mozilla/5.0 (Linux; Android 9; SM-G960F Build/PPR1; wv) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/79.0.3945.136 Mobile Safari/537.36'
const DESKTOP_CHROME_70 = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/70.0.3538.77 Safari/537.36'

describe('detectLegacyWebView', () => {
  it('Android 9 with Chrome 79 warns but is not critical', () => {
    expect(detectLegacyWebView(ANDROID9_WV79)).toMatchObject({
      isAndroid: true,
      isWebView: true,
      androidMajor: 9,
      chromeMajor: 79,
      legacyAndroid: true,
      legacyWebView: true,
      criticalLegacyWebView: false,
      needsCompatibilityWarning: true,
      supportedInstallFloor: 'Android 7.0 / API 24',
      minimumWebViewFloor: 'Chrome/WebView 61+',
      recommendedFloor: 'Android 10+',
    })
  })

  it('a desktop user agent never needs the warning', () => {
    expect(detectLegacyWebView(DESKTOP_CHROME_70)).toMatchObject({
      isAndroid: false,
      isWebView: false,
      legacyWebView: true,
      criticalLegacyWebView: false,
      needsCompatibilityWarning: false,
    })
  })

  it.each([
    ['Linux; Android 12; Pixel) Chrome/60.0', { criticalLegacyWebView: true, legacyAndroid: false }],
    ['Linux; android 10; X) CriOS/0.1', { chromeMajor: 0, legacyWebView: false, needsCompatibilityWarning: false }],
    ['Linux; Android 0; X) Chrome/120', { androidMajor: 0, legacyAndroid: false, needsCompatibilityWarning: false }],
    ['Linux; Android; X)', { androidMajor: null, chromeMajor: null, needsCompatibilityWarning: false }],
    ['Version/4.0.1 Chrome/100', { isWebView: false }],
  ])('%s', (ua, expected) => {
    expect(detectLegacyWebView(ua)).toMatchObject(expected)
  })

  it('takes tooOld and lacksModule from the start page precheck', () => {
    host.__YVO_ANDROID_WEBVIEW_PRECHECK__ = { isAndroid: true, chromeMajor: null, lacksModule: true, tooOld: true }
    expect(detectLegacyWebView('Linux; Android 11; X)')).toMatchObject({
      lacksModuleSupport: true,
      criticalLegacyWebView: true,
      needsCompatibilityWarning: true,
    })
  })
})

describe('shouldShowLegacyNotice', () => {
  it('true, then false until exactly 7 days later', () => {
    const t0 = 1_700_000_000_000
    expect(shouldShowLegacyNotice(t0)).toBe(true)
    expect(localStorage.getItem(LEGACY_NOTICE_STORAGE_KEY)).toBe(String(t0))
    expect(shouldShowLegacyNotice(t0 + LEGACY_NOTICE_INTERVAL_MS - 1)).toBe(false)
    expect(localStorage.getItem(LEGACY_NOTICE_STORAGE_KEY)).toBe(String(t0))
    expect(shouldShowLegacyNotice(t0 + LEGACY_NOTICE_INTERVAL_MS)).toBe(true)
    expect(LEGACY_NOTICE_INTERVAL_MS).toBe(604_800_000)
  })

  it.each([['garbage'], ['']])('a stored %j counts as none', (stored) => {
    localStorage.setItem(LEGACY_NOTICE_STORAGE_KEY, stored)
    expect(shouldShowLegacyNotice(5)).toBe(true)
  })
})
