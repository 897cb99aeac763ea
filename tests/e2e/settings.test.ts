// The settings page of the built interface in headless Chromium against a simulated
// station: a new user adds the station's address, sees it connect with its user
// information, syncs today and sees the header counts, exports a backup, converts an
// ADIF file, previews the station's own page and empties the local log. The page's
// clock is fixed at the test's start so "today" is one day throughout; the station's
// contacts of today are added relative to that time.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import type { Download, Page } from 'playwright-core'
import { readBackupZip } from './support/backupZip'
import { buildShippedInterface, serveWithChromium, type ServedPage } from './support/servedPage'
import { shotDirFor } from './support/shots'
import { startSim, type Sim } from './support/sim'
import { until } from './support/wait'

// Screenshots go to docs/ only when asked (YVO_SETTINGS_SHOT_DIR=docs), so test runs leave the tree clean.
let shotDir = ''

let ui: ServedPage | null = null
let sim: Sim | null = null

const NOW_MS = Date.now()
const NOW = Math.floor(NOW_MS / 1000)
const DAY_START = Math.floor(NOW / 86400) * 86400

/** A moment of the test's UTC day at or before its fixed clock: fraction 0 is midnight, 1 is now. */
const todayAt = (fraction: number) => DAY_START + Math.floor((NOW - DAY_START) * fraction)

beforeAll(async () => {
  ui = await serveWithChromium(await buildShippedInterface('yvo-settings-e2e-'))
  shotDir = shotDirFor('YVO_SETTINGS_SHOT_DIR', ui.tmp)
  sim = await startSim({ callsign: 'BG2XYZ', contacts: 0, relays: 3, pinned: 1 })
}, 120_000)

afterAll(async () => {
  await ui?.close()
  await sim?.stop()
})

const openEventsSockets = () => sim!.openSockets('/events')

const header = async (page: Page) => ({
  total: (await page.textContent('.app-header .total'))?.trim(),
  unique: (await page.textContent('.app-header .unique'))?.trim(),
  today: (await page.textContent('.app-header .today'))?.trim(),
})

async function downloaded(page: Page, click: () => Promise<unknown>): Promise<{ download: Download; bytes: Buffer }> {
  const event = page.waitForEvent('download')
  await click()
  const download = await event
  const file = await download.path()
  return { download, bytes: fs.readFileSync(file) }
}

describe('settings page against a simulated station', () => {
  it('adds the station, syncs today, exports, converts ADIF, previews the station page and empties the log', async () => {
    const context = await ui!.browser.newContext({ viewport: { width: 1200, height: 800 }, acceptDownloads: true })
    const page = await context.newPage()
    await page.clock.setFixedTime(NOW_MS)
    const errors: string[] = []
    page.on('pageerror', (err) => errors.push(String(err)))

    // An empty profile: the page says how to add the first station.
    await page.goto(ui!.url + '/settings')
    await page.waitForSelector('.settings-page')
    expect(await page.textContent('.empty-book')).toContain('点击上方"添加地址"按钮添加')
    expect(await page.isDisabled('.export-backup')).toBe(true)
    await page.screenshot({ path: path.join(shotDir, 'settings-empty.png') })

    // Add the station as a user types it.
    await page.click('.add-address')
    await page.fill('.address-name', '模拟台站')
    await page.fill('.address-host', 'http://' + sim!.stationUrl + '/')
    await page.screenshot({ path: path.join(shotDir, 'settings-add-dialog.png') })
    await page.click('.dialog-confirm')
    await page.waitForSelector('.address-card.active .card-user')
    expect(await page.textContent('.address-card .card-url')).toBe('ws://' + sim!.stationUrl)
    expect(await page.textContent('.address-card .user-callsign')).toBe('BG2XYZ')
    expect(await page.textContent('.address-card .user-uid')).toBe('UID: 10086')
    await until(async () => (await openEventsSockets()) === 1, 'the push-event socket', 15_000, 100)

    // "Sync today": three contacts of today with two callsigns are two callsign-days.
    await sim!.addContacts({
      contacts: [
        { fromCallsign: 'BG2XYZ', toCallsign: 'BA4AAA', timestamp: todayAt(0.2), freqHz: 438500000, mode: 'FM' },
        { fromCallsign: 'BG2XYZ', toCallsign: 'BA4BBB', timestamp: todayAt(0.5), freqHz: 438500000, mode: 'FM' },
        { fromCallsign: 'BG2XYZ', toCallsign: 'BA4AAA', timestamp: todayAt(0.8), freqHz: 438500000, mode: 'FM' },
      ],
    })
    expect(await page.textContent('.sync-days')).toBe('同步今日通联')
    await page.evaluate(() => ((window as { __beforeSync?: boolean }).__beforeSync = true))
    await page.click('.sync-days')
    // The manual run reloads the page when it is done; the counts then come from the local log.
    await page.waitForFunction(
      () => !(window as { __beforeSync?: boolean }).__beforeSync && document.documentElement.classList.contains('app-mounted'),
      undefined,
      { timeout: 30_000 },
    )
    await page.waitForFunction(() => document.querySelector('.app-header .total')?.textContent?.trim() === '2', undefined, {
      timeout: 20_000,
    })
    expect(await header(page)).toEqual({ total: '2', unique: '2', today: '/2' })
    await page.waitForSelector('.address-card.active .card-user')
    await page.screenshot({ path: path.join(shotDir, 'settings-synced.png') })

    // The station's own page in the preview frame, on a fresh URL, without a referrer.
    await sim!.clearLog()
    const frameRequest = page.waitForRequest((r) => r.url().startsWith('http://' + sim!.stationUrl + '/?_t='))
    await page.click('.open-yvo')
    expect((await (await frameRequest).allHeaders()).referer).toBeUndefined()
    const frame = page.frameLocator('iframe.preview-frame')
    await frame.locator('#station-title').waitFor()
    expect(await frame.locator('#station-title').textContent()).toBe('YVO 模拟台站 BG2XYZ')
    const seen = (await sim!.log()).requests.filter((r) => r.kind === '/')
    expect(seen).toHaveLength(1)
    expect(String(seen[0].data.target)).toMatch(/^\/\?_t=\d+$/)
    await page.screenshot({ path: path.join(shotDir, 'settings-preview.png') })
    const pathBefore = await page.evaluate(() => location.pathname)
    await page.click('.preview-back')
    expect(await page.evaluate(() => location.pathname)).toBe(pathBefore)
    await page.click('.preview-close')
    expect(await page.$('.preview-dialog')).toBeNull()

    // Export the backup ZIP: it holds the two stored records.
    await page.waitForSelector('.export-backup:not([disabled])')
    const backup = await downloaded(page, () => page.click('.export-backup'))
    expect(backup.download.suggestedFilename()).toMatch(/^BG2XYZ-yvo-backup-\d+\.zip$/)
    const exported = await readBackupZip(backup.bytes)
    expect(exported.entries).toEqual(['logBook_v1_active.db'])
    expect(exported.rows.map((r) => r.toCallsign).sort()).toEqual(['BA4AAA', 'BA4BBB'])
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-message')].some((t) => t.textContent?.includes('已保存到 ')))

    // Convert an ADIF file picked in the page into a station backup.
    const adifPath = path.join(ui!.tmp, 'contacts.adi')
    fs.writeFileSync(
      adifPath,
      'Exported\n<ADIF_VER:5>3.1.4 <EOH>\n' +
        '<STATION_CALLSIGN:6>BG2XYZ <CALL:6>BA5AAA <QSO_DATE:8>20250102 <TIME_ON:6>030405 <FREQ:7>438.500 <EOR>\n' +
        '<STATION_CALLSIGN:6>BG2XYZ <CALL:6>BA5BBB <QSO_DATE:8>20250103 <TIME_ON:4>0506 <EOR>\n',
    )
    const chooser = page.waitForEvent('filechooser')
    const converted = downloaded(page, () => page.click('.convert-adif'))
    await (await chooser).setFiles(adifPath)
    const zip = await converted
    expect(zip.download.suggestedFilename()).toMatch(/^BG2XYZ-adif-to-yvo-backup-\d+\.zip$/)
    const rows = (await readBackupZip(zip.bytes)).rows
    expect(rows).toEqual([
      { fromCallsign: 'BG2XYZ', toCallsign: 'BA5AAA', timestamp: Date.UTC(2025, 0, 2, 3, 4, 5) / 1000 },
      { fromCallsign: 'BG2XYZ', toCallsign: 'BA5BBB', timestamp: Date.UTC(2025, 0, 3, 5, 6) / 1000 },
    ])
    await page.waitForFunction(() => [...document.querySelectorAll('.toast-message')].some((t) => t.textContent?.includes('已开始下载 ')))

    // Empty the local log after its question: the counts go back to nothing.
    await page.click('.clear-logs')
    await page.waitForSelector('.confirm-card')
    expect(await page.textContent('.confirm-message')).toBe('确定要清空所有通联日志吗？此操作不可恢复。')
    await page.click('.confirm-ok')
    await page.waitForFunction(() => document.querySelector('.app-header .total')?.textContent?.trim() === '0')
    expect(await header(page)).toEqual({ total: '0', unique: '0', today: '/0' })

    expect(errors).toEqual([])
    await context.close()
  }, 120_000)

  it('at phone width the long button texts give way to short ones', async () => {
    const context = await ui!.browser.newContext({ viewport: { width: 390, height: 844 } })
    const page = await context.newPage()
    await page.goto(ui!.url + '/settings')
    await page.waitForSelector('.settings-page')
    expect((await page.innerText('.add-address')).trim()).toBe('添加')
    expect((await page.innerText('.empty-add')).trim()).toBe('+ 添加地址')
    await page.screenshot({ path: path.join(shotDir, 'settings-empty-390.png'), fullPage: false })
    await context.close()
  })
})
