// The locator lookup in headless Chromium against the simulator's grid stand-in:
// real fetch across origins, real IndexedDB surviving a reload.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { spawn, type ChildProcess } from 'node:child_process'
import path from 'node:path'
import readline from 'node:readline'
import type { Page } from 'playwright-core'
import { buildDir, repoRoot } from './support/browser'
import { serveWithChromium, type ServedPage } from './support/servedPage'
import { buildEntryPage } from './support/testPage'
import type * as GridModule from '../../web/platform/gridService'

declare global {
  interface Window {
    gridApi: typeof GridModule
    gridFetches: string[]
  }
}

const simPath = path.join(buildDir, 'sim', 'yvo-station-sim')

let sim: ChildProcess | null = null
let simBase = ''
let ui: ServedPage | null = null
let page: Page

function startSimulator(): Promise<string> {
  return new Promise((resolve, reject) => {
    const child = spawn(simPath, ['--port', '0', '--quiet', '--exit-on-stdin-close'], {
      stdio: ['pipe', 'pipe', 'inherit'],
    })
    sim = child
    child.on('error', reject)
    child.on('exit', (code) => reject(new Error('simulator ended early with ' + code)))
    let base = ''
    readline.createInterface({ input: child.stdout! }).on('line', (line) => {
      const m = /^station (127\.0\.0\.1:\d+)$/.exec(line)
      if (m) base = 'http://' + m[1]
      if (line === 'ready') resolve(base)
    })
  })
}

async function openPage(): Promise<void> {
  await page.goto(ui!.url + '/')
  await page.waitForFunction(() => 'gridApi' in window)
}

beforeAll(async () => {
  simBase = await startSimulator()
  // Count what reaches the network; the service calls the global fetch.
  const built = await buildEntryPage({
    prefix: 'yvo-grid-e2e-',
    entry:
      `const realFetch = window.fetch.bind(window)\n` +
      `;(window as any).gridFetches = []\n` +
      `window.fetch = (input: any, init?: any) => { (window as any).gridFetches.push(String(input)); return realFetch(input, init) }\n` +
      `import(${JSON.stringify(path.join(repoRoot, 'web', 'platform', 'gridService.ts'))}).then((m) => { (window as any).gridApi = m })\n`,
  })
  ui = await serveWithChromium(built)
  page = await (await ui.browser.newContext()).newPage()
  await openPage()
  await page.evaluate((base) => localStorage.setItem('yvo_setting_gridApiBase', base), simBase)
})

afterAll(async () => {
  await ui?.close()
  if (sim) {
    sim.removeAllListeners('exit')
    sim.stdin?.end()
    sim.kill('SIGTERM')
  }
})

describe('grid lookup against the stand-in service', () => {
  it('answers the place, sends one request for concurrent lookups and spaces different ones', async () => {
    const r = await page.evaluate(async () => {
      const service = new window.gridApi.WebGridService()
      const started = performance.now()
      const same = await Promise.all(Array.from({ length: 10 }, () => service.gridToAddress('om89ew')))
      const other = await service.gridToAddress('PM01')
      const elapsed = performance.now() - started
      const unknown = await service.gridToAddress('AA00').catch((e: Error) => e.message)
      return { first: same[0], allSame: same.every((s) => s?.city === same[0]?.city), other, elapsed, unknown, fetches: window.gridFetches }
    })
    expect(r.first).toEqual({ grid: 'OM89EW', province: '北京市', city: '北京市', district: '东城区' })
    expect(r.allSame).toBe(true)
    expect(r.other).toMatchObject({ grid: 'PM01', province: '上海市' })
    expect(r.elapsed).toBeGreaterThanOrEqual(590)
    expect(r.unknown).toBe('未找到该网格对应的地址')
    expect(r.fetches).toEqual([
      simBase + '/api/grid2addr/OM89EW',
      simBase + '/api/grid2addr/PM01',
      simBase + '/api/grid2addr/AA00',
    ])
  })

  it('answers from the persistent cache after a reload without asking the service', async () => {
    await openPage()
    const r = await page.evaluate(async () => {
      const service = new window.gridApi.WebGridService()
      const place = await service.gridToAddress('OM89EW')
      const fetchesBeforeClear = window.gridFetches.length
      await service.clearCache()
      await service.gridToAddress('OM89EW')
      return { place, fetchesBeforeClear, fetches: window.gridFetches.length }
    })
    expect(r.place).toMatchObject({ province: '北京市', district: '东城区' })
    expect(r.fetchesBeforeClear).toBe(0)
    expect(r.fetches).toBe(1)
  })
})
