// What a desktop user meets in the window, in the built interface in Chromium: the
// speaker history reachable at every width the window allows (its least width is
// 800 px), status lines that do not move what is under the pointer, and the about
// page's drawn icon.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { buildShippedInterface, serveWithChromium, type ServedPage } from './support/servedPage'

let ui: ServedPage | null = null

beforeAll(async () => {
  ui = await serveWithChromium(await buildShippedInterface('yvo-desktop-window-e2e-'))
}, 300_000)

afterAll(async () => {
  await ui?.close()
})

async function open(width: number, route: string, height = 900): Promise<Page> {
  const context = await ui!.browser.newContext({ viewport: { width, height } })
  const page = await context.newPage()
  await page.goto(ui!.url + route)
  await page.waitForSelector('html.app-mounted', { timeout: 60_000 })
  return page
}

const push = (page: Page, route: string) =>
  page.evaluate(async (r) => {
    const app = (document.querySelector('#app') as unknown as { __vue_app__: { config: { globalProperties: { $router: { push(p: string): Promise<unknown> } } } } }).__vue_app__
    await app.config.globalProperties.$router.push(r)
  }, route)

describe('the desktop window', () => {
  it.each([800, 1024, 1400])('at %i px the dashboard opens the speaker history', async (width) => {
    const page = await open(width, '/dashboard')
    const button = page.locator('[data-test=open-speaking-history]')
    await button.waitFor({ state: 'visible', timeout: 30_000 })
    const box = await button.boundingBox()
    expect(box && box.x >= 0 && box.x + box.width <= width).toBe(true)
    await button.click()
    await page.locator('.history-box').waitFor({ state: 'visible', timeout: 10_000 })
    await page.context().close()
  })

  it('the voice-test status line appears without moving the data group', async () => {
    const page = await open(1400, '/settings')
    await page.locator('.voice-callsign').waitFor({ timeout: 30_000 })
    const top = () => page.locator('.data-group').evaluate((el) => el.getBoundingClientRect().top)
    const before = await top()
    await page.fill('.voice-callsign', '')
    await page.click('.voice-test')
    await page.waitForFunction(() => (document.querySelector('.voice-status')?.textContent ?? '').trim() !== '')
    expect(await top()).toBe(before)
    await page.context().close()
  })

  it('a page opened from a scrolled one starts at its top', async () => {
    // Low enough for the settings page to scroll.
    const page = await open(1024, '/settings', 500)
    await page.locator('.data-group').waitFor({ timeout: 30_000 })
    await page.locator('.layout-content').evaluate((el) => el.scrollTo(0, 200))
    expect(await page.locator('.layout-content').evaluate((el) => el.scrollTop)).toBeGreaterThan(0)
    await push(page, '/about')
    await page.waitForFunction(() => document.querySelector('.about-feature') !== null)
    expect(await page.locator('.layout-content').evaluate((el) => el.scrollTop)).toBe(0)
    // The platforms card draws its icon rather than relying on a font's glyph.
    expect(await page.locator('.about-glyph svg.about-icon').count()).toBe(1)
    await page.context().close()
  })
})
