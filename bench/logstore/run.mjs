// Log store benchmark, in the engine the program runs in (WebKitGTK, inside the real shell
// through its test harness under Xvfb) and in headless Chromium, printed side by side.
// Each engine stores the log in batches of 50 and times every query the log pages and the
// header run, then loads the built interface on that log and times its start-up counts.
// Storing is measured against the bare engine in the same run: the records go in ten
// segments, each stored by the log store and by plain puts (transactions of 50, the same
// key and indexes) into a scratch database, taking turns at going first, so the ratio
// stands up to the machine's load changing during the run; the spread of the segments'
// ratios shows how much it moved.
//
// Run by hand after a build (scripts/build.sh makes dist/ and the harness):
//   node bench/logstore/run.mjs [count]          (default 100000)
//   BENCH_ENGINES=webkit node bench/logstore/run.mjs 20000
// YVO_BUILD_DIR picks another build directory. Prints figures only; never fails a build.
import { build } from 'vite'
import { chromium } from 'playwright-core'
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { shellEnv } from '../shellEnv.mjs'
import { serveSite } from '../siteServer.mjs'
import { webProcessMemory } from '../webProcessMemory.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.resolve(here, '..', '..')
const buildDir = path.resolve(process.env.YVO_BUILD_DIR ?? path.join(repo, 'build'))
const harness = path.join(buildDir, 'tests', 'shell', 'yvo-shell-harness')
const count = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 100000
const engines = (process.env.BENCH_ENGINES ?? 'webkit,chromium').split(',').map((e) => e.trim())
// A run of 100,000 records in WebKitGTK takes a few minutes; a hung page must not hang the bench.
const BOUND_MS = Math.max(30, count / 5000) * 60_000

const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' ')

/** Runs at document start of every load: when the interface mounted and when its counts showed. */
const observerScript = `(() => {
  const t = (window.__benchTimes = { header: [], strip: [] })
  const text = (s) => document.querySelector(s)?.textContent?.trim() ?? null
  const seen = { header: '', strip: '' }
  const check = () => {
    const now = performance.now()
    if (t.mounted === undefined && document.documentElement.classList.contains('app-mounted')) t.mounted = now
    const header = [text('.app-header .total'), text('.app-header .today'), text('.app-header .unique')].join(' ')
    if (header !== seen.header) t.header.push({ at: now, text: (seen.header = header) })
    const strip = text('.strip-totals')
    if (strip !== null && strip !== seen.strip) t.strip.push({ at: now, text: (seen.strip = strip) })
  }
  new MutationObserver(check).observe(document, { subtree: true, childList: true, characterData: true, attributes: true })
})()`

/** In the interface: waits until the counts show the log's figures, then reports the times. */
function interfaceScript(expect, kind) {
  return `
    const expect = ${JSON.stringify(expect)}
    const end = Date.now() + 120000
    const t = window.__benchTimes
    const want = [expect.total, expect.today, expect.unique].join(',')
    const numbers = (s) => (s.match(/\\d+/g) ?? []).join(',')
    for (;;) {
      const hit = t['${kind}'].find((e) => numbers(e.text) === want)
      if (t.mounted !== undefined && hit) {
        const paint = performance.getEntriesByType('paint').map((p) => [p.name, Math.round(p.startTime)])
        return { mounted: t.mounted, shown: hit.at, afterMount: hit.at - t.mounted, changes: t['${kind}'].length, paint }
      }
      if (Date.now() > end) throw new Error('counts never showed ' + want + ': ' + JSON.stringify(t))
      await new Promise((r) => setTimeout(r, 50))
    }`
}

async function buildSite(tmp) {
  const dist = path.join(repo, 'dist')
  if (!fs.existsSync(path.join(dist, 'index.html'))) throw new Error('no dist/: run scripts/build.sh first')
  const site = path.join(tmp, 'site')
  fs.cpSync(dist, site, { recursive: true })
  const src = path.join(tmp, 'src')
  fs.mkdirSync(src)
  fs.writeFileSync(path.join(src, 'entry.ts'), `import ${JSON.stringify(path.join(here, 'page.ts'))}\n`)
  fs.writeFileSync(
    path.join(src, 'index.html'),
    '<!doctype html><html><body><script type="module" src="./entry.ts"></script></body></html>',
  )
  await build({
    root: src,
    base: '/bench/',
    configFile: false,
    logLevel: 'silent',
    build: { outDir: path.join(site, 'bench'), emptyOutDir: true },
  })
  return site
}

/** A run that makes no progress for this long ends with where it stood, instead of hanging. */
const STALL_MS = 5 * 60_000

function benchCall(n) {
  return `
    const end = Date.now() + 60000
    while (!window.runBench) {
      if (Date.now() > end) throw new Error('bench page did not load')
      await new Promise((r) => setTimeout(r, 50))
    }
    let settled = null
    const run = window.runBench(${n}).then((v) => (settled = { v }), (e) => (settled = { e }))
    for (;;) {
      await Promise.race([run, new Promise((r) => setTimeout(r, 5000))])
      if (settled) {
        if (settled.e) throw settled.e
        return settled.v
      }
      const p = window.__benchProgress
      if (Date.now() - p.at > ${STALL_MS}) {
        throw new Error('no progress for ${STALL_MS / 1000} s at "' + p.step + '" after ' + p.done + (p.blocked ? '; the log deletion was blocked by another connection' : ''))
      }
    }`
}

/** Runs the harness on scripts; samples the web process's memory as each script reports. */
function runHarnessScripts(site, home, scripts, extraArgs = []) {
  const file = (name, body) => {
    const p = path.join(home, name)
    fs.writeFileSync(p, body)
    return p
  }
  const args = ['--serve-dir', site, ...extraArgs]
  scripts.forEach((s, i) => args.push('--script', file(`script-${i + 1}.js`, s)))
  // Mesa's software GL under Xvfb has crashed the web process mid-run; CPU drawing does not.
  const env = shellEnv(home, { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' })
  return new Promise((resolve, reject) => {
    const proc = spawn('dbus-run-session', ['--', path.join(repo, 'scripts', 'with-xvfb.sh'), harness, ...args], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    })
    let text = ''
    let err = ''
    let shown = 0
    const memory = {}
    proc.stdout.on('data', (d) => {
      text += String(d)
      // progress: each page load and each script's end
      const lines = text.split('\n')
      for (; shown < lines.length - 1; shown++) {
        const m = /^(LOADED|RESULT (\d+ )?|SCRIPT-ERROR.*)/.exec(lines[shown])
        if (!m) continue
        if (lines[shown].startsWith('RESULT')) memory[(m[2] ?? '1 ').trim()] = webProcessMemory(proc.pid)
        // a result in full, so the figures of a run that stops later are not lost
        console.error(`  [WebKitGTK] ${lines[shown].startsWith("RESULT") ? lines[shown] : lines[shown].slice(0, 200)}`)
      }
    })
    proc.stderr.on('data', (d) => (err += String(d)))
    const bound = setTimeout(() => process.kill(-proc.pid, 'SIGKILL'), BOUND_MS)
    proc.on('error', reject)
    proc.on('close', () => {
      clearTimeout(bound)
      resolve({ out: text + '\n' + err, memory })
    })
  })
}

/** The same shell and display on a page with nothing in it: what the engine itself costs. */
async function runBarePage(tmp) {
  const site = path.join(tmp, 'bare')
  fs.mkdirSync(site, { recursive: true })
  fs.writeFileSync(path.join(site, 'index.html'), '<!doctype html><html><head><title>bare</title></head><body><p>bare</p></body></html>')
  const home = fs.mkdtempSync(path.join(tmp, 'home-bare-'))
  // The harness closes the window as soon as its last script reports, so a sample taken
  // then finds a process on its way out: the page stays a while after reporting, and a
  // second load ends the run.
  const script = `
    await new Promise((r) => setTimeout(r, 1500))
    const paint = performance.getEntriesByType('paint').map((p) => [p.name, Math.round(p.startTime)])
    setTimeout(() => { location.href = '/index.html' }, 2000)
    return { paint }`
  const run = await runHarnessScripts(site, home, [script, 'return 1'], [])
  const line = run.out.split('\n').find((l) => l.startsWith('RESULT 1 '))
  if (!line) throw new Error('bare page: ' + run.out.slice(-800))
  return { paint: JSON.parse(line.slice('RESULT 1 '.length)).paint, memoryMb: run.memory['1'] }
}

function webkitVersion() {
  try {
    return execFileSync('pkg-config', ['--modversion', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim()
  } catch {
    return '?'
  }
}

/** In the interface, after reporting: make the next start find no summary (with all, nothing counted either). */
function loseSummary(all) {
  return `
    const req = (r) => new Promise((resolve, reject) => { r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error) })
    const db = await req(indexedDB.open('YvoLogsData'))
    const tx = db.transaction('meta', 'readwrite')
    const meta = tx.objectStore('meta')
    for (const k of await req(meta.getAllKeys())) {
      if (!Array.isArray(k)) continue
      // the window closed before the summary was saved; with all, an earlier build's log
      if (k[0] === 'logSummary' || (${all} && (k[0] === 'logWrites' || k[0] === 'logSummaryDelta'))) meta.delete(k)
    }
    await new Promise((resolve, reject) => { tx.oncomplete = resolve; tx.onabort = () => reject(tx.error) })
    db.close()`
}

async function runWebKit(site, tmp, n) {
  if (!fs.existsSync(harness)) throw new Error(`shell harness not built: ${harness}`)
  const home = fs.mkdtempSync(path.join(tmp, 'home-'))
  const observer = path.join(home, 'observer.js')
  fs.writeFileSync(observer, observerScript)
  const expect = "JSON.parse(localStorage.getItem('bench_expect'))"
  const measure = (kind) => interfaceScript('EXPECT', kind).replace(JSON.stringify('EXPECT'), expect)
  // Loads in turn: the interface on an empty log (once it has opened that log, leave for the
  // bench page: leaving while it opens the log can leave a connection behind that blocks
  // the bench's deletion, and every opening after it then waits for good), the bench page
  // (store and query, then open the log page), the log page (memory sampled while it
  // shows), the dashboard, then two starts after a lost summary.
  const scripts = [
    `const end = Date.now() + 60000
     while (!document.documentElement.classList.contains('app-mounted') || !(await indexedDB.databases()).some((d) => d.name === 'YvoLogsData' && d.version >= 2)) {
       if (Date.now() > end) throw new Error('the interface did not open its log')
       await new Promise((r) => setTimeout(r, 100))
     }
     await new Promise((r) => setTimeout(r, 500))
     setTimeout(() => { location.href = '/bench/index.html' }, 0); return 'to bench'`,
    `const r = await (async () => { ${benchCall(n)} })(); localStorage.setItem('bench_expect', JSON.stringify(r.expect)); setTimeout(() => { location.href = '/logs' }, 0); return r`,
    `const r = await (async () => { ${measure('header')} })(); setTimeout(() => { location.href = '/dashboard' }, 0); return r`,
    measure('strip'),
  ]
  const run = await runHarnessScripts(site, home, scripts, ['--init-script', observer])
  const result = (out, k) => {
    const line = out.split('\n').find((l) => l.startsWith(`RESULT ${k} `) || l.startsWith(`SCRIPT-ERROR ${k} `))
    if (!line?.startsWith('RESULT')) throw new Error(`WebKitGTK run, script ${k}: ` + (line ?? out.slice(-1500)))
    return JSON.parse(line.slice(`RESULT ${k} `.length))
  }
  // A restart in the same home, a fresh web process: the start as a user sees it (memory
  // sampled while the log page shows), then a start on the log as an earlier build left it
  // (no summary, nothing counted): the header's counts while the summary is rebuilt.
  const restart = await runHarnessScripts(
    site,
    home,
    [
      // a start opens on the dashboard: its strip shows the counts
      `const r = await (async () => { ${measure('strip')} })(); await new Promise((s) => setTimeout(s, 3000)); ${loseSummary(true)}; setTimeout(() => { location.href = '/logs' }, 0); return r`,
      measure('header'),
    ],
    ['--init-script', observer],
  )
  const optional = (k) => {
    try {
      return result(restart.out, k)
    } catch (e) {
      return { error: String(e?.message ?? e).slice(0, 300) }
    }
  }
  const started = optional(1)
  if (!started.error) started.memoryMb = restart.memory['1']
  return {
    version: 'WebKitGTK ' + webkitVersion(),
    bench: result(run.out, 2),
    header: result(run.out, 3),
    dashboard: result(run.out, 4),
    started,
    lostEverything: optional(2),
    bare: await runBarePage(tmp).catch((e) => ({ error: String(e?.message ?? e) })),
  }
}

async function runChromium(site, n) {
  const server = await serveSite(site)
  const base = server.base
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  })
  try {
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage()
    page.on('pageerror', (e) => console.error('[bench/logstore] page error:', e))
    await page.addInitScript(observerScript)
    const run = (body, arg) => page.evaluate(`(async () => { const EXPECT = ${JSON.stringify(arg ?? null)}; ${body} })()`)
    await page.goto(base + '/bench/index.html')
    const bench = await run(benchCall(n))
    await page.goto(base + '/logs')
    const header = await run(interfaceScript('EXPECT', 'header').replace(JSON.stringify('EXPECT'), 'EXPECT'), bench.expect)
    await page.goto(base + '/dashboard')
    const dashboard = await run(interfaceScript('EXPECT', 'strip').replace(JSON.stringify('EXPECT'), 'EXPECT'), bench.expect)
    return { version: 'Chromium ' + browser.version(), bench, header, dashboard }
  } finally {
    await browser.close()
    server.close()
  }
}

function ms(v) {
  return v === undefined ? '-' : v >= 100 ? v.toFixed(0) : v.toFixed(1)
}

function print(n, runs) {
  const names = runs.map((r) => r.name)
  console.log(`\n${n} records`)
  const col = (s) => String(s).padStart(20)
  console.log('  figure (ms; first / median of 3)'.padEnd(52) + names.map(col).join(''))
  const row = (label, cell) => console.log(('  ' + label).padEnd(52) + runs.map((r) => col(r.error ? 'failed' : cell(r))).join(''))
  row('storing, batches of 50', (r) => ms(r.bench.storeMs))
  const pct = (x) => (x >= 0 ? '+' : '') + (x * 100).toFixed(1) + ' %'
  const stored = (r, cell) => (r.bench.storing ? cell(r.bench.storing) : '-')
  row('storing: of it, saving the summary', (r) => stored(r, (s) => ms(s.segments.reduce((a, g) => a + g.saveMs, 0))))
  row('storing: bare engine, transactions of 50', (r) => stored(r, (s) => ms(s.bareMs)))
  row('storing: ours over the bare engine', (r) => stored(r, (s) => pct(s.oursMs / s.bareMs - 1)))
  const spread = (s) => {
    const q = s.segments.map((g) => g.oursMs / g.bareMs - 1).sort((a, b) => a - b)
    const p = (x) => (x >= 0 ? '+' : '') + (x * 100).toFixed(0)
    return `${p(q[0])} / ${p(q[Math.floor(q.length / 2)])} / ${p(q[q.length - 1])} %`
  }
  row(`storing: segments' ratios (min / median / max)`, (r) => stored(r, spread))
  const figures = (r) => new Map(Array.isArray(r.bench.results) ? r.bench.results : Object.entries(r.bench.results))
  const keys = []
  for (const r of runs) if (!r.error) for (const k of figures(r).keys()) if (!keys.includes(k)) keys.push(k)
  for (const k of keys) {
    row(k, (r) => {
      const t = figures(r).get(k)
      return t ? (t.first === t.median ? ms(t.first) : `${ms(t.first)} / ${ms(t.median)}`) : '-'
    })
  }
  row('interface: mount, from navigation', (r) => ms(r.header.mounted))
  row('interface: header counts after mount', (r) => ms(r.header.afterMount))
  row('interface: dashboard counts after mount', (r) => ms(r.dashboard.afterMount))
  const paintOf = (entries) => {
    const p = Object.fromEntries(entries ?? [])
    return p['first-contentful-paint'] ?? p['first-paint']
  }
  row('interface: first paint', (r) => ms(paintOf(r.header.paint)))
  row('bare page: first paint', (r) => (r.bare?.paint ? ms(paintOf(r.bare.paint)) : '-'))
  row('restart: first paint', (r) => (r.started?.paint ? ms(paintOf(r.started.paint)) : '-'))
  row('restart: dashboard counts after mount', (r) => (r.started?.afterMount !== undefined ? ms(r.started.afterMount) : '-'))
  const mb = (m) => (m ? `${m.pss.toFixed(0)} / ${m.own.toFixed(0)} / ${(m.anon ?? 0).toFixed(0)}` : '-')
  // sampled once the dashboard shows the counts, 3 s later
  row('restart: web process MB (PSS / private / anon.), dashboard', (r) => mb(r.started?.memoryMb))
  row('bare page: web process MB (PSS / private / anon.)', (r) => mb(r.bare?.memoryMb))
  const ratio = (k) => (r) => {
    const a = r.started?.memoryMb
    const b = r.bare?.memoryMb
    return a && b && b[k] ? (a[k] / b[k]).toFixed(2) + 'x' : '-'
  }
  row('restart over bare page, PSS / anonymous', (r) => `${ratio('pss')(r)} / ${ratio('anon')(r)}`)
  row('header counts after mount, earlier-build log', (r) => (r.lostEverything?.afterMount !== undefined ? ms(r.lostEverything.afterMount) : '-'))
  for (const r of runs) {
    for (const k of ['started', 'lostEverything', 'bare']) if (r[k]?.error) console.log(`  ${r.name} ${k}: ${r[k].error}`)
  }
  for (const r of runs) if (r.error) console.log(`  ${r.name} failed: ${r.error}`)
  for (const r of runs) {
    if (r.error || !r.bench.storing) continue
    const segs = r.bench.storing.segments
      .map((g) => `${g.oursFirst ? 'ours first' : 'bare first'} ${ms(g.oursMs)} / ${ms(g.bareMs)}`)
      .join('; ')
    console.log(`  ${r.name} storing by segment of ${r.bench.storing.segments[0]?.records} (ours / bare ms): ${segs}`)
  }
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-logstore-bench-'))
  try {
    const site = await buildSite(tmp)
    const cpus = os.cpus()
    console.log(`log store benchmark: ${cpus.length} cores (${cpus[0]?.model ?? '?'}), load ${load()} at start`)
    const runs = []
    for (const engine of engines) {
      const startLoad = load()
      try {
        const r = engine === 'webkit' ? await runWebKit(site, tmp, count) : await runChromium(site, count)
        runs.push({ name: engine === 'webkit' ? 'WebKitGTK' : 'Chromium', ...r, load: startLoad })
      } catch (e) {
        runs.push({ name: engine, error: String(e?.message ?? e).slice(0, 500), load: startLoad })
      }
    }
    for (const r of runs) console.log(`  ${r.name}: ${r.version ?? ''}, load ${r.load} at its start, ${load()} at the end`)
    print(count, runs)
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true })
  }
}

main().catch((e) => {
  console.error('[bench/logstore] failed:', e)
})
