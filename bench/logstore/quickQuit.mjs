// The first start after a run that ended soon after its writes, in WebKitGTK (the real shell
// through its test harness under Xvfb) and in headless Chromium beside it: a log of the given
// sizes stored in batches of 100 through the interface's log store, then (a) a clean quit
// right after the last write, or (b) the process killed once half the batches have landed.
// The next start opens the interface, moves to the log page by a document load as the shell
// tests do, and times from that page's mount: the header's counts, then page 2, the top 20
// and the old friends asked at once (while the start catches its summary up), the summary
// stored, and the three asked again.
//
// Run by hand after a build (scripts/build.sh makes the harness):
//   node bench/logstore/quickQuit.mjs [sizes]      (default 6000,100000)
//   BENCH_ENGINES=webkit node bench/logstore/quickQuit.mjs 6000
// YVO_BUILD_DIR picks another build directory. Prints figures only; never fails a build.
import { chromium } from 'playwright-core'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { buildHarnessPage } from '../harnessPage.mjs'
import { logRecordsSource } from '../logRecords.mjs'
import { shellEnv } from '../shellEnv.mjs'
import { serveSite } from '../siteServer.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.resolve(here, '..', '..')
const buildDir = path.resolve(process.env.YVO_BUILD_DIR ?? path.join(repo, 'build'))
const harness = path.join(buildDir, 'tests', 'shell', 'yvo-shell-harness')
const sizes = (process.argv[2] ?? '6000,100000').split(',').map(Number).filter((n) => n > 0)
const engines = (process.env.BENCH_ENGINES ?? 'webkit,chromium').split(',').map((e) => e.trim())
const OWN = 'BA1BEN'
const BATCH = 100
const QUERY_BOUND_MS = 120_000

const mounted = `
  const until = async (probe, ms = 60000) => {
    const end = Date.now() + ms
    for (;;) {
      const v = await probe()
      if (v) return v
      if (Date.now() > end) return null
      await new Promise((r) => setTimeout(r, 20))
    }
  }
  await until(() => document.documentElement.classList.contains('app-mounted'))
`

/** Stores the log; with `half`, answers once half of it landed and goes on storing. */
function writer(n, half) {
  return `${mounted}
  ${logRecordsSource(n, OWN)}
  const batches = Math.ceil(list.length / ${BATCH})
  const store = (b) => window.__logStore.addRecords(list.slice(b * ${BATCH}, (b + 1) * ${BATCH}))
  const t0 = performance.now()
  const upTo = ${half} ? Math.floor(batches / 2) : batches
  for (let b = 0; b < upTo; b++) await store(b)
  if (${half}) void (async () => { for (let b = upTo; b < batches; b++) await store(b) })()
  return { batches: upTo, ms: Math.round(performance.now() - t0) }
`
}

const toLogPage = `${mounted}
  setTimeout(() => { location.href = '/logs' }, 0)
  return 'moved'
`

/** On the log page of the next start: what answers when, counted from its mount. */
const measure = `${mounted}
  const t0 = performance.now()
  const own = ${JSON.stringify(OWN)}
  const log = window.__logStore
  const req = (r) => new Promise((resolve, reject) => { r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error) })
  const timed = async (p) => {
    const s = performance.now()
    const v = await Promise.race([p.then(() => 'ok', (e) => 'failed: ' + e), new Promise((r) => setTimeout(() => r('no answer'), ${QUERY_BOUND_MS}))])
    return v === 'ok' ? Math.round(performance.now() - s) : v
  }
  const three = () => Promise.all([timed(log.queryLogPage(2, 20, '', own)), timed(log.queryTop20(own)), timed(log.queryOldFriends('', own))])
  const total = () => (document.querySelector('.app-header .total')?.textContent ?? '').replace(/\\D/g, '')
  const header = until(() => Number(total()) > 0, ${QUERY_BOUND_MS}).then(() => Math.round(performance.now() - t0))
  const first = await three()
  const summaryStored = async () => {
    const db = await req(indexedDB.open('YvoLogsData'))
    try {
      const meta = db.transaction('meta').objectStore('meta')
      const [s, w] = await Promise.all([req(meta.get(['logSummary', own])), req(meta.get(['logWrites', own]))])
      return s?.writes === w
    } finally {
      db.close()
    }
  }
  const stored = await until(() => Promise.race([summaryStored(), new Promise((r) => setTimeout(() => r(false), 2000))]), 60000)
  const storedAt = stored ? Math.round(performance.now() - t0) : 'never'
  const again = await three()
  return { header: await header, shown: total(), first, storedAt, again }
`

function runHarness(home, site, scripts, killOn) {
  const args = ['--serve-dir', site]
  scripts.forEach((s, i) => {
    const file = path.join(home, `script-${i + 1}.js`)
    fs.writeFileSync(file, s)
    args.push('--script', file)
  })
  return new Promise((resolve, reject) => {
    const proc = spawn('dbus-run-session', ['--', path.join(repo, 'scripts', 'with-xvfb.sh'), harness, ...args], {
      env: shellEnv(home, { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' }),
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    })
    let out = ''
    let killed = false
    proc.stdout.on('data', (d) => {
      out += String(d)
      if (killOn && !killed && out.includes(killOn)) {
        killed = true
        process.kill(-proc.pid, 'SIGKILL')
      }
    })
    proc.stderr.on('data', () => {})
    const bound = setTimeout(() => process.kill(-proc.pid, 'SIGKILL'), 20 * 60_000)
    proc.on('error', reject)
    proc.on('close', () => {
      clearTimeout(bound)
      resolve(out)
    })
  })
}

function result(out, k) {
  const line = out.split('\n').find((l) => l.startsWith(`RESULT ${k} `) || l.startsWith(`SCRIPT-ERROR ${k} `))
  if (!line?.startsWith('RESULT')) return { error: line ?? out.slice(-300) }
  return JSON.parse(line.slice(`RESULT ${k} `.length))
}

async function webkit(site, tmp, n, kill) {
  const home = fs.mkdtempSync(path.join(tmp, 'home-'))
  // killed: a second script keeps the window open after the first answers
  const scripts = kill ? [writer(n, true), 'return 0'] : [writer(n, false)]
  const out = await runHarness(home, site, scripts, kill ? 'RESULT 1 ' : null)
  const wrote = kill ? result(out, 1) : result(out.replace(/^RESULT /m, 'RESULT 1 '), 1)
  const next = await runHarness(home, site, [toLogPage, measure])
  return { wrote, next: result(next, 2) }
}

async function chromiumRun(site, tmp, n, kill) {
  const server = await serveSite(site)
  const base = server.base
  const profile = fs.mkdtempSync(path.join(tmp, 'chromium-'))
  const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync']
  if (process.getuid?.() === 0) args.push('--no-sandbox')
  const open = () => chromium.launchPersistentContext(profile, { executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium', headless: true, args })
  const run = (page, body) => page.evaluate(`(async () => { ${body} })()`)
  try {
    let context = await open()
    let page = context.pages()[0] ?? (await context.newPage())
    await page.goto(base + '/')
    const writing = run(page, writer(n, kill))
    const wrote = await writing
    if (kill) process.kill(findBrowserPid(profile), 'SIGKILL')
    await context.close().catch(() => {})
    context = await open()
    page = context.pages()[0] ?? (await context.newPage())
    await page.goto(base + '/')
    await run(page, toLogPage).catch(() => {})
    await page.waitForURL(base + '/logs')
    const next = await run(page, measure)
    await context.close()
    return { wrote, next }
  } finally {
    server.close()
  }
}

/** The browser process of a persistent context (Playwright gives it no handle). */
function findBrowserPid(profile) {
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8')
      if (cmd.includes(`--user-data-dir=${profile}`) && !cmd.includes('--type=')) return Number(pid)
    } catch {
      // gone
    }
  }
  throw new Error('no browser process for ' + profile)
}

const fmt = (v) => (typeof v === 'number' ? `${v} ms` : String(v))

async function main() {
  if (engines.includes('webkit') && !fs.existsSync(harness)) throw new Error(`no harness at ${harness}: run scripts/build.sh first`)
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-bench-quick-quit-'))
  try {
    const site = await buildHarnessPage(path.join(tmp, 'site'))
    console.log(`cores ${os.cpus().length}, load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`)
    for (const n of sizes) {
      for (const kill of [false, true]) {
        for (const engine of engines) {
          const r = engine === 'webkit' ? await webkit(site, tmp, n, kill) : await chromiumRun(site, tmp, n, kill)
          const label = `${engine === 'webkit' ? 'WebKitGTK' : 'Chromium'} ${n} records, ${kill ? 'killed after half the batches' : 'clean quit after the last write'}`
          const { wrote, next } = r
          if (next.error || wrote.error) {
            console.log(`${label}: ${JSON.stringify(r)}`)
            continue
          }
          console.log(`${label}: ${wrote.batches} batches stored in ${wrote.ms} ms`)
          console.log(`  next start, from the log page's mount: header ${fmt(next.header)} (total ${next.shown}); summary stored at ${fmt(next.storedAt)}`)
          console.log(`  asked at mount:       page 2 ${fmt(next.first[0])}, top 20 ${fmt(next.first[1])}, old friends ${fmt(next.first[2])}`)
          console.log(`  asked once it stored: page 2 ${fmt(next.again[0])}, top 20 ${fmt(next.again[1])}, old friends ${fmt(next.again[2])}`)
        }
      }
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true })
  }
}

await main()
