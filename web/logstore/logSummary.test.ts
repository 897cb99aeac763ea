import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  SUMMARY_DELTA_CHUNK,
  SUMMARY_RECOUNT_DELAY_MS,
  SUMMARY_SAVE_DELAY_MS,
  SUMMARY_SAVE_MAX_WAIT_MS,
  addRecords,
  clearLogDatabase,
  dropSummaryCache,
  onStaleSummary,
  openLogDatabase,
  recountSummaries,
  saveLogSummaries,
  utcDayKey,
} from './logDatabase'
import { getCallsignList } from './logDatabase'
import { createLocalDatabase } from './localDatabase'
import {
  countAllRecords,
  countCallsignsInKeys,
  countTodayRecords,
  countUniqueCallsigns,
  getContactCounts,
  queryLogPage,
  queryOldFriends,
  queryTop20,
} from './logQueries'
import { LogSummary } from './logSummary'
import type { QsoLog } from './types'

const OWN = 'BA1AA'
const STORE = 'logs_from_' + OWN
const T0 = Date.UTC(2025, 2, 7, 12) / 1000

function qso(toCallsign: string, day: number, over: Partial<QsoLog> = {}): QsoLog {
  return { timestamp: T0 + day * 86400, fromCallsign: OWN, toCallsign, toGrid: 'OM89', relayName: 'R', ...over }
}

function req<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result)
    r.onerror = () => reject(r.error)
  })
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve()
    tx.onabort = () => reject(tx.error)
  })
}

/** Writes through IndexedDB directly, past this build's bookkeeping. */
async function raw(stores: string[], work: (tx: IDBTransaction) => void): Promise<void> {
  const db = await openLogDatabase()
  const tx = db.transaction(stores, 'readwrite')
  work(tx)
  await done(tx)
}

function stored(r: QsoLog): Record<string, unknown> {
  const utcDate = utcDayKey(r.timestamp)
  return { dedupKey: utcDate + '_' + (r.toCallsign ?? ''), utcDate, ...r }
}

/** What every summary-served query answers, to compare one state of the log with another. */
async function answers() {
  return {
    total: await countAllRecords(OWN),
    counts: Object.fromEntries(await getContactCounts(OWN)),
    top: await queryTop20(OWN),
    friends: await queryOldFriends('', OWN),
    page: await queryLogPage(1, 20, '', OWN),
  }
}

let getAll: ReturnType<typeof vi.spyOn>

beforeEach(async () => {
  await clearLogDatabase()
  getAll = vi.spyOn(IDBObjectStore.prototype, 'getAll')
})

afterEach(() => {
  vi.useRealTimers()
})

/** How often the records themselves were read whole: a summary rebuild does that. */
const recordReads = () => getAll.mock.contexts.filter((s: unknown) => (s as IDBObjectStore).name === STORE).length

describe('the summary beside the log', () => {
  it('summarises a log written by an earlier build on first use, once, and keeps that', async () => {
    // an earlier build's log: the records and "callsignList", nothing else in "meta"
    await new Promise<void>((resolve, reject) => {
      const open = indexedDB.open('YvoLogsData', 2)
      open.onupgradeneeded = () => {
        open.result.createObjectStore('meta')
        const s = open.result.createObjectStore(STORE, { keyPath: 'dedupKey' })
        for (const i of ['timestamp', 'toCallsign', 'toGrid', 'relayName', 'utcDate']) s.createIndex(i, i)
      }
      open.onsuccess = () => {
        const tx = open.result.transaction(['meta', STORE], 'readwrite')
        tx.objectStore('meta').put([OWN], 'callsignList')
        for (const r of [qso('BG2X', 0), qso('BG2X', 1, { toGrid: 'PN11' }), qso('BD4Y', 1)]) tx.objectStore(STORE).put(stored(r))
        tx.oncomplete = () => {
          open.result.close()
          resolve()
        }
        tx.onerror = () => reject(tx.error)
      }
      open.onerror = () => reject(open.error)
    })
    // readers at start-up arrive together and share one summary
    const first = await Promise.all([countAllRecords(OWN), getContactCounts(OWN), queryOldFriends('', OWN), queryTop20(OWN)])
    expect(first[0]).toBe(3)
    expect(Object.fromEntries(first[1])).toEqual({ BD4Y: 1, BG2X: 2 })
    expect(first[2][0]).toMatchObject({ toCallsign: 'BG2X', count: 2, toGrid: 'PN11' })
    expect(recordReads()).toBe(1)
    // saved: the next page load reads the summary, not the records
    await saveLogSummaries()
    dropSummaryCache()
    expect(await countAllRecords(OWN)).toBe(3)
    expect(recordReads()).toBe(1)
  })

  it('follows this page’s writes, rewrites included, without reading the records again', async () => {
    await addRecords([qso('BG2X', 0, { toGrid: 'A', relayName: 'R1' }), qso('BD4Y', 0)])
    const reads = recordReads()
    // the same day again with another grid and relay replaces the record
    await addRecords([qso('BG2X', 0, { timestamp: T0 + 60, toGrid: 'B', relayName: 'R2' }), qso('BH3Z', 2)])
    const top = await queryTop20(OWN)
    expect(top.toGrid).toEqual([
      { toGrid: 'OM89', count: 2 },
      { toGrid: 'B', count: 1 },
    ])
    expect(top.relayName.map((r) => [r.relayName, r.count])).toEqual([
      ['R', 2],
      ['R2', 1],
    ])
    expect(await countAllRecords(OWN)).toBe(3)
    expect(recordReads()).toBe(reads)
  })

  it('is rebuilt when a write it did not see was counted (another page, or a crash before saving)', async () => {
    await addRecords([qso('BG2X', 0), qso('BD4Y', 1)])
    await saveLogSummaries()
    const before = await answers()
    // another page of the origin stores a record and counts its write
    await raw(['meta', STORE], (tx) => {
      tx.objectStore(STORE).put(stored(qso('BH3Z', 2)))
      const meta = tx.objectStore('meta')
      const count = meta.get(['logWrites', OWN])
      count.onsuccess = () => meta.put(count.result + 1, ['logWrites', OWN])
    })
    const after = await answers()
    expect(after.total).toBe(before.total + 1)
    expect(after.counts).toEqual({ BD4Y: 1, BG2X: 1, BH3Z: 1 })
    // a reload finds the stored summary behind the count and rebuilds it too
    await addRecords([qso('BI5A', 3)])
    dropSummaryCache()
    const reads = recordReads()
    expect((await answers()).counts).toEqual({ BD4Y: 1, BG2X: 1, BH3Z: 1, BI5A: 1 })
    expect(recordReads()).toBe(reads + 1)
  })

  it('throws away a stored summary it cannot trust', async () => {
    await addRecords([qso('BG2X', 0), qso('BD4Y', 1)])
    await saveLogSummaries()
    const want = await answers()
    const stored = await (async () => {
      const db = await openLogDatabase()
      return req(db.transaction('meta').objectStore('meta').get(['logSummary', OWN]))
    })()
    const broken = [
      { ...stored, format: 99 },
      { ...stored, call: new Int32Array([0, 7]) },
      { ...stored, ts: [1, 2] },
      'garbage',
    ]
    for (const value of broken) {
      await raw(['meta'], (tx) => tx.objectStore('meta').put(value, ['logSummary', OWN]))
      dropSummaryCache()
      expect(await answers()).toEqual(want)
    }
  })

  it('stores a batch in one transaction', async () => {
    await addRecords([qso('BG2X', 0)])
    const tx = vi.spyOn(IDBDatabase.prototype, 'transaction')
    expect(await addRecords(Array.from({ length: 50 }, (_, i) => qso('C' + i, 1)))).toBe(50)
    expect(tx).toHaveBeenCalledTimes(1)
  })

  it('is saved once writes have paused, and a clear leaves nothing to save', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await addRecords([qso('BG2X', 0)])
    const storedSummary = async () => {
      const db = await openLogDatabase()
      return req(db.transaction('meta').objectStore('meta').get(['logSummary', OWN]))
    }
    expect(await storedSummary()).toBeUndefined()
    await vi.advanceTimersByTimeAsync(SUMMARY_SAVE_DELAY_MS)
    await vi.waitFor(async () => expect(await storedSummary()).toMatchObject({ n: 1, writes: 1 }))

    await addRecords([qso('BD4Y', 1)])
    await clearLogDatabase()
    await vi.advanceTimersByTimeAsync(SUMMARY_SAVE_DELAY_MS)
    await saveLogSummaries()
    expect((await indexedDB.databases()).map((d) => d.name)).not.toContain('YvoLogsData')
  })
})

async function storedSummary(): Promise<{ n: number; writes: number } | undefined> {
  const db = await openLogDatabase()
  return req(db.transaction('meta').objectStore('meta').get(['logSummary', OWN]))
}

describe('a summary that missed writes', () => {
  it('a log written past the write count (an earlier build) is found at the next start and summarised again', async () => {
    await addRecords([qso('BG2X', 0), qso('BD4Y', 1)])
    await saveLogSummaries()
    // the earlier build stores two records and counts nothing
    await raw([STORE], (tx) => {
      tx.objectStore(STORE).put(stored(qso('BH3Z', 2)))
      tx.objectStore(STORE).put(stored(qso('BG2X', 3)))
    })
    dropSummaryCache()
    const after = await answers()
    expect(after.total).toBe(4)
    expect(after.counts).toEqual({ BD4Y: 1, BG2X: 2, BH3Z: 1 })
    expect(after.friends[0]).toMatchObject({ toCallsign: 'BG2X', count: 2 })
    expect(await countUniqueCallsigns(OWN)).toBe(3)
  })

  it('a window closed before the summary was saved costs no reading of the records at the next start', async () => {
    // [case, saved once before]
    const cases: [string, boolean][] = [
      ['saved once, then written again', true],
      ['never saved (the first sync)', false],
    ]
    for (const [, savedFirst] of cases) {
      await clearLogDatabase()
      await addRecords([qso('BG2X', 0), qso('BD4Y', 1)])
      if (savedFirst) await saveLogSummaries()
      await addRecords([qso('BG2X', 1, { toGrid: 'PN11' }), qso('BH3Z', 2)])
      await addRecords([qso('BG2X', 1, { toGrid: 'PN22' })])
      const want = await answers()
      // the window closes right after the last write: what was in memory is gone
      dropSummaryCache()
      const reads = recordReads()
      expect(await answers()).toEqual(want)
      expect(want.total).toBe(4)
      expect(recordReads()).toBe(reads)
    }
  })

  it('changes stored for several writes at once (as a build that buffered them left them) are caught up too', async () => {
    await addRecords([qso('BG2X', 0)])
    await saveLogSummaries()
    // two more writes, their changes in one entry, as that build stored them
    const later = [qso('BD4Y', 1), qso('BG2X', 1, { toGrid: 'PN22' })]
    await raw(['meta', STORE], (tx) => {
      for (const r of later) tx.objectStore(STORE).put(stored(r))
      tx.objectStore('meta').put(3, ['logWrites', OWN])
      const rows = later.map((r) => {
        const { dedupKey, utcDate, timestamp, toCallsign, toGrid, relayName, relayAdmin } = stored(r) as never
        return { dedupKey, utcDate, timestamp, toCallsign, toGrid, relayName, relayAdmin }
      })
      tx.objectStore('meta').put({ from: 2, to: 3, rows }, ['logSummaryDelta', OWN, 3])
    })
    dropSummaryCache()
    const reads = recordReads()
    const after = await answers()
    expect(recordReads()).toBe(reads)
    expect(after.total).toBe(3)
    expect(after.counts).toEqual({ BD4Y: 1, BG2X: 2 })
    expect(after.friends.find((f) => f.toCallsign === 'BG2X')).toMatchObject({ count: 2, toGrid: 'PN22' })
  })

  it('every write stores its own change, so a window closed after any of them reads no records at the next start', async () => {
    const metaPut = vi.spyOn(IDBObjectStore.prototype, 'put')
    const deltaPuts = () =>
      metaPut.mock.calls.filter((c: unknown[], i: number) => (metaPut.mock.contexts[i] as IDBObjectStore).name === 'meta' && Array.isArray(c[1]) && c[1][0] === 'logSummaryDelta').length
    await addRecords([qso('A0', 0)])
    await saveLogSummaries()
    const before = deltaPuts()
    for (let i = 1; i <= 12; i++) {
      // one record of each batch cannot be stored: the stored change must leave it out
      const batch = [qso('C' + (i % 5), i), qso('D' + i, i + 1), qso('X' + i, i, { toComment: (() => 1) as unknown as string })]
      await addRecords(batch)
      if (i % 4 !== 0) continue
      const want = await answers()
      dropSummaryCache()
      const reads = recordReads()
      expect(await answers()).toEqual(want)
      expect(await countUniqueCallsigns(OWN)).toBe(1 + Math.min(i, 5) + i)
      expect(recordReads()).toBe(reads)
    }
    expect(deltaPuts() - before).toBe(12)
    expect(await countAllRecords(OWN)).toBe(25)
  })

  it('a start after a long unsaved sync catches up its changes a few at a time, without the records', async () => {
    // [case, writes since the last save]
    const cases: [string, number][] = [
      ['one chunk and one more', SUMMARY_DELTA_CHUNK + 1],
      ['exactly two chunks', SUMMARY_DELTA_CHUNK * 2],
      ['more than two', SUMMARY_DELTA_CHUNK * 2 + 7],
    ]
    for (const [, unsavedWrites] of cases) {
      await clearLogDatabase()
      await addRecords([qso('BG2X', 0), qso('BD4Y', 1)])
      await saveLogSummaries()
      for (let i = 0; i < unsavedWrites; i++) await addRecords([qso('C' + i, i % 5), qso('BG2X', i % 7, { toGrid: 'PN' + i })])
      const want = await answers()
      dropSummaryCache()
      const reads = recordReads()
      const before = getAll.mock.calls.length
      expect(await answers()).toEqual(want)
      expect(recordReads()).toBe(reads)
      // what each read of the stored changes brought at once
      const held: number[] = []
      for (let i = before; i < getAll.mock.calls.length; i++) {
        const store = getAll.mock.contexts[i] as IDBObjectStore
        if (store.name === 'meta') held.push((getAll.mock.results[i].value as IDBRequest<unknown[]>).result.length)
      }
      expect(held.reduce((a, b) => a + b, 0)).toBe(unsavedWrites)
      expect(Math.max(...held)).toBeLessThanOrEqual(SUMMARY_DELTA_CHUNK)
    }
  })

  it('a rebuild reads the records a chunk at a time, and the header counts do not wait for it', async () => {
    const log = Array.from({ length: 4500 }, (_, i) => stored(qso('C' + (i % 700), Math.floor(i / 700), { timestamp: T0 + Math.floor(i / 700) * 86400 + i })))
    await openLogDatabase([OWN])
    await raw(['meta', STORE], (tx) => {
      tx.objectStore('meta').put([OWN], 'callsignList')
      for (const r of log) tx.objectStore(STORE).put(r)
    })
    dropSummaryCache()
    expect(await Promise.all([countAllRecords(OWN), countTodayRecords(OWN), countUniqueCallsigns(OWN)])).toEqual([4500, 0, 700])
    const top = await queryTop20(OWN)
    expect(top.toCallsign[0]).toEqual({ toCallsign: 'C0', count: 7 })
    const calls = getAll.mock.calls.filter((_: unknown, i: number) => (getAll.mock.contexts[i] as IDBObjectStore).name === STORE)
    expect(calls.map((c: unknown[]) => c[1])).toEqual([2000, 2000, 2000])
  })
})

describe('the records counted behind a summary after the start', () => {
  /** A log with a saved summary, then records an earlier build stored past this build's count. */
  async function startAfterEarlierBuild(earlier: QsoLog[]): Promise<string[]> {
    await addRecords([qso('BG2X', 0), qso('BD4Y', 2)])
    await saveLogSummaries()
    if (earlier.length) await raw([STORE], (tx) => earlier.forEach((r) => tx.objectStore(STORE).put(stored(r))))
    dropSummaryCache()
    const told: string[] = []
    offStale = onStaleSummary((c) => told.push(c))
    return told
  }
  let offStale = () => {}
  afterEach(() => offStale())

  // [case, records the earlier build stored, told, total, counts]
  const cases: [string, QsoLog[], string[], number, Record<string, number>][] = [
    ['nothing written past the count', [], [], 2, { BD4Y: 1, BG2X: 1 }],
    ['a record in a day before the last', [qso('BH3Z', 1)], [OWN], 3, { BD4Y: 1, BG2X: 1, BH3Z: 1 }],
    ['records in the first day and before it', [qso('BH3Z', 0), qso('BG2X', -3)], [OWN], 4, { BD4Y: 1, BG2X: 2, BH3Z: 1 }],
    ['a record in the last day: found at the start itself', [qso('BH3Z', 2)], [], 3, { BD4Y: 1, BG2X: 1, BH3Z: 1 }],
  ]
  it.each(cases)('%s', async (_, earlier, want, total, counts) => {
    const told = await startAfterEarlierBuild(earlier)
    await countAllRecords(OWN)
    const reads = recordReads()
    await recountSummaries()
    expect(told).toEqual(want)
    const after = await answers()
    // a summary the count confirms is kept, without reading the records
    if (earlier.length === 0) expect(recordReads()).toBe(reads)
    expect(after.total).toBe(total)
    expect(after.counts).toEqual(counts)
    expect(await countUniqueCallsigns(OWN)).toBe(Object.keys(counts).length)
    // the rebuilt summary is saved and trusted at the next start
    await saveLogSummaries()
    dropSummaryCache()
    const again = recordReads()
    expect((await answers()).total).toBe(total)
    await recountSummaries()
    expect(told).toEqual(want)
    expect(recordReads()).toBe(again)
  })

  it('waits a while after the start and while writes go on, then counts by itself', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const told = await startAfterEarlierBuild([qso('BH3Z', 1)])
    const count = vi.spyOn(IDBObjectStore.prototype, 'count')
    const wholeCounts = () => count.mock.calls.filter((c, i) => (count.mock.contexts[i] as IDBObjectStore).name === STORE && c[0] === undefined).length
    await countAllRecords(OWN)
    // a sync writing every second, for longer than the wait
    for (let i = 0; i < 6; i++) {
      await addRecords([qso('C' + i, 2)])
      await vi.advanceTimersByTimeAsync(1_000)
    }
    expect(wholeCounts()).toBe(0)
    await vi.advanceTimersByTimeAsync(SUMMARY_RECOUNT_DELAY_MS * 2)
    await vi.waitFor(() => expect(told).toEqual([OWN]))
    expect(wholeCounts()).toBe(1)
    expect(await countAllRecords(OWN)).toBe(9)
    count.mockRestore()
  })

  it('a write landing while it counts is not taken for an earlier build', async () => {
    const told = await startAfterEarlierBuild([])
    await countAllRecords(OWN)
    await Promise.all([recountSummaries(), addRecords([qso('BH3Z', 2)]), recountSummaries()])
    await recountSummaries()
    expect(told).toEqual([])
    expect(await countAllRecords(OWN)).toBe(3)
  })
})

describe('the header counts while the summary is rebuilt', () => {
  /** A log as an earlier build left it: records only, nothing counted or summarised. */
  async function earlierBuildLog(records: Record<string, unknown>[]): Promise<void> {
    await openLogDatabase([OWN])
    await raw(['meta', STORE], (tx) => {
      tx.objectStore('meta').put([OWN], 'callsignList')
      for (const r of records) tx.objectStore(STORE).put(r)
    })
    dropSummaryCache()
  }

  const day = (d: number, call: unknown) => ({ ...stored(qso('X', d)), toCallsign: call, dedupKey: utcDayKey(T0 + d * 86400) + '_' + (call ?? '') })
  const cases: { name: string; records: Record<string, unknown>[]; chunk: number }[] = [
    { name: 'an empty log', records: [], chunk: 3 },
    { name: 'one callsign on many days', records: Array.from({ length: 7 }, (_, d) => day(d, 'BG2X')), chunk: 3 },
    { name: 'keys an exact multiple of the chunk', records: Array.from({ length: 6 }, (_, d) => day(d, 'C' + (d % 4))), chunk: 3 },
    { name: 'records without a contacted callsign', records: [day(0, ''), day(1, undefined), day(2, null), day(3, 'BD4Y')], chunk: 2 },
    { name: 'callsigns holding "_" and non-ASCII text', records: [day(0, 'BA_1'), day(1, 'BA_1'), day(2, 'BA'), day(3, '中继'), day(3, 'BA_')], chunk: 2 },
    { name: 'a callsign stored as a number', records: [day(0, 1234), day(1, '1234'), day(2, 99)], chunk: 1 },
    { name: 'many callsigns over many days', records: Array.from({ length: 500 }, (_, i) => day(Math.floor(i / 40), 'B' + ((i * 7) % 130))), chunk: 64 },
  ]
  it.each(cases)('counts callsigns from the keys as the records give them: $name', async ({ records, chunk }) => {
    await earlierBuildLog(records)
    const db = await openLogDatabase([OWN])
    const all = await req(db.transaction(STORE).objectStore(STORE).getAll())
    const direct = new Set(all.map((r) => (r.toCallsign === undefined || r.toCallsign === null ? '' : String(r.toCallsign))).filter((c) => c !== ''))
    expect(await countCallsignsInKeys(db.transaction(STORE).objectStore(STORE), chunk)).toBe(direct.size)
    // and the summary, once rebuilt, agrees
    expect(await countUniqueCallsigns(OWN)).toBe(direct.size)
    await queryTop20(OWN)
    expect(await countUniqueCallsigns(OWN)).toBe(direct.size)
  })

  it('are read from the store before the rebuild reads its first records', async () => {
    const log = Array.from({ length: 4500 }, (_, i) => stored(qso('C' + (i % 700), Math.floor(i / 700), { timestamp: T0 + Math.floor(i / 700) * 86400 + i })))
    await earlierBuildLog(log)
    const keys = vi.spyOn(IDBObjectStore.prototype, 'getAllKeys')
    const counts = vi.spyOn(IDBObjectStore.prototype, 'count')
    expect(await Promise.all([countAllRecords(OWN), countTodayRecords(OWN), countUniqueCallsigns(OWN)])).toEqual([4500, 0, 700])
    await queryTop20(OWN)
    const on = (spy: { mock: { contexts: unknown[]; invocationCallOrder: number[] } }) =>
      spy.mock.invocationCallOrder.filter((_, i) => (spy.mock.contexts[i] as IDBObjectStore).name === STORE)
    // the header's total only: a summary that is rebuilt anyway is not checked against a count
    expect(on(counts)).toHaveLength(1)
    expect(on(keys).length).toBeGreaterThan(0)
    expect(Math.max(...on(keys))).toBeLessThan(Math.min(...on(getAll)))
    expect(on(getAll)).toHaveLength(3)
    keys.mockRestore()
    counts.mockRestore()
  })
})

describe('saving the summary', () => {
  it('is saved while a long sync keeps writing, not only once it pauses', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    let written = 0
    for (let t = 0; t < SUMMARY_SAVE_MAX_WAIT_MS + 5_000; t += 5_000) {
      await addRecords([qso('C' + written++, 0)])
      await vi.advanceTimersByTimeAsync(5_000)
    }
    await vi.waitFor(async () => expect((await storedSummary())?.n).toBeGreaterThanOrEqual(SUMMARY_SAVE_MAX_WAIT_MS / 5_000))
  })

  it('is saved while writes follow each other without a pause, each save covering what had landed', async () => {
    let stop = false
    let n = 0
    // an import or a fast station: the next write is asked for as soon as the last one is done
    const writer = (async () => {
      while (!stop) await addRecords([qso('C' + n++, n % 3)])
    })()
    const savedAt: number[] = []
    while (savedAt.length < 5) {
      await new Promise((r) => setTimeout(r, 2))
      // a save again once a write has landed past what the last one stored
      if (n - 1 <= (savedAt[savedAt.length - 1] ?? 0)) continue
      await saveLogSummaries()
      savedAt.push((await storedSummary())?.writes ?? -1)
    }
    stop = true
    await writer
    // every save stored a summary, each further on than the one before
    expect(savedAt[0]).toBeGreaterThan(0)
    for (let i = 1; i < savedAt.length; i++) expect(savedAt[i]).toBeGreaterThan(savedAt[i - 1])
    // what a start finds after the window closes: only the changes since the last save
    const want = await answers()
    const db = await openLogDatabase()
    const deltas = await req(db.transaction('meta').objectStore('meta').getAllKeys(IDBKeyRange.bound(['logSummaryDelta', OWN, 0], ['logSummaryDelta', OWN, Infinity])))
    expect(deltas.length).toBe(n - savedAt[savedAt.length - 1])
    dropSummaryCache()
    const reads = recordReads()
    expect(await answers()).toEqual(want)
    expect(recordReads()).toBe(reads)
  })
})

/**
 * Holds the answer to the next read of the write count of OWN until released: a query
 * that has begun to check its summary stops there, as one does behind a slow disk.
 */
function holdWritesRead(): { held: Promise<void>; release: () => void } {
  const real = IDBObjectStore.prototype.get
  let release = () => {}
  const gate = new Promise<void>((resolve) => (release = resolve))
  let reached = () => {}
  const held = new Promise<void>((resolve) => (reached = resolve))
  let armed = true
  vi.spyOn(IDBObjectStore.prototype, 'get').mockImplementation(function (this: IDBObjectStore, key: IDBValidKey | IDBKeyRange) {
    const r = real.call(this, key)
    if (!armed || JSON.stringify(key) !== JSON.stringify(['logWrites', OWN])) return r
    armed = false
    // the engine finds no handler; it runs once the gate opens
    let handler: ((ev: Event) => void) | null = null
    Object.defineProperty(r, 'onsuccess', { configurable: true, get: () => null, set: (h) => (handler = h) })
    r.addEventListener('success', (ev) => {
      reached()
      void gate.then(() => handler?.call(r, ev))
    })
    return r
  })
  return { held, release }
}

describe('clearing while the counts load', () => {
  it('the clear completes, the page keeps running and the counts after it are 0', async () => {
    await addRecords([qso('BG2X', 0), qso('BD4Y', 1), qso('BH3Z', 2)])
    await saveLogSummaries()
    // a fresh page: its first count refresh has to read the summary
    dropSummaryCache()
    const local = createLocalDatabase()
    local.selectedFromCallsign = OWN
    local.dbLoaded = true
    const hold = holdWritesRead()
    const refresh = local.updateStats()
    await hold.held
    const cleared = local.clearAllData()
    hold.release()
    await cleared
    await refresh
    // timers still run: nothing spins on the interface thread
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(await Promise.all([countAllRecords(OWN), countTodayRecords(OWN), countUniqueCallsigns(OWN)])).toEqual([0, 0, 0])
    expect(await queryTop20(OWN)).toEqual({ toCallsign: [], toGrid: [], relayName: [] })
    expect(await getCallsignList()).toEqual([])
    expect([local.totalLogs, local.todayLogs, local.uniqueCallsigns, local.dbLoaded]).toEqual([0, 0, 0, false])
  })
})

describe('LogSummary', () => {
  it.each([
    ['whole seconds', 0, '[object Int32Array]'],
    ['fractions of a second', 0.25, '[object Float64Array]'],
  ])('reads back what it stores, times in %s', (_, fraction, timeColumn) => {
    const records = [
      qso('BG2X', 0),
      qso('', 1, { toGrid: undefined, relayName: undefined }),
      qso('BD4Y', 1, { toGrid: 7 as unknown as string, timestamp: T0 + 86400 + fraction }),
    ]
    const s = LogSummary.fromRecords(
      records.map((r) => stored(r) as never),
      5,
    )
    const value = s.toStored()
    expect(Object.prototype.toString.call(value.ts)).toBe(timeColumn)
    expect(Object.prototype.toString.call(value.call)).toBe('[object Uint16Array]')
    const back = LogSummary.fromStored(structuredClone(value))!
    expect(back.writes).toBe(5)
    expect(back.size).toBe(3)
    expect(back.top20()).toEqual(s.top20())
    expect(back.oldFriends('')).toEqual(s.oldFriends(''))
    expect(back.oldFriends('').find((f) => f.toCallsign === 'BD4Y')).toMatchObject({ toGrid: 7, latestTime: T0 + 86400 + fraction })
    expect(LogSummary.fromStored(undefined)).toBeNull()
  })

  it.each([
    ['an empty summary', 0],
    ['a few rows read back', 5],
    ['more rows than the first table holds', 200],
  ])('finds the row of a rewritten key among added ones, starting from %s', (_, start) => {
    // rewrites of stored days (other grid and time) mixed with new days, so the key table grows while rows are looked up
    const first = Array.from({ length: start }, (_, i) => qso('C' + (i % 37), Math.floor(i / 37)))
    const later = Array.from({ length: 600 }, (_, i) =>
      i % 3 === 0 && start > 0
        ? qso('C' + (i % 37), Math.floor((i % start) / 37), { toGrid: 'PN' + i, timestamp: T0 + Math.floor((i % start) / 37) * 86400 + i })
        : qso('D' + (i % 53), 10 + Math.floor(i / 53)),
    )
    const s = LogSummary.fromStored(structuredClone(LogSummary.fromRecords(first.map((r) => stored(r) as never), 1).toStored()))!
    for (const r of later) s.apply(stored(r) as never)
    // the plain answer: the last write of each key wins
    const final = new Map<string, Record<string, unknown>>()
    for (const r of [...first, ...later]) final.set(stored(r).dedupKey as string, stored(r))
    const want = LogSummary.fromRecords([...final.values()] as never[], 1)
    expect(s.size).toBe(final.size)
    expect(s.top20()).toEqual(want.top20())
    expect(s.oldFriends('')).toEqual(want.oldFriends(''))
    expect(s.contactCounts()).toEqual(want.contactCounts())
  })

  it('keeps four-byte positions once a table outgrows two bytes', () => {
    const records = Array.from({ length: 70_000 }, (_, i) => stored(qso('C' + i, 0)) as never)
    const value = LogSummary.fromRecords(records, 1).toStored()
    expect(Object.prototype.toString.call(value.call)).toBe('[object Int32Array]')
    expect(Object.prototype.toString.call(value.day)).toBe('[object Uint16Array]')
    expect(LogSummary.fromStored(value)!.contactCounts().get('C69999')).toBe(1)
  })

  it('written to after it was read back, answers as one built from the same records and leaves the read columns alone', () => {
    const first = [qso('BG2X', 0), qso('BD4Y', 1, { toGrid: 'PN11' })]
    const value = structuredClone(LogSummary.fromRecords(first.map((r) => stored(r) as never), 1).toStored())
    const before = structuredClone(value)
    const back = LogSummary.fromStored(value)!
    // a rewrite of a stored key, a fraction of a second, and more callsigns than two bytes number
    const later = [
      qso('BG2X', 0, { toGrid: 'OL72', relayName: 'R2' }),
      qso('BH1Z', 2, { timestamp: T0 + 2 * 86400 + 0.5 }),
      ...Array.from({ length: 70_000 }, (_, i) => qso('C' + i, 3)),
    ]
    for (const r of later) back.apply(stored(r) as never)
    const direct = LogSummary.fromRecords([first[1], ...later].map((r) => stored(r) as never), 1)
    expect(back.size).toBe(direct.size)
    expect(back.top20()).toEqual(direct.top20())
    expect(back.oldFriends('b')).toEqual(direct.oldFriends('b'))
    expect(back.contactCounts().get('C69999')).toBe(1)
    const columns = (v: typeof value) => [v.day, v.call, v.grid, v.relay, v.ts]
    expect(columns(value)).toEqual(columns(before))
  })
})
