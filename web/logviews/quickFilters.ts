// The log page's quick filters: today, this week (from Monday) and this month, each a
// lower bound on the UTC day like every other day rule of the log. Local dates would
// start "today" at local midnight and list nothing from UTC+8 until 08:00.
import { utcDayKey } from '../logstore/logDatabase'

export type QuickFilter = 'today' | 'week' | 'month'

const DAY_S = 86_400

/** First UTC day the quick filter keeps, YYYY-MM-DD, at the given moment (ms). */
export function quickFilterDate(kind: QuickFilter, nowMs: number = Date.now()): string {
  const nowS = Math.floor(nowMs / 1000)
  if (kind === 'today') return utcDayKey(nowS)
  if (kind === 'month') return utcDayKey(nowS).slice(0, 8) + '01'
  // Sunday (0) is the seventh day of the week that began the Monday before.
  const weekday = new Date(nowS * 1000).getUTCDay()
  return utcDayKey(nowS - ((weekday + 6) % 7) * DAY_S)
}

/** Choosing the active filter again turns it off; any other choice replaces it. */
export function toggleQuickFilter(active: QuickFilter | '', chosen: QuickFilter): QuickFilter | '' {
  return active === chosen ? '' : chosen
}
