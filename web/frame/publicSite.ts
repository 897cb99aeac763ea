// The tools shown only on the maker's public web host: the download list and the
// chat-group picture. The desktop program serves its pages from its own origin, so
// there they never appear.
import { isDesktopShell } from '../platform/fileExchange'
import { getSetting, type SettingName } from '../platform/settings'

export const WECHAT_GROUP_IMAGE = '/wechat-group.jpg'
export const PUBLIC_SITE_MARK = 'Web V2.03'

export interface PublicDownload {
  platform: string
  titleKey: string
  title: string
  hintKey: string
  hint: string
  url: string
}

/** True for a page served, outside the desktop program, from one of the hosts in `publicHosts`. */
export function isPublicHost(env: { hostname: string; publicHosts: string; isDesktopShell: boolean }): boolean {
  if (env.isDesktopShell) return false
  const hosts = env.publicHosts
    .split(',')
    .map((h) => h.trim().toLowerCase())
    .filter((h) => h !== '')
  return hosts.includes(env.hostname.toLowerCase())
}

/** True when the page is served from one of the configured public web hosts. */
export function isPublicSiteHost(hostname: string = globalThis.location?.hostname ?? ''): boolean {
  return isPublicHost({ hostname, publicHosts: getSetting('publicHosts'), isDesktopShell: isDesktopShell() })
}

function downloadUrl(file: SettingName): string {
  const host = getSetting('downloadHost').trim().replace(/\/+$/, '')
  const name = getSetting(file).trim()
  return host && name ? host + '/downloads/' + encodeURIComponent(name) : ''
}

export function publicDownloads(): PublicDownload[] {
  return [
    {
      platform: 'Win64',
      titleKey: 'public.windowsX64',
      title: 'Windows 桌面版 Win64',
      hintKey: 'public.windowsX64Hint',
      hint: '推荐 Win10 / Win11 64 位用户下载，不依赖外部浏览器。',
      url: downloadUrl('downloadWin64File'),
    },
    {
      platform: 'Win32',
      titleKey: 'public.windowsX86',
      title: 'Windows 桌面版 Win32',
      hintKey: 'public.windowsX86Hint',
      hint: '32 位 Windows 或兼容备用版本，64 位系统也可运行。',
      url: downloadUrl('downloadWin32File'),
    },
    {
      platform: 'APK',
      titleKey: 'public.androidApk',
      title: 'Android APK V2.02',
      hintKey: 'public.androidApkHint',
      hint: 'V2.02 兼容性升级版，适用于安卓手机、平板和部分车机。',
      url: downloadUrl('downloadApkFile'),
    },
    {
      platform: 'iOS',
      titleKey: 'public.iosApp',
      title: 'iOS App Store',
      hintKey: 'public.iosAppHint',
      hint: '前往 App Store 下载 YVO Dashboard。',
      url: getSetting('iosAppStoreUrl').trim(),
    },
  ]
}

/** The download rows with the settings read while the interface loads. */
export const PUBLIC_DOWNLOADS: readonly PublicDownload[] = Object.freeze(publicDownloads())
