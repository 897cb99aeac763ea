// Navigation entries and the small constants shared by the pages, plus the two
// module-level entry points of the locator-to-place lookup.
import { getPlatformServices } from '../platform/services'
import type { GridAddress } from '../platform/types'
import type { IconName } from './icons'

export interface NavEntry {
  path: string
  label: string
  /** Names the dictionary keys "nav." + type and "navDesc." + type. */
  type: IconName
  icon: IconName
  description?: string
}

function entry(path: string, label: string, type: IconName, description?: string): NavEntry {
  return description === undefined ? { path, label, type, icon: type } : { path, label, type, icon: type, description }
}

export const mainNavEntries: readonly NavEntry[] = Object.freeze([
  entry('/dashboard', '仪表盘', 'dashboard'),
  entry('/logs', '通联日志', 'logs'),
  entry('/old-friends', '老朋友', 'oldFriends'),
  entry('/messages', '消息', 'messages'),
  entry('/more', '更多', 'more'),
])

function buildMoreEntries(): readonly NavEntry[] {
  // Decided once while the interface loads: the location page exists only where
  // the host reports positions natively.
  const hasNativeLocation = getPlatformServices().capabilities.hasNativeLocation
  const list = [
    entry('/top20', '排行榜', 'top20', '查看通联统计排行'),
    entry('/settings', '设置', 'settings', 'YVO地址、播放与数据管理'),
    entry('/remote-control', 'YVO 控制', 'remoteControl', '切换中继与 APRS 控制'),
    entry('/friend-links', '友情链接', 'friendLinks', '业余无线电相关站点'),
    entry('/wish-wall', '愿望墙', 'wishWall', '收集与跟进新功能想法'),
    entry('/diagnostic', '诊断日志', 'diagnostic', '导出错误与连接诊断信息'),
    ...(hasNativeLocation ? [entry('/location-report', '自动定位', 'locationReport', '定时上报GPS定位到YVO')] : []),
    entry('/about', '关于', 'about', '版本信息与特别感谢'),
  ]
  return Object.freeze(list)
}

export const moreNavEntries: readonly NavEntry[] = buildMoreEntries()

/** Columns of the log table while no query result names them. */
export const logTableColumns: readonly string[] = Object.freeze([
  'timestamp',
  'toCallsign',
  'freqHz',
  'toComment',
  'mode',
  'relayName',
])

export const LOG_PAGE_SIZE = 20
export const OLD_FRIENDS_PAGE_SIZE = 25

export const appIconUrl = '/app-icon-384.png'

/** Place of a locator through the host's lookup; fails with the lookup's Chinese reason. */
export function gridToAddress(locator: string): Promise<GridAddress | null> {
  return getPlatformServices().grid.gridToAddress(locator)
}

/** Empties the lookup's caches. */
export function clearGridCache(): Promise<void> {
  return getPlatformServices().grid.clearCache()
}
