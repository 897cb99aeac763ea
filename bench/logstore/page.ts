// In-page part of the log store benchmark: fills one own callsign's store in
// batches of 50 and times each query the log pages and the header run.
// Storing is timed against the bare engine in the same stretch of time: the records go in
// segments, each stored by the log store and by plain puts into a scratch database of the
// same shape (transactions of 50), alternating which goes first, so a change in the
// machine's load falls on both alike and the two databases grow alike.
import * as store_ from '../../web/logstore/logDatabase'
import * as queries_ from '../../web/logstore/logQueries'
import * as summary_ from '../../web/logstore/logSummary'
import { addRecords, clearLogDatabase, openLogDatabase, recordExists } from '../../web/logstore/logDatabase'
import {
  countAllRecords,
  countTodayRecords,
  countUniqueCallsigns,
  getCallsignRecords,
  getContactCounts,
  getMonthStats,
  queryLogPage,
  queryOldFriends,
  queryTop20,
} from '../../web/logstore/logQueries'
import { LOG_INDEXES, LOG_KEY_PATH, type QsoLog } from '../../web/logstore/types'

const OWN = 'BA1BEN'
const PER_DAY = 90

/** mulberry32: small, fast and repeatable. */
function rng(seed: number) {
  return (n: number) => {
    seed = (seed + 0x6d2b79f5) | 0
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return Math.floor((((t ^ (t >>> 14)) >>> 0) / 4294967296) * n)
  }
}

function callsignPool(size: number, rnd: (n: number) => number): string[] {
  const prefixes = ['BA', 'BD', 'BG', 'BH', 'BI', 'BY', 'BV', 'JA', 'HL']
  const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ'
  const pool = new Set<string>()
  while (pool.size < size) {
    let c = prefixes[rnd(prefixes.length)] + rnd(10)
    for (let i = 0, n = 2 + rnd(2); i < n; i++) c += letters[rnd(26)]
    pool.add(c)
  }
  return Array.from(pool)
}

/** n records, PER_DAY distinct callsigns a day, ending today; newest first like a full pass. */
function makeLog(n: number): { records: QsoLog[]; pool: string[] } {
  const rnd = rng(n)
  const pool = callsignPool(4000, rnd)
  const days = Math.ceil(n / PER_DAY)
  const today = Math.floor(Date.now() / 86400000) * 86400
  const records: QsoLog[] = []
  for (let d = 0; d < days && records.length < n; d++) {
    const dayStart = today - d * 86400
    const used = new Set<string>()
    while (used.size < PER_DAY && records.length < n) {
      const call = pool[rnd(pool.length)]
      if (used.has(call)) continue
      used.add(call)
      records.push({
        logId: records.length,
        timestamp: dayStart + rnd(86400),
        freqHz: 1440000 + rnd(40) * 125,
        txFreqHz: 1440000,
        rxFreqHz: 1440000,
        fromCallsign: OWN,
        fromGrid: 'OM89',
        toCallsign: call,
        toGrid: 'PN' + rnd(100),
        toComment: 'comment ' + rnd(1000),
        mode: 'FM',
        relayName: 'Relay ' + rnd(50),
        relayAdmin: 'admin' + rnd(5),
      })
    }
  }
  return { records, pool }
}

const SCRATCH_DB = 'bench_raw_puts'

function dropScratch(): Promise<void> {
  return new Promise<void>((resolve) => {
    const d = indexedDB.deleteDatabase(SCRATCH_DB)
    d.onsuccess = d.onerror = d.onblocked = () => resolve()
  })
}

/** An empty scratch database shaped like the log's store: same key path and indexes. */
async function openScratch(): Promise<IDBDatabase> {
  await dropScratch()
  return new Promise<IDBDatabase>((resolve, reject) => {
    const open = indexedDB.open(SCRATCH_DB, 1)
    open.onupgradeneeded = () => {
      const store = open.result.createObjectStore('log', { keyPath: LOG_KEY_PATH })
      for (const index of LOG_INDEXES) store.createIndex(index, index, { unique: false })
    }
    open.onsuccess = () => resolve(open.result)
    open.onerror = () => reject(open.error)
  })
}

/** The records as the log stores them (key and day added), made before any timing starts. */
function scratchRows(records: readonly QsoLog[]): Record<string, unknown>[] {
  return records.map((r) => {
    const utcDate = new Date(r.timestamp! * 1000).toISOString().slice(0, 10)
    return { [LOG_KEY_PATH]: utcDate + '_' + r.toCallsign, utcDate, ...r }
  })
}

/** Plain puts into the scratch database, `batch` a transaction; the time in ms. */
async function putScratch(db: IDBDatabase, rows: readonly Record<string, unknown>[], batch: number): Promise<number> {
  const start = performance.now()
  for (let i = 0; i < rows.length; i += batch) {
    await new Promise<void>((resolve, reject) => {
      const tx = db.transaction('log', 'readwrite')
      const store = tx.objectStore('log')
      for (const row of rows.slice(i, i + batch)) store.put(row)
      tx.oncomplete = () => resolve()
      tx.onabort = () => reject(tx.error)
    })
  }
  return performance.now() - start
}

/** Puts all records into a fresh scratch database in one pass; the time in ms. */
async function rawPuts(records: readonly QsoLog[], batch: number): Promise<number> {
  const db = await openScratch()
  const ms = await putScratch(db, scratchRows(records), batch)
  db.close()
  await dropScratch()
  return ms
}

/** Segments storing is split into; each is timed for the log store and the bare engine. */
const STORE_SEGMENTS = 10
const STORE_BATCH = 50

interface StoreSegment {
  records: number
  oursMs: number
  /** Of oursMs, the summary's save at the segment's end. */
  saveMs: number
  bareMs: number
  oursFirst: boolean
}

/**
 * Stores the records into the log (through the store, batches of 50) and into a scratch
 * database (bare puts, transactions of 50), a segment at a time, alternating which goes
 * first. Ours includes saving the summary at the end of each of its segments, which a
 * sync does at its end and the store does on its own while writes go on; left to its
 * timer, that save would fall into the bare engine's turn.
 */
async function storeInterleaved(records: readonly QsoLog[], save?: () => Promise<void>) {
  const rows = scratchRows(records)
  const scratch = await openScratch()
  const per = Math.ceil(records.length / STORE_SEGMENTS / STORE_BATCH) * STORE_BATCH
  const segments: StoreSegment[] = []
  let stored = 0
  try {
    for (let k = 0, from = 0; from < records.length; k++, from += per) {
      const to = Math.min(records.length, from + per)
      let saveMs = 0
      const ours = async () => {
        const s = performance.now()
        for (let i = from; i < to; i += STORE_BATCH) {
          stored += await addRecords(records.slice(i, Math.min(to, i + STORE_BATCH)))
          step('storing', Math.min(to, i + STORE_BATCH))
        }
        const saved = performance.now()
        if (save) await save()
        const end = performance.now()
        saveMs = end - saved
        return end - s
      }
      const bare = () => putScratch(scratch, rows.slice(from, to), STORE_BATCH)
      const oursFirst = k % 2 === 0
      let oursMs: number
      let bareMs: number
      if (oursFirst) {
        oursMs = await ours()
        bareMs = await bare()
      } else {
        bareMs = await bare()
        oursMs = await ours()
      }
      segments.push({ records: to - from, oursMs, saveMs, bareMs, oursFirst })
    }
  } finally {
    scratch.close()
    await dropScratch()
  }
  const oursMs = segments.reduce((a, s) => a + s.oursMs, 0)
  const bareMs = segments.reduce((a, s) => a + s.bareMs, 0)
  return { stored, oursMs, bareMs, segments }
}

/** The first run of each figure starts cold: nothing the log store keeps in memory helps it. */
async function time(fn: () => Promise<unknown>, runs = 3, cold?: () => void): Promise<{ first: number; median: number }> {
  const t: number[] = []
  for (let i = 0; i < runs; i++) {
    if (i === 0) cold?.()
    const s = performance.now()
    await fn()
    t.push(performance.now() - s)
  }
  const first = t[0]
  t.sort((a, b) => a - b)
  return { first, median: t[Math.floor(t.length / 2)] }
}

/** Where the run is, for the runner's stall report: a run that stops moving says where it stopped. */
const progress = { step: 'start', done: 0, at: Date.now(), blocked: false }
;(window as unknown as { __benchProgress: typeof progress }).__benchProgress = progress
function step(name: string, done = 0): void {
  progress.step = name
  progress.done = done
  progress.at = Date.now()
}
// a deletion another connection holds up leaves every later opening waiting behind it
const warn = console.warn.bind(console)
console.warn = (...args: unknown[]) => {
  if (String(args[0]).includes('IndexedDB删除被阻塞')) progress.blocked = true
  warn(...args)
}

/** Stores n records, times every query, and leaves the log in place for the interface. */
export async function runBench(n: number): Promise<Record<string, unknown>> {
  step('clearing the log')
  await clearLogDatabase()
  const { records, pool } = makeLog(n)
  // Older builds keep no summary: the bench runs on both, so it asks for what exists.
  const store = store_ as Record<string, unknown>
  const cold = typeof store.dropSummaryCache === 'function' ? (store.dropSummaryCache as () => void) : undefined
  const save = typeof store.saveLogSummaries === 'function' ? (store.saveLogSummaries as () => Promise<void>) : undefined
  step('storing')
  const storing = await storeInterleaved(records, save)
  const { stored } = storing
  const storeMs = storing.oursMs

  const now = new Date()
  const month = now.getUTCMonth() + 1
  const year = now.getUTCFullYear()
  const fromDate = new Date(Date.now() - 30 * 86400000).toISOString().slice(0, 10)
  const someCall = records[0].toCallsign!
  const results: Record<string, { first: number; median: number }> = {}
  // the last save of the storing above came after the last record
  const lastSave = storing.segments[storing.segments.length - 1]?.saveMs ?? 0
  if (save) results['saving the summary after storing'] = { first: lastSave, median: lastSave }
  const queries: Record<string, () => Promise<unknown>> = {
    'first page': () => queryLogPage(1, 20, '', OWN),
    'page 100': () => queryLogPage(100, 20, '', OWN),
    'filtered page "BG2"': () => queryLogPage(1, 20, 'BG2', OWN),
    'filtered page, one callsign': () => queryLogPage(1, 20, pool[7], OWN),
    'filtered page "B" (most callsigns)': () => queryLogPage(1, 20, 'B', OWN),
    'from-date page (30 days)': () => queryLogPage(1, 20, '', OWN, fromDate),
    'all rows (999999-row page)': () => queryLogPage(1, 999999, '', OWN),
    'top-20': () => queryTop20(OWN),
    'old friends': () => queryOldFriends('', OWN),
    'old friends "BG"': () => queryOldFriends('BG', OWN),
    "one callsign's records": () => getCallsignRecords(someCall, OWN),
    'contact counts': () => getContactCounts(OWN),
    'count all': () => countAllRecords(OWN),
    'count today': () => countTodayRecords(OWN),
    'count unique callsigns': () => countUniqueCallsigns(OWN),
    'month stats': () => getMonthStats(OWN, year, month),
    'record exists': () => recordExists(OWN, records[5].timestamp, records[5].toCallsign),
  }
  const queryModule = queries_ as Record<string, unknown>
  if (typeof queryModule.queryTodayRecords === 'function') {
    const today = queryModule.queryTodayRecords as (own: string) => Promise<unknown>
    queries["today's records (today's callsigns)"] = () => today(OWN)
  }
  // raw IndexedDB costs on this machine, to read the query figures against
  const db = await openLogDatabase()
  const req = <T>(make: (s: IDBObjectStore) => IDBRequest<T>) =>
    new Promise<T>((resolve, reject) => {
      const r = make(db.transaction('logs_from_' + OWN).objectStore('logs_from_' + OWN))
      r.onsuccess = () => resolve(r.result)
      r.onerror = () => reject(r.error)
    })
  const walk = (source: (s: IDBObjectStore) => IDBIndex | IDBObjectStore, dir: IDBCursorDirection) =>
    new Promise<number>((resolve, reject) => {
      let k = 0
      const r = source(db.transaction('logs_from_' + OWN).objectStore('logs_from_' + OWN)).openKeyCursor(null, dir)
      r.onsuccess = () => {
        if (!r.result) return resolve(k)
        k++
        r.result.continue()
      }
      r.onerror = () => reject(r.error)
    })
  results['raw: getAll'] = await time(() => req((s) => s.getAll()))
  results['raw: getAllKeys'] = await time(() => req((s) => s.getAllKeys()))
  results['raw: count'] = await time(() => req((s) => s.count()))
  results['raw: get of one key'] = await time(() => req((s) => s.get('x')))
  results['raw: distinct toCallsign (nextunique)'] = await time(() => walk((s) => s.index('toCallsign'), 'nextunique'))
  if (cold) {
    // what a cold summary costs: its read from "meta", then checking and indexing it
    const summaryModule = summary_ as Record<string, unknown>
    const LogSummary = summaryModule.LogSummary as { fromStored(v: unknown): { size: number; top20(): unknown } | null }
    const getStored = () =>
      new Promise<unknown>((resolve, reject) => {
        const r = db.transaction('meta').objectStore('meta').get(['logSummary', OWN])
        r.onsuccess = () => resolve(r.result)
        r.onerror = () => reject(r.error)
      })
    results['raw: get of the stored summary'] = await time(getStored)
    const value = await getStored()
    results['summary: check and index it'] = await time(async () => LogSummary.fromStored(value))
    results['summary: its counts (first query)'] = await time(async () => LogSummary.fromStored(value)!.top20())
  }
  for (const [name, fn] of Object.entries(queries)) {
    step('query: ' + name)
    results[name] = await time(fn, 3, cold)
  }
  results['header counts (all, today, unique)'] = await time(
    async () => {
      await countAllRecords(OWN)
      await countTodayRecords(OWN)
      await countUniqueCallsigns(OWN)
    },
    3,
    cold,
  )
  if (cold && save) {
    // a log written by a build without the summary: the header's counts, then the first
    // query that needs the summary itself (it waits for the rebuild)
    step('a log without a summary')
    const forget = () =>
      new Promise<void>((resolve, reject) => {
        const tx = db.transaction('meta', 'readwrite')
        tx.objectStore('meta').delete(['logSummary', OWN])
        tx.objectStore('meta').delete(['logWrites', OWN])
        tx.objectStore('meta').delete(IDBKeyRange.bound(['logSummaryDelta', OWN, 0], ['logSummaryDelta', OWN, Infinity]))
        tx.oncomplete = () => resolve()
        tx.onabort = () => reject(tx.error)
      })
    await forget()
    cold()
    const s = performance.now()
    await Promise.all([countAllRecords(OWN), countTodayRecords(OWN), countUniqueCallsigns(OWN)])
    const ms = performance.now() - s
    results['header counts on a log without a summary'] = { first: ms, median: ms }
    await queryTop20(OWN)
    const rebuilt = performance.now() - s
    results['top-20 on a log without a summary (rebuild)'] = { first: rebuilt, median: rebuilt }
    await save()
  }
  if (cold && save) {
    // the window closes during a sync, after the summary's last save: the next start
    // catches up from what the writes since left beside it (a build that buffered those
    // changes lost the last ones when closed at once, and rebuilt)
    step('a summary behind its writes')
    const tail = records.slice(0, Math.max(50, Math.floor(records.length / 20)))
    for (const [label, waitMs] of [
      ['', (Number(store.DELTA_FLUSH_MS) || 0) + 500],
      [' (closed at once)', 0],
    ] as const) {
      await save()
      for (let i = 0; i < tail.length; i += 50) await addRecords(tail.slice(i, i + 50))
      if (waitMs > 0) await new Promise((r) => setTimeout(r, waitMs))
      cold()
      const s = performance.now()
      await Promise.all([countAllRecords(OWN), countTodayRecords(OWN), countUniqueCallsigns(OWN)])
      const ms = performance.now() - s
      results[`header counts, summary ${tail.length / 50} writes behind${label}`] = { first: ms, median: ms }
    }
    await save()
  }
  // What the engine itself needs to store the same records with the same key and indexes,
  // bare (no summary, no checks): in the sync's largest batch, measured beside ours above,
  // and here in one pass of ten times that.
  step('bare engine, transactions of 500')
  const ms500 = await rawPuts(records, 500)
  results['raw: storing in transactions of 500'] = { first: ms500, median: ms500 }
  step('final counts')
  const expect = {
    total: await countAllRecords(OWN),
    today: await countTodayRecords(OWN),
    unique: await countUniqueCallsigns(OWN),
  }
  // an array keeps the order through the shell's JSON
  const bare = { oursMs: storing.oursMs, bareMs: storing.bareMs, segments: storing.segments }
  return { n, stored, storeMs, storing: bare, results: Object.entries(results), expect }
}

;(window as unknown as { runBench: typeof runBench }).runBench = runBench
