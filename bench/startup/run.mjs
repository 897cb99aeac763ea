// Start-up benchmark in the engine the program runs in: the built interface (dist/) and a
// bare page, each started by the real shell's test harness under Xvfb in a fresh home,
// taking turns (the order swaps every round), so a change in the machine's load falls on
// both. Prints each start and the medians: first contentful paint counted from launch (the
// harness's SERVING line, once the served directory is packed) and from navigation, and the
// web process's memory 5 s after the page is up, with the interface's figures over the bare
// page's. With a record count the interface starts on a local log of that many records
// (stored once beforehand by the interface with its test hook, its summary saved), as a
// user's restart does, and the time its dashboard shows the counts is printed too.
//
// Run by hand after a build (scripts/build.sh makes dist/ and the harness):
//   node bench/startup/run.mjs [rounds] [records]     (default 6 rounds, an empty log)
// YVO_BUILD_DIR picks another build directory. Prints figures only; never fails a build.
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { buildHarnessPage } from '../harnessPage.mjs'
import { logRecordsSource } from '../logRecords.mjs'
import { shellEnv } from '../shellEnv.mjs'
import { webProcessMemory } from '../webProcessMemory.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.resolve(here, '..', '..')
const buildDir = path.resolve(process.env.YVO_BUILD_DIR ?? path.join(repo, 'build'))
const harness = path.join(buildDir, 'tests', 'shell', 'yvo-shell-harness')
const rounds = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 6
const records = Number(process.argv[3]) > 0 ? Number(process.argv[3]) : 0
const SETTLE_MS = 5000

const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' ')

/** At document start: when the interface mounted and when the dashboard's counts first showed a number. */
const observerScript = `(() => {
  const t = (window.__startTimes = { mounted: null, counts: null })
  const check = () => {
    if (t.mounted === null && document.documentElement.classList.contains('app-mounted')) t.mounted = performance.now()
    if (t.counts === null && ${records} > 0 && /[1-9]/.test(document.querySelector('.strip-totals')?.textContent ?? '')) t.counts = performance.now()
  }
  new MutationObserver(check).observe(document, { subtree: true, childList: true, characterData: true, attributes: true })
})()`

/** The page as it stands a while after its start; a second load ends the run, so the sample is taken while it shows. */
const settleScript = `
  const end = Date.now() + 60000
  const app = !!document.getElementById('app')
  while (app && !document.documentElement.classList.contains('app-mounted')) {
    if (Date.now() > end) throw new Error('the interface did not mount')
    await new Promise((r) => setTimeout(r, 50))
  }
  await new Promise((r) => setTimeout(r, ${SETTLE_MS}))
  const paint = performance.getEntriesByType('paint')
  const fcp = (paint.find((p) => p.name === 'first-contentful-paint') ?? paint[0])?.startTime ?? null
  const t = window.__startTimes ?? {}
  setTimeout(() => { location.href = '/index.html' }, 1000)
  return { origin: performance.timeOrigin, fcp, counts: t.counts != null && t.mounted != null ? t.counts - t.mounted : null }`

/** Stores the log with the interface's test hook and waits until its summary is saved. */
const fillScript = `
  const end = Date.now() + 60000
  while (!document.documentElement.classList.contains('app-mounted') || !window.__logStore) {
    if (Date.now() > end) throw new Error('the interface did not mount')
    await new Promise((r) => setTimeout(r, 100))
  }
  ${logRecordsSource(records)}
  let stored = 0
  for (let i = 0; i < list.length; i += 500) stored += await window.__logStore.addRecords(list.slice(i, i + 500))
  await window.__logStore.saveLogSummaries()
  return { stored }`

function runHarness(site, home, scripts, args, boundMs) {
  const files = scripts.flatMap((body, i) => {
    const file = path.join(home, `script-${i + 1}.js`)
    fs.writeFileSync(file, body)
    return ['--script', file]
  })
  // Mesa's software GL under Xvfb has crashed the web process mid-run; CPU drawing does not.
  const env = shellEnv(home, { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' })
  // the harness numbers its result lines only when it runs several scripts
  const first = scripts.length > 1 ? 'RESULT 1 ' : 'RESULT '
  const failed = scripts.length > 1 ? 'SCRIPT-ERROR 1 ' : 'SCRIPT-ERROR '
  return new Promise((resolve, reject) => {
    const proc = spawn('dbus-run-session', ['--', path.join(repo, 'scripts', 'with-xvfb.sh'), harness, '--serve-dir', site, ...args, ...files], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    })
    let text = ''
    let servingAt = null
    let memory = null
    proc.stdout.on('data', (d) => {
      const now = Date.now()
      text += String(d)
      if (servingAt === null && /^SERVING /m.test(text)) servingAt = now
      if (memory === null && text.split('\n').some((l) => l.startsWith(first))) memory = webProcessMemory(proc.pid)
    })
    let err = ''
    proc.stderr.on('data', (d) => (err += String(d)))
    const bound = setTimeout(() => process.kill(-proc.pid, 'SIGKILL'), boundMs)
    proc.on('error', reject)
    proc.on('close', () => {
      clearTimeout(bound)
      const line = text.split('\n').find((l) => l.startsWith(first) || l.startsWith(failed))
      if (!line?.startsWith(first)) reject(new Error(line ?? (text + err).slice(-800)))
      else resolve({ result: JSON.parse(line.slice(first.length)), servingAt, memory })
    })
  })
}

async function seedLog(tmp) {
  const site = await buildHarnessPage(path.join(tmp, 'harness-page'))
  const home = fs.mkdtempSync(path.join(tmp, 'seed-'))
  const t0 = Date.now()
  const { result } = await runHarness(site, home, [fillScript], [], Math.max(10, records / 2000) * 60_000)
  console.log(`${result.stored} records stored once beforehand, in ${((Date.now() - t0) / 1000).toFixed(0)} s`)
  return path.join(home, 'data')
}

async function start(site, tmp, seed) {
  const home = fs.mkdtempSync(path.join(tmp, 'home-'))
  if (seed) execFileSync('cp', ['-a', seed, path.join(home, 'data')])
  const observer = path.join(home, 'observer.js')
  fs.writeFileSync(observer, observerScript)
  const run = await runHarness(site, home, [settleScript, 'return 1'], ['--init-script', observer], 120_000)
  fs.rmSync(home, { recursive: true, force: true })
  const { origin, fcp, counts } = run.result
  return { launch: fcp === null ? null : origin + fcp - run.servingAt, nav: fcp, counts, memory: run.memory }
}

const median = (values) => {
  const v = values.filter((x) => typeof x === 'number').sort((a, b) => a - b)
  return v.length ? v[Math.floor((v.length - 1) / 2)] : null
}
const fmt = (v, digits = 0) => (v === null || v === undefined ? '-' : v.toFixed(digits))

async function main() {
  if (!fs.existsSync(harness)) throw new Error('shell harness not built: ' + harness)
  const dist = path.join(repo, 'dist')
  if (!fs.existsSync(path.join(dist, 'index.html'))) throw new Error('no dist/: run scripts/build.sh first')
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-startup-bench-'))
  try {
    const bare = path.join(tmp, 'bare')
    fs.mkdirSync(bare)
    fs.writeFileSync(path.join(bare, 'index.html'), '<!doctype html><html><head><title>bare</title></head><body><p>bare</p></body></html>')
    const cpus = os.cpus()
    let version = '?'
    try {
      version = execFileSync('pkg-config', ['--modversion', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim()
    } catch {
      // pkg-config missing: the version stays unknown
    }
    console.log(`start-up benchmark: WebKitGTK ${version} under Xvfb, ${cpus.length} cores (${cpus[0]?.model ?? '?'}), load ${load()} at start`)
    const seed = records > 0 ? await seedLog(tmp) : null
    const sites = [
      ['bare page', bare],
      [records > 0 ? `interface, ${records} records` : 'interface, empty log', dist],
    ]
    const figures = new Map(sites.map(([name]) => [name, []]))
    for (let r = 0; r < rounds; r++) {
      for (const [name, site] of r % 2 ? [...sites].reverse() : sites) {
        try {
          const f = await start(site, tmp, site === dist ? seed : null)
          figures.get(name).push(f)
          const m = f.memory
          console.log(
            `  round ${r + 1}  ${name.padEnd(28)} first paint ${fmt(f.launch).padStart(5)} ms from launch, ${fmt(f.nav).padStart(4)} after navigation;` +
              ` ${m ? `${fmt(m.pss, 1)} / ${fmt(m.own, 1)} / ${fmt(m.anon, 1)} MB` : 'no memory figure'}` +
              (f.counts !== null ? `; counts ${fmt(f.counts)} ms after mount` : '') +
              `  (load ${load()})`,
          )
        } catch (e) {
          console.log(`  round ${r + 1}  ${name}: failed: ${String(e?.message ?? e).slice(0, 300)}`)
        }
      }
    }
    const of = (name, pick) => median(figures.get(name).map(pick))
    const [b, i] = sites.map(([name]) => name)
    const rows = [
      ['first paint from launch, ms', (f) => f.launch, 0],
      ['first paint after navigation, ms', (f) => f.nav, 0],
      ['web process PSS, MB', (f) => f.memory?.pss, 1],
      ['web process private, MB', (f) => f.memory?.own, 1],
      ['web process anonymous, MB', (f) => f.memory?.anon, 1],
    ]
    // The bare page's web process does not start the same every time (144 or 154 MB from one
    // start to the next on one machine, a ratio 0.07 apart), so the spread is shown too.
    const spread = (name, pick, digits) => {
      const v = figures.get(name).map(pick).filter((x) => typeof x === 'number')
      return v.length ? `${fmt(Math.min(...v), digits)}-${fmt(Math.max(...v), digits)}` : '-'
    }
    console.log(`\nmedians of ${rounds} starts each (memory ${SETTLE_MS / 1000} s after the page is up), lowest-highest beside them`)
    console.log('  '.padEnd(36) + b.padStart(14) + i.padStart(30) + 'over bare'.padStart(12) + '   bare range / interface range')
    for (const [label, pick, digits] of rows) {
      const x = of(b, pick)
      const y = of(i, pick)
      console.log(
        ('  ' + label).padEnd(36) + fmt(x, digits).padStart(14) + fmt(y, digits).padStart(30) + (x && y ? (y / x).toFixed(2) + 'x' : '-').padStart(12) +
          `   ${spread(b, pick, digits)} / ${spread(i, pick, digits)}`,
      )
    }
    if (records > 0) console.log(('  dashboard counts after mount, ms').padEnd(36) + '-'.padStart(14) + fmt(of(i, (f) => f.counts)).padStart(30))
    console.log(`load ${load()} at the end`)
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true })
  }
}

main().catch((e) => {
  console.error('[bench/startup] failed:', e)
})
