// Several stations in the built interface in headless Chromium: two simulated stations
// with different callsigns synced together, each one's log shown when it is the active
// station; and stations that cannot be reached (a refused port, a listener that accepts
// and never answers) or that go away while connected.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import net from 'node:net'
import type { Page } from 'playwright-core'
import type { AddressConfig, AddressEntry } from '../../web/live/types'
import { storeAddressBook } from './support/addressBook'
import { earlierToday } from './support/clock'
import { buildShippedInterface, serveWithChromium, type ServedPage } from './support/servedPage'
import { startSim, type Sim } from './support/sim'
import { until } from './support/wait'

let ui: ServedPage | null = null
const sims: Sim[] = []
let silent: net.Server | null = null
const silentSockets = new Set<net.Socket>()

const NOW = Math.floor(Date.now() / 1000)
const DAY = 86400

/** `n` contacts of `own`, each with its own callsign on its own UTC day, so each is one callsign-day. */
function contacts(own: string, prefix: string, n: number): Record<string, unknown>[] {
  return Array.from({ length: n }, (_, i) => ({
    fromCallsign: own,
    toCallsign: prefix + String(i).padStart(3, '0'),
    timestamp: NOW - 3600 - i * DAY,
    freqHz: 438500000,
    mode: 'FM',
  }))
}

function entry(id: string, numId: number, sim: Sim | string, callsign?: string): AddressEntry {
  const host = typeof sim === 'string' ? sim : sim.stationUrl
  const e: AddressEntry = { id, numId, name: 'S' + numId, host, protocol: 'ws' }
  if (callsign) e.userInfo = { callsign, uid: 10086, wlanIP: '' }
  return e
}

const headerTotal = (page: Page) => page.textContent('.app-header .total').then((t) => t?.trim())
const toasts = (page: Page) =>
  page.evaluate(() => [...document.querySelectorAll('.toast-message')].map((t) => t.textContent?.trim() ?? ''))

async function openWithBook(book: AddressConfig, path: string): Promise<Page> {
  const context = await ui!.browser.newContext({ viewport: { width: 1200, height: 800 } })
  const page = await context.newPage()
  await page.goto(ui!.url + '/about')
  await storeAddressBook(page, book)
  await page.goto(ui!.url + path)
  return page
}

beforeAll(async () => {
  ui = await serveWithChromium(await buildShippedInterface('yvo-stations-e2e-'))
  silent = net.createServer((socket) => {
    // accepts and never answers, like a host that took the port and hangs
    silentSockets.add(socket)
    socket.on('close', () => silentSockets.delete(socket))
    socket.on('error', () => {})
  })
  await new Promise<void>((resolve) => silent!.listen(0, '127.0.0.1', resolve))
}, 120_000)

afterAll(async () => {
  await ui?.close()
  for (const s of sims) await s.stop().catch(() => {})
  for (const s of silentSockets) s.destroy()
  await new Promise<void>((resolve) => (silent ? silent.close(() => resolve()) : resolve()))
})

describe('two stations with different callsigns', () => {
  it('one multi-address sync stores each station under its own callsign; switching shows each one\'s log and counts', async () => {
    const a = await startSim({ callsign: 'BG1AAA', contacts: 0 })
    const b = await startSim({ callsign: 'BG2BBB', contacts: 0 })
    sims.push(a, b)
    await a.addContacts({ contacts: contacts('BG1AAA', 'BA1A', 12) })
    await b.addContacts({ contacts: contacts('BG2BBB', 'BA2B', 7) })

    const page = await openWithBook(
      { addresses: [entry('e1', 1, a, 'BG1AAA'), entry('e2', 2, b, 'BG2BBB')], activeId: 'e1', selectedIds: ['e1', 'e2'], multiSelectMode: true },
      '/settings',
    )
    await page.waitForSelector('.sync-incremental:not([disabled])')
    expect((await page.textContent('.sync-incremental'))?.trim()).toBe('增量同步已选(2)')
    await page.evaluate(() => ((window as { __beforeSync?: boolean }).__beforeSync = true))
    await page.click('.sync-incremental')
    await page.click('.confirm-ok')
    // the run reloads the page when it is done
    await page.waitForFunction(
      () => !(window as { __beforeSync?: boolean }).__beforeSync && document.documentElement.classList.contains('app-mounted'),
      undefined,
      { timeout: 60_000 },
    )

    // The second station was asked for its own callsign, never the first one's.
    const asked = (await b.log()).requests.filter((r) => r.kind === 'qso:getList').map((r) => r.data.fromCallsign)
    expect(asked.length).toBeGreaterThan(0)
    expect(new Set(asked)).toEqual(new Set(['BG2BBB']))

    // The active station's log and counts, then the other's after switching.
    await page.waitForFunction(() => document.querySelector('.app-header .total')?.textContent?.trim() === '12', undefined, {
      timeout: 20_000,
    })
    await page.click('.address-card[data-id="e2"] .set-primary')
    await page.waitForFunction(() => document.querySelector('.app-header .total')?.textContent?.trim() === '7', undefined, {
      timeout: 20_000,
    })
    await page.goto(ui!.url + '/logs')
    await page.waitForFunction(() => document.body.textContent?.includes('BA2B000'), undefined, { timeout: 20_000 })
    expect(await page.evaluate(() => document.body.textContent?.includes('BA1A000'))).toBe(false)
    expect(await headerTotal(page)).toBe('7')
    await page.context().close()
  }, 150_000)
})

describe('a station whose user information comes late', () => {
  it('gets the five-minute check for its owner once the station has named him, and the contact shows', async () => {
    const a = await startSim({ callsign: 'BG1AAA', contacts: 0 })
    const b = await startSim({ callsign: 'BG2BBB', contacts: 0 })
    sims.push(a, b)
    // The address book has no user information of the second station, and the station
    // answers for it only a few seconds after it is asked.
    await b.addFault({ kind: 'user:getInfo', delayMs: 3000 })
    const page = await openWithBook(
      { addresses: [entry('e1', 1, a, 'BG1AAA'), entry('e2', 2, b)], activeId: 'e1', selectedIds: ['e1', 'e2'], multiSelectMode: true },
      '/logs',
    )
    await until(async () => (await b.openSockets('/events')) === 1, 'the second station\'s push-event socket', 15_000, 100)
    const lists = async () => (await b.log()).requests.filter((r) => r.kind === 'qso:getList').map((r) => r.data)
    // The first tick's hourly pass asks the station who it is, then for its owner's contacts of today.
    await until(async () => (await lists()).length > 0, 'the hourly pass on the second station', 30_000, 200)
    expect(await lists()).toEqual([{ page: 0, pageSize: 20, fromCallsign: 'BG2BBB' }])

    // Its owner speaks there and a contact of his lands on the station.
    const now = Math.floor(Date.now() / 1000)
    await b.addContacts({
      contacts: [{ fromCallsign: 'BG2BBB', toCallsign: 'BA2NEW', timestamp: earlierToday(now, 30), freqHz: 438500000, mode: 'FM' }],
    })
    await b.pushEvents([{ callsign: 'BG2BBB', isSpeaking: true }])
    // A later tick (every 10 s) checks the newest ten of that station for him, and the
    // contact is stored (the local log was empty, so the page reloads with it).
    await until(async () => (await lists()).some((q) => q.pageSize === 10), 'the five-minute check on the second station', 30_000, 200)
    expect((await lists()).filter((q) => q.pageSize === 10)[0]).toEqual({ page: 0, pageSize: 10, fromCallsign: 'BG2BBB' })
    await page.waitForFunction(() => document.body.textContent?.includes('BA2NEW'), undefined, { timeout: 30_000 })
    expect(await headerTotal(page)).toBe('1')
    await page.context().close()
  }, 120_000)
})

describe('stations that cannot be reached or go away', () => {
  it.each([
    ['a refused port', async () => '127.0.0.1:1', 'WebSocket connection failed: ws://127.0.0.1:1/events', false],
    ['a listener that never answers', async () => '127.0.0.1:' + (silent!.address() as net.AddressInfo).port, '连接超时，YVO 无应答', true],
  ])('%s: the card and the dashboard say so, one notice, nothing of the previous station', async (_name, address, reason, silentHost) => {
    const live = await startSim({ callsign: 'BG3CCC', contacts: 0 })
    sims.push(live)
    const page = await openWithBook({ addresses: [entry('e1', 1, live, 'BG3CCC')], activeId: 'e1', selectedIds: ['e1'], multiSelectMode: false }, '/dashboard')
    await until(async () => (await live.openSockets('/events')) === 1, 'the push-event socket', 15_000, 100)
    await live.pushEvents([{ callsign: 'BA9SPK', isSpeaking: true, grid: 'OM89' }])
    await page.waitForFunction(() => document.querySelector('[data-test=current-callsign]')?.textContent === 'BA9SPK', undefined, { timeout: 10_000 })
    expect(await page.textContent('[data-test=link-state]')).toContain('YVO 已连接')

    // Add the station that does not answer: it becomes the active one, and its card is
    // there at once (well before the user-information request could time out after 10 s).
    await page.goto(ui!.url + '/settings')
    await page.click('.add-address')
    const host = await address()
    await page.fill('.address-host', host)
    await page.click('.dialog-confirm')
    // The silent host is still connecting then; the refused port may already have failed.
    await page.waitForFunction(
      ([h, states]) =>
        document.querySelector('.address-card.active .card-url')?.textContent === 'ws://' + h &&
        states.some((st) => document.querySelector('.address-card.active [data-test=card-link]')?.textContent?.includes(st)),
      [host, silentHost ? ['正在连接'] : ['正在连接', '无法连接']] as const,
      { timeout: 6000 },
    )
    // Not reachable, with the reason, within the events socket's 12 s opening guard and a margin.
    await page.waitForFunction(
      (r) => [...document.querySelectorAll('[data-test=card-link]')].some((c) => c.textContent?.includes('无法连接：' + r)),
      reason,
      { timeout: 30_000 },
    )
    expect(await page.textContent('.address-card.active [data-test=card-link]')).toContain('无法连接：' + reason)
    const notices = (await toasts(page)).filter((t) => t.startsWith('无法连接 YVO'))
    expect(notices).toHaveLength(1)
    expect(notices[0]).toContain(reason)

    await page.goto(ui!.url + '/dashboard')
    await page.waitForFunction(
      (r) => document.querySelector('[data-test=link-state]')?.textContent?.includes('YVO 无法连接：' + r),
      reason,
      { timeout: 30_000 },
    )
    expect(await page.textContent('[data-test=current-callsign]')).not.toBe('BA9SPK')
    expect(await page.evaluate(() => document.body.textContent?.includes('BA9SPK'))).toBe(false)
    expect(await page.textContent('.heading-right')).not.toContain('LIVE')

    // The user's refresh waits for a running one (the button is disabled meanwhile) and,
    // failing, adds no notice of its own: the status dot and the link line tell.
    const ownRefreshEnded = page.evaluate(
      () =>
        new Promise<void>((resolve) => {
          const button = document.querySelector('.refresh-button')!
          let clicked = false
          let ran = false
          button.addEventListener('click', () => (clicked = true), { capture: true, once: true })
          const watch = new MutationObserver(() => {
            if (button.hasAttribute('disabled')) ran = clicked
            else if (ran) {
              watch.disconnect()
              resolve()
            }
          })
          watch.observe(button, { attributes: true, attributeFilter: ['disabled'] })
        }),
    )
    await page.click('.refresh-button', { timeout: 30_000 })
    await Promise.race([ownRefreshEnded, new Promise((_, reject) => setTimeout(() => reject(new Error('the refresh did not end')), 30_000))])
    expect(await page.getAttribute('[data-test=status-dot]', 'class')).toContain('status-error')
    expect((await toasts(page)).filter((t) => t.startsWith('刷新失败'))).toEqual([])
    expect((await toasts(page)).filter((t) => t.startsWith('无法连接 YVO')).length).toBeLessThanOrEqual(1)
    await page.context().close()
    await live.stop()
  }, 150_000)

  it('a station killed while connected: its speaker and LIVE go within seconds and the dashboard says it is lost', async () => {
    const live = await startSim({ callsign: 'BG4DDD', contacts: 0 })
    const page = await openWithBook({ addresses: [entry('e1', 1, live, 'BG4DDD')], activeId: 'e1', selectedIds: ['e1'], multiSelectMode: false }, '/dashboard')
    await until(async () => (await live.openSockets('/events')) === 1, 'the push-event socket', 15_000, 100)
    await live.pushEvents([{ callsign: 'BA8LIV', isSpeaking: true, grid: 'OM89' }])
    await page.waitForFunction(() => document.querySelector('.heading-right')?.textContent?.includes('LIVE'), undefined, { timeout: 10_000 })

    await live.stop()
    await page.waitForFunction(
      () => document.querySelector('[data-test=link-state]')?.textContent?.includes('YVO 无法连接'),
      undefined,
      { timeout: 8000 },
    )
    expect(await page.textContent('.heading-right')).not.toContain('LIVE')
    expect(await page.evaluate(() => [...document.querySelectorAll('.badge-speaking')].length)).toBe(0)
    await page.context().close()
  }, 60_000)
})
