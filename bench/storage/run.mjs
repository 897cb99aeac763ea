// Local storage under a station that keeps talking: the built interface (dist/) in the real
// shell's test harness under Xvfb, in a fresh home, connected to the simulator with a random
// speaker timeline (someone starts or stops speaking every 1-8 s, with grids for the place
// lookup, which the simulator also answers). Every minute it prints what the page wrote to
// local storage (writes and characters per key), how many diagnostic lines were appended,
// and the size of the web view's local-storage database and its write-ahead journal on
// disk; then the diagnostic lines by source. STORAGE_BENCH_STATION=unreachable points the
// address at a closed port instead, so every connection the page keeps trying fails.
//
// Run by hand after a build (scripts/build.sh makes dist/, the harness and the simulator):
//   node bench/storage/run.mjs [minutes]     (default 10)
// YVO_BUILD_DIR picks another build directory. Prints figures only; never fails a build.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { shellEnv } from '../shellEnv.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.resolve(here, '..', '..')
const buildDir = path.resolve(process.env.YVO_BUILD_DIR ?? path.join(repo, 'build'))
const harness = path.join(buildDir, 'tests', 'shell', 'yvo-shell-harness')
const simBin = path.join(buildDir, 'sim', 'yvo-station-sim')
const minutes = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 10
const unreachable = process.env.STORAGE_BENCH_STATION === 'unreachable'
const DIAGNOSTIC_KEY = 'yvo_dashboard_diagnostic_log'

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function startSim() {
  const child = spawn(simBin, ['--port', '0', '--control-port', '0', '--exit-on-stdin-close', '--quiet', '--timeline', 'random', '--contacts', '2000'], {
    stdio: ['pipe', 'pipe', 'ignore'],
  })
  let out = ''
  await new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error('simulator ended with ' + code)))
    child.stdout.on('data', (d) => ((out += d), /^ready$/m.test(out) && resolve()))
  })
  return { station: /^station (\S+)$/m.exec(out)[1], stop: () => child.kill('SIGTERM') }
}

/** A loopback port that nothing listens on (taken and given back). */
function closedPort() {
  return new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

// At document start of every load: counts the page's local-storage writes per key, files
// each diagnostic line under its level and message (digits folded, first 70 characters),
// and posts this load's counts to the benchmark every 5 s and when the page goes (the
// interface reloads itself after a sync run, so one script cannot watch the whole span).
const counterScript = (reportUrl) => `(() => {
  const c = { load: Math.random().toString(36).slice(2), calls: {}, chars: {}, lines: 0, sources: {} }
  const setItem = Storage.prototype.setItem
  Storage.prototype.setItem = function (key, value) {
    const k = String(key)
    const v = String(value)
    c.calls[k] = (c.calls[k] ?? 0) + 1
    c.chars[k] = (c.chars[k] ?? 0) + v.length
    if (k === ${JSON.stringify(DIAGNOSTIC_KEY)}) {
      c.lines++
      try {
        const e = JSON.parse(v.slice(v.lastIndexOf('{"time":'), -1))
        const source = (e.level + ' ' + String(e.message)).replace(/\\d+/g, '#').slice(0, 70)
        c.sources[source] = (c.sources[source] ?? 0) + 1
      } catch {}
    }
    return setItem.call(this, key, value)
  }
  const report = (keepalive) => fetch(${JSON.stringify(reportUrl)}, { method: 'POST', body: JSON.stringify(c), keepalive }).catch(() => {})
  setInterval(() => report(false), 5000)
  addEventListener('pagehide', () => report(true))
})()`

/** Receives the page's counts: the latest of each load, with the time it came. */
function reportServer() {
  const posts = []
  const server = http.createServer((req, res) => {
    let body = ''
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      try {
        posts.push({ at: Date.now(), ...JSON.parse(body) })
      } catch {
        // a report cut short by the page going
      }
      res.setHeader('Access-Control-Allow-Origin', '*')
      res.end('ok')
    })
  })
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}/counts`, posts, close: () => server.close() })),
  )
}

/** The counts of every load as they stood at `at`, added up. */
function countsAt(posts, at) {
  const latest = new Map()
  for (const p of posts) if (p.at <= at) latest.set(p.load, p)
  const total = { calls: {}, chars: {}, lines: 0, sources: {} }
  for (const p of latest.values()) {
    total.lines += p.lines
    for (const part of ['calls', 'chars', 'sources']) for (const [k, v] of Object.entries(p[part])) total[part][k] = (total[part][k] ?? 0) + v
  }
  return total
}

const mounted = `
  const end = Date.now() + 60000
  while (!document.documentElement.classList.contains('app-mounted')) {
    if (Date.now() > end) throw new Error('the interface did not mount')
    await new Promise((r) => setTimeout(r, 100))
  }
  const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia`

// First load: the station goes into the address book; the next load starts with it, as a
// user's start does, and the window stays open (--keep-open) until the benchmark ends it.
const addScript = (host) => `${mounted}
  const result = await pinia._s.get('settings').addYvoAddress('station', ${JSON.stringify(host)}, 'ws')
  setTimeout(() => location.reload(), 500)
  return result`

/** The local-storage database files under the shell's data directory, with their sizes. */
function storageFiles(dataDir) {
  const out = []
  const walk = (dir) => {
    for (const e of fs.existsSync(dir) ? fs.readdirSync(dir, { withFileTypes: true }) : []) {
      const full = path.join(dir, e.name)
      if (e.isDirectory()) walk(full)
      else if (/localstorage/i.test(full)) out.push({ file: path.relative(dataDir, full), bytes: fs.statSync(full).size })
    }
  }
  walk(dataDir)
  return out
}

const sum = (o) => Object.values(o).reduce((a, b) => a + b, 0)
const kb = (n) => (n / 1024).toFixed(1) + ' kB'

async function main() {
  for (const file of [harness, simBin, path.join(repo, 'dist', 'index.html')])
    if (!fs.existsSync(file)) throw new Error('not built: ' + file + ' (run scripts/build.sh)')
  console.log(`local storage with a ${unreachable ? 'station that does not answer' : 'busy station'}: ${minutes} min, ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`)
  const sim = await startSim()
  const reports = await reportServer()
  const host = unreachable ? '127.0.0.1:' + (await closedPort()) : sim.station
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-storage-bench-'))
  const dataDir = path.join(home, 'data')
  const scripts = [addScript(host), mounted + '\n  return 1'].flatMap((body, i) => {
    const file = path.join(home, `script-${i + 1}.js`)
    fs.writeFileSync(file, body)
    return ['--script', file]
  })
  const counter = path.join(home, 'counter.js')
  fs.writeFileSync(counter, counterScript(reports.url))
  const args = [harness, '--serve-dir', path.join(repo, 'dist'), '--keep-open', '--init-script', counter, '--setting', 'gridApiBase=http://' + sim.station, ...scripts]
  // Mesa's software GL under Xvfb has crashed the web process mid-run; CPU drawing does not.
  const env = shellEnv(home, { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' })
  const proc = spawn('dbus-run-session', ['--', path.join(repo, 'scripts', 'with-xvfb.sh'), ...args], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
  let out = ''
  proc.stdout.on('data', (d) => (out += d))
  proc.stderr.on('data', () => {})
  const closed = new Promise((r) => proc.on('close', r))
  // The files on disk every 5 s.
  const samples = []
  const sampler = setInterval(() => samples.push({ at: Date.now(), files: storageFiles(dataDir) }), 5000)
  // The count starts with the load that has the station in its book.
  const startBy = Date.now() + 120_000
  while (!/^RESULT 2 /m.test(out) && Date.now() < startBy && proc.exitCode === null) await sleep(200)
  const started = /^RESULT 2 /m.test(out)
  const from = Date.now()
  samples.push({ at: from, files: storageFiles(dataDir) })
  const marks = [from]
  for (let m = 1; started && m <= minutes; m++) {
    await sleep(from + m * 60_000 - Date.now())
    samples.push({ at: Date.now(), files: storageFiles(dataDir) })
    marks.push(Date.now())
  }
  // The last reports come within 5 s.
  await sleep(6000)
  process.kill(-proc.pid, 'SIGTERM')
  const killer = setTimeout(() => process.kill(-proc.pid, 'SIGKILL'), 5000)
  await closed
  clearTimeout(killer)
  clearInterval(sampler)
  sim.stop()
  reports.close()
  if (!started) {
    console.log('the run did not start:\n' + out.slice(-1500))
    return
  }

  const loads = (out.match(/^LOADED$/gm) ?? []).length
  const filesAt = (at) => (samples.filter((s) => s.at <= at).at(-1) ?? samples[0])?.files ?? []
  // The database proper and its write-ahead journal; the shared-memory index (-shm) is neither.
  const sizeOf = (files, wal) => files.filter((f) => (wal ? /-wal$/ : /\.localstorage$/).test(f.file)).reduce((a, f) => a + f.bytes, 0)
  // Counts at a mark take the reports up to 5 s after it (they come every 5 s).
  const counts = marks.map((at) => countsAt(reports.posts, at + 5000))
  console.log('minute  diag lines  writes     written   database  journal (-wal)')
  counts.forEach((c, i) => {
    if (i === 0) return
    const prev = counts[i - 1]
    const files = filesAt(marks[i])
    console.log(
      `${String(i).padStart(6)}  ${String(c.lines - prev.lines).padStart(10)}  ${String(sum(c.calls) - sum(prev.calls)).padStart(6)}  ${kb((sum(c.chars) - sum(prev.chars)) * 2).padStart(10)}  ${kb(sizeOf(files, false)).padStart(9)}  ${kb(sizeOf(files, true)).padStart(9)}`,
    )
  })
  const first = counts[0]
  const last = counts.at(-1)
  const span = (marks.at(-1) - marks[0]) / 60_000
  console.log('("written" counts the values\' UTF-16 characters, 2 bytes each; page loads in the run, the first one adding the address: ' + loads + ')')
  console.log(`diagnostic lines appended: ${last.lines - first.lines} in ${span.toFixed(1)} min, ${((last.lines - first.lines) / span).toFixed(1)} a minute`)
  console.log('writes per key over the count (writes, characters written):')
  const grown = (part, key) => last[part][key] - (first[part][key] ?? 0)
  for (const key of Object.keys(last.calls).sort((a, b) => grown('chars', b) - grown('chars', a)))
    console.log(`  ${key.padEnd(40)} ${String(grown('calls', key)).padStart(6)}  ${kb(grown('chars', key) * 2).padStart(10)}`)
  const startFiles = filesAt(marks[0])
  const endFiles = filesAt(marks.at(-1))
  const largestJournal = Math.max(0, ...samples.filter((s) => s.at >= marks[0]).map((s) => sizeOf(s.files, true)))
  console.log(`on disk: database ${sizeOf(startFiles, false)} -> ${sizeOf(endFiles, false)} bytes, journal ${sizeOf(startFiles, true)} -> ${sizeOf(endFiles, true)} bytes (largest seen ${largestJournal})`)
  for (const f of endFiles) console.log(`  ${f.file}: ${f.bytes} bytes`)
  console.log('diagnostic lines by source over the count:')
  for (const [source, n] of Object.entries(last.sources)
    .map(([k, v]) => [k, v - (first.sources[k] ?? 0)])
    .filter(([, n]) => n > 0)
    .sort((a, b) => b[1] - a[1]))
    console.log(`  ${String(n).padStart(5)}  ${source}`)
  console.log('before the count (start-up, adding the address):')
  for (const [source, n] of Object.entries(first.sources).sort((a, b) => b[1] - a[1])) console.log(`  ${String(n).padStart(5)}  ${source}`)
  fs.rmSync(home, { recursive: true, force: true })
}

main().catch((err) => console.log('storage benchmark failed: ' + (err?.stack ?? err)))
