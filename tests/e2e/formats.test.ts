// The log file formats in headless Chromium with the packaged SQLite engine: the
// compiled module at /sql-wasm.wasm, the script-only fallback when it cannot be
// fetched, and backup files that SQLite and a ZIP reader outside the browser accept.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import path from 'node:path'
import { createRequire } from 'node:module'
import { unzipSync } from 'fflate'
import initSqlJs from 'sql.js'
import type { Page } from 'playwright-core'
import '../../bench/formats/harness/api'
import { repoRoot } from './support/browser'
import { serveWithChromium, type ServedPage } from './support/servedPage'
import { buildConfiguredPage } from './support/testPage'


let ui: ServedPage | null = null

beforeAll(async () => {
  ui = await serveWithChromium(await buildConfiguredPage('yvo-formats-e2e-', path.join(repoRoot, 'bench', 'formats', 'vite.config.ts')))
})

afterAll(async () => {
  await ui?.close()
})

interface Opened {
  page: Page
  requests: string[]
  warnings: string[]
}

async function open(blockWasm = false): Promise<Opened> {
  const context = await ui!.browser.newContext()
  const page = await context.newPage()
  const requests: string[] = []
  const warnings: string[] = []
  page.on('request', (r) => requests.push(new URL(r.url()).pathname))
  page.on('console', (m) => {
    if (m.type() === 'warning') warnings.push(m.text())
  })
  if (blockWasm) await page.route('**/sql-wasm.wasm', (route) => route.abort())
  await page.goto(ui!.url + '/')
  await page.waitForFunction(() => 'formats' in window)
  return { page, requests, warnings }
}

const T0 = Date.UTC(2025, 2, 7, 9, 30) / 1000

describe('SQLite engine in the browser', () => {
  it('starts the compiled module from /sql-wasm.wasm without the fallback', async () => {
    const { page, requests, warnings } = await open()
    expect(await page.evaluate(() => window.formats.startEngine())).toBe(true)
    expect(requests).toContain('/sql-wasm.wasm')
    expect(requests.some((p) => p.includes('sql-asm'))).toBe(false)
    expect(warnings).toEqual([])
    await page.context().close()
  })

  it('falls back to the script build from /assets/ when the module cannot be fetched', async () => {
    const { page, requests, warnings } = await open(true)
    expect(await page.evaluate(() => window.formats.startEngine())).toBe(true)
    expect(requests.filter((p) => /^\/assets\/sql-asm-[\w-]+\.js$/.test(p))).toHaveLength(1)
    expect(warnings.some((w) => w.startsWith('[sqlEngine]'))).toBe(true)
    await page.context().close()
  })
})

describe('backup files made in the browser', () => {
  it('gives a one-entry ZIP whose database holds the log in key order, and ADIF that reads back', async () => {
    const { page } = await open()
    const own = 'BG1ABC'
    const records = [
      { fromCallsign: own, toCallsign: 'ZZ9', timestamp: T0, toComment: '你好', freqHz: 1455000 },
      { fromCallsign: own, toCallsign: 'AA1', timestamp: T0 + 86400 },
      { fromCallsign: own, toCallsign: 'AA1', timestamp: T0 + 60, relayAdmin: 'AB  ' },
    ]
    expect(await page.evaluate((r) => window.formats.seed(r), records)).toBe(3)
    await page.evaluate((o) => window.formats.zipExport(o), own)
    const zip = Buffer.from(await page.evaluate(() => window.formats.lastZipBase64()), 'base64')
    const entries = unzipSync(new Uint8Array(zip))
    expect(Object.keys(entries)).toEqual(['logBook_v1_active.db'])

    const wasm = createRequire(import.meta.url).resolve('sql.js/dist/sql-wasm.wasm')
    const SQL = await initSqlJs({ locateFile: () => wasm })
    const db = new SQL.Database(entries['logBook_v1_active.db'])
    const rows = db.exec(
      'SELECT logId, toCallsign, timestamp, typeof(freqHz), toComment, relayAdmin FROM qso_logs ORDER BY logId',
    )[0].values
    db.close()
    expect(rows).toEqual([
      [1, 'AA1', T0 + 60, 'null', null, 'AB  '],
      [2, 'ZZ9', T0, 'integer', '你好', null],
      [3, 'AA1', T0 + 86400, 'null', null, null],
    ])

    expect(await page.evaluate((o) => window.formats.adifExport(o), own)).toBeGreaterThan(0)
    expect(await page.evaluate(() => window.formats.adifRead())).toBe(3)
    await page.context().close()
  })
})
