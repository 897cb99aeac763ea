// Read side of the local log: listing, rankings, old friends, counts and the
// month statistics, each over the store of one own callsign. Nothing here writes.
//
// Primary keys are utcDate + "_" + toCallsign, so a key-only read already tells a
// record's day and contacted callsign; queries that need no more than that read
// keys instead of whole records.

import { readStore, requestResult, stripStoreKeys, utcDayKey } from './logDatabase'
import {
  CALLSIGN_RECORD_COLUMNS,
  LOG_PAGE_COLUMNS,
  type CallsignRecordList,
  type LogPage,
  type LogRow,
  type MonthStats,
  type OldFriend,
  type QsoLog,
  type StoredQsoLog,
  type Top20Result,
} from './types'

export const logColumnLabels: Record<string, string> = {
  dailyIndex: '序号',
  timestamp: '日期',
  freqHz: '频率(MHz)',
  toCallsign: '对方呼号',
  toComment: '留言',
  mode: '模式',
  relayName: '中继',
}

function pad2(n: number): string {
  return n < 10 ? '0' + n : String(n)
}

/** Stored units are 100 Hz: 1455000 -> "145.5000". */
export function formatFrequencyMhz(freqHz: number | null | undefined): string {
  if (!freqHz) return ''
  return (freqHz / 10000).toFixed(4)
}

/** Local date and time of Unix seconds as YYYY-MM-DD HH:mm:ss. */
export function formatDateTime(timestamp: number | null | undefined): string {
  if (!timestamp) return ''
  const d = new Date(timestamp * 1000)
  if (Number.isNaN(d.getTime())) return ''
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
  )
}

function splitKey(key: IDBValidKey): { day: string; callsign: string } {
  const k = String(key)
  const i = k.indexOf('_')
  return i < 0 ? { day: k, callsign: '' } : { day: k.slice(0, i), callsign: k.slice(i + 1) }
}

function toText(v: unknown): string {
  return v === undefined || v === null ? '' : String(v)
}

function emptyPage(page: number, pageSize: number): LogPage {
  return { data: [], total: 0, page, pageSize, totalPages: 0, columns: [...LOG_PAGE_COLUMNS] }
}

/** Loading a few days one by one beats reading everything between them. */
const MAX_DAY_REQUESTS = 40

async function loadDays(store: IDBObjectStore, days: string[]): Promise<Map<string, StoredQsoLog[]>> {
  const byDay = new Map<string, StoredQsoLog[]>()
  const index = store.index('utcDate')
  if (days.length <= MAX_DAY_REQUESTS) {
    const lists = await Promise.all(days.map((d) => requestResult(index.getAll(d) as IDBRequest<StoredQsoLog[]>)))
    days.forEach((d, i) => byDay.set(d, lists[i]))
    return byDay
  }
  const wanted = new Set(days)
  let lo = days[0]
  let hi = days[0]
  for (const d of days) {
    if (d < lo) lo = d
    if (d > hi) hi = d
  }
  const rows = (await requestResult(index.getAll(IDBKeyRange.bound(lo, hi)))) as StoredQsoLog[]
  for (const r of rows) {
    if (!wanted.has(r.utcDate)) continue
    let list = byDay.get(r.utcDate)
    if (!list) byDay.set(r.utcDate, (list = []))
    list.push(r)
  }
  return byDay
}

/**
 * One page of the listing, newest first, each row numbered within its UTC day over
 * all loaded records (so a filtered row keeps its unfiltered number).
 *
 * Records of a later UTC day always have later timestamps, so the newest-first order
 * is the days in descending order, each day newest first. The keys give each day's
 * matching rows; only the days that the page touches are read in full.
 */
export async function queryLogPage(
  page = 1,
  pageSize = 10,
  filter = '',
  fromCallsign = '',
  fromDate?: string | null,
): Promise<LogPage> {
  if (!fromCallsign) return emptyPage(page, pageSize)
  const store = await readStore(fromCallsign)
  if (!store) return emptyPage(page, pageSize)
  const keys = await requestResult(
    fromDate ? store.index('utcDate').getAllKeys(IDBKeyRange.lowerBound(fromDate)) : store.getAllKeys(),
  )
  const needle = filter.toLowerCase()
  // matching rows per day, days in ascending order as the keys come
  const dayOrder: string[] = []
  const matches = new Map<string, number>()
  for (const key of keys) {
    const { day, callsign } = splitKey(key)
    let n = matches.get(day)
    if (n === undefined) {
      dayOrder.push(day)
      n = 0
    }
    if (!needle || callsign.toLowerCase().includes(needle)) n++
    matches.set(day, n)
  }
  let total = 0
  for (const n of matches.values()) total += n
  const result = emptyPage(page, pageSize)
  result.total = total
  result.totalPages = pageSize > 0 ? Math.ceil(total / pageSize) : 0
  const start = (page - 1) * pageSize
  const end = start + pageSize
  if (total === 0 || pageSize <= 0 || start >= total || end <= 0) return result

  // Walk days newest first to find the ones covering [start, end).
  const needed: string[] = []
  let before = 0 // matching rows in days newer than the first needed day
  let pos = 0
  for (let i = dayOrder.length - 1; i >= 0 && pos < end; i--) {
    const n = matches.get(dayOrder[i])!
    if (n === 0) continue
    if (pos + n > start) {
      if (needed.length === 0) before = pos
      needed.push(dayOrder[i])
    }
    pos += n
  }
  const byDay = await loadDays(store, needed)
  const rows: LogRow[] = []
  for (const day of needed) {
    const records = byDay.get(day) ?? []
    // key order within the day breaks timestamp ties
    const ascending = records.map((r, i) => ({ r, i })).sort((a, b) => a.r.timestamp - b.r.timestamp || a.i - b.i)
    const numbered: { row: LogRow; i: number }[] = []
    ascending.forEach(({ r, i }, n) => {
      if (needle && !toText(r.toCallsign).toLowerCase().includes(needle)) return
      numbered.push({ row: { ...stripStoreKeys(r), dailyIndex: n + 1 } as LogRow, i })
    })
    numbered.sort((a, b) => b.row.timestamp - a.row.timestamp || a.i - b.i)
    for (const { row } of numbered) rows.push(row)
  }
  result.data = rows.slice(Math.max(0, start - before), end - before)
  return result
}

async function allStored(fromCallsign: string): Promise<StoredQsoLog[]> {
  if (!fromCallsign) return []
  const store = await readStore(fromCallsign)
  if (!store) return []
  return (await requestResult(store.getAll())) as StoredQsoLog[]
}

async function allKeys(fromCallsign: string): Promise<IDBValidKey[]> {
  if (!fromCallsign) return []
  const store = await readStore(fromCallsign)
  if (!store) return []
  return requestResult(store.getAllKeys())
}

/** Count descending; equal counts keep first appearance (Map insertion order, stable sort). */
function top<T extends { count: number }>(entries: Iterable<T>): T[] {
  return Array.from(entries)
    .sort((a, b) => b.count - a.count)
    .slice(0, 20)
}

export async function queryTop20(fromCallsign = ''): Promise<Top20Result> {
  const records = await allStored(fromCallsign)
  const calls = new Map<string, { toCallsign: string; count: number }>()
  const grids = new Map<string, { toGrid: string; count: number }>()
  const relays = new Map<string, { relayName: string; relayAdmin: string; count: number }>()
  for (const r of records) {
    const call = toText(r.toCallsign)
    const c = calls.get(call)
    if (c) c.count++
    else calls.set(call, { toCallsign: call, count: 1 })

    const grid = toText(r.toGrid)
    const g = grids.get(grid)
    if (g) g.count++
    else grids.set(grid, { toGrid: grid, count: 1 })

    const name = toText(r.relayName)
    const admin = toText(r.relayAdmin)
    const pair = name + '|' + admin
    const p = relays.get(pair)
    if (p) p.count++
    else relays.set(pair, { relayName: name, relayAdmin: admin, count: 1 })
  }
  return { toCallsign: top(calls.values()), toGrid: top(grids.values()), relayName: top(relays.values()) }
}

export async function queryOldFriends(filter = '', fromCallsign = ''): Promise<OldFriend[]> {
  const records = await allStored(fromCallsign)
  const needle = filter.toLowerCase()
  const friends = new Map<string, OldFriend>()
  for (const r of records) {
    const call = toText(r.toCallsign)
    if (needle && !call.toLowerCase().includes(needle)) continue
    let f = friends.get(call)
    if (!f) {
      f = { toCallsign: call, toGrid: r.toGrid, count: 0, firstTime: r.timestamp, latestTime: r.timestamp }
      friends.set(call, f)
    }
    f.count++
    if (r.timestamp < f.firstTime) f.firstTime = r.timestamp
    if (r.timestamp > f.latestTime) {
      f.latestTime = r.timestamp
      f.toGrid = r.toGrid
    }
  }
  return Array.from(friends.values()).sort((a, b) => b.count - a.count || b.latestTime - a.latestTime)
}

/** Records per non-empty contacted callsign, i.e. UTC days with a contact. */
export async function getContactCounts(fromCallsign = ''): Promise<Map<string, number>> {
  const counts = new Map<string, number>()
  for (const key of await allKeys(fromCallsign)) {
    const { callsign } = splitKey(key)
    if (callsign) counts.set(callsign, (counts.get(callsign) ?? 0) + 1)
  }
  return counts
}

/** Records of one contacted callsign (exact, case counts), newest first. */
export async function getCallsignRecords(callsign: string, fromCallsign = ''): Promise<CallsignRecordList> {
  const result: CallsignRecordList = { data: [], total: 0, columns: [...CALLSIGN_RECORD_COLUMNS] }
  if (!fromCallsign) return result
  const store = await readStore(fromCallsign)
  if (!store) return result
  const rows = (await requestResult(store.index('toCallsign').getAll(callsign))) as StoredQsoLog[]
  const data: QsoLog[] = rows
    .map((r, i) => ({ r, i }))
    .sort((a, b) => b.r.timestamp - a.r.timestamp || a.i - b.i)
    .map(({ r }) => stripStoreKeys(r))
  result.data = data
  result.total = data.length
  return result
}

export async function countAllRecords(fromCallsign = ''): Promise<number> {
  if (!fromCallsign) return 0
  const store = await readStore(fromCallsign)
  return store ? requestResult(store.count()) : 0
}

export async function countTodayRecords(fromCallsign = ''): Promise<number> {
  if (!fromCallsign) return 0
  const store = await readStore(fromCallsign)
  if (!store) return 0
  return requestResult(store.index('utcDate').count(utcDayKey(Date.now() / 1000)))
}

export async function countUniqueCallsigns(fromCallsign = ''): Promise<number> {
  const seen = new Set<string>()
  for (const key of await allKeys(fromCallsign)) {
    const { callsign } = splitKey(key)
    if (callsign) seen.add(callsign)
  }
  return seen.size
}

/** Per-day counts of one month plus the month and year totals, from one year of the date index. */
export async function getMonthStats(fromCallsign: string, year: number, month: number): Promise<MonthStats> {
  const stats: MonthStats = { dailyStats: {}, monthTotal: 0, yearTotal: 0 }
  if (!fromCallsign) return stats
  const store = await readStore(fromCallsign)
  if (!store) return stats
  const y = String(year)
  const range = IDBKeyRange.bound(y + '-01-01', y + '-12-31')
  const keys = await requestResult(store.index('utcDate').getAllKeys(range))
  const yearPrefix = y + '-'
  const monthPrefix = yearPrefix + pad2(month) + '-'
  for (const key of keys) {
    const { day } = splitKey(key)
    if (!day.startsWith(yearPrefix)) continue
    stats.yearTotal++
    if (day.startsWith(monthPrefix)) {
      stats.monthTotal++
      stats.dailyStats[day] = (stats.dailyStats[day] ?? 0) + 1
    }
  }
  return stats
}
