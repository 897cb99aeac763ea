// The frame's public surface for the rest of the interface.
export { t, locale, isEnglish, setLocale, toggleLocale, interpolatePlaceholders, LocaleService, useLocale } from './locale'
export type { Locale, PlaceholderParams } from './locale'
export { englishDictionary } from './englishDictionary'
export { ToastService } from './toastService'
export type { ToastEntry, ToastType } from './toastService'
export { ConfirmService } from './confirmService'
export type { ConfirmOptions } from './confirmService'
export { ModalBackStack, registerModal, openModalCount, closeTopmostModal } from './modalBackStack'
export {
  THEME_STORAGE_KEY,
  PHONE_MAX_WIDTH,
  applyTheme,
  applySafeAreaInsets,
  currentTheme,
  initSafeAreaInsets,
  initialTheme,
  isPhoneWidth,
  toggleTheme,
} from './theme'
export type { SafeAreaInsets, Theme } from './theme'
export {
  appendDiagnosticLog,
  buildDiagnosticReport,
  clearDiagnosticLog,
  installDiagnosticCapture,
  readDiagnosticLog,
} from './diagnosticLog'
export type { DiagnosticEntry } from './diagnosticLog'
export { detectLegacyWebView, shouldShowLegacyNotice } from './webViewProbe'
export type { WebViewPrecheck, WebViewProbeResult } from './webViewProbe'
export { appManifest } from './appManifest'
export { installStartupErrorHandler, markAppMounted, isAppMounted } from './startupErrors'
