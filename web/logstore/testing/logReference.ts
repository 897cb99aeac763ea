// The log's answers computed plainly from the stored records, for tests to hold the
// summary-served queries against.
import { utcDayKey } from '../logDatabase'
import type { OldFriend, QsoLog, Top20Result } from '../types'

export const text = (v: unknown): string => (v === undefined || v === null ? '' : String(v))

/** The listing as plainly described: number per day, keep from the date on, filter, order, cut. */
export function referencePage(all: readonly QsoLog[], page: number, size: number, filter: string, fromDate?: string) {
  const rows = fromDate ? all.filter((r) => utcDayKey(r.timestamp) >= fromDate) : [...all]
  const byDay = new Map<string, QsoLog[]>()
  for (const r of rows) {
    const d = utcDayKey(r.timestamp)
    if (!byDay.has(d)) byDay.set(d, [])
    byDay.get(d)!.push(r)
  }
  const index = new Map<QsoLog, number>()
  for (const list of byDay.values()) {
    ;[...list].sort((a, b) => a.timestamp - b.timestamp).forEach((r, i) => index.set(r, i + 1))
  }
  let kept = rows.map((r) => ({ ...r, dailyIndex: index.get(r)! }))
  if (filter) kept = kept.filter((r) => (r.toCallsign ?? '').toLowerCase().includes(filter.toLowerCase()))
  kept.sort((a, b) => b.timestamp - a.timestamp)
  return { total: kept.length, data: kept.slice((page - 1) * size, page * size) }
}

/** The rankings as plainly described: count over every record in key order, stable sort, cut. */
export function referenceTop20(rows: readonly QsoLog[]): Top20Result {
  const rank = <T extends { count: number }>(m: Map<string, T>) => [...m.values()].sort((a, b) => b.count - a.count).slice(0, 20)
  const calls = new Map<string, { toCallsign: string; count: number }>()
  const grids = new Map<string, { toGrid: string; count: number }>()
  const relays = new Map<string, { relayName: string; relayAdmin: string; count: number }>()
  for (const r of rows) {
    const c = text(r.toCallsign)
    if (!calls.has(c)) calls.set(c, { toCallsign: c, count: 0 })
    calls.get(c)!.count++
    const g = text(r.toGrid)
    if (!grids.has(g)) grids.set(g, { toGrid: g, count: 0 })
    grids.get(g)!.count++
    const pair = text(r.relayName) + '|' + text(r.relayAdmin)
    if (!relays.has(pair)) relays.set(pair, { relayName: text(r.relayName), relayAdmin: text(r.relayAdmin), count: 0 })
    relays.get(pair)!.count++
  }
  return { toCallsign: rank(calls), toGrid: rank(grids), relayName: rank(relays) }
}

export function referenceOldFriends(rows: readonly QsoLog[], filter: string): OldFriend[] {
  const friends = new Map<string, OldFriend>()
  for (const r of rows) {
    const c = text(r.toCallsign)
    if (filter && !c.toLowerCase().includes(filter.toLowerCase())) continue
    if (!friends.has(c)) friends.set(c, { toCallsign: c, toGrid: r.toGrid, count: 0, firstTime: r.timestamp, latestTime: r.timestamp })
    const f = friends.get(c)!
    f.count++
    if (r.timestamp < f.firstTime) f.firstTime = r.timestamp
    if (r.timestamp > f.latestTime) {
      f.latestTime = r.timestamp
      f.toGrid = r.toGrid
    }
  }
  return [...friends.values()].sort((a, b) => b.count - a.count || b.latestTime - a.latestTime)
}

export function referenceMonth(rows: readonly QsoLog[], year: number, month: number) {
  const stats = { dailyStats: {} as Record<string, number>, monthTotal: 0, yearTotal: 0 }
  const prefix = `${year}-${String(month).padStart(2, '0')}-`
  for (const day of rows.map((r) => utcDayKey(r.timestamp)).sort()) {
    if (!day.startsWith(year + '-')) continue
    stats.yearTotal++
    if (!day.startsWith(prefix)) continue
    stats.monthTotal++
    stats.dailyStats[day] = (stats.dailyStats[day] ?? 0) + 1
  }
  return stats
}

/** Records per non-empty contacted callsign. */
export function referenceCounts(rows: readonly QsoLog[]): Record<string, number> {
  const counts = new Map<string, number>()
  for (const r of rows) if (text(r.toCallsign)) counts.set(text(r.toCallsign), (counts.get(text(r.toCallsign)) ?? 0) + 1)
  return Object.fromEntries(counts)
}

export function referenceUnique(rows: readonly QsoLog[]): number {
  return new Set(rows.map((r) => text(r.toCallsign)).filter((c) => c)).size
}
