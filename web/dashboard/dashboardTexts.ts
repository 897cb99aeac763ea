// Texts of the dashboard screen derived from the model and the page inputs.
import { t } from '../frame'
import { formatDateTime } from '../logstore/logQueries'
import { classifyStationHost } from './geodesy'
import type { CountsInput } from './dashboardLive'
import type { TodaySet } from './callsignAnnouncer'
import type { AddressEntry } from '../live/types'

export function totalCount(totalLogs: number | undefined, counts: CountsInput): number {
  if (totalLogs) return totalLogs
  if (!counts) return 0
  const values = counts instanceof Map ? [...counts.values()] : Object.values(counts)
  return values.reduce((sum, v) => sum + (Number.isFinite(v) ? v : 0), 0)
}

export function todayCount(todayLogs: number | undefined, today: TodaySet): number {
  if (todayLogs) return todayLogs
  if (!today) return 0
  if (today instanceof Set) return today.size
  return Object.values(today).filter((v) => v === true).length
}

/**
 * The callsigns the book knows for its other stations (their user information), leaving
 * out the active station's own: a log callsign among them is another station's.
 */
export function otherStationCallsigns(
  addressList: readonly AddressEntry[] | undefined,
  activeAddressId: string | null | undefined,
): Set<string> {
  const norm = (c: unknown) => (typeof c === 'string' ? c.trim().toUpperCase() : '')
  const list = addressList ?? []
  const active = norm(list.find((e) => e.id === activeAddressId)?.userInfo?.callsign)
  const others = new Set<string>()
  for (const e of list) {
    const c = norm(e.userInfo?.callsign)
    if (e.id !== activeAddressId && c && c !== active) others.add(c)
  }
  return others
}

/**
 * The line names the active station. The log's callsign stands in for a station whose
 * callsign is not known, but not when another station of the book is known by it: a
 * station just added or switched to would read as the previous one.
 */
export function connectionLine(
  contactCallsign: string | undefined,
  ownCallsign: string,
  selected: string,
  otherStations: ReadonlySet<string> = new Set(),
): string {
  const ours = (c: string) => !!c && !otherStations.has(c.trim().toUpperCase())
  const who = contactCallsign || [ownCallsign, selected].find(ours) || 'YVO'
  return who + ' ' + (contactCallsign ? t('header.onAir', '正在通联') : t('header.monitoring', '正在守听'))
}

export interface AddressLabel {
  label: string
  title: string
  external: boolean
}

export function addressLabel(host: string, protocol: string): AddressLabel {
  if (!host) {
    const text = t('dashboard.noYvoAddress', '未配置 YVO 地址')
    return { label: text, title: text, external: false }
  }
  if (classifyStationHost(host) === 'local') {
    return { label: protocol + '://' + t('dashboard.localAccess', '局域网地址'), title: protocol + '://' + host, external: false }
  }
  return {
    label: protocol + '://' + t('dashboard.externalAccess', '外网访问'),
    title: t('dashboard.externalAccessWarning', '正在使用外网访问，请注意隐私安全'),
    external: true,
  }
}

const pad2 = (n: number): string => String(n).padStart(2, '0')

export function lastRefreshText(at: Date | null): string {
  if (!at) return t('dashboard.neverRefreshed', '尚未刷新')
  const time = pad2(at.getHours()) + ':' + pad2(at.getMinutes()) + ':' + pad2(at.getSeconds())
  return t('dashboard.lastRefresh', '上次刷新 {time}', { time })
}

export function relativeTimeText(timestamp: number | undefined | null, nowMs: number): string {
  if (!timestamp) return t('dashboard.noPrevious', '暂无')
  const seconds = Math.max(0, Math.floor(nowMs / 1000) - timestamp)
  if (seconds < 60) return t('dashboard.justNow', '刚刚')
  if (seconds < 3600) return t('dashboard.minutesAgo', '{count} 分钟前', { count: Math.floor(seconds / 60) })
  if (seconds < 86400) return t('dashboard.hoursAgo', '{count} 小时前', { count: Math.floor(seconds / 3600) })
  return t('dashboard.daysAgo', '{count} 天前', { count: Math.floor(seconds / 86400) })
}

export function rowDateTime(timestamp: number | undefined): { date: string; time: string } {
  const text = timestamp ? formatDateTime(timestamp) : ''
  if (!text) return { date: '-', time: '' }
  const [date, time] = text.split(' ')
  return { date, time: time ?? '' }
}

export function historyTag(count: number): string {
  return t('dashboard.history', '历史 {count} 次', { count })
}

export const QUICK_LINK_TYPES = ['logs', 'oldFriends', 'top20', 'messages', 'settings', 'remoteControl', 'wishWall', 'more'] as const
export const QUICK_LINK_LABELS: Record<(typeof QUICK_LINK_TYPES)[number], string> = {
  logs: '日志',
  oldFriends: '好友',
  top20: '排行榜',
  messages: '消息',
  settings: '设置',
  remoteControl: 'YVO控制',
  wishWall: '愿望墙',
  more: '更多',
}
