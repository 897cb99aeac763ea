// The local log's summary in the engine the program runs in: the real shell (its test
// harness under an Xvfb display of this test's own) opens a log as an earlier build left
// it (records and the own-callsign list, no summary), shows its counts, keeps the summary
// it made, and on the next start shows them again without reading the records.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { build } from 'vite'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { mainHarnessConfig } from './support/servedPage'
import { harnessResult, runHarness, shellHarness as harness } from './support/shellHarness'

const OWN = 'BG5LOG'
let tmp = ''

beforeAll(() => {
  if (!fs.existsSync(harness)) throw new Error(`shell harness not built: ${harness} (set YVO_BUILD_DIR)`)
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-summary-shell-'))
})

afterAll(() => {
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true })
})

/** At document start of every load: counts whole reads of a log store. */
const countReads = `(() => {
  const real = IDBObjectStore.prototype.getAll
  window.__recordReads = 0
  IDBObjectStore.prototype.getAll = function (...args) {
    if (this.name.startsWith('logs_from_')) window.__recordReads++
    return real.apply(this, args)
  }
})()`

const until = `
  const until = async (what, probe, ms = 20000) => {
    const end = Date.now() + ms
    for (;;) {
      const v = await probe()
      if (v) return v
      if (Date.now() > end) throw new Error('timed out waiting for ' + what)
      await new Promise((r) => setTimeout(r, 100))
    }
  }
  const req = (r) => new Promise((resolve, reject) => { r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error) })
  await until('app-mounted', () => document.documentElement.classList.contains('app-mounted'))
`

/** First load: writes the earlier build's log beside the running interface, then opens the given page. */
const writeOldLog = (next: string, flag = '') => `${until}
  const own = ${JSON.stringify(OWN)}
  const store = 'logs_from_' + own
  // the interface has opened its (empty) log by now; growing it then cannot race its opening
  await until('the empty log', async () => (await indexedDB.databases()).some((d) => d.name === 'YvoLogsData' && d.version >= 2))
  const probe = await req(indexedDB.open('YvoLogsData'))
  const version = probe.version
  probe.close()
  const open = indexedDB.open('YvoLogsData', version + 1)
  open.onupgradeneeded = () => {
    const db = open.result
    if (!db.objectStoreNames.contains('meta')) db.createObjectStore('meta')
    const s = db.createObjectStore(store, { keyPath: 'dedupKey' })
    for (const i of ['timestamp', 'toCallsign', 'toGrid', 'relayName', 'utcDate']) s.createIndex(i, i)
  }
  const db = await req(open)
  // 300 days of five contacts each, the newest day two days back: nothing falls on today
  const day = (ts) => new Date(ts * 1000).toISOString().slice(0, 10)
  const newest = Math.floor(Date.now() / 86400000) * 86400 - 2 * 86400
  const calls = new Set()
  const tx = db.transaction(['meta', store], 'readwrite')
  let n = 0
  for (let d = 0; d < 300; d++) {
    for (let k = 0; k < 5; k++) {
      const ts = newest - d * 86400 + k * 3600
      const to = 'BA' + ((d * 7 + k * 13) % 400)
      calls.add(to)
      tx.objectStore(store).put({ dedupKey: day(ts) + '_' + to, utcDate: day(ts), timestamp: ts, fromCallsign: own, toCallsign: to, toGrid: 'OM89', relayName: 'R' + k })
      n++
    }
  }
  tx.objectStore('meta').put([own], 'callsignList')
  await new Promise((resolve, reject) => { tx.oncomplete = resolve; tx.onabort = () => reject(tx.error) })
  const meta = await req(db.transaction('meta').objectStore('meta').getAllKeys())
  db.close()
  const expected = { total: n, today: 0, unique: calls.size }
  localStorage.setItem('summary_test_expect', JSON.stringify(expected))
  if (${JSON.stringify(flag)}) localStorage.setItem(${JSON.stringify(flag)}, '1')
  setTimeout(() => { location.href = ${JSON.stringify(next)} }, 0)
  return { expected, meta }
`

/** A start on that log: the header's counts, the reads of the records, the summary stored beside them. */
function start(waitForSaved: boolean, next = '/logs'): string {
  return `${until}
    const expected = JSON.parse(localStorage.getItem('summary_test_expect'))
    const numbers = () => [...document.querySelectorAll('.app-header .total, .app-header .today, .app-header .unique')]
      .map((e) => e.textContent.replace(/\\D/g, '')).join(',')
    const want = [expected.total, expected.today, expected.unique].join(',')
    await until('header counts ' + want, () => numbers() === want)
    // the header may answer from the store's indexes before the summary's rebuild reads a
    // record, so a start that rebuilds has its reads counted once the summary is saved
    let reads = window.__recordReads
    let saved = null
    if (${waitForSaved}) {
      saved = await until('the summary saved', async () => {
        const db = await req(indexedDB.open('YvoLogsData'))
        try {
          const meta = db.transaction('meta').objectStore('meta')
          const [summary, writes] = await Promise.all([req(meta.get(['logSummary', ${JSON.stringify(OWN)}])), req(meta.get(['logWrites', ${JSON.stringify(OWN)}]))])
          return summary && { n: summary.n, writes: summary.writes, counted: writes ?? 0, columns: Object.prototype.toString.call(summary.ts) }
        } finally {
          db.close()
        }
      })
      reads = window.__recordReads
      setTimeout(() => { location.href = ${JSON.stringify(next)} }, 0)
    }
    return { header: numbers(), reads, saved }
  `
}

/**
 * At document start of a load after the flag is set: the first read of the log's write
 * count answers only once the page script lets it, so the start's count refresh is
 * caught half-way, as on a slow disk.
 */
const holdCountRead = `(() => {
  if (!localStorage.getItem('hold_count')) return
  localStorage.removeItem('hold_count')
  const real = IDBObjectStore.prototype.get
  let open
  const gate = new Promise((r) => (open = r))
  window.__releaseCount = () => open()
  let armed = true
  IDBObjectStore.prototype.get = function (key) {
    const r = real.call(this, key)
    if (!armed || JSON.stringify(key) !== JSON.stringify(['logWrites', ${JSON.stringify(OWN)}])) return r
    armed = false
    let handler = null
    Object.defineProperty(r, 'onsuccess', { configurable: true, get: () => null, set: (h) => { handler = h } })
    r.addEventListener('success', (ev) => {
      window.__countHeld = true
      gate.then(() => handler && handler.call(r, ev))
    })
    return r
  }
})()`

/** The log's stores and its own-callsign list as stored now (waits behind a deletion in progress). */
const storedNow = `
  const stored = await (async () => {
    const db = await req(indexedDB.open('YvoLogsData'))
    try {
      const stores = [...db.objectStoreNames].filter((n) => n.startsWith('logs_from_'))
      const list = db.objectStoreNames.contains('meta') ? await req(db.transaction('meta').objectStore('meta').get('callsignList')) : undefined
      return { stores, list: list ?? null }
    } finally {
      db.close()
    }
  })()
`
const headerNumbers = `[...document.querySelectorAll('.app-header .total, .app-header .today, .app-header .unique')]
  .map((e) => e.textContent.replace(/\\D/g, '')).join(',')`

/** Second load, on the settings page: clears the log while the start's count refresh is held. */
const clearWhileCounting = `${until}
  const $ = (s) => document.querySelector(s)
  const held = await until('the count refresh under way', () => window.__countHeld === true)
  ;(await until('the clear button', () => $('.clear-logs'))).click()
  ;(await until('the confirmation', () => $('.confirm-ok'))).click()
  window.__releaseCount()
  const confirmGone = await until('the confirmation closed', () => !$('.confirm-overlay'))
  // the deletion is done once an open queued behind it answers
  ${storedNow}
  // the interface thread still runs timers and draws frames
  let ticks = 0
  await until('timers', () => new Promise((r) => setTimeout(() => r(++ticks >= 20), 0)))
  const frame = await until('a frame', () => new Promise((r) => requestAnimationFrame(() => r(true))))
  await until('the header at 0', () => (${headerNumbers}) === '0,0,0')
  return { held, confirmGone, ticks, frame, header: ${headerNumbers}, stored }
`

/**
 * Between two starts: the summary is marked as made by this build after one write, and
 * an earlier build then stores a contact in a day long before the summary's last one.
 */
const olderDayWrite = `${until}
  const own = ${JSON.stringify(OWN)}
  const store = 'logs_from_' + own
  const db = await req(indexedDB.open('YvoLogsData'))
  const tx = db.transaction(['meta', store], 'readwrite')
  const meta = tx.objectStore('meta')
  const summary = await req(meta.get(['logSummary', own]))
  summary.writes = 1
  meta.put(summary, ['logSummary', own])
  meta.put(1, ['logWrites', own])
  const ts = (Math.floor(Date.now() / 86400000) - 100) * 86400 + 1800
  const day = new Date(ts * 1000).toISOString().slice(0, 10)
  tx.objectStore(store).put({ dedupKey: day + '_BA999', utcDate: day, timestamp: ts, fromCallsign: own, toCallsign: 'BA999', toGrid: 'OM89', relayName: 'R0' })
  await new Promise((resolve, reject) => { tx.oncomplete = resolve; tx.onabort = () => reject(tx.error) })
  db.close()
  const expected = JSON.parse(localStorage.getItem('summary_test_expect'))
  const now = { total: expected.total + 1, today: 0, unique: expected.unique + 1 }
  localStorage.setItem('summary_test_expect', JSON.stringify(now))
  setTimeout(() => { location.href = '/logs' }, 0)
  return now
`

/** A restart in the same home: the log is gone. */
const storedAfterRestart = `${until}
  ${storedNow}
  return { stored }
`

/**
 * First load of the interface with its test hook: writes batches back to back, as an import
 * or a fast station does, saves the summary now and then while they go on, and leaves the
 * page right after the last write, before anything more is saved.
 */
const writeBackToBack = `${until}
  const own = ${JSON.stringify(OWN)}
  const log = window.__logStore
  const stored = async () => {
    const db = await req(indexedDB.open('YvoLogsData'))
    try {
      const meta = db.transaction('meta').objectStore('meta')
      const summary = await req(meta.get(['logSummary', own]))
      const changes = await req(meta.getAllKeys(IDBKeyRange.bound(['logSummaryDelta', own, 0], ['logSummaryDelta', own, Infinity])))
      return { writes: summary ? summary.writes : -1, changes: changes.length }
    } finally {
      db.close()
    }
  }
  const newest = Math.floor(Date.now() / 86400000) * 86400 - 2 * 86400
  const BATCHES = 60
  let written = 0
  const writer = (async () => {
    for (let b = 0; b < BATCHES; b++) {
      const batch = []
      for (let k = 0; k < 20; k++) batch.push({ timestamp: newest - b * 86400 + k * 60, fromCallsign: own, toCallsign: 'BD' + (b * 20 + k) % 700, toGrid: 'OM89', relayName: 'R' })
      await log.addRecords(batch)
      written++
    }
  })()
  const savedAt = []
  while (written < BATCHES - 5) {
    await new Promise((r) => setTimeout(r, 20))
    // a save again once a write has landed past what the last one stored
    if (written <= (savedAt[savedAt.length - 1] ?? 0)) continue
    await log.saveLogSummaries()
    savedAt.push((await stored()).writes)
  }
  await writer
  const left = await stored()
  localStorage.setItem('summary_test_expect', JSON.stringify({ total: BATCHES * 20, today: 0, unique: 700 }))
  setTimeout(() => { location.href = '/logs' }, 0)
  return { savedAt, left }
`

describe('the log summary in the desktop shell', () => {
  it('is saved while writes follow each other without a pause, so a page left right after them reads no records at the next start', async () => {
    const pageDir = path.join(tmp, 'harness-page')
    await build({ configFile: mainHarnessConfig, logLevel: 'silent', build: { outDir: pageDir, emptyOutDir: true } })
    const pageScript = path.join(tmp, 'count-reads.js')
    fs.writeFileSync(pageScript, countReads)
    const run = await runHarness([writeBackToBack, start(false)], {
      tmp,
      args: ['--serve-dir', pageDir, '--init-script', pageScript],
      boundMs: 150_000,
    })
    const written = harnessResult(run, 1) as { savedAt: number[]; left: { writes: number; changes: number } }
    // every save during the writes stored a summary, each one further on
    expect(written.savedAt.length).toBeGreaterThan(1)
    expect(written.savedAt[0]).toBeGreaterThan(0)
    for (let i = 1; i < written.savedAt.length; i++) expect(written.savedAt[i]).toBeGreaterThan(written.savedAt[i - 1])
    // what the next start has to catch up: the writes since the last save only
    expect(written.left).toEqual({ writes: written.savedAt[written.savedAt.length - 1], changes: 60 - written.left.writes })
    const next = harnessResult(run, 2) as { header: string; reads: number }
    expect(next.header).toBe('1200,0,700')
    expect(next.reads).toBe(0)
  }, 180_000)


  it('summarises a log from an earlier build on its first start, saves that, and later starts read no records', async () => {
    const pageScript = path.join(tmp, 'count-reads.js')
    fs.writeFileSync(pageScript, countReads)
    const run = await runHarness([writeOldLog('/logs'), start(true), start(false)], {
      tmp,
      args: ['--init-script', pageScript],
      boundMs: 120_000,
    })
    const written = harnessResult(run, 1) as { expected: { total: number; today: number; unique: number }; meta: unknown[] }
    // the earlier build's "meta": the own-callsign list only, beside the name the running
    // interface gave the database when it opened it
    expect(written.meta).toEqual(['callsignList', 'databaseId'])
    expect(written.expected.total).toBe(1500)
    const want = `${written.expected.total},0,${written.expected.unique}`

    const first = harnessResult(run, 2) as { header: string; reads: number; saved: Record<string, unknown> }
    expect(first.header).toBe(want)
    expect(first.reads).toBe(1)
    expect(first.saved).toEqual({ n: 1500, writes: 0, counted: 0, columns: '[object Int32Array]' })

    const second = harnessResult(run, 3) as { header: string; reads: number }
    expect(second.header).toBe(want)
    expect(second.reads).toBe(0)
  }, 150_000)

  it('a contact an earlier build stored in an older day shows in the counts a few seconds after the next start', async () => {
    const pageScript = path.join(tmp, 'count-reads.js')
    fs.writeFileSync(pageScript, countReads)
    const run = await runHarness([writeOldLog('/settings'), start(true, '/settings'), olderDayWrite, start(false)], {
      tmp,
      args: ['--init-script', pageScript],
      boundMs: 150_000,
    })
    const written = harnessResult(run, 1) as { expected: { total: number; unique: number } }
    const saved = harnessResult(run, 2) as { saved: Record<string, unknown> }
    expect(saved.saved).toMatchObject({ n: 1500, writes: 0 })
    expect(harnessResult(run, 3)).toEqual({ total: 1501, today: 0, unique: written.expected.unique + 1 })
    const after = harnessResult(run, 4) as { header: string }
    expect(after.header).toBe(`1501,0,${written.expected.unique + 1}`)
  }, 180_000)

  it('empties the log while its counts load: the clear completes, the page keeps running, a restart finds nothing', async () => {
    const pageScript = path.join(tmp, 'hold-count.js')
    fs.writeFileSync(pageScript, holdCountRead)
    const run = await runHarness([writeOldLog('/settings', 'hold_count'), clearWhileCounting], {
      tmp,
      args: ['--init-script', pageScript],
      boundMs: 120_000,
    })
    const written = harnessResult(run, 1) as { expected: { total: number } }
    expect(written.expected.total).toBe(1500)
    const cleared = harnessResult(run, 2) as Record<string, unknown>
    expect(cleared).toEqual({ held: true, confirmGone: true, ticks: 20, frame: true, header: '0,0,0', stored: { stores: [], list: null } })

    const again = await runHarness(storedAfterRestart, { tmp, home: run.home, args: [], boundMs: 60_000 })
    expect(harnessResult(again)).toEqual({ stored: { stores: [], list: null } })
  }, 200_000)
})
