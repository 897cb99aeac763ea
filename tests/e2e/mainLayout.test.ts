// The whole interface under the main layout against two simulated stations in
// headless Chromium: add an address and see it connect, a speaker in the speaking
// bar, multi-address mode with speakers of both, "sync today" with the header
// counts, and a backup ZIP restored onto the station. The settings route shows a
// stand-in page that sends the view contract's requests for the test.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import type { Page } from 'playwright-core'
import { mainHarnessConfig, serveWithChromium, type ServedPage } from './support/servedPage'
import { shotDirFor } from './support/shots'
import { buildConfiguredPage } from './support/testPage'
import { backupZip } from './support/backupZip'
import { earlierToday } from './support/clock'
import { sleep } from './support/wait'
import { startSim, type Sim } from './support/sim'

// Screenshots of this test page stay in the test's own folder unless YVO_MAIN_SHOT_DIR names
// one; the README's pictures come from the real window (shellScreenshots.test.ts).
let DOCS = ''

let ui: ServedPage | null = null
let simA: Sim | null = null
let simB: Sim | null = null
let page: Page | null = null

interface HarnessInputs {
  addressList: { id: string; host: string; name: string }[]
  activeAddressId: string | null
  selectedAddressIds: string[]
  multiSelectMode: boolean
}

beforeAll(async () => {
  ui = await serveWithChromium(await buildConfiguredPage('yvo-main-e2e-', mainHarnessConfig))
  DOCS = shotDirFor('YVO_MAIN_SHOT_DIR', ui.tmp)
  simA = await startSim({ callsign: 'BG1ABC', contacts: 0, relays: 3, pinned: 1 })
  simB = await startSim({ callsign: 'BG2XYZ', contacts: 0, relays: 3, pinned: 1 })
}, 120_000)

afterAll(async () => {
  await page?.context().close()
  await ui?.close()
  await simA?.stop()
  await simB?.stop()
})

async function send(name: string, ...args: unknown[]): Promise<void> {
  await page!.waitForFunction(() => !!window.__mainHarness)
  await page!.evaluate(([n, a]) => window.__mainHarness!.send(n as string, ...(a as unknown[])), [name, args] as const)
}

async function inputs(): Promise<HarnessInputs> {
  await page!.waitForFunction(() => !!window.__mainHarness)
  return (await page!.evaluate(() => window.__mainHarness!.inputs())) as HarnessInputs
}

const eventsSockets = (sim: Sim) => sim.openSockets('/events')

async function until<T>(what: string, probe: () => Promise<T>, ok: (v: T) => boolean, ms = 15_000): Promise<T> {
  const end = Date.now() + ms
  let last: T = await probe()
  while (!ok(last)) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last)}`)
    await sleep(200)
    last = await probe()
  }
  return last
}

describe('main layout against two stations', () => {
  it('connects, shows speakers of one and then both, syncs today and restores a backup', async () => {
    const context = await ui!.browser.newContext({ viewport: { width: 390, height: 844 } })
    page = await context.newPage()
    const errors: string[] = []
    page.on('pageerror', (err) => errors.push(String(err)))

    await page.goto(ui!.url + '/')
    await page.waitForURL(/\/dashboard$/)
    await page.waitForSelector('html.app-mounted')
    await page.goto(ui!.url + '/settings')
    await page.waitForSelector('.app-header')

    // One address: the station sees a push-event socket and a speaker shows in the bar.
    await send('add-address', { name: 'A站', host: simA!.stationUrl, protocol: 'ws' })
    await until('events socket on A', () => eventsSockets(simA!), (n) => n >= 1)
    await page.waitForSelector('.speaking-bar')
    await simA!.pushEvents([{ callsign: 'BA1SPK', isSpeaking: true }])
    await page.waitForFunction(() => document.querySelector('.speaking-bar')?.textContent?.includes('BA1SPK'))
    await page.screenshot({ path: path.join(DOCS, 'main-single-390.png') })

    // A second address, then multi-address mode with both selected.
    await send('add-address', { name: 'B站', host: simB!.stationUrl, protocol: 'ws' })
    await until('events socket on B', () => eventsSockets(simB!), (n) => n >= 1)
    const book = await inputs()
    expect(book.addressList).toHaveLength(2)
    const [idA, idB] = book.addressList.map((a) => a.id)
    expect(book.activeAddressId).toBe(idB)
    await send('update:multiSelectMode', true)
    await send('toggle-address-selection', idA)
    await send('toggle-address-selection', idB)
    await until('both selected', inputs, (i) => i.multiSelectMode && i.selectedAddressIds.length === 2)
    await until('sockets on both', async () => [await eventsSockets(simA!), await eventsSockets(simB!)], ([a, b]) => a === 1 && b === 1)
    await sleep(500)
    await simA!.pushEvents([{ callsign: 'BA1AAA', isSpeaking: true }])
    await simB!.pushEvents([{ callsign: 'BA2BBB', isSpeaking: true }])
    await page.waitForFunction(() => {
      const text = document.querySelector('.speaking-bar')?.textContent ?? ''
      return text.includes('BA1AAA') && text.includes('BA2BBB')
    })
    await page.screenshot({ path: path.join(DOCS, 'main-multi-390.png') })

    // Back to one address (B active), then "sync today" fills the header counts.
    await send('update:multiSelectMode', false)
    await until('single mode', inputs, (i) => !i.multiSelectMode)
    const now = Math.floor(Date.now() / 1000)
    await simB!.addContacts({
      contacts: [
        { fromCallsign: 'BG2XYZ', toCallsign: 'BA4AAA', timestamp: earlierToday(now, 600), freqHz: 438500000, mode: 'FM' },
        { fromCallsign: 'BG2XYZ', toCallsign: 'BA4BBB', timestamp: earlierToday(now, 300), freqHz: 438500000, mode: 'FM' },
        { fromCallsign: 'BG2XYZ', toCallsign: 'BA4AAA', timestamp: earlierToday(now, 120), freqHz: 438500000, mode: 'FM' },
      ],
    })
    await page.evaluate(() => ((window as { __beforeSync?: boolean }).__beforeSync = true))
    await send('sync-days', 1)
    // The sync store reloads the page after a manual run; the counts then come from the local log.
    await page.waitForFunction(
      () => !(window as { __beforeSync?: boolean }).__beforeSync && document.documentElement.classList.contains('app-mounted'),
      undefined,
      { timeout: 20_000 },
    )
    // Two callsign-days: BA4AAA's two contacts today are one record.
    await page.waitForFunction(
      () =>
        document.querySelector('.app-header .total')?.textContent?.trim() === '2' &&
        document.querySelector('.app-header .unique')?.textContent?.trim() === '2',
      undefined,
      { timeout: 20_000 },
    )
    expect((await page.textContent('.app-header .today'))?.trim()).toBe('/2')
    await page.screenshot({ path: path.join(DOCS, 'main-synced-390.png') })

    // Restore a backup ZIP onto station B through the page's file input.
    const zipPath = path.join(ui!.tmp, 'station-backup.ZIP')
    fs.writeFileSync(zipPath, await backupZip([
      { toCallsign: 'BD7AAA', timestamp: now - 7200 },
      { toCallsign: 'BD7BBB', timestamp: now - 3600 },
      { toCallsign: 'BD7CCC', timestamp: now - 1800 },
      { toCallsign: 'BD7DDD', timestamp: now - 900 },
    ]))
    await page.waitForFunction(() => !!window.__mainHarness)
    const chooser = page.waitForEvent('filechooser')
    await send('select-files')
    await (await chooser).setFiles(zipPath)
    await page.waitForSelector('.confirm-card')
    expect(await page.textContent('.confirm-message')).toContain('将备份 ZIP 导入到当前 YVO 设备后')
    await page.screenshot({ path: path.join(DOCS, 'main-restore-confirm-390.png') })
    await page.click('.confirm-ok')
    const state = await until('restored log on B', () => simB!.state(), (s) => s.contactCount === 4, 20_000)
    expect(state.contactCount).toBe(4)
    expect((await simA!.state()).contactCount).toBe(0)
    expect(errors).toEqual([])
  }, 120_000)

  it('serves a page under the layout by its address and an empty window for unknown paths', async () => {
    const context = await ui!.browser.newContext({ viewport: { width: 1200, height: 800 } })
    const p = await context.newPage()
    await p.goto(ui!.url + '/diagnostic')
    await p.waitForSelector('.main-layout .diagnostic-page')
    // Desktop width: the header stays, the speaking bar and the bottom navigation are gone.
    expect(await p.isVisible('.app-header')).toBe(true)
    expect(await p.isVisible('.bottom-nav')).toBe(false)
    await p.screenshot({ path: path.join(DOCS, 'main-frame-1200.png') })
    await p.goto(ui!.url + '/dashboard')
    await p.waitForSelector('.main-layout.is-dashboard')
    expect(await p.isVisible('.app-header')).toBe(false)
    await p.waitForTimeout(500)
    await p.screenshot({ path: path.join(DOCS, 'main-dashboard-1200.png') })
    await p.goto(ui!.url + '/foo')
    await p.waitForSelector('html.app-mounted')
    expect(await p.$('.main-layout')).toBeNull()
    await context.close()
  })
})
