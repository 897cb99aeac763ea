// Sync pass benchmark: headless Chromium (real IndexedDB) against the station simulator
// holding 10,000 contacts, the passes' waits and pauses included as they pace the station.
// Its clock is fixed to midday UTC (the simulator's --now and the page's Date), so each
// pass meets the same log whatever the time of day.
// Run by hand: YVO_BUILD_DIR=build node bench/sync/run.mjs [contacts]
// Prints figures only; never fails a build.
import { build } from 'vite'
import { chromium } from 'playwright-core'
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.resolve(here, '..', '..')
const contacts = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 10000
const buildDir = process.env.YVO_BUILD_DIR ?? path.join(repo, 'build')
const OWN = 'BG5ZZZ'

// The station's newest contact and the page's clock both stand at 12:00 UTC of today, so
// the recent-days pass always finds half a day of contacts, whatever the hour it runs.
const NOW_MS = Math.floor(Date.now() / 86_400_000) * 86_400_000 + 43_200_000

/** Runs in the page before its scripts: Date starts at NOW_MS and runs on at the machine's pace. */
const clockScript = `(() => {
  const RealDate = Date
  const offset = ${NOW_MS} - RealDate.now()
  class PinnedDate extends RealDate {
    constructor(...a) { if (a.length === 0) super(RealDate.now() + offset); else super(...a) }
    static now() { return RealDate.now() + offset }
  }
  globalThis.Date = new Proxy(PinnedDate, { apply: () => new PinnedDate().toString() })
})()`

function startSim() {
  const bin = path.join(buildDir, 'sim', 'yvo-station-sim')
  const now = NOW_MS / 1000
  const child = spawn(bin, ['--port', '0', '--control-port', '0', '--exit-on-stdin-close', '--quiet',
    '--callsign', OWN, '--contacts', String(contacts), '--now', String(now)], { stdio: ['pipe', 'pipe', 'inherit'] })
  return new Promise((resolve, reject) => {
    let out = ''
    child.stdout.on('data', (d) => {
      out += String(d)
      if (!/^ready$/m.test(out)) return
      resolve({ child, station: /^station (\S+)$/m.exec(out)[1] })
    })
    child.once('exit', (code) => reject(new Error('simulator exited with ' + code)))
  })
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-sync-bench-'))
  const src = path.join(tmp, 'src')
  fs.mkdirSync(src)
  fs.writeFileSync(path.join(src, 'entry.ts'), `import ${JSON.stringify(path.join(here, 'page.ts'))}\n`)
  fs.writeFileSync(path.join(src, 'index.html'), '<!doctype html><html><body><script type="module" src="./entry.ts"></script></body></html>')
  const out = path.join(tmp, 'out')
  await build({ root: src, configFile: false, logLevel: 'silent', build: { outDir: out, emptyOutDir: true } })
  const server = http.createServer((req, res) => {
    const p = new URL(req.url ?? '/', 'http://x').pathname
    const file = path.join(out, p === '/' ? 'index.html' : path.normalize(p))
    if (!file.startsWith(out) || !fs.existsSync(file)) {
      res.statusCode = 404
      res.end()
      return
    }
    res.setHeader('Content-Type', file.endsWith('.js') ? 'text/javascript' : 'text/html')
    fs.createReadStream(file).pipe(res)
  })
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const sim = await startSim()
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--enable-precise-memory-info'],
  })
  try {
    const page = await (await browser.newContext()).newPage()
    page.on('pageerror', (e) => console.error('[bench/sync] page error:', e))
    await page.addInitScript(clockScript)
    await page.goto(`http://127.0.0.1:${server.address().port}/`)
    await page.waitForFunction(() => 'runPass' in window)
    console.log(`sync pass benchmark: ${contacts} contacts on the simulator, Chromium ${browser.version()}, ${os.cpus().length} cores (${os.cpus()[0]?.model ?? '?'})`)
    console.log('pass'.padEnd(42) + 'time s'.padStart(9) + 'waits s'.padStart(9) + 'wait %'.padStart(8) + 'heap MB start/peak'.padStart(20) + '  result')
    const show = (label, r) =>
      console.log(label.padEnd(42) + (r.ms / 1000).toFixed(1).padStart(9) + (r.waitMs / 1000).toFixed(1).padStart(9) +
        ((100 * r.waitMs) / r.ms).toFixed(0).padStart(8) + `${r.heapStartMb.toFixed(1)}/${r.heapPeakMb.toFixed(1)}`.padStart(20) +
        '  ' + JSON.stringify(r.result) + `, ${r.records} records stored`)
    await page.evaluate(() => window.clearLog())
    show('recent days (today to 12:00, empty log)', await page.evaluate(([a, o]) => window.runPass(a, 'recent', o), [sim.station, OWN]))
    show('full (into an empty log)', await page.evaluate(([a, o]) => window.runPass(a, 'full', o), [sim.station, OWN]))
    show('incremental (already synced)', await page.evaluate(([a, o]) => window.runPass(a, 'incremental', o), [sim.station, OWN]))
  } finally {
    await browser.close()
    server.close()
    sim.child.kill('SIGTERM')
    fs.rmSync(tmp, { recursive: true, force: true })
  }
}

main().catch((e) => {
  console.error('[bench/sync] failed:', e)
})
