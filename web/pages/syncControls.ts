// The settings page's synchronisation buttons: their texts in each state, when they
// are usable, and which request (after which confirmation) each press sends.
import { t } from '../frame/locale'
import type { SyncType } from '../logstore/syncStore'

export const SYNC_DAY_CHOICES = [1, 3, 7, 30] as const

export interface SyncControlsState {
  syncing: boolean
  multiSelectMode: boolean
  selectedCount: number
  progress: { current: number; total: number }
  days: number
  yvoAddress: string
}

export interface SyncButtonTexts {
  days: string
  incremental: string
  full: string
}

/** Multi-address mode with more than one address selected. */
export function severalSelected(s: Pick<SyncControlsState, 'multiSelectMode' | 'selectedCount'>): boolean {
  return s.multiSelectMode && s.selectedCount > 1
}

export function syncDayLabel(days: number): string {
  return days === 1 ? t('settings.today', '今天') : t('settings.lastDays', '最近{count}天', { count: days })
}

/** First matching state wins. */
export function syncButtonTexts(s: SyncControlsState): SyncButtonTexts {
  const several = severalSelected(s)
  if (s.syncing) {
    const text =
      several && s.progress.total > 0
        ? t('settings.syncingProgress', '正在同步 {current}/{total}...', { current: s.progress.current, total: s.progress.total })
        : t('settings.syncing', '正在同步...')
    return { days: text, incremental: text, full: text }
  }
  if (several) {
    const count = s.selectedCount
    return {
      days: t('settings.syncSelected', '同步已选地址({count})', { count }),
      incremental: t('settings.incrementalSelected', '增量同步已选({count})', { count }),
      full: t('settings.fullSelected', '全量同步已选({count})', { count }),
    }
  }
  return {
    days:
      s.days === 1
        ? t('settings.syncToday', '同步今日通联')
        : t('settings.syncDays', '同步{count}天通联', { count: s.days }),
    incremental: t('settings.incrementalSync', '增量同步'),
    full: t('settings.fullSync', '全量同步'),
  }
}

export function syncButtonsDisabled(s: SyncControlsState): boolean {
  if (s.syncing) return true
  return !s.yvoAddress && !(s.multiSelectMode && s.selectedCount > 0)
}

export type SyncButton = 'days' | 'incremental' | 'full'

export type SyncRequest =
  | { event: 'sync-days'; days: number }
  | { event: 'sync-incremental' }
  | { event: 'sync-full' }
  | { event: 'sync-multiple'; payload: { syncType: SyncType; days: number } }

/**
 * The request a press sends, or null when its confirmation is declined. The days
 * button over one address never asks; the old-Android case never asks at all.
 */
export async function syncRequestFor(
  button: SyncButton,
  s: SyncControlsState,
  confirm: (message: string) => Promise<boolean>,
  skipConfirmations: boolean,
): Promise<SyncRequest | null> {
  const ask = async (message: string) => skipConfirmations || (await confirm(message))
  const count = s.selectedCount
  if (severalSelected(s)) {
    if (button === 'days') {
      const message = t('settings.confirmSyncSelected', '确定要同步选中的 {count} 个地址的最近{days}天数据吗？', {
        count,
        days: s.days,
      })
      return (await ask(message)) ? { event: 'sync-multiple', payload: { syncType: 'today', days: s.days } } : null
    }
    const message =
      button === 'incremental'
        ? t(
            'settings.confirmIncrementalSelected',
            '确定要对选中的 {count} 个地址执行增量同步吗？将从各YVO服务器获取所有日志，并补充本地缺失的记录。',
            { count },
          )
        : t(
            'settings.confirmFullSelected',
            '确定要对选中的 {count} 个地址执行全量同步吗？将用各YVO服务器的数据完全替换本地数据库中的所有记录。',
            { count },
          )
    return (await ask(message)) ? { event: 'sync-multiple', payload: { syncType: button, days: 1 } } : null
  }
  if (button === 'days') return { event: 'sync-days', days: s.days }
  if (button === 'incremental') {
    const message = t(
      'settings.confirmIncremental',
      '确定要执行增量同步吗？将从YVO服务器获取所有日志，并补充本地缺失的记录。',
    )
    return (await ask(message)) ? { event: 'sync-incremental' } : null
  }
  const message = t('settings.confirmFull', '确定要执行全量同步吗？将用YVO服务器的数据完全替换本地数据库中的所有记录。')
  return (await ask(message)) ? { event: 'sync-full' } : null
}
