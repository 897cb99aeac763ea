// The remote-control page as the program shows it (the built interface under its main
// layout) in headless Chromium against the simulator and its control-server stand-in:
// a NORMAL command typed into the APRS panel is signed, verified by the stand-in and
// shown as a success in the history; previous, next and a relay picked from the list
// switch the simulated station, and the page shows what it reads back.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import path from 'node:path'
import type { BrowserContext, Page } from 'playwright-core'
import { buildShippedInterface, serveWithChromium, type ServedPage } from './support/servedPage'
import { shotDirFor } from './support/shots'
import { startSim, type Sim } from './support/sim'
import { oneStationBook, storeAddressBook } from './support/addressBook'

// The station's callsign, its APRS-IS passcode and the device secret set in its configuration.
const STATION = 'BG5ZZZ'
const PASSCODE = '24229'
const SECRET = 'K7Q2M9X4P1LB'

// YVO_REMOTE_SHOT_DIR=docs refreshes the committed pictures; other runs keep them to themselves.
let shotDir = ''
let sim: Sim | null = null
let ui: ServedPage | null = null
let context: BrowserContext | null = null
let page: Page | null = null

interface Relay {
  uid: number | string
  name: string
}

async function currentRelay(): Promise<Relay> {
  return ((await sim!.state()) as { currentRelay: Relay }).currentRelay
}

const text = (selector: string) => page!.locator(selector).first().innerText()

beforeAll(async () => {
  sim = await startSim({ callsign: STATION, contacts: 0, relays: 8, pinned: 2 })
  await sim.control('POST', '/aprs/config', { secret: SECRET })
  ui = await serveWithChromium(await buildShippedInterface('yvo-remote-e2e-'))
  shotDir = shotDirFor('YVO_REMOTE_SHOT_DIR', ui.tmp)

  context = await ui.browser.newContext({ viewport: { width: 1200, height: 900 } })
  await context.addInitScript(
    ({ control }) => {
      localStorage.setItem('yvo_setting_defaultControlServer', control)
      localStorage.setItem('yvo_theme', 'light')
    },
    { control: `ws://${sim.stationUrl}/api/ws` },
  )
  page = await context.newPage()
  await page.goto(ui.url + '/remote-control')
  await page.waitForSelector('.aprs-panel')
  // The address book as the settings page stores it, then a fresh start on it.
  await storeAddressBook(page, oneStationBook({ host: sim.stationUrl, name: '模拟台' }))
  await page.reload()
  // The station's own callsign comes from its user information, the relay from the station.
  await page.waitForFunction(() => (document.querySelector('.aprs-panel input.base-callsign') as HTMLInputElement | null)?.value === 'BG5ZZZ', null, { timeout: 30_000 })
  await page.waitForFunction(() => document.querySelector('[data-test=current-relay]')?.textContent?.trim() === 'K-Relay', null, { timeout: 30_000 })
}, 240_000)

afterAll(async () => {
  await context?.close()
  await ui?.close()
  await sim?.stop()
})

describe('remote-control page', () => {
  it('a NORMAL command is signed, verified by the control server and shown as a success', async () => {
    const p = page!
    // The chosen server was tested when the panel was shown.
    await p.waitForSelector('[data-test=server-dot].connected')
    await p.fill('.aprs-panel input.passcode', PASSCODE)
    await p.fill('.aprs-panel input.device-secret', SECRET)
    await p.click('.command.normal')
    await p.waitForSelector('.timeline .item.success', { timeout: 20_000 })

    const items = p.locator('.timeline .item')
    expect(await items.count()).toBe(2)
    expect(await items.nth(0).locator('.message').innerText()).toBe('设备已确认 普通模式 指令')
    expect(await items.nth(1).locator('.message').innerText()).toBe('BG5ZZZ-7 -> BG5ZZZ-0 发送「普通模式」控制指令')
    expect(await items.nth(0).locator('.time').innerText()).toMatch(/^\d\d\/\d\d \d\d:\d\d:\d\d$/)

    const { received } = await sim!.control<{ received: Record<string, string>[] }>('GET', '/aprs/received')
    expect(received).toHaveLength(1)
    expect(received[0]).toMatchObject({ mycall: 'BG5ZZZ-7', tocall: 'BG5ZZZ-0', passcode: '*****', verdict: 'ack' })
    expect(received[0].rawPacket).toMatch(/^BG5ZZZ-7>APYVO0,TCPIP\*::BG5ZZZ {3}:CONTROL,NORMAL,\d+,\d+,[0-9A-F]{16}$/)
    expect(received[0].rawPacket).not.toContain(SECRET)
    // The loopback control server needs no warning.
    expect(await p.locator('[data-test=insecure-server]').count()).toBe(0)
    // Tall enough for the history; the pointer off the buttons.
    await p.mouse.move(0, 0)
    await p.setViewportSize({ width: 1200, height: 1150 })
    await p.screenshot({ path: path.join(shotDir, 'remote-control-1200.png') })
    await p.setViewportSize({ width: 1200, height: 900 })
  })

  it('previous, next and a picked relay switch the station; the page shows the read-back', async () => {
    const p = page!
    const first = await currentRelay()
    await p.click('.actions .next')
    await p.waitForFunction(() => document.querySelector('[data-test=relay-status]')?.textContent?.trim() === '已切换到下一中继', null, { timeout: 20_000 })
    const afterNext = await currentRelay()
    expect(String(afterNext.uid)).not.toBe(String(first.uid))
    expect(await text('[data-test=current-relay]')).toBe(afterNext.name)
    expect(await text('.current-uid')).toBe('#' + afterNext.uid)

    await p.click('.actions .prev')
    await p.waitForFunction(() => document.querySelector('[data-test=relay-status]')?.textContent?.trim() === '已切换到上一中继', null, { timeout: 20_000 })
    expect(String((await currentRelay()).uid)).toBe(String(first.uid))
    expect(await text('[data-test=current-relay]')).toBe(first.name)

    await p.click('.actions .select')
    await p.waitForSelector('.list-box .tile:not(.active)')
    const tile = p.locator('.list-box .tile:not(.active)').nth(2)
    const uid = await tile.getAttribute('data-uid')
    const name = await tile.locator('.name').innerText()
    await tile.click()
    await p.waitForFunction((n) => document.querySelector('[data-test=relay-status]')?.textContent?.trim() === '已切换到：' + n, name, { timeout: 20_000 })
    expect(String((await currentRelay()).uid)).toBe(uid)
    expect(await text('[data-test=current-relay]')).toBe(name)

    // The phone layout of the same page.
    await p.setViewportSize({ width: 390, height: 844 })
    await p.screenshot({ path: path.join(shotDir, 'remote-control-390.png') })
    await p.locator('.aprs-card').scrollIntoViewIfNeeded()
    await p.screenshot({ path: path.join(shotDir, 'remote-aprs-390.png') })
    await p.click('.actions .select')
    await p.waitForSelector('.list-box .tile.active')
    await p.screenshot({ path: path.join(shotDir, 'remote-control-list-390.png') })
    await p.click('.list-box .close-btn')
    await p.setViewportSize({ width: 1200, height: 900 })
  })
})
