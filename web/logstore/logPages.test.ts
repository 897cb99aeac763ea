import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { referenceCounts, referencePage, referenceTop20, referenceOldFriends, referenceUnique } from './testing/logReference'
import { requestResult, stripStoreKeys } from './logDatabase'
import { LOG_DB_NAME, type QsoLog } from './types'

// Two pages of the origin (two windows or tabs, or a window and its reload) on one log:
// each has the log module's own state, and they share the one database.

type Db = typeof import('./logDatabase')
type Q = typeof import('./logQueries')
interface Page {
  db: Db
  q: Q
}

/** A fresh page of the origin: its own module state, the one shared IndexedDB factory. */
async function page(): Promise<Page> {
  vi.resetModules()
  const db = await import('./logDatabase')
  const q = await import('./logQueries')
  return { db, q }
}

const OWN = 'BA1AA'
const STORE = 'logs_from_' + OWN
const T0 = Date.UTC(2025, 2, 7, 12) / 1000

function qso(toCallsign: string, day: number, over: Partial<QsoLog> = {}): QsoLog {
  return { timestamp: T0 + day * 86400, fromCallsign: OWN, toCallsign, toGrid: 'OM89', relayName: 'R', ...over }
}

function stored(r: QsoLog): Record<string, unknown> {
  const utcDate = new Date(r.timestamp * 1000).toISOString().slice(0, 10)
  return { dedupKey: utcDate + '_' + (r.toCallsign ?? ''), utcDate, ...r }
}

/** Lets `n` turns of the event loop pass: a second action starts that far into the first. */
async function turns(n: number): Promise<void> {
  for (let i = 0; i < n; i++) await new Promise<void>((resolve) => setImmediate(resolve))
}

/** The records as stored, read past every page (a raw connection, closed again). */
async function rawRows(): Promise<QsoLog[]> {
  const db = await new Promise<IDBDatabase>((resolve, reject) => {
    const r = indexedDB.open(LOG_DB_NAME)
    r.onsuccess = () => resolve(r.result)
    r.onerror = () => reject(r.error)
  })
  try {
    if (!db.objectStoreNames.contains(STORE)) return []
    const rows = (await requestResult(db.transaction(STORE).objectStore(STORE).getAll())) as Record<string, unknown>[]
    return rows.map(stripStoreKeys)
  } finally {
    db.close()
  }
}

/** An earlier build's log: the records and "callsignList", no write count and no summary. */
async function earlierBuildLog(p: Page, records: readonly QsoLog[]): Promise<void> {
  const db = await p.db.openLogDatabase([OWN])
  const tx = db.transaction(['meta', STORE], 'readwrite')
  tx.objectStore('meta').put([OWN], 'callsignList')
  for (const r of records) tx.objectStore(STORE).put(stored(r))
  await new Promise<void>((resolve, reject) => {
    tx.oncomplete = () => resolve()
    tx.onabort = () => reject(tx.error)
  })
}

/** Everything the summary answers for, from the records themselves. */
function reference(rows: QsoLog[]) {
  return {
    total: rows.length,
    unique: referenceUnique(rows),
    counts: referenceCounts(rows),
    top: referenceTop20(rows),
    friends: referenceOldFriends(rows, ''),
    page: referencePage(rows, 1, 50, ''),
  }
}

/** The same, as a page answers. */
async function answers(p: Page) {
  const page = await p.q.queryLogPage(1, 50, '', OWN)
  return {
    total: await p.q.countAllRecords(OWN),
    unique: await p.q.countUniqueCallsigns(OWN),
    counts: Object.fromEntries(await p.q.getContactCounts(OWN)),
    top: await p.q.queryTop20(OWN),
    friends: await p.q.queryOldFriends('', OWN),
    page: { total: page.total, data: page.data },
  }
}

async function expectMatchesRecords(p: Page, label: string) {
  const want = reference(await rawRows())
  expect(await answers(p), label).toEqual(want)
}

/**
 * Holds the success handler of the next request `method` makes that `match` accepts:
 * the engine answers it and finds no handler (so its transaction ends when nothing else
 * is pending); the handler runs with that answer once released.
 */
function hold<M extends 'get' | 'getAll' | 'count'>(
  method: M,
  match: (store: IDBObjectStore, args: unknown[]) => boolean,
  times = 1,
): { reached: Promise<void>; release: () => void; onReach: (fn: () => Promise<void>) => void } {
  const real = IDBObjectStore.prototype[method] as (...a: unknown[]) => IDBRequest
  let release = () => {}
  const gate = new Promise<void>((resolve) => (release = resolve))
  let reached = () => {}
  const reachedP = new Promise<void>((resolve) => (reached = resolve))
  let during: (() => Promise<void>) | null = null
  let left = times
  vi.spyOn(IDBObjectStore.prototype, method).mockImplementation(function (this: IDBObjectStore, ...args: unknown[]) {
    const r = real.apply(this, args)
    if (left <= 0 || !match(this, args)) return r
    left--
    let handler: ((ev: Event) => void) | null = null
    Object.defineProperty(r, 'onsuccess', { configurable: true, get: () => null, set: (h) => (handler = h) })
    r.addEventListener('success', (ev) => {
      reached()
      const go = during ? during() : gate
      void go.then(() => handler?.call(r, ev))
    })
    return r
  } as never)
  return { reached: reachedP, release, onReach: (fn) => (during = fn) }
}

beforeEach(async () => {
  const p = await page()
  await p.db.clearLogDatabase()
})

afterEach(async () => {
  vi.restoreAllMocks()
  vi.useRealTimers()
  // every page of the test steps aside for the next test's clear
  await new Promise<void>((resolve) => {
    const r = indexedDB.deleteDatabase(LOG_DB_NAME)
    r.onsuccess = () => resolve()
    r.onerror = () => resolve()
    r.onblocked = () => resolve()
  })
})

// -------------------------------------------------------------------------------------

describe('a write of another page lands while this page loads its summary', () => {
  /**
   * A saved log of three records; this page reloads (a fresh module) and, while it loads its
   * summary, a second page writes `written`: it lands when this page's last-day count, its
   * load's last request, is asked.
   */
  async function loadMeetsWrite(written: QsoLog): Promise<{ a: Page; before: QsoLog[] }> {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const first = await page()
    await first.db.addRecords([qso('BG2X', 0), qso('BD4Y', 1), qso('BH3Z', 2)])
    await first.db.saveLogSummaries()
    const before = await rawRows()
    const a = await page()
    const b = await page()
    const h = hold('count', (s, args) => s.name === STORE && args[0] instanceof IDBKeyRange)
    h.onReach(async () => {
      await b.db.addRecords([written])
    })
    return { a, before }
  }

  it('the listing answers one state of the log: its total and its rows agree', async () => {
    const { a, before } = await loadMeetsWrite(qso('BI5A', 2))
    const got = await a.q.queryLogPage(1, 50, '', OWN)
    const after = await rawRows()
    expect(after.length).toBe(4)
    const candidates = [referencePage(before, 1, 50, ''), referencePage(after, 1, 50, '')]
    // consistent with itself at least: the rows shown are the total's rows
    expect(got.data.length, `total ${got.total}, rows ${got.data.map((r) => r.toCallsign).join(',')}`).toBe(got.total)
    expect(candidates).toContainEqual({ total: got.total, data: got.data })
  })

  it('old friends and rankings answer the log before or after that write', async () => {
    const { a, before } = await loadMeetsWrite(qso('BG2X', 2, { toGrid: 'PN11' }))
    const top = await a.q.queryTop20(OWN)
    const after = await rawRows()
    expect([referenceTop20(before), referenceTop20(after)]).toContainEqual(top)
    // and the next question answers the log as it is
    await expectMatchesRecords(a, 'next')
  })
})

describe('a rebuild that keeps meeting another page’s writes', () => {
  it('answers one state of the records: its last try reads them in one transaction, which the other page’s writes wait for', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const a = await page()
    const b = await page()
    // three chunks of records to read
    await earlierBuildLog(
      a,
      Array.from({ length: 4500 }, (_, i) => qso('C' + (i % 700), Math.floor(i / 700), { timestamp: T0 + Math.floor(i / 700) * 86400 + i })),
    )
    // the other page has its summary already (its rebuild is not saved: timers are held)
    await b.q.queryTop20(OWN)
    // Between the chunks of the first two tries the other page rewrites a record of the first
    // chunk (another grid) and adds one on the last day; at the last try's first chunk it
    // starts one more such write.
    let chunks = 0
    let write = 0
    let lastWrite: Promise<unknown> | null = null
    let before: QsoLog[] = []
    const otherWrite = () => {
      write++
      return b.db.addRecords([qso('C0', 0, { toGrid: 'G' + write }), qso('N' + write, 6)])
    }
    const h = hold(
      'getAll',
      (s, args) => {
        if (s.name !== STORE || args[1] !== 2000) return false
        if (++chunks === 5) lastWrite = otherWrite()
        return chunks <= 4
      },
      Infinity,
    )
    h.onReach(async () => {
      await otherWrite()
      before = await rawRows()
    })
    const top = await a.q.queryTop20(OWN)
    vi.mocked(IDBObjectStore.prototype.getAll).mockRestore()
    expect(lastWrite).not.toBeNull()
    await lastWrite
    // before that write, or caught up with it afterwards from what it stored
    expect([referenceTop20(before), referenceTop20(await rawRows())]).toContainEqual(top)
    // and the question after it answers the records with that write
    await expectMatchesRecords(a, 'next')
  })
})

describe('two pages at random, checked whenever they are quiet', () => {
  function rng(seed: number) {
    let s = seed
    return (n: number) => ((s = (s * 1103515245 + 12345) % 2147483648) % n)
  }

  async function run(seed: number, steps: number, withClear: boolean) {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const rnd = rng(seed)
    const pages: Page[] = [await page(), await page()]
    const calls = ['BG2X', 'BD4Y', 'BH3Z', 'bg2x', '', 'BI5A', 'BA_1']
    const grids = ['OM89', 'PN11', '', undefined, 'om89']
    const relays: [string | undefined, string | undefined][] = [['R1', 'P'], ['R1', 'Q'], [undefined, undefined], ['a|b', 'c']]
    const batch = () =>
      Array.from({ length: 1 + rnd(4) }, () => {
        const day = rnd(6)
        const [relayName, relayAdmin] = relays[rnd(relays.length)]
        const over: Partial<QsoLog> = { toGrid: grids[rnd(grids.length)], relayName, relayAdmin, timestamp: T0 + day * 86400 + rnd(40000) - 20000 }
        if (rnd(12) === 0) over.toComment = (() => 1) as unknown as string
        return qso(calls[rnd(calls.length)], day, over)
      })
    const op = async (p: Page, kind: number): Promise<void> => {
      if (kind <= 3) await p.db.addRecords(batch())
      else if (kind === 4) await p.db.saveLogSummaries()
      else if (kind === 5) await p.db.recountSummaries()
      else if (kind === 6) {
        const pg = await p.q.queryLogPage(1, 50, '', OWN)
        expect(pg.data.length, `seed ${seed} concurrent listing`).toBe(Math.min(pg.total, 50))
      } else if (kind === 7) await p.q.queryTop20(OWN)
      else if (kind === 8) await p.q.countAllRecords(OWN)
      else if (kind === 9) await vi.advanceTimersByTimeAsync(4_000)
    }
    for (let step = 0; step < steps; step++) {
      const what = rnd(10)
      const label = `seed ${seed} step ${step}`
      if (what === 0) {
        // a window closes; a new one starts on the same database
        pages[rnd(2)] = await page()
      } else if (what === 1 && withClear && rnd(4) === 0) {
        const p = pages[rnd(2)]
        const other = pages[rnd(2)]
        await Promise.all([p.db.clearLogDatabase(), op(other, rnd(10))])
      } else if (what <= 5) {
        // two things at once, the second a few turns later
        const p = pages[rnd(2)]
        const o = pages[rnd(2)]
        const k1 = rnd(10)
        const k2 = rnd(10)
        const lag = rnd(6)
        await Promise.all([
          op(p, k1),
          (async () => {
            await turns(lag)
            await op(o, k2)
          })(),
        ])
      } else {
        await op(pages[rnd(2)], rnd(10))
      }
      if (step % 3 === 2) {
        for (const p of pages) await expectMatchesRecords(p, label)
      }
    }
    for (const p of pages) await expectMatchesRecords(p, `seed ${seed} end`)
    // and a fresh start after it all
    await expectMatchesRecords(await page(), `seed ${seed} fresh`)
  }

  it.each(Array.from({ length: 6 }, (_, i) => [i + 1]))('seed %i without clears', async (seed) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await run(seed, 60, false)
  })
  it.each(Array.from({ length: 6 }, (_, i) => [i + 101]))('seed %i with clears', async (seed) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    await run(seed, 60, true)
  })
})

describe('a clear in another page while this page opens for a new own callsign', () => {
  const orders: [string, (a: Page, b: Page) => Promise<unknown>][] = [
    ['clear, open, then write', async (a, b) => {
      await Promise.all([b.db.clearLogDatabase(), a.db.addRecord({ ...qso('Q', 0), fromCallsign: 'BG9ZZ' })])
      await b.db.addRecord(qso('NEW', 3))
    }],
    ['clear and write at once, open', async (a, b) => {
      await Promise.all([b.db.clearLogDatabase(), b.db.addRecord(qso('NEW', 3)), a.db.addRecord({ ...qso('Q', 0), fromCallsign: 'BG9ZZ' })])
    }],
    ['clear, open and write at once', async (a, b) => {
      await Promise.all([b.db.clearLogDatabase(), a.db.addRecord({ ...qso('Q', 0), fromCallsign: 'BG9ZZ' }), b.db.addRecord(qso('NEW', 3))])
    }],
    ['open, clear, write', async (a, b) => {
      await Promise.all([a.db.addRecord({ ...qso('Q', 0), fromCallsign: 'BG9ZZ' }), b.db.clearLogDatabase()])
      await b.db.addRecord(qso('NEW', 3))
    }],
    ['clear, open both own callsigns, write this page', async (a, b) => {
      await Promise.all([b.db.clearLogDatabase(), a.db.addRecords([{ ...qso('Q', 0), fromCallsign: 'BG9ZZ' }])])
      await a.db.addRecord(qso('NEW', 3))
    }],
  ]
  /** Both pages have read a log of three records that `write` stored; then `act` runs. */
  async function bothAnswerAfter(act: (a: Page, b: Page) => Promise<unknown>, write: (a: Page, rows: QsoLog[]) => Promise<unknown>) {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const a = await page()
    const b = await page()
    await write(a, [qso('BG2X', 0), qso('BD4Y', 1), qso('BH3Z', 2)])
    await a.q.queryTop20(OWN)
    await b.q.queryTop20(OWN)
    await act(a, b)
    await expectMatchesRecords(a, 'this page')
    await expectMatchesRecords(b, 'other page')
  }

  it.each(orders)('%s: this page answers the records', (_, act) => bothAnswerAfter(act, (a, rows) => a.db.addRecords(rows)))

  it.each(orders)('%s, on a log an earlier build wrote: this page answers the records', (_, act) => bothAnswerAfter(act, earlierBuildLog))
})

describe('a clear in another page while this page opens for a new own callsign, at the next start', () => {
  it('with as many records written after the clear as before, answers the new ones after the whole count', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const a = await page()
    const b = await page()
    await a.db.addRecords([qso('BG2X', 0), qso('BD4Y', 1), qso('BH3Z', 2)])
    await a.q.countAllRecords(OWN)
    // the other page clears and its sync stores three contacts in one batch
    await Promise.all([
      b.db.clearLogDatabase(),
      b.db.addRecords([qso('N1', 0), qso('N2', 1), qso('N3', 2)]),
      a.db.addRecord({ ...qso('Q', 0), fromCallsign: 'BG9ZZ' }),
    ])
    await a.db.addRecords([qso('LATER', 4)])
    await a.db.saveLogSummaries()
    expect((await rawRows()).map((r) => r.toCallsign).sort()).toEqual(['LATER', 'N1', 'N2', 'N3'])
    // a start days later: the stored summary, its last day's count and the whole count
    const fresh = await page()
    await fresh.q.countAllRecords(OWN)
    await fresh.db.recountSummaries()
    await expectMatchesRecords(fresh, 'fresh start after its whole count')
  })
})

describe('held up', () => {
  async function savedLog(): Promise<void> {
    const first = await page()
    await first.db.addRecords([qso('BG2X', 0), qso('BD4Y', 1), qso('BH3Z', 2)])
    await first.db.saveLogSummaries()
  }

  it.each([
    ['this page', true],
    ['another page', false],
  ])('a clear in %s while this page loads its summary', async (_, same) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await savedLog()
    const a = await page()
    const b = await page()
    const h = hold('count', (s, args) => s.name === STORE && args[0] instanceof IDBKeyRange)
    h.onReach(async () => {
      await (same ? a : b).db.clearLogDatabase()
    })
    const got = await Promise.all([a.q.queryLogPage(1, 50, '', OWN), a.q.countAllRecords(OWN), a.q.queryTop20(OWN)])
    expect(got[0].data.length).toBe(got[0].total)
    expect(await rawRows()).toEqual([])
    await expectMatchesRecords(a, 'after')
    await b.db.addRecords([qso('N', 1)])
    await expectMatchesRecords(a, 'after a write')
  })

  it('a clear in another page between the chunks of this page’s rebuild, then a sync there', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    const a = await page()
    const b = await page()
    await earlierBuildLog(
      a,
      Array.from({ length: 4500 }, (_, i) => qso('C' + (i % 700), Math.floor(i / 700))),
    )
    const h = hold('getAll', (s, args) => s.name === STORE && args[1] === 2000)
    h.onReach(async () => {
      await b.db.clearLogDatabase()
      await b.db.addRecords([qso('N1', 0), qso('N2', 1)])
    })
    const top = await a.q.queryTop20(OWN)
    expect([referenceTop20([]), referenceTop20(await rawRows())]).toContainEqual(top)
    await expectMatchesRecords(a, 'after')
  })

  it('a write in another page while this page saves, at every lag', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    for (let lag = 0; lag < 12; lag++) {
      const a = await page()
      const b = await page()
      await a.db.clearLogDatabase()
      await a.db.addRecords([qso('BG2X', 0), qso('BD4Y', 1)])
      await b.q.countAllRecords(OWN)
      await Promise.all([
        a.db.saveLogSummaries(),
        (async () => {
          await turns(lag)
          await b.db.addRecords([qso('BG2X', 1, { toGrid: 'PN' + lag }), qso('N' + lag, 2)])
        })(),
      ])
      await expectMatchesRecords(a, 'a ' + lag)
      await expectMatchesRecords(b, 'b ' + lag)
      await expectMatchesRecords(await page(), 'fresh ' + lag)
    }
  })

  it('a write transaction of another page that aborts part way, while this page reads', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    await savedLog()
    const a = await page()
    const b = await page()
    await b.q.countAllRecords(OWN)
    const origPut = IDBObjectStore.prototype.put
    vi.spyOn(IDBObjectStore.prototype, 'put').mockImplementation(function (this: IDBObjectStore, value, key) {
      const r = origPut.call(this, value, key)
      if ((value as QsoLog).toCallsign === 'LAST') r.addEventListener('success', () => this.transaction.abort())
      return r
    })
    const [, top] = await Promise.all([
      b.db.addRecords([qso('BG2X', 0, { toGrid: 'XX' }), qso('X1', 3), qso('LAST', 3)]).catch(() => 'aborted'),
      a.q.queryTop20(OWN),
    ])
    vi.mocked(IDBObjectStore.prototype.put).mockRestore()
    expect(top).toEqual(referenceTop20(await rawRows()))
    await expectMatchesRecords(a, 'a')
    await expectMatchesRecords(b, 'b')
    await b.db.addRecords([qso('AFTER', 4)])
    await b.db.saveLogSummaries()
    await expectMatchesRecords(await page(), 'fresh')
  })

  it('the whole count while another page writes records in older days, at every lag', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    for (let lag = 0; lag < 10; lag++) {
      const a0 = await page()
      await a0.db.clearLogDatabase()
      await a0.db.addRecords([qso('BG2X', 0), qso('BD4Y', 2)])
      await a0.db.saveLogSummaries()
      const a = await page()
      const b = await page()
      await a.q.countAllRecords(OWN)
      await Promise.all([
        a.db.recountSummaries(),
        (async () => {
          await turns(lag)
          await b.db.addRecords([qso('OLD' + lag, 1)])
        })(),
      ])
      await a.db.recountSummaries()
      await expectMatchesRecords(a, 'a ' + lag)
    }
  })

  it('a clear in this page while its own write and read are in flight, at every lag', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    for (let lag = 0; lag < 14; lag++) {
      const a = await page()
      await a.db.clearLogDatabase()
      await a.db.addRecords([qso('BG2X', 0), qso('BD4Y', 1)])
      await a.db.saveLogSummaries()
      const fresh = await page()
      const w = fresh.db.addRecords([qso('W', 2)])
      const r = fresh.q.queryLogPage(1, 50, '', OWN)
      await turns(lag)
      await fresh.db.clearLogDatabase()
      const after = fresh.q.countAllRecords(OWN)
      const [, pg, n] = await Promise.all([w.catch(() => 0), r, after])
      expect(pg.data.length, 'lag ' + lag).toBe(pg.total)
      const rows = await rawRows()
      // the count asked after the clear sees nothing of the cleared log (the write in flight may land after it)
      expect([0, rows.length], 'lag ' + lag).toContain(n)
      expect(rows.every((x) => x.toCallsign === 'W'), 'lag ' + lag).toBe(true)
      await expectMatchesRecords(fresh, 'lag ' + lag)
    }
  })
})
