// Location reporting in the interface as it ships, run in headless Chromium with a
// fake Android host (platform query and plugin registry) against the simulator: the
// deep link opens the location page, a manual report with a fake fix makes the
// station store the coordinate, the page shows the station's new coordinate when it
// reads it back 5 s later, and the switch and slider drive the host's service. The page clock is paused around the report so the
// 5 s are the page's own timer, not the machine's speed.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import type { Page } from 'playwright-core'
import { repoRoot } from './support/browser'
import { emitHostEvent, hostCalls, useFakeAndroidHost } from './support/fakeAndroidHost'
import { startSim, type Sim } from './support/sim'
import { oneStationBook, storeAddressBook } from './support/addressBook'
import { buildShippedInterface, serveWithChromium, type ServedPage } from './support/servedPage'
import { until } from './support/wait'

// Screenshots go to docs/ only when asked (YVO_LOCATION_SHOT_DIR=docs), so test runs leave the tree clean.
const shotDir = process.env.YVO_LOCATION_SHOT_DIR ? path.resolve(repoRoot, process.env.YVO_LOCATION_SHOT_DIR) : ''

const START = { lat: 30.2741, lon: 120.1551 }
const FIX = { latitude: 31.230416, longitude: 121.473701, accuracy: 8 }
// Page time, UTC: the page is paused at 10:00:00 for the report.
const PAGE_START = Date.UTC(2026, 0, 15, 9, 0, 0)
const REPORT_AT = Date.UTC(2026, 0, 15, 10, 0, 0)

let ui: ServedPage | null = null
let sim: Sim | null = null

beforeAll(async () => {
  ui = await serveWithChromium(await buildShippedInterface('yvo-location-e2e-'))
  sim = await startSim({ callsign: 'BG5LOC', contacts: 0, relays: 3, pinned: 1, lat: START.lat, lon: START.lon })
}, 120_000)

afterAll(async () => {
  await ui?.close()
  await sim?.stop()
})

const cardValues = (page: Page, card: string) => page.locator(`${card} dd`).allTextContents()

/** Refreshes the station card until it shows `latitude`: the address book loads while the page starts. */
async function stationCardShows(page: Page, latitude: string): Promise<void> {
  await until(
    async () => {
      if ((await cardValues(page, '.yvo-card'))[0] === latitude) return true
      const refresh = page.locator('.yvo-card .outline-button')
      if (await refresh.isEnabled()) await refresh.click()
      return false
    },
    'the station coordinate ' + latitude,
    15_000,
    250,
  )
}

describe('location reporting with a fake Android host', () => {
  it('opens by deep link, reports a fake fix, shows it read back 5 s later, and runs the periodic service', async () => {
    const context = await ui!.browser.newContext({ viewport: { width: 390, height: 844 }, timezoneId: 'UTC', colorScheme: 'light' })
    const page = await context.newPage()
    const errors: string[] = []
    page.on('pageerror', (err) => errors.push(String(err)))
    try {
      await page.clock.install({ time: PAGE_START })
      await useFakeAndroidHost(page, FIX)
      await page.goto(ui!.url + '/')
      await page.waitForSelector('html.app-mounted')
      await storeAddressBook(page, oneStationBook({ host: sim!.stationUrl, id: 'loc1', name: '移动站', selected: true }))
      await page.reload()
      await page.waitForSelector('html.app-mounted')
      expect(await page.evaluate(() => document.documentElement.classList.contains('native-android'))).toBe(true)
      await page.waitForURL(/\/dashboard$/)

      // The host's deep link opens the page, which exists in this host only.
      expect(await emitHostEvent(page, 'App', 'appUrlOpen', { url: 'yvodashboard://location-report' })).toBe(1)
      await page.waitForURL(/\/location-report$/)
      await page.waitForSelector('.location-report')

      // The page's start took a fix; the station's coordinate as it stands now.
      await until(async () => (await cardValues(page, '.gps-card')).length === 2, 'the GPS card')
      expect(await cardValues(page, '.gps-card')).toEqual(['31.230416', '121.473701'])
      await stationCardShows(page, '30.274100')
      expect(await cardValues(page, '.yvo-card')).toEqual(['30.274100', '120.155100'])
      expect(await page.locator('.slider-label').textContent()).toBe('10分钟')

      // Manual report with the page clock held at 10:00:00.
      await page.clock.pauseAt(REPORT_AT)
      await sim!.clearLog()
      await page.locator('.report-button').click()
      await page.waitForFunction(() => document.querySelector('.status-card .report-result')?.textContent === '上报成功 (10:00:00)')
      expect(await cardValues(page, '.status-card')).toEqual(['10:00:00', '上报成功 (10:00:00)'])
      expect(await page.locator('.status-card .report-result').getAttribute('class')).toContain('tone-success')
      const state = (await sim!.state()) as { latitude: number; longitude: number }
      expect([state.latitude, state.longitude]).toEqual([FIX.latitude, FIX.longitude])
      const requests = (await sim!.log()).requests.filter((r) => r.kind.startsWith('config:'))
      expect(requests.map((r) => r.kind)).toEqual(['config:setCordinate'])
      expect(requests[0].data).toEqual({ latitude: FIX.latitude, longitude: FIX.longitude })

      // Not yet read back before 5 s of page time; shown once they have passed.
      await page.clock.runFor(4900)
      expect(await cardValues(page, '.yvo-card')).toEqual(['30.274100', '120.155100'])
      await page.clock.runFor(100)
      await until(async () => (await cardValues(page, '.yvo-card'))[0] === '31.230416', 'the coordinate read back')
      expect(await cardValues(page, '.yvo-card')).toEqual(['31.230416', '121.473701'])
      const kinds = (await sim!.log()).requests.filter((r) => r.kind.startsWith('config:')).map((r) => r.kind)
      expect(kinds).toEqual(['config:setCordinate', 'config:getCordinate'])
      await page.clock.resume()

      // The report went to the station directly; the host's periodic service stayed off.
      const before = await hostCalls(page, 'YvoLocation')
      expect(before.map((c) => c.method)).not.toContain('startForegroundService')

      // Switched on, the host's service reports to the station at the chosen interval.
      await page.locator('button[role="switch"]').click()
      await page.waitForFunction(() => document.querySelector('button[role="switch"]')?.getAttribute('aria-checked') === 'true')
      // Released at 58, the thumb snaps to 64, fifteen minutes, and the service restarts.
      await page.locator('input.interval-slider').evaluate((el: HTMLInputElement) => {
        el.value = '58'
        el.dispatchEvent(new Event('input', { bubbles: true }))
        el.dispatchEvent(new Event('change', { bubbles: true }))
      })
      await page.waitForFunction(() => document.querySelector('.slider-label')?.textContent === '15分钟')
      expect(await page.locator('input.interval-slider').inputValue()).toBe('64')
      await until(async () => (await hostCalls(page, 'YvoLocation')).length >= before.length + 5, 'the service restart')
      const service = (await hostCalls(page, 'YvoLocation')).filter((c) =>
        ['setYvoConfig', 'startForegroundService', 'stopForegroundService'].includes(c.method),
      )
      const url = `ws://${sim!.stationUrl}/ws`
      expect(service.map((c) => [c.method, c.options])).toEqual([
        ['setYvoConfig', { url, intervalSeconds: 600 }],
        ['startForegroundService', { title: 'YVO 位置上报中', text: '间隔 10分钟，等待首次上报', intervalSeconds: 600 }],
        ['stopForegroundService', {}],
        ['setYvoConfig', { url, intervalSeconds: 900 }],
        ['startForegroundService', { title: 'YVO 位置上报中', text: '间隔 15分钟，等待首次上报', intervalSeconds: 900 }],
      ])
      const prefs = (await hostCalls(page, 'Preferences')).filter((c) => c.method === 'set').map((c) => c.options)
      expect(prefs).toEqual([
        { key: 'yvo_location_report_enabled', value: 'true' },
        { key: 'yvo_location_report_interval', value: '900' },
      ])
      if (shotDir) {
        fs.mkdirSync(shotDir, { recursive: true })
        await page.screenshot({ path: path.join(shotDir, 'location-report-390.png') })
      }
      expect(errors).toEqual([])
    } finally {
      await context.close()
    }
  })

  it('has no location page on the desktop', async () => {
    const context = await ui!.browser.newContext({ viewport: { width: 1200, height: 800 } })
    const page = await context.newPage()
    try {
      await page.goto(ui!.url + '/location-report')
      await page.waitForSelector('html.app-mounted')
      expect(await page.locator('.location-report').count()).toBe(0)
      expect(await page.locator('.app-header').count()).toBe(0)
    } finally {
      await context.close()
    }
  })
})
