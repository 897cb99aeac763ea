// The messages page as the program ships it (the built interface, its main layout and
// the route "/messages") in headless Chromium against the simulator's inbox: paging by
// anchor id, a message opened and marked read on the station, one deleted, one sent
// with the exact callsign, SSID and text, a pushed summary at the top of the list, and
// the phone layout's Back steps. And a station that accepts the connection and never
// answers: the page gives up waiting and stays usable.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import net from 'node:net'
import path from 'node:path'
import type { Page } from 'playwright-core'
import { buildShippedInterface, serveWithChromium, type ServedPage } from './support/servedPage'
import { shotDirFor } from './support/shots'
import { startSim, type Sim } from './support/sim'
import { oneStationBook, storeAddressBook } from './support/addressBook'
import { until } from './support/wait'

let shots = ''
let sim: Sim | null = null
let ui: ServedPage | null = null

interface InboxState {
  messages: { messageId: number; from: string; isRead: boolean; message: string }[]
  sent: { callsign: string; ssid: number; message: string }[]
}
const inbox = () => sim!.control<InboxState>('GET', '/messages')

beforeAll(async () => {
  sim = await startSim({ callsign: 'BG5ZZZ', contacts: 0 })
  ui = await serveWithChromium(await buildShippedInterface('yvo-messages-e2e-'))
  // YVO_MESSAGES_SHOT_DIR=docs refreshes the committed pictures; other runs keep them to themselves.
  shots = shotDirFor('YVO_MESSAGES_SHOT_DIR', ui.tmp)
}, 180_000)

afterAll(async () => {
  await ui?.close()
  await sim?.stop()
})

/** Stores the simulator as the one address, as the settings page would, and opens "/messages". */
async function openMessages(page: Page): Promise<void> {
  await page.goto(ui!.url + '/messages')
  await page.waitForSelector('html.app-mounted', { timeout: 30_000 })
  await storeAddressBook(page, oneStationBook({ host: sim!.stationUrl }))
  await page.reload()
  await page.waitForSelector('[data-test=message-list-pane]', { timeout: 30_000 })
}

const senders = (page: Page) => page.$$eval('[data-test=entry-sender]', (els) => els.map((e) => e.textContent))
const entryCount = (page: Page) => page.$$eval('[data-test=message-entry]', (els) => els.length)
const getListAnchors = async () =>
  (await sim!.log()).requests.filter((r) => r.kind === 'message:getList').map((r) => r.data.anchorId as number)

describe('messages page against the simulator', () => {
  it('pages, opens and marks read, deletes, sends, shows a pushed message, and steps back on a phone', async () => {
    await sim!.control('DELETE', '/messages')
    const now = Math.floor(Date.now() / 1000)
    // 25 arrivals, oldest first; the last three came days ago so both list time forms show.
    const arrivals = Array.from({ length: 25 }, (_, i) => ({
      from: ['BA1AAA', 'BD4XYZ-9', 'BG2QRP', 'BH7TST-15'][i % 4],
      message: 'Message ' + i,
      timestamp: i < 3 ? now - (3 - i) * 86400 * 2 : now - (25 - i) * 97,
      isRead: i % 3 === 0,
    }))
    arrivals.push({
      from: 'BH4ABC-7',
      message: '第一行 <b>not bold</b>\n第二行 73',
      timestamp: now - 30,
      isRead: false,
    })
    await sim!.control('POST', '/messages', { push: 'none', messages: arrivals })
    const context = await ui!.browser.newContext({ viewport: { width: 1200, height: 800 } })
    await context.addInitScript(() => localStorage.setItem('yvo_theme', 'light'))
    const page = await context.newPage()
    const errors: string[] = []
    page.on('pageerror', (err) => errors.push(String(err)))
    await openMessages(page)

    // The newest page of 20, then the rest from its anchor.
    await page.waitForFunction(() => document.querySelectorAll('[data-test=message-entry]').length === 20, null, { timeout: 20_000 })
    expect((await senders(page))[0]).toBe('BH4ABC-7')
    await sim!.clearLog()
    await page.click('[data-test=load-more]')
    await page.waitForFunction(() => document.querySelectorAll('[data-test=message-entry]').length === 26)
    expect(await page.textContent('[data-test=load-more]')).toContain('没有更多消息了')
    const ids = await page.$$eval('[data-test=message-entry]', (els) => els.map((e) => Number(e.getAttribute('data-id'))))
    expect(await getListAnchors()).toEqual([ids[19]])
    expect(new Set(ids).size).toBe(26)

    // Opening the unread message: its body as text with its line breaks, read on the station.
    const firstId = ids[0]
    await page.click(`[data-test=message-entry][data-id="${firstId}"]`)
    await page.waitForSelector('[data-test=detail-text]')
    const shown = await page.evaluate(() => {
      const text = document.querySelector('[data-test=detail-text]') as HTMLElement
      return { lines: text.innerText.split('\n'), bold: text.querySelector('b') !== null }
    })
    expect(shown).toEqual({ lines: ['第一行 <b>not bold</b>', '第二行 73'], bold: false })
    await until(async () => (await inbox()).messages.find((m) => m.messageId === firstId)?.isRead === true, 'the read mark on the station')
    await page.waitForFunction(
      (id) => !document.querySelector(`[data-test=message-entry][data-id="${id}"] [data-test=entry-unread]`),
      firstId,
    )
    expect(await page.isVisible('[data-test=mark-read]')).toBe(true)
    expect(await page.textContent('[data-test=detail-path]')).toBe('BH4ABC-7>APYVO,TCPIP*')
    await page.screenshot({ path: path.join(shots, 'messages-wide.png') })

    // A reply starts from the sender's callsign and SSID.
    await page.click('[data-test=reply]')
    await page.waitForSelector('[data-test=send-dialog]')
    expect(await page.inputValue('#target-callsign')).toBe('BH4ABC')
    expect(await page.inputValue('#target-ssid')).toBe('7')
    await page.click('[data-test=send-cancel]')
    await page.waitForSelector('[data-test=send-dialog]', { state: 'detached' })

    // Deleting the open message.
    const second = ids[1]
    await page.click(`[data-test=message-entry][data-id="${second}"]`)
    await page.waitForSelector('[data-test=delete-message]')
    await page.click('[data-test=delete-message]')
    await page.waitForSelector('.confirm-card')
    expect(await page.textContent('.confirm-message')).toContain('确定要删除这条消息吗？')
    await page.click('.confirm-ok')
    await page.waitForFunction((id) => !document.querySelector(`[data-test=message-entry][data-id="${id}"]`), second)
    expect(await page.$('[data-test=message-detail]')).toBeNull()
    await page.waitForSelector('.toast:has-text("删除成功")')
    // Notices go away on a click; the next picture shows the dialog alone.
    for (const toast of await page.$$('.toast')) await toast.click()
    await page.waitForSelector('.toast', { state: 'detached' })
    const afterDelete = await inbox()
    expect(afterDelete.messages).toHaveLength(25)
    expect(afterDelete.messages.some((m) => m.messageId === second)).toBe(false)

    // A new message: the field cleans what is typed; the station receives exactly what was chosen.
    await page.click('[data-test=open-send]')
    await page.waitForSelector('[data-test=send-dialog]')
    expect(await page.isDisabled('[data-test=send-submit]')).toBe(true)
    await page.type('#target-callsign', 'bh1-xyz/p')
    expect(await page.inputValue('#target-callsign')).toBe('BH1XYZP')
    await page.selectOption('#target-ssid', '9')
    await page.fill('#message-content', '  73 de BG5ZZZ\n好  ')
    expect(await page.textContent('[data-test=content-counter]')).toBe('18/500')
    await page.screenshot({ path: path.join(shots, 'messages-send-dialog.png') })
    await page.click('[data-test=send-submit]')
    await page.waitForSelector('[data-test=send-result].success')
    expect(await page.textContent('[data-test=send-result]')).toBe('发送成功！')
    expect(await page.inputValue('#message-content')).toBe('')
    expect((await inbox()).sent).toEqual([expect.objectContaining({ callsign: 'BH1XYZP', ssid: 9, message: '73 de BG5ZZZ\n好' })])
    await page.waitForSelector('[data-test=send-dialog]', { state: 'detached', timeout: 10_000 })

    // A summary the station pushes lands at the top of the list.
    const pushed = await sim!.control<{ messageIds: number[]; pushed: number }>('POST', '/messages', {
      push: 'both',
      messages: [{ from: 'BA9NEW-3', message: 'just in' }],
    })
    expect(pushed.pushed).toBeGreaterThanOrEqual(1)
    await page.waitForFunction(
      (id) => document.querySelector('[data-test=message-entry]')?.getAttribute('data-id') === String(id),
      pushed.messageIds[0],
      { timeout: 15_000 },
    )
    expect((await senders(page))[0]).toBe('BA9NEW-3')
    expect(await page.isVisible('[data-test=message-entry]:first-child [data-test=entry-unread]')).toBe(true)
    expect(await entryCount(page)).toBe(26)

    // The phone layout: the detail takes the list's place and Back returns to the list.
    await page.setViewportSize({ width: 390, height: 844 })
    await page.evaluate(() => document.querySelector('.layout-content')?.scrollTo(0, 0))
    await page.waitForTimeout(300)
    await page.screenshot({ path: path.join(shots, 'messages-phone-list.png') })
    const third = ids[2]
    await page.click(`[data-test=message-entry][data-id="${third}"]`)
    await page.waitForSelector('[data-test=detail-text]')
    expect(await page.isVisible('[data-test=message-list-pane]')).toBe(false)
    await page.screenshot({ path: path.join(shots, 'messages-phone-detail.png') })
    await page.goBack()
    await page.waitForSelector('[data-test=message-detail]', { state: 'detached' })
    expect(await page.isVisible('[data-test=message-list-pane]')).toBe(true)
    expect(new URL(page.url()).pathname).toBe('/messages')

    // Back with the send dialog open closes the dialog and stays on the page.
    await page.click('[data-test=open-send]')
    await page.waitForSelector('[data-test=send-dialog]')
    await page.goBack()
    await page.waitForSelector('[data-test=send-dialog]', { state: 'detached' })
    expect(new URL(page.url()).pathname).toBe('/messages')
    expect(await page.isVisible('[data-test=message-list-pane]')).toBe(true)

    expect(errors).toEqual([])
    await context.close()
  }, 120_000)
})

describe('a station that accepts the connection and never answers', () => {
  it('ends the spinner after the 10 s connect bound with the empty inbox, and Refresh works again and says it failed', async () => {
    const sockets = new Set<net.Socket>()
    let accepted = 0
    const silent = net.createServer((socket) => {
      accepted++
      sockets.add(socket)
      socket.on('close', () => sockets.delete(socket))
      socket.on('error', () => {})
    })
    await new Promise<void>((resolve) => silent.listen(0, '127.0.0.1', resolve))
    const context = await ui!.browser.newContext({ viewport: { width: 1200, height: 800 } })
    try {
      const page = await context.newPage()
      const errors: string[] = []
      page.on('pageerror', (err) => errors.push(String(err)))
      const toastTexts = () => page.$$eval('.toast', (els) => els.map((e) => e.textContent?.trim() ?? ''))
      await page.goto(ui!.url + '/dashboard')
      await page.waitForSelector('html.app-mounted', { timeout: 30_000 })
      await storeAddressBook(page, oneStationBook({ host: '127.0.0.1:' + (silent.address() as net.AddressInfo).port }))
      const loaded = Date.now()
      await page.reload()
      // The layout has the address once it connects there; then the user opens the page.
      await until(() => accepted > 0, 'a connection to the silent station', 30_000)
      const opened = Date.now()
      await page.click('.quick-link[href="/messages"]')
      await page.waitForSelector('[data-test=list-loading]', { timeout: 5_000 })
      expect(await page.textContent('[data-test=list-loading]')).toContain('加载中...')
      expect(await page.isDisabled('[data-test=refresh]')).toBe(true)

      // The first read gives up with the connect: no notice, the empty inbox, Refresh usable.
      await page.waitForSelector('[data-test=list-loading]', { state: 'detached', timeout: 25_000 })
      const spinnerMs = Date.now() - opened
      expect(Date.now() - loaded).toBeGreaterThanOrEqual(9_900)
      expect(await page.textContent('[data-test=list-empty]')).toContain('暂无消息')
      expect(await page.isEnabled('[data-test=refresh]')).toBe(true)
      expect((await toastTexts()).filter((text) => text.includes('刷新') || text.includes('消息'))).toEqual([])

      const pressed = Date.now()
      await page.click('[data-test=refresh]')
      await page.waitForSelector('[data-test=list-loading]', { timeout: 5_000 })
      expect(await page.isDisabled('[data-test=refresh]')).toBe(true)
      await page.waitForSelector('.toast:has-text("刷新失败")', { timeout: 25_000 })
      const refreshMs = Date.now() - pressed
      expect(refreshMs).toBeGreaterThanOrEqual(9_900)
      expect(await page.isEnabled('[data-test=refresh]')).toBe(true)
      expect(await page.textContent('[data-test=list-empty]')).toContain('暂无消息')
      expect(await toastTexts()).not.toContain('消息已刷新')
      expect(errors).toEqual([])
      console.log(`[messages] silent station: the spinner ended ${spinnerMs} ms after the page was opened, a refresh failed ${refreshMs} ms after the press`)
    } finally {
      await context.close()
      for (const socket of sockets) socket.destroy()
      await new Promise<void>((resolve) => silent.close(() => resolve()))
    }
  }, 120_000)
})
