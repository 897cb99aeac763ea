// Read side of the local log: listing, rankings, old friends, counts and the
// month statistics, each over the store of one own callsign. Nothing here writes.
//
// The counts, rankings and old friends come from the summary kept beside the records
// (logSummary.ts), which also tells the listing which days a page covers; only those
// days' records, today's and one callsign's are read from the store itself.

import { answerFromSummaryOrStore, readStore, readSummary, requestResult, stripStoreKeys, utcDayKey } from './logDatabase'
import { toText } from './logSummary'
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
 * is the days in descending order, each day newest first. The summary gives each day's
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
  const read = await readSummary(fromCallsign)
  if (!read) return emptyPage(page, pageSize)
  const needle = filter.toLowerCase()
  const start = (page - 1) * pageSize
  const end = start + pageSize
  const { total, days } = read.summary.listing(fromDate || '', needle)
  const result = emptyPage(page, pageSize)
  result.total = total
  result.totalPages = pageSize > 0 ? Math.ceil(total / pageSize) : 0
  if (total === 0 || pageSize <= 0 || start >= total || end <= 0) return result

  // Walk days newest first to find the ones covering [start, end).
  const needed: string[] = []
  let before = 0 // matching rows in days newer than the first needed day
  let pos = 0
  for (let i = 0; i < days.length && pos < end; i++) {
    const n = days[i].count
    if (pos + n > start) {
      if (needed.length === 0) before = pos
      needed.push(days[i].day)
    }
    pos += n
  }
  // in the summary's transaction: the days hold exactly the records it counted
  const byDay = await loadDays(read.store, needed)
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

/** Records of today's UTC date (computed when called), through the date index. */
export async function queryTodayRecords(fromCallsign = ''): Promise<QsoLog[]> {
  if (!fromCallsign) return []
  const store = await readStore(fromCallsign)
  if (!store) return []
  const rows = (await requestResult(store.index('utcDate').getAll(utcDayKey(Date.now() / 1000)))) as StoredQsoLog[]
  return rows.map(stripStoreKeys)
}

export async function queryTop20(fromCallsign = ''): Promise<Top20Result> {
  const read = fromCallsign ? await readSummary(fromCallsign) : null
  return read ? read.summary.top20() : { toCallsign: [], toGrid: [], relayName: [] }
}

export async function queryOldFriends(filter = '', fromCallsign = ''): Promise<OldFriend[]> {
  const read = fromCallsign ? await readSummary(fromCallsign) : null
  return read ? read.summary.oldFriends(filter.toLowerCase()) : []
}

/** Records per non-empty contacted callsign, i.e. UTC days with a contact. */
export async function getContactCounts(fromCallsign = ''): Promise<Map<string, number>> {
  const read = fromCallsign ? await readSummary(fromCallsign) : null
  return read ? read.summary.contactCounts() : new Map()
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

// The header's three counts come from the summary when it is current; while it is being
// rebuilt from the records they come from the store's own count and indexes instead.

export async function countAllRecords(fromCallsign = ''): Promise<number> {
  if (!fromCallsign) return 0
  const n = await answerFromSummaryOrStore(fromCallsign, (s) => s.size, (store) => requestResult(store.count()))
  return n ?? 0
}

export async function countTodayRecords(fromCallsign = ''): Promise<number> {
  if (!fromCallsign) return 0
  const today = utcDayKey(Date.now() / 1000)
  const n = await answerFromSummaryOrStore(
    fromCallsign,
    (s) => s.dayCount(today),
    (store) => requestResult(store.index('utcDate').count(today)),
  )
  return n ?? 0
}

/** Keys read per request when counting callsigns from the store: the page draws between them. */
const KEY_CHUNK = 25000

/**
 * Distinct non-empty contacted callsigns from the store's keys alone (each is the record's
 * UTC date, "_", then its contacted callsign), a chunk at a time in one transaction, so
 * only the set of callsigns is held. (A cursor stepping over the callsign index, or one
 * request per callsign, is cheap in Chromium but costs a millisecond a step in WebKit.)
 */
export async function countCallsignsInKeys(store: IDBObjectStore, chunk = KEY_CHUNK): Promise<number> {
  const calls = new Set<string>()
  let after: IDBValidKey | null = null
  for (;;) {
    const range: IDBKeyRange | null = after === null ? null : IDBKeyRange.lowerBound(after, true)
    const keys: IDBValidKey[] = await requestResult(store.getAllKeys(range, chunk))
    for (const key of keys) {
      const text = String(key)
      const call = text.slice(text.indexOf('_') + 1)
      if (call !== '') calls.add(call)
    }
    if (keys.length < chunk) return calls.size
    after = keys[keys.length - 1]
  }
}

export async function countUniqueCallsigns(fromCallsign = ''): Promise<number> {
  if (!fromCallsign) return 0
  const n = await answerFromSummaryOrStore(fromCallsign, (s) => s.uniqueCallsigns(), (store) => countCallsignsInKeys(store))
  return n ?? 0
}

/** Per-day counts of one month plus the month and year totals. */
export async function getMonthStats(fromCallsign: string, year: number, month: number): Promise<MonthStats> {
  const read = fromCallsign ? await readSummary(fromCallsign) : null
  return read ? read.summary.monthStats(year, month) : { dailyStats: {}, monthTotal: 0, yearTotal: 0 }
}
