// Log store benchmark on the real IndexedDB of headless Chromium.
// Run by hand: node bench/logstore/run.mjs [count ...]   (default 10000 100000)
// Prints figures only; never fails a build.
import { build } from 'vite'
import { chromium } from 'playwright-core'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const here = path.dirname(fileURLToPath(import.meta.url))
const counts = process.argv.slice(2).map(Number).filter((n) => n > 0)
if (counts.length === 0) counts.push(10000, 100000)

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-logstore-bench-'))
  const src = path.join(tmp, 'src')
  fs.mkdirSync(src)
  fs.writeFileSync(path.join(src, 'entry.ts'), `import ${JSON.stringify(path.join(here, 'page.ts'))}\n`)
  fs.writeFileSync(
    path.join(src, 'index.html'),
    '<!doctype html><html><body><script type="module" src="./entry.ts"></script></body></html>',
  )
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
  const url = `http://127.0.0.1:${server.address().port}/`

  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  })
  try {
    const context = await browser.newContext()
    const page = await context.newPage()
    page.on('crash', () => console.error('[bench/logstore] page crashed'))
    page.on('pageerror', (e) => console.error('[bench/logstore] page error:', e))
    await page.goto(url)
    await page.waitForFunction(() => 'runBench' in window)
    console.log(`log store benchmark: Chromium ${browser.version()}, ${os.cpus().length} cores (${os.cpus()[0]?.model ?? '?'})`)
    for (const n of counts) {
      const r = await page.evaluate((count) => window.runBench(count), n)
      console.log(`\n${r.n} records: stored ${r.stored} in batches of 50 in ${(r.storeMs / 1000).toFixed(2)} s`)
      console.log('  query'.padEnd(44) + 'first ms'.padStart(10) + 'median ms'.padStart(11))
      for (const [name, t] of Object.entries(r.results)) {
        console.log(('  ' + name).padEnd(44) + t.first.toFixed(1).padStart(10) + t.median.toFixed(1).padStart(11))
      }
    }
  } finally {
    await browser.close()
    server.close()
    fs.rmSync(tmp, { recursive: true, force: true })
  }
}

main().catch((e) => {
  console.error('[bench/logstore] failed:', e)
})
