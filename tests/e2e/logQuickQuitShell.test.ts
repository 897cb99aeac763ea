// The local log after a run that ended soon after its writes, in the real shell: 6,000
// contacts stored in 60 batches, then (a) a clean quit at once and (b) the process group
// killed while the writes go on. Such a run leaves its summary to be caught up at the next
// start; that start moves to the log page by a document load right after it mounts, as the
// shell tests do, which catches the catch-up's read transaction half-way. Every log view
// of that start must answer, with figures equal to those computed from the stored records.
// No run leaves a process behind, the killed one included: a session bus or an accessibility
// bus started for its window would outlive the kill of its group.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { build } from 'vite'
import path from 'node:path'
import { mainHarnessConfig } from './support/servedPage'
import { HarnessSuite, endLeftBehind, harnessResult, pageUntilMounted } from './support/shellHarness'

const OWN = 'BG5QQQ'
const BATCHES = 60
const PER_BATCH = 100
const suite = new HarnessSuite('yvo-log-quick-quit-')
let pageDir = ''

beforeAll(async () => {
  suite.setUp()
  pageDir = path.join(suite.tmp, 'harness-page')
  await build({ configFile: mainHarnessConfig, logLevel: 'silent', build: { outDir: pageDir, emptyOutDir: true } })
}, 120_000)

afterAll(() => {
  suite.endRun()
  suite.removeTmp()
})

/**
 * The batches as a sync stores them: newest first, three batches a UTC day, the first
 * three on today; the last five store the first five's contacts again (a later pass
 * meeting them once more), so a record written twice must count once.
 */
const batches = `
  const own = ${JSON.stringify(OWN)}
  const today = Math.floor(Date.now() / 86400000) * 86400
  const batch = (b) => {
    const src = b >= ${BATCHES - 5} ? b - ${BATCHES - 5} : b
    const day = today - Math.floor(src / 3) * 86400
    const list = []
    for (let k = 0; k < ${PER_BATCH}; k++) {
      list.push({ timestamp: day + (src % 3) * ${PER_BATCH} * 20 + k * 20, freqHz: 1440000 + k, fromCallsign: own,
        toCallsign: 'BD' + (((src % 3) * ${PER_BATCH} + k + Math.floor(src / 3) * 37) % 900), toGrid: 'OM' + (k % 90), toComment: 'pass ' + b,
        mode: 'FM', relayName: 'R' + (k % 7), relayAdmin: 'A' + (k % 3) })
    }
    return list
  }
`

/** Stores every batch back to back; the window closes as soon as the script answers. */
const writeAll = `${pageUntilMounted()}
  ${batches}
  for (let b = 0; b < ${BATCHES}; b++) await window.__logStore.addRecords(batch(b))
  return ${BATCHES}
`

/**
 * Answers once half the batches are stored and goes on storing, a batch every 100 ms, for
 * the test to kill the process while it does.
 */
const writeUntilKilled = `${pageUntilMounted()}
  ${batches}
  for (let b = 0; b < ${BATCHES / 2}; b++) await window.__logStore.addRecords(batch(b))
  void (async () => {
    for (let b = ${BATCHES / 2}; b < ${BATCHES}; b++) {
      await new Promise((r) => setTimeout(r, 100))
      await window.__logStore.addRecords(batch(b))
    }
  })()
  return ${BATCHES / 2}
`

/** The next start's first page: on to the log page by a document load, at once. */
const toLogPage = `${pageUntilMounted()}
  setTimeout(() => { location.href = '/logs' }, 0)
  return 'moved'
`

/**
 * The log page of the next start: the header, the pager's next page and the log views'
 * queries (each given 20 s), set beside what the stored records themselves give.
 */
const logViews = `${pageUntilMounted()}
  const own = ${JSON.stringify(OWN)}
  const log = window.__logStore
  const $ = (s) => document.querySelector(s)
  const req = (r) => new Promise((resolve, reject) => { r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error) })
  const bounded = async (p) => {
    const t0 = performance.now()
    const v = await Promise.race([p, new Promise((r) => setTimeout(() => r('no answer in 20 s'), 20000))])
    return { ms: Math.round(performance.now() - t0), v }
  }
  const header = () => ['.total', '.today', '.unique'].map((s) => ($('.app-header ' + s)?.textContent ?? '').replace(/\\D/g, '')).join(',')
  const stored = async (fn) => {
    const db = await req(indexedDB.open('YvoLogsData'))
    try {
      return await fn(db)
    } finally {
      db.close()
    }
  }
  // The views are asked once the start has stored the summary it caught up, as a user
  // turning to them a few seconds later meets them.
  const summaryStored = () => stored(async (db) => {
    const meta = db.transaction('meta').objectStore('meta')
    const [summary, writes] = await Promise.all([req(meta.get(['logSummary', own])), req(meta.get(['logWrites', own]))])
    return summary?.writes === writes
  })
  let saved = false
  for (const end = Date.now() + 20000; !saved && Date.now() < end; ) {
    saved = (await bounded(summaryStored())).v === true
    if (!saved) await new Promise((r) => setTimeout(r, 100))
  }
  const [page2, top20, friends] = await Promise.all([
    bounded(log.queryLogPage(2, 20, '', own)),
    bounded(log.queryTop20(own)),
    bounded(log.queryOldFriends('', own)),
  ])

  // what the stored records give, read beside the interface's own connection
  const read = await bounded(stored((db) => req(db.transaction('logs_from_' + own).objectStore('logs_from_' + own).getAll())))
  const rows = Array.isArray(read.v) ? read.v : []
  const todayKey = new Date().toISOString().slice(0, 10)
  const perCall = new Map()
  for (const r of rows) perCall.set(r.toCallsign, (perCall.get(r.toCallsign) ?? 0) + 1)
  const newest = rows.slice().sort((a, b) => b.timestamp - a.timestamp)
  const direct = {
    header: [rows.length, rows.filter((r) => r.utcDate === todayKey).length, perCall.size].join(','),
    page2: newest.slice(20, 40).map((r) => r.toCallsign + '@' + r.timestamp),
    counts: Object.fromEntries(perCall),
  }

  // the pager's next page, as the user asks for it
  // a wait that gives up quietly: what is shown then is compared below
  const settle = async (probe, ms = 20000) => {
    const end = Date.now() + ms
    for (;;) {
      const v = await probe()
      if (v) return v
      if (Date.now() > end) return null
      await new Promise((r) => setTimeout(r, 100))
    }
  }
  await settle(() => document.querySelectorAll('.log-row').length === 20)
  await settle(() => header() === direct.header)
  const firstShown = $('.log-row .callsign')?.textContent
  $('.page-btn.next')?.click()
  await settle(() => $('.log-row .callsign')?.textContent !== firstShown)
  const shownNext = [...document.querySelectorAll('.log-row .callsign')].map((e) => e.textContent)

  const answered = (x) => (typeof x.v === 'string' ? x.v : x.ms)
  return {
    saved,
    direct,
    header: header(),
    shownNext,
    times: { page2: answered(page2), top20: answered(top20), oldFriends: answered(friends) },
    page2: typeof page2.v === 'string' ? page2.v : { total: page2.v.total, rows: page2.v.data.map((r) => r.toCallsign + '@' + r.timestamp) },
    top20: typeof top20.v === 'string' ? top20.v : top20.v.toCallsign,
    friends: typeof friends.v === 'string' ? friends.v : friends.v.map((f) => [f.toCallsign, f.count]),
  }
`

interface Views {
  saved: boolean
  direct: { header: string; page2: string[]; counts: Record<string, number> }
  header: string
  shownNext: string[]
  times: Record<string, number | string>
  page2: { total: number; rows: string[] } | string
  top20: { toCallsign: string; count: number }[] | string
  friends: [string, number][] | string
}

/** Every view answered, and with what the stored records give. */
function expectViewsMatchStore(views: Views, stored: number): void {
  const { direct } = views
  expect(views.times).toEqual({ page2: expect.any(Number), top20: expect.any(Number), oldFriends: expect.any(Number) })
  expect(views.saved).toBe(true)
  expect(direct.header.split(',')[0]).toBe(String(stored))
  expect(views.header).toBe(direct.header)
  expect(views.page2).toEqual({ total: stored, rows: direct.page2 })
  expect(views.shownNext).toEqual(direct.page2.map((r) => r.split('@')[0]))
  const top = views.top20 as { toCallsign: string; count: number }[]
  expect(top).toHaveLength(20)
  for (const e of top) expect(e.count).toBe(direct.counts[e.toCallsign])
  const highest = Object.values(direct.counts).sort((a, b) => b - a)
  expect(top.map((e) => e.count)).toEqual(highest.slice(0, 20))
  const friends = views.friends as [string, number][]
  expect(Object.fromEntries(friends)).toEqual(direct.counts)
  expect(friends).toHaveLength(Object.keys(direct.counts).length)
}

/** Contacts the first `n` batches store: each batch holds distinct days and callsigns, the last five repeat the first five. */
const storedBy = (n: number) => Math.min(n, BATCHES - 5) * PER_BATCH

describe('the log views after a run that ended soon after its writes', () => {
  it('a clean quit right after the last write: the next start answers every view', async () => {
    const first = await suite.run(writeAll, { args: ['--serve-dir', pageDir], boundMs: 120_000 })
    expect(harnessResult(first)).toBe(BATCHES)
    expect(first.code).toBe(0)
    expect(await endLeftBehind(first)).toEqual([])
    const next = await suite.run([toLogPage, logViews], { home: first.home, args: ['--serve-dir', pageDir], boundMs: 120_000 })
    expect(await endLeftBehind(next)).toEqual([])
    const views = harnessResult(next, 2) as Views
    console.log('first start after a clean quit, 6,000 contacts written: query times (ms)', views.times)
    expectViewsMatchStore(views, storedBy(BATCHES))
  }, 260_000)

  it('the process group killed while the writes go on: the next start answers every view, with what landed', async () => {
    let killed = false
    const first = await suite.run([writeUntilKilled, writeUntilKilled], {
      args: ['--serve-dir', pageDir],
      boundMs: 120_000,
      onSpawn: (proc) => {
        proc.stdout!.on('data', (d: Buffer) => {
          if (killed || !String(d).includes('RESULT 1 ')) return
          killed = true
          process.kill(-proc.pid!, 'SIGKILL')
        })
      },
    })
    expect(killed).toBe(true)
    expect(await endLeftBehind(first)).toEqual([])
    const next = await suite.run([toLogPage, logViews], { home: first.home, args: ['--serve-dir', pageDir], boundMs: 120_000 })
    expect(await endLeftBehind(next)).toEqual([])
    const views = harnessResult(next, 2) as Views
    console.log('first start after a kill during the writes: query times (ms)', views.times)
    // whole batches only, from the half that had answered up to short of the last one
    const total = Number(views.direct.header.split(',')[0])
    expect(total % PER_BATCH).toBe(0)
    expect(total).toBeGreaterThanOrEqual(storedBy(BATCHES / 2))
    expect(total).toBeLessThan(storedBy(BATCHES))
    expectViewsMatchStore(views, total)
  }, 260_000)
})
