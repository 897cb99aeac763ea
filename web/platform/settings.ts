// Deployment settings: values the program reads but does not hard-code (service
// addresses, host names, recipients). Each one is looked up, in order, in local
// storage under "yvo_setting_" + name (so a browser user or a test can set it at run
// time), then in the build-time variable VITE_YVO_<NAME> (name in upper snake case),
// then in the default below. The desktop program supplies none of its own: it is
// built with them.

export const SETTING_DEFAULTS = {
  /** Base address of the grid-to-place lookup service, e.g. "http://127.0.0.1:8080". */
  gridApiBase: '',
  /** Base address of the public callsign lookup page. */
  callsignLookupBase: '',
  /** Station address used for relay switching when a caller gives none. */
  defaultControlAddress: '',
  /** Default APRS control server (a ws:// or wss:// URL). */
  defaultControlServer: '',
  /** The station's local network name quoted in hints. */
  stationLocalName: '',
  /** Public web host named in hints. */
  publicHintHost: '',
  /** Example LAN address shown in the address dialog's placeholders, e.g. "192.168.1.100". */
  exampleLanAddress: '',
  /** Dynamic-DNS name shown in the address dialog's placeholder (":40088" is added). */
  ddnsPlaceholderName: '',
  /** Public web hosts (comma separated) where the usage ping and public-site tools act. */
  publicHosts: '',
  /** The project's source page, linked from the footer. */
  sourcePageUrl: '',
  /** Content-delivery source allowed by the content security policy. */
  cdnSource: '',
  /** Callsign spoken by the voice test. */
  voiceTestCallsign: 'TAVLOX',
  /** Recipient of the wish wall and its SSID. */
  wishRecipient: 'TAVLOX',
  wishRecipientSsid: '1',

  // Information pages. Empty addresses leave their links inert.
  /** The V2 web edition on the maker's public web host (the about page's first chip). */
  v2WebUrl: '',
  /** Name of the code-hosting service that holds the project; empty: the source page's host name. */
  sourceHostName: '',
  /** The project's issue page. */
  issuePageUrl: '',
  /** Friend links; a "{host}" in the log panel's address becomes the station's host. */
  friendLinkDesigner: '',
  friendLinkPanel: '',
  friendLinkMap: '',
  friendLinkConsole: '',
  friendLinkNotes: '',
  friendLinkUnknown: '',
  /** The maker's download host (installers under "/downloads") and the package names there. */
  downloadHost: '',
  downloadWin64File: '',
  downloadWin32File: '',
  downloadApkFile: '',
  /** The program's page in Apple's App Store. */
  iosAppStoreUrl: '',
} as const

export type SettingName = keyof typeof SETTING_DEFAULTS

const STORAGE_PREFIX = 'yvo_setting_'

function envName(name: string): string {
  return 'VITE_YVO_' + name.replace(/[A-Z]/g, (c) => '_' + c).toUpperCase()
}

export function getSetting(name: SettingName): string {
  try {
    const stored = globalThis.localStorage?.getItem(STORAGE_PREFIX + name)
    if (stored !== null && stored !== undefined) return stored
  } catch {
    // Storage can be unavailable (privacy mode); fall through to the built-in value.
  }
  const env = (import.meta as { env?: Record<string, string | undefined> }).env
  const fromEnv = env?.[envName(name)]
  if (typeof fromEnv === 'string' && fromEnv !== '') return fromEnv
  return SETTING_DEFAULTS[name]
}

export function setSetting(name: SettingName, value: string): void {
  try {
    globalThis.localStorage?.setItem(STORAGE_PREFIX + name, value)
  } catch (err) {
    console.warn('[settings] set failed:', err)
  }
}
