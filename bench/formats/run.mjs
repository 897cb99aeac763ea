// Benchmark of the log file formats in headless Chromium: ADIF export, ADIF read,
// backup database export and backup ZIP export of BENCH_RECORDS contacts (default
// 100,000). Prints wall time and the renderer's peak resident memory above its
// level before each operation. Each operation runs in a fresh browser.
//   node bench/formats/run.mjs
import { build, preview } from 'vite'
import { chromium } from 'playwright-core'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const configFile = path.join(here, 'vite.config.ts')
const records = Number(process.env.BENCH_RECORDS ?? 100_000)
const own = 'BG1ABC'
const outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-formats-bench-'))
process.env.FORMATS_HARNESS_OUT = outDir

const args = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run']

function procStatus(pid, field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))
  return m ? Number(m[1]) * 1024 : NaN
}

async function rendererPids(browser) {
  const cdp = await browser.newBrowserCDPSession()
  const { processInfo } = await cdp.send('SystemInfo.getProcessInfo')
  return processInfo.filter((p) => p.type === 'renderer').map((p) => p.id)
}

const mib = (bytes) => (bytes / 1048576).toFixed(1)

async function measure(url, op) {
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium', args, headless: true })
  try {
    const page = await browser.newPage()
    await page.goto(url)
    await page.waitForFunction(() => 'formats' in window)
    const inMemory = op.endsWith('Prepared')
    const seeded = await page.evaluate(
      ([n, o, mem]) => (mem ? window.formats.prepare(n, o) : window.formats.seedSynthetic(n, o)),
      [records, own, inMemory],
    )
    if (op === 'adifRead') await page.evaluate((o) => window.formats.adifExport(o), own)
    let engineMs = null
    if (['databaseExport', 'zipExport', 'databasePrepared', 'zipPrepared'].includes(op)) {
      engineMs = await page.evaluate(async () => {
        const t = performance.now()
        await window.formats.startEngine()
        return performance.now() - t
      })
    }
    const cdp = await page.context().newCDPSession(page)
    await cdp.send('HeapProfiler.collectGarbage')
    // Chromium keeps spare renderers; the page's is the one that grows. Writing 5 to
    // clear_refs resets a process's peak (VmHWM) to its current size.
    const pids = await rendererPids(browser)
    const before = new Map()
    for (const pid of pids) {
      fs.writeFileSync(`/proc/${pid}/clear_refs`, '5')
      before.set(pid, procStatus(pid, 'VmRSS'))
    }
    const { ms, result } = await page.evaluate(async ([name, o]) => {
      const t = performance.now()
      const result = await window.formats[name](o)
      return { ms: performance.now() - t, result }
    }, [op, own])
    let peak = 0
    let peakAbove = -Infinity
    for (const pid of pids) {
      const hwm = procStatus(pid, 'VmHWM')
      if (hwm - before.get(pid) > peakAbove) {
        peakAbove = hwm - before.get(pid)
        peak = hwm
      }
    }
    const heap = await cdp.send('Runtime.getHeapUsage')
    return { op, seeded, ms, result, engineMs, peakAbove, peak, heapUsed: heap.usedSize }
  } finally {
    await browser.close()
  }
}

await build({ configFile, logLevel: 'warn' })
const server = await preview({ configFile, logLevel: 'warn', preview: { host: '127.0.0.1', port: 0, strictPort: false }, build: { outDir } })
const url = server.resolvedUrls.local[0]
try {
  console.log(`log formats benchmark: ${records} records, ${os.cpus().length} cores (${os.cpus()[0]?.model ?? '?'})`)
  console.log('operation          time (ms)   peak RSS above start (MiB)   renderer peak RSS (MiB)   JS heap after (MiB)   output')
  // readLog is the local-log read that the three exports start with; the *Prepared
  // rows do the exports' own work on contacts already in memory.
  for (const op of ['readLog', 'adifExport', 'adifRead', 'databaseExport', 'zipExport', 'adifFormatPrepared', 'databasePrepared', 'zipPrepared']) {
    const r = await measure(url, op)
    const output = op === 'adifRead' || op === 'readLog' ? `${r.result} contacts` : `${(r.result / 1048576).toFixed(2)} MiB`
    console.log(
      `${op.padEnd(18)} ${r.ms.toFixed(0).padStart(9)}   ${mib(r.peakAbove).padStart(26)}   ${mib(r.peak).padStart(23)}   ${mib(r.heapUsed).padStart(19)}   ${output}` +
        (r.engineMs !== null ? `  (engine start ${r.engineMs.toFixed(0)} ms, not included)` : ''),
    )
    if (r.seeded !== records) console.log(`  note: ${r.seeded} of ${records} records were stored`)
  }
} finally {
  await new Promise((resolve) => server.httpServer.close(resolve))
  fs.rmSync(outDir, { recursive: true, force: true })
}
