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

const MAX_CALLSIGN_REQUESTS = 300

/** Distinct keys of an index in ascending order; one cursor step per value. */
function distinctKeys(index: IDBIndex, range?: IDBKeyRange): Promise<IDBValidKey[]> {
  return new Promise((resolve, reject) => {
    const keys: IDBValidKey[] = []
    const req = index.openKeyCursor(range ?? null, 'nextunique')
    req.onsuccess = () => {
      const cursor = req.result
      if (!cursor) return resolve(keys)
      keys.push(cursor.key)
      cursor.continue()
    }
    req.onerror = () => reject(req.error)
  })
}

function dayBefore(day: string, days: number): string | null {
  const t = Date.parse(day + 'T00:00:00Z')
  return Number.isNaN(t) ? null : utcDayKey(t / 1000 - days * 86400)
}

/**
 * Keys of the newest days holding at least `need` records (or all of them), in
 * key order. The listing without a filter never needs more than that.
 */
async function newestKeys(store: IDBObjectStore, need: number, total: number, fromDate: string): Promise<IDBValidKey[]> {
  const index = store.index('utcDate')
  const all = () =>
    requestResult(fromDate ? index.getAllKeys(IDBKeyRange.lowerBound(fromDate)) : store.getAllKeys())
  if (need >= total) return all()
  const newest = await requestResult(store.openKeyCursor(null, 'prev'))
  if (!newest) return []
  const lastDay = splitKey(newest.key).day
  // widen the window of days until it holds enough rows; give up on it past a few centuries
  for (let span = 2; span < 100_000; span *= 4) {
    const lo = dayBefore(lastDay, span - 1)
    if (lo === null || (fromDate && lo <= fromDate)) break
    const keys = await requestResult(index.getAllKeys(IDBKeyRange.lowerBound(lo)))
    if (keys.length >= need || keys.length >= total) return keys
  }
  return all()
}

/** Keys of the records whose contacted callsign contains the needle, in key order. */
async function matchingKeys(store: IDBObjectStore, needle: string, fromDate: string): Promise<IDBValidKey[]> {
  const index = store.index('toCallsign')
  const values = (await distinctKeys(index)).filter((v) => toText(v).toLowerCase().includes(needle))
  if (values.length > MAX_CALLSIGN_REQUESTS) {
    // a loose filter matches most of the log: one read of every key is cheaper
    const all = await requestResult(
      fromDate ? store.index('utcDate').getAllKeys(IDBKeyRange.lowerBound(fromDate)) : store.getAllKeys(),
    )
    return all.filter((k) => splitKey(k).callsign.toLowerCase().includes(needle))
  }
  const lists = await Promise.all(values.map((v) => requestResult(index.getAllKeys(v))))
  const keys: string[] = []
  for (const list of lists) {
    for (const k of list) {
      const key = String(k)
      if (!fromDate || splitKey(key).day >= fromDate) keys.push(key)
    }
  }
  // key order: code-unit comparison, as IndexedDB orders text keys
  return keys.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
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
  const needle = filter.toLowerCase()
  const from = fromDate || ''
  const start = (page - 1) * pageSize
  const end = start + pageSize
  let keys: IDBValidKey[]
  let total: number
  if (needle) {
    // only the callsigns that match, found through the callsign index
    keys = await matchingKeys(store, needle, from)
    total = keys.length
  } else {
    total = await requestResult(from ? store.index('utcDate').count(IDBKeyRange.lowerBound(from)) : store.count())
    keys = total === 0 || pageSize <= 0 || start >= total || end <= 0 ? [] : await newestKeys(store, end, total, from)
  }
  // matching rows per day, days in ascending order as the keys come
  const dayOrder: string[] = []
  const matches = new Map<string, number>()
  for (const key of keys) {
    const { day } = splitKey(key)
    const n = matches.get(day)
    if (n === undefined) dayOrder.push(day)
    matches.set(day, (n ?? 0) + 1)
  }
  const result = emptyPage(page, pageSize)
  result.total = total
  result.totalPages = pageSize > 0 ? Math.ceil(total / pageSize) : 0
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

/**
 * A count request costs about as much as reading eight keys; counting each distinct
 * callsign only pays off once the log holds many records per callsign.
 */
const KEYS_PER_COUNT = 8

/** Records per non-empty contacted callsign, i.e. UTC days with a contact. */
export async function getContactCounts(fromCallsign = ''): Promise<Map<string, number>> {
  const counts = new Map<string, number>()
  if (!fromCallsign) return counts
  const store = await readStore(fromCallsign)
  if (!store) return counts
  const index = store.index('toCallsign')
  const [total, distinct] = await Promise.all([requestResult(store.count()), distinctKeys(index)])
  const values = distinct.filter((v) => toText(v) !== '')
  if (total <= values.length * KEYS_PER_COUNT) {
    for (const key of await requestResult(store.getAllKeys())) {
      const { callsign } = splitKey(key)
      if (callsign) counts.set(callsign, (counts.get(callsign) ?? 0) + 1)
    }
    return counts
  }
  const n = await Promise.all(values.map((v) => requestResult(index.count(v))))
  values.forEach((v, i) => counts.set(toText(v), (counts.get(toText(v)) ?? 0) + n[i]))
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
  if (!fromCallsign) return 0
  const store = await readStore(fromCallsign)
  if (!store) return 0
  const seen = new Set<string>()
  for (const v of await distinctKeys(store.index('toCallsign'))) if (toText(v) !== '') seen.add(toText(v))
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
  const index = store.index('utcDate')
  // both bounds start with year + "-", so every day between them does too
  const monthPrefix = y + '-' + pad2(month) + '-'
  // the month's distinct days, then counts: no entry is read one by one
  const monthRange = IDBKeyRange.bound(monthPrefix + '01', monthPrefix + '31')
  const monthDays = (await distinctKeys(index, monthRange)).map(String).filter((d) => d.startsWith(monthPrefix))
  const [yearTotal, ...perDay] = await Promise.all([
    requestResult(index.count(range)),
    ...monthDays.map((d) => requestResult(index.count(d))),
  ])
  monthDays.forEach((d, i) => {
    stats.dailyStats[d] = perDay[i]
    stats.monthTotal += perDay[i]
  })
  stats.yearTotal = yearTotal
  return stats
}
