// The wish wall, the diagnostic page and the information pages in the built
// interface, in headless Chromium against the simulator: a wish posted on the page
// reaches the station as the exact message text, and the diagnostic report is saved
// through the browser's save path and read back. The clock is fixed and the time
// zone is Shanghai's, so the dates in the texts are known.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import type { BrowserContext, Page } from 'playwright-core'
import { buildShippedInterface, serveWithChromium, type ServedPage } from './support/servedPage'
import { shotDirFor } from './support/shots'
import { startSim, type Sim } from './support/sim'
import { oneStationBook, storeAddressBook } from './support/addressBook'

// Screenshots go to docs/ only when asked (YVO_PAGES_SHOT_DIR=docs), so test runs leave the tree clean.
let shotDir = ''
let sim: Sim | null = null
let ui: ServedPage | null = null

// 16:05:09 UTC on 30 January is already 31 January in Shanghai.
const FIXED = new Date('2025-01-30T16:05:09.000Z')

interface SentMessage {
  callsign: string
  ssid: number
  message: string
}

beforeAll(async () => {
  sim = await startSim({ callsign: 'BG5ZZZ', contacts: 0 })
  ui = await serveWithChromium(await buildShippedInterface('yvo-pages-e2e-'))
  shotDir = shotDirFor('YVO_PAGES_SHOT_DIR', ui.tmp)
}, 180_000)

afterAll(async () => {
  await ui?.close()
  await sim?.stop()
})

/** A page of the interface on a fixed clock; every request that leaves loopback is recorded. */
async function open(route: string, viewport = { width: 1200, height: 860 }): Promise<{ context: BrowserContext; page: Page; outside: string[] }> {
  const context = await ui!.browser.newContext({ viewport, timezoneId: 'Asia/Shanghai', locale: 'zh-CN', acceptDownloads: true })
  const page = await context.newPage()
  await page.clock.setFixedTime(FIXED)
  const outside: string[] = []
  page.on('request', (r) => {
    const url = new URL(r.url())
    if (!['127.0.0.1', 'localhost'].includes(url.hostname) && url.protocol !== 'data:' && url.protocol !== 'blob:') outside.push(r.url())
  })
  await page.goto(ui!.url + route)
  await page.waitForSelector('html.app-mounted')
  return { context, page, outside }
}

async function postWish(page: Page, title: string, detail: string, author: string): Promise<void> {
  const before = await page.locator('.wish-card').count()
  await page.fill('.wish-title-input', title)
  await page.fill('.wish-detail-input', detail)
  await page.fill('.wish-author-input', author)
  await page.click('.wish-submit')
  await page.waitForFunction((n) => document.querySelectorAll('.wish-card').length === n, before + 1)
}

describe('wish wall against the station', () => {
  it('sends a posted wish to the maker as the exact message text', async () => {
    await sim!.control('DELETE', '/messages')
    const { context, page, outside } = await open('/wish-wall')
    await page.waitForSelector('.wish-board .wish-empty')
    await storeAddressBook(page, oneStationBook({ host: sim!.stationUrl }))
    await page.reload()
    await page.waitForSelector('html.app-mounted')

    await postWish(page, '夜间模式 🌙', '晚上\n看   屏幕太亮', 'BG5ZZZ')
    const card = page.locator('.wish-card').first()
    expect(await card.locator('.wish-date').textContent()).toBe('01-31')
    // The layout reads the address book after it mounts; the button waits for it.
    await page.waitForSelector('.wish-card .wish-send:not([disabled])')
    expect(await card.locator('.wish-send').getAttribute('title')).toBe('通过 YVO 消息发送给 TAVLOX')
    await card.locator('.wish-send').click()
    await page.waitForSelector('.confirm-card')
    expect(await page.textContent('.confirm-message')).toBe('将通过当前 YVO 设备，把“夜间模式 🌙”发送给 TAVLOX-1。确认发送吗？')
    await page.click('.confirm-ok')
    await page.waitForSelector('.toast-message:text-is("愿望已发送给 TAVLOX")', { timeout: 15_000 })

    const inbox = await sim!.control<{ sent: SentMessage[] }>('GET', '/messages')
    expect(inbox.sent.map(({ callsign, ssid, message }) => ({ callsign, ssid, message }))).toEqual([
      {
        callsign: 'TAVLOX',
        ssid: 1,
        message: '【YVO仪表盘愿望】\n标题：夜间模式 🌙\n详情：晚上 看 屏幕太亮\n署名：BG5ZZZ\n日期：2025/1/31',
      },
    ])

    // A few more wishes in the three states for the pictures.
    await postWish(page, '导出 ADIF 时可选日期范围', '按月导出给 QSL 卡片整理用', 'BH4ABC')
    await postWish(page, '排行榜增加按月份切换', '', '')
    await page.locator('.wish-card', { hasText: '排行榜增加按月份切换' }).locator('.wish-status').selectOption('planned')
    await page.locator('.wish-card', { hasText: '导出 ADIF' }).locator('.wish-status').selectOption('done')
    await page.locator('.wish-card', { hasText: '夜间模式' }).locator('.wish-vote').click()
    await page.waitForFunction(() => document.querySelector('.count-done')?.textContent === '1')
    // Pictures for docs/ wait for the notices to fade; plain runs do not.
    if (process.env.YVO_PAGES_SHOT_DIR) await page.waitForFunction(() => !document.querySelector('.toast'), undefined, { timeout: 10_000 })
    expect(await page.locator('.wish-card .wish-card-title').allTextContents()).toEqual([
      '夜间模式 🌙',
      '排行榜增加按月份切换',
      '导出 ADIF 时可选日期范围',
    ])
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('yvo_wish_wall_items') ?? '[]'))
    expect(stored).toHaveLength(3)
    await page.screenshot({ path: path.join(shotDir, 'wish-wall-1200.png') })
    await page.setViewportSize({ width: 390, height: 844 })
    await page.waitForTimeout(300)
    await page.screenshot({ path: path.join(shotDir, 'wish-wall-390.png') })
    expect(outside).toEqual([])
    await context.close()
  }, 90_000)
})

describe('wish wall over a stored value it cannot read', () => {
  it('shows an empty wall, and after a post the new wish alone, also after a reload', async () => {
    const { context, page } = await open('/wish-wall')
    await page.waitForSelector('.wish-board .wish-empty')
    await page.evaluate(() => localStorage.setItem('yvo_wish_wall_items', '{"wishes": [garbled'))
    await page.reload()
    await page.waitForSelector('html.app-mounted')
    await page.waitForSelector('.wish-board .wish-empty')
    expect(await page.locator('.wish-load-error').count()).toBe(0)

    await postWish(page, '地图上显示中继台', '', '')
    expect(await page.locator('.wish-card .wish-card-title').allTextContents()).toEqual(['地图上显示中继台'])
    expect(await page.textContent('.count-total')).toBe('1')
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('yvo_wish_wall_items') ?? 'null'))
    expect(stored.map((w: { title: string }) => w.title)).toEqual(['地图上显示中继台'])

    await page.reload()
    await page.waitForSelector('html.app-mounted')
    await page.waitForSelector('.wish-card')
    expect(await page.locator('.wish-card .wish-card-title').allTextContents()).toEqual(['地图上显示中继台'])
    await context.close()
  }, 60_000)
})

describe('diagnostic page', () => {
  it('saves the report through the save path with the export note counted, and it reads back', async () => {
    const { context, page } = await open('/diagnostic')
    await page.waitForSelector('.diagnostic-count')
    const countOf = async () => Number((await page.textContent('.diagnostic-count'))!.replace(' 条', ''))
    const before = await countOf()
    expect(before).toBeGreaterThanOrEqual(1)

    const download = page.waitForEvent('download')
    await page.click('.diagnostic-export')
    const saved = await download
    expect(saved.suggestedFilename()).toBe('YVO-Dashboard-diagnostic-2025-01-30T16-05-09-000Z.txt')
    const text = fs.readFileSync((await saved.path())!, 'utf8')
    const lines = text.split('\n')
    expect(lines[0]).toBe('YVO仪表盘诊断日志')
    expect(lines[1]).toBe('版本: 2.0.3')
    expect(lines.find((l) => l.startsWith('页面: '))).toBe('页面: ' + ui!.url + '/diagnostic')
    const entries = lines.slice(lines.indexOf('') + 1)
    expect(entries.length).toBe(before + 1)
    expect(entries[entries.length - 1]).toBe('[2025-01-30T16:05:09.000Z] [info] 用户导出诊断日志')
    await page.waitForFunction(() => document.querySelector('.diagnostic-status')?.textContent === '已保存到：YVO-Dashboard-diagnostic-2025-01-30T16-05-09-000Z.txt')
    expect(await countOf()).toBe(before + 1)
    await page.screenshot({ path: path.join(shotDir, 'diagnostic-1200.png') })

    await page.click('.diagnostic-clear')
    await page.waitForFunction(() => document.querySelector('.diagnostic-count')?.textContent === '1 条')
    expect(await page.textContent('.diagnostic-report')).toContain('[info] 诊断日志已清空')
    await context.close()
  }, 60_000)
})

describe('information pages', () => {
  it('shows the seven desktop rows, the friend links and the packaged pictures, fetching nothing from outside', async () => {
    const { context, page, outside } = await open('/more', { width: 390, height: 844 })
    // Friend-link addresses are deployment settings; five are set, the last stays unset (dimmed).
    await page.evaluate(() => {
      const links: Record<string, string> = {
        friendLinkDesigner: 'https://designer.example/',
        friendLinkPanel: 'http://{host}/panel/',
        friendLinkMap: 'https://map.example/stations',
        friendLinkConsole: 'https://console.example/',
        friendLinkNotes: 'https://designer.example/notes/',
      }
      for (const [name, url] of Object.entries(links)) localStorage.setItem('yvo_setting_' + name, url)
    })
    await page.reload()
    await page.waitForSelector('.more-row')
    expect(await page.locator('.more-row').count()).toBe(7)
    await page.screenshot({ path: path.join(shotDir, 'more-390.png') })

    await page.click('.more-row[data-type="friendLinks"]')
    await page.waitForSelector('.friend-card')
    expect(await page.locator('.friend-card').count()).toBe(6)
    // No station address here: the panel, which names the station, stays unset too.
    expect(await page.locator('.friend-card.disabled').evaluateAll((cards) => cards.map((c) => c.getAttribute('data-link-id')))).toEqual(['panel', 'unknown'])
    await page.waitForFunction(() => [...document.querySelectorAll<HTMLImageElement>('.friend-icon img')].every((i) => i.complete && i.naturalWidth > 0))
    await page.screenshot({ path: path.join(shotDir, 'friend-links-390.png') })

    await page.goto(ui!.url + '/about')
    await page.waitForSelector('.about-coffee-toggle')
    expect(await page.locator('.about-qr img').count()).toBe(0)
    await page.click('.about-coffee-toggle')
    await page.waitForFunction(() => {
      const images = [...document.querySelectorAll<HTMLImageElement>('.about-qr img')]
      return images.length === 2 && images.every((i) => i.complete && i.naturalWidth > 0)
    })
    // Only the layout's content area scrolls: a window tall enough shows the whole page.
    await page.setViewportSize({ width: 1200, height: 1240 })
    await page.waitForTimeout(300)
    await page.screenshot({ path: path.join(shotDir, 'about-1200.png') })
    // The public-site tools stay out of the dashboard on a host that is not the public one.
    await page.goto(ui!.url + '/dashboard')
    await page.waitForSelector('[data-test=current-card]')
    expect(await page.locator('.public-site-tools').count()).toBe(0)
    expect(outside).toEqual([])
    await context.close()
  }, 60_000)
})
