// Log store benchmark, in the engine the program runs in (WebKitGTK, inside the real shell
// through its test harness under Xvfb) and in headless Chromium, printed side by side.
// Each engine stores the log in batches of 50 and times every query the log pages and the
// header run, then loads the built interface on that log and times its start-up counts.
//
// Run by hand after a build (scripts/build.sh makes dist/ and the harness):
//   node bench/logstore/run.mjs [count]          (default 100000)
//   BENCH_ENGINES=webkit node bench/logstore/run.mjs 20000
// YVO_BUILD_DIR picks another build directory. Prints figures only; never fails a build.
import { build } from 'vite'
import { chromium } from 'playwright-core'
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { shellEnv } from '../shellEnv.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.resolve(here, '..', '..')
const buildDir = path.resolve(process.env.YVO_BUILD_DIR ?? path.join(repo, 'build'))
const harness = path.join(buildDir, 'tests', 'shell', 'yvo-shell-harness')
const count = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 100000
const engines = (process.env.BENCH_ENGINES ?? 'webkit,chromium').split(',').map((e) => e.trim())
// A run of 100,000 records in WebKitGTK takes a few minutes; a hung page must not hang the bench.
const BOUND_MS = 30 * 60_000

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

function benchCall(n) {
  return `
    const end = Date.now() + 60000
    while (!window.runBench) {
      if (Date.now() > end) throw new Error('bench page did not load')
      await new Promise((r) => setTimeout(r, 50))
    }
    return await window.runBench(${n})`
}

function webkitVersion() {
  try {
    return execFileSync('pkg-config', ['--modversion', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim()
  } catch {
    return '?'
  }
}

async function runWebKit(site, tmp, n, expectFor) {
  if (!fs.existsSync(harness)) throw new Error(`shell harness not built: ${harness}`)
  const home = fs.mkdtempSync(path.join(tmp, 'home-'))
  const file = (name, body) => {
    const p = path.join(home, name)
    fs.writeFileSync(p, body)
    return p
  }
  // Loads in turn: the interface on an empty log (leave for the bench page), the bench page
  // (store and query, then open the log page), the log page, the dashboard.
  const scripts = [
    `setTimeout(() => { location.href = '/bench/index.html' }, 0); return 'to bench'`,
    `const r = await (async () => { ${benchCall(n)} })(); setTimeout(() => { location.href = '/logs' }, 0); return r`,
    `const r = await (async () => { ${interfaceScript('EXPECT', 'header')} })(); setTimeout(() => { location.href = '/dashboard' }, 0); return r`,
    interfaceScript('EXPECT', 'strip'),
  ]
  // The interface scripts learn the expected counts from the bench run: the page leaves
  // them in local storage for the next loads.
  scripts[1] = scripts[1].replace('return r', "localStorage.setItem('bench_expect', JSON.stringify(r.expect)); return r")
  scripts[2] = scripts[2].replace(JSON.stringify('EXPECT'), "JSON.parse(localStorage.getItem('bench_expect'))")
  scripts[3] = scripts[3].replace(JSON.stringify('EXPECT'), "JSON.parse(localStorage.getItem('bench_expect'))")
  const args = ['--serve-dir', site, '--init-script', file('observer.js', observerScript)]
  scripts.forEach((s, i) => args.push('--script', file(`script-${i + 1}.js`, s)))
  // Mesa's software GL under Xvfb has crashed the web process mid-run; CPU drawing does not.
  const env = shellEnv(home, { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' })
  const out = await new Promise((resolve, reject) => {
    const proc = spawn('dbus-run-session', ['--', path.join(repo, 'scripts', 'with-xvfb.sh'), harness, ...args], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    })
    let text = ''
    let err = ''
    let shown = 0
    proc.stdout.on('data', (d) => {
      text += String(d)
      // progress: each page load and each script's end
      const lines = text.split('\n')
      for (; shown < lines.length - 1; shown++) {
        const m = /^(LOADED|RESULT \d+|SCRIPT-ERROR.*)/.exec(lines[shown])
        if (m) console.error(`  [WebKitGTK] ${m[1].slice(0, 300)}`)
      }
    })
    proc.stderr.on('data', (d) => (err += String(d)))
    const bound = setTimeout(() => process.kill(-proc.pid, 'SIGKILL'), BOUND_MS)
    proc.on('error', reject)
    proc.on('close', () => {
      clearTimeout(bound)
      resolve(text + '\n' + err)
    })
  })
  const result = (k) => {
    const line = out.split('\n').find((l) => l.startsWith(`RESULT ${k} `) || l.startsWith(`SCRIPT-ERROR ${k} `))
    if (!line?.startsWith('RESULT')) throw new Error(`WebKitGTK run, script ${k}: ` + (line ?? out.slice(-1500)))
    return JSON.parse(line.slice(`RESULT ${k} `.length))
  }
  return { version: 'WebKitGTK ' + webkitVersion(), bench: result(2), header: result(3), dashboard: result(4) }
}

async function runChromium(site, n) {
  const server = http.createServer((req, res) => {
    const p = new URL(req.url ?? '/', 'http://x').pathname
    let file = path.join(site, path.normalize(p))
    // Every page path loads the start page, as in the shell.
    if (!file.startsWith(site) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(site, 'index.html')
    const type = file.endsWith('.js') ? 'text/javascript' : file.endsWith('.css') ? 'text/css' : file.endsWith('.html') ? 'text/html' : ''
    if (type) res.setHeader('Content-Type', type)
    fs.createReadStream(file).pipe(res)
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const base = `http://127.0.0.1:${server.address().port}`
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
  row('interface: first paint', (r) => {
    const p = Object.fromEntries(r.header.paint)
    return ms(p['first-contentful-paint'] ?? p['first-paint'])
  })
  for (const r of runs) if (r.error) console.log(`  ${r.name} failed: ${r.error}`)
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
