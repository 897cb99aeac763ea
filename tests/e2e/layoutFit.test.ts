// What a user sees of the interface's tight spots, measured as element boxes in the
// shipped interface against the simulator: the about card's drawn icon, the arrows of
// the log pager and the date picker, the current- and previous-contact cards, the idle
// text and both voice-mode choices on a phone, the recent-relay switcher's buttons, the
// old-friends cards' time lines, and the dashboard's table, top bar and voice-mode choices
// in the smallest window. Each case compares boxes with their container or neighbour,
// never pixels of a picture.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { BrowserContext, Page } from 'playwright-core'
import { buildShippedInterface, serveWithChromium, type ServedPage } from './support/servedPage'
import { startSim, type Sim } from './support/sim'
import { oneStationBook, storeAddressBook } from './support/addressBook'
import { earlierToday } from './support/clock'
import { LOCALE_STORAGE_KEY, type Locale } from '../../web/frame/locale'

let sim: Sim | null = null
let ui: ServedPage | null = null

interface Box {
  left: number
  top: number
  right: number
  bottom: number
  width: number
  height: number
}

interface Shape {
  text: string
  /** The border box. */
  box: Box
  /** The padding box: inside the borders and any scroll bar. */
  inner: Box
  scrollWidth: number
  clientWidth: number
  /** One box per line fragment of each text node inside. */
  textRects: Box[]
  /** The same for each word (a run without spaces) of those text nodes. */
  words: { word: string; rects: Box[] }[]
}

// Runs in the page: it may use nothing from this module.
const shapesOf = (elements: Element[]): Shape[] => {
  const plain = (r: DOMRect) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height })
  return elements.map((el) => {
    const box = el.getBoundingClientRect()
    const left = box.left + el.clientLeft
    const top = box.top + el.clientTop
    const inner = { left, top, right: left + el.clientWidth, bottom: top + el.clientHeight, width: el.clientWidth, height: el.clientHeight }
    const fragments = (range: Range) => [...range.getClientRects()].filter((r) => r.width > 0).map(plain)
    const textRects: Box[] = []
    const words: { word: string; rects: Box[] }[] = []
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const value = node.textContent ?? ''
      if (!value.trim()) continue
      const range = document.createRange()
      range.selectNodeContents(node)
      textRects.push(...fragments(range))
      for (const m of value.matchAll(/\S+/g)) {
        range.setStart(node, m.index)
        range.setEnd(node, m.index + m[0].length)
        words.push({ word: m[0], rects: fragments(range) })
      }
    }
    return { text: (el.textContent ?? '').trim(), box: plain(box), inner, scrollWidth: el.scrollWidth, clientWidth: el.clientWidth, textRects, words }
  })
}

/** The boxes of every element `selector` matches, at least one. */
async function shapes(page: Page, selector: string): Promise<Shape[]> {
  const found = await page.$$eval(selector, shapesOf)
  expect(found.length, `nothing matches ${selector}`).toBeGreaterThan(0)
  return found
}

/** How many lines the text runs over: fragments whose tops lie apart by more than half a line. */
function lineCount(rects: Box[]): number {
  const tops: number[] = []
  for (const r of rects) if (!tops.some((t) => Math.abs(t - r.top) < r.height / 2)) tops.push(r.top)
  return tops.length
}

function span(rects: Box[]): Box {
  const left = Math.min(...rects.map((r) => r.left))
  const top = Math.min(...rects.map((r) => r.top))
  const right = Math.max(...rects.map((r) => r.right))
  const bottom = Math.max(...rects.map((r) => r.bottom))
  return { left, top, right, bottom, width: right - left, height: bottom - top }
}

const EPS = 0.5

function expectInside(what: string, inner: Box, outer: Box): void {
  const fits = inner.left >= outer.left - EPS && inner.right <= outer.right + EPS && inner.top >= outer.top - EPS && inner.bottom <= outer.bottom + EPS
  expect(fits, `${what}: ${JSON.stringify(inner)} outside ${JSON.stringify(outer)}`).toBe(true)
}

function overlaps(a: Box, b: Box): boolean {
  return a.left < b.right - EPS && b.left < a.right - EPS && a.top < b.bottom - EPS && b.top < a.bottom - EPS
}

/** The text stands on one line. */
function expectOneLine(shape: Shape): void {
  expect(lineCount(shape.textRects), `"${shape.text}" over ${lineCount(shape.textRects)} lines`).toBe(1)
}

/** A line breaks between words only: each word stands whole on one line. */
function expectWordsWhole(shape: Shape): void {
  for (const { word, rects } of shape.words) expect(lineCount(rects), `"${word}" of "${shape.text}" broken over lines`).toBe(1)
}

/** The glyph's line box has its middle at the middle of the button's inner box, both ways, and lies inside it. */
function expectCentred(shape: Shape): void {
  const glyph = span(shape.textRects)
  const dx = (glyph.left + glyph.right) / 2 - (shape.inner.left + shape.inner.right) / 2
  const dy = (glyph.top + glyph.bottom) / 2 - (shape.inner.top + shape.inner.bottom) / 2
  expect({ glyph: shape.text, dx: Math.abs(dx) <= 1, dy: Math.abs(dy) <= 1 }, `off centre by ${dx.toFixed(1)}, ${dy.toFixed(1)}`).toEqual({ glyph: shape.text, dx: true, dy: true })
  expectInside(`"${shape.text}" in its button`, glyph, shape.inner)
}

// Runs in the page: the width a select needs to show its chosen text whole, from a copy
// of it that holds that option only and takes its own width beside the original, so
// the same style rules apply.
const chosenTextNeeds = (select: HTMLSelectElement): { text: string; needs: number; has: number } => {
  const text = select.selectedOptions[0]?.textContent ?? ''
  const copy = select.cloneNode(false) as HTMLSelectElement
  copy.removeAttribute('data-test')
  const option = document.createElement('option')
  option.textContent = text
  copy.append(option)
  copy.style.cssText = 'width: auto; min-width: 0; max-width: none; flex: none; position: absolute; visibility: hidden'
  select.after(copy)
  const needs = copy.getBoundingClientRect().width
  copy.remove()
  return { text, needs, has: select.getBoundingClientRect().width }
}

// Runs in the page: what each option of a select needs to show whole, measured as
// `chosenTextNeeds` does, without choosing it (a choice would change the voice mode).
const everyOptionNeeds = (select: HTMLSelectElement): { text: string; needs: number; has: number }[] =>
  [...select.options].map((o) => {
    const copy = select.cloneNode(false) as HTMLSelectElement
    copy.removeAttribute('data-test')
    const option = document.createElement('option')
    option.textContent = o.textContent
    copy.append(option)
    copy.style.cssText = 'width: auto; min-width: 0; max-width: none; flex: none; position: absolute; visibility: hidden'
    select.after(copy)
    const needs = copy.getBoundingClientRect().width
    copy.remove()
    return { text: o.textContent ?? '', needs, has: select.getBoundingClientRect().width }
  })

async function expectEveryOptionWhole(page: Page, selector: string, texts: string[]): Promise<void> {
  const shown = await page.$eval(selector, everyOptionNeeds)
  expect(shown.map((o) => o.text)).toEqual(texts)
  for (const o of shown) expect(o.needs, `"${o.text}" needs ${o.needs} px of ${o.has}`).toBeLessThanOrEqual(o.has + EPS)
}

async function expectChosenTextWhole(page: Page, selector: string, text: string): Promise<void> {
  const shown = await page.$eval(selector, chosenTextNeeds)
  expect(shown.text).toBe(text)
  expect(shown.needs, `"${text}" needs ${shown.needs} px of ${shown.has}`).toBeLessThanOrEqual(shown.has + EPS)
}

/** Opens `route` in `locale` (as the language button leaves it) and waits for the interface. */
async function show(page: Page, route: string, locale: Locale): Promise<void> {
  await page.evaluate(([key, value]) => localStorage.setItem(key, value), [LOCALE_STORAGE_KEY, locale] as const)
  await page.goto(ui!.url + route)
  await page.waitForSelector('html.app-mounted')
}

interface FitCase {
  name: string
  route: string
  locale: Locale
  check(page: Page): Promise<void>
}

const PHONE = { width: 390, height: 844 }
const NARROW_PHONE = { width: 375, height: 667 }
const DESKTOP = { width: 1200, height: 800 }
/** The window's smallest size. */
const SMALLEST = { width: 800, height: 600 }

const SWITCHER_LINES: Record<Locale, string[]> = {
  'zh-CN': ['上个活跃中继', '下个活跃中继'],
  en: ['Previous active', 'server', 'Next active', 'server'],
}

/** The recent-relay switcher (opened from the frequency card) in both languages: each line of its buttons passes `lineCheck` inside its button. */
function switcherCases(what: string, lineCheck: (line: Shape) => void): FitCase[] {
  return (['zh-CN', 'en'] as const).map((locale) => ({
    name: `each line of the recent-relay switcher's buttons ${what} (${locale})`,
    route: '/dashboard',
    locale,
    async check(page: Page) {
      await page.click('[data-test=frequency-card]')
      await page.waitForSelector('[data-test=switcher-overlay] .switch-button')
      const buttons = await shapes(page, '.switch-button')
      const lines = await shapes(page, '.switch-button span')
      expect(lines.map((l) => l.text)).toEqual(SWITCHER_LINES[locale])
      for (const line of lines) {
        lineCheck(line)
        const button = buttons.find((b) => overlaps(line.box, b.box))!
        expectInside(`"${line.text}" in its button`, span(line.textRects), button.inner)
      }
    },
  }))
}

const desktopCases: FitCase[] = [
  {
    name: 'the drawn icon of the about page\'s "多平台运行" card is 16 px and clear of the card\'s text',
    route: '/about',
    locale: 'zh-CN',
    async check(page) {
      const card = page.locator('.about-feature', { hasText: '多平台运行' })
      const [icon] = await card.locator('svg.about-icon').evaluateAll(shapesOf)
      expect([icon.box.width, icon.box.height]).toEqual([16, 16])
      const [badge] = await card.locator('.about-glyph').evaluateAll(shapesOf)
      const [words] = await card.locator(':scope > div').evaluateAll(shapesOf)
      expectInside('icon in its badge', icon.box, badge.box)
      expect(overlaps(icon.box, words.box), 'icon over the card\'s text').toBe(false)
    },
  },
  ...switcherCases('stays on one line', expectOneLine),
  {
    // The pager shows in the desktop layout only.
    name: "the log pager's arrows stand in the middle of their 34 px buttons",
    route: '/logs',
    locale: 'zh-CN',
    async check(page) {
      await page.waitForSelector('.pagination .page-btn')
      const arrows = await shapes(page, '.pagination .page-btn')
      expect(arrows.map((a) => a.text)).toEqual(['«', '‹', '›', '»'])
      for (const a of arrows) {
        expectCentred(a)
        expect([a.box.width, a.box.height]).toEqual([34, 34])
      }
    },
  },
]

const narrowPhoneCases: FitCase[] = [
  {
    name: 'the idle text "Standing By" breaks between its words',
    route: '/dashboard',
    locale: 'en',
    async check(page) {
      const [idle] = await shapes(page, '.current-card.idle [data-test=current-callsign]')
      expect(idle.text).toBe('Standing By')
      expectWordsWhole(idle)
    },
  },
]

const phoneCases: FitCase[] = [
  {
    name: 'the idle text "Standing By" stands on one line in the current-contact card',
    route: '/dashboard',
    locale: 'en',
    async check(page) {
      const [idle] = await shapes(page, '.current-card.idle [data-test=current-callsign]')
      expect(idle.text).toBe('Standing By')
      expectOneLine(idle)
    },
  },
  {
    name: 'the refresh and speaker-history buttons share one row inside the current-contact card, clear of the detail cards',
    route: '/dashboard',
    locale: 'en',
    async check(page) {
      await page.waitForSelector('.current-card .controls .refresh-button:not([disabled])')
      const [card] = await shapes(page, '[data-test=current-card]')
      const buttons = await shapes(page, '.current-card .controls .refresh-button')
      // A refresh may have begun again meanwhile: its longer text has to fit as well.
      expect(buttons.map((b) => b.text)).toEqual([expect.stringMatching(/^Refresh(ing\.\.\.)?$/), 'Voice log'])
      const [details] = await shapes(page, '.current-card .detail-cards')
      const below = buttons[1].box.top - buttons[0].box.top
      expect(Math.abs(below), `"${buttons[1].text}" ${below} px below "${buttons[0].text}"`).toBeLessThanOrEqual(1)
      for (const b of buttons) {
        expectInside(`"${b.text}" in the card`, b.box, card.inner)
        expect(overlaps(b.box, details.box), `"${b.text}" under the detail cards`).toBe(false)
        expectOneLine(b)
      }
    },
  },
  {
    name: "the previous-contact card's heading, callsign line and tag line lie inside its row",
    route: '/dashboard',
    locale: 'en',
    async check(page) {
      // Count, place and compass point: the longest tag line the card shows.
      await page.waitForFunction(() => document.querySelectorAll('.compact-previous .tags .tag').length === 3, null, { timeout: 20_000 })
      const [row] = await shapes(page, '.compact-previous')
      for (const part of ['.compact-previous .card-heading', '.compact-previous .prev-callsign', '.compact-previous .tags']) {
        const [shape] = await shapes(page, part)
        expectInside(part, shape.box, row.inner)
      }
      const [tagLine] = await shapes(page, '.compact-previous .tags')
      for (const tag of await shapes(page, '.compact-previous .tags .tag')) {
        expectOneLine(tag)
        expectInside(`tag "${tag.text}" in the tag line`, tag.box, tagLine.inner)
      }
    },
  },
  // Up to 430 px the buttons share the panel and a line may wrap, between words.
  ...switcherCases('breaks between words only', expectWordsWhole),
  {
    name: 'the dashboard\'s voice-mode choice shows "QSO voice" whole',
    route: '/dashboard',
    locale: 'en',
    check: (page) => expectChosenTextWhole(page, '[data-test=voice-mode]', 'QSO voice'),
  },
  {
    name: 'the speaking bar\'s voice-mode choice shows "QSO voice" whole',
    route: '/old-friends',
    locale: 'en',
    async check(page) {
      await page.waitForSelector('.speaking-bar select.voice-mode')
      await expectChosenTextWhole(page, '.speaking-bar select.voice-mode', 'QSO voice')
    },
  },
  {
    name: "the old-friends cards' first and latest lines show the whole date and time",
    route: '/old-friends',
    locale: 'en',
    async check(page) {
      await page.waitForSelector('.friend-card .time-line')
      const lines = await shapes(page, '.friend-card .time-line')
      expect(lines.length).toBeGreaterThanOrEqual(4)
      for (const line of lines) {
        expect(line.text).toMatch(/^(First|Latest)：\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/)
        expect(line.scrollWidth, `"${line.text}" cut off`).toBeLessThanOrEqual(line.clientWidth)
        expectInside(`"${line.text}"`, span(line.textRects), line.inner)
      }
    },
  },
  {
    name: "the date picker's month arrows stand in the middle of their 32 px buttons",
    route: '/logs',
    locale: 'en',
    async check(page) {
      await page.click('.date-picker .trigger')
      await page.waitForSelector('.date-picker .popup .nav')
      const arrows = await shapes(page, '.date-picker .popup .nav')
      expect(arrows.map((a) => a.text)).toEqual(['<', '>'])
      for (const a of arrows) {
        expectCentred(a)
        expect([a.box.width, a.box.height]).toEqual([32, 32])
      }
      await page.keyboard.press('Escape')
    },
  },
]

const VOICE_MODES: Record<Locale, string[]> = {
  'zh-CN': ['新呼号提醒', '通联播报', '关闭所有播报'],
  en: ['New call', 'QSO voice', 'Mute'],
}
const SPEAKING: Record<Locale, string> = { 'zh-CN': '正在发言', en: 'Speaking' }

/** The smallest window's cases, in both languages. */
const smallestCases: FitCase[] = (['zh-CN', 'en'] as const).flatMap((locale): FitCase[] => [
  {
    name: `every comment of the recent-20 table stands on one line inside its cell, "${SPEAKING[locale]}" too (${locale})`,
    route: '/dashboard',
    locale,
    async check(page) {
      await page.waitForFunction(() => document.querySelectorAll('[data-test=recent-table] tbody tr').length >= 20, null, { timeout: 20_000 })
      await sim!.pushEvents([{ callsign: 'BA1ABC', isSpeaking: true, grid: 'OM89' }])
      try {
        await page.waitForFunction((text) => document.querySelector('[data-test=recent-table] tbody tr.speaking td.col-comment')?.textContent?.trim() === text, SPEAKING[locale], { timeout: 15_000 })
        const cells = await shapes(page, '[data-test=recent-table] tbody td.col-comment')
        expect(cells.length).toBeGreaterThanOrEqual(20)
        for (const cell of cells) {
          expectOneLine(cell)
          expectInside(`"${cell.text}" in its cell`, span(cell.textRects), cell.inner)
        }
      } finally {
        await sim!.pushEvents([{ callsign: 'BA1ABC', isSpeaking: false }])
        await page.waitForSelector('[data-test=recent-table] tbody tr.speaking', { state: 'detached', timeout: 15_000 })
      }
    },
  },
  {
    name: `the connection line, the link state and the totals stand whole in the connection strip, clear of the tools (${locale})`,
    route: '/dashboard',
    locale,
    async check(page) {
      // Nobody on air: the line's longest form.
      await page.waitForSelector('.current-card.idle', { timeout: 15_000 })
      await page.waitForSelector('[data-test=link-state]')
      const [strip] = await shapes(page, '.connection-strip')
      const [tools] = await shapes(page, '.dashboard .tools')
      const [line] = await shapes(page, '.connection-line')
      expect(line.text).toMatch(/^BG5ZZZ (正在守听|Standing By)$/)
      for (const part of ['.connection-line', '[data-test=link-state]', '.strip-totals']) {
        const [shape] = await shapes(page, part)
        expectOneLine(shape)
        expect(shape.scrollWidth, `"${shape.text}" cut off`).toBeLessThanOrEqual(shape.clientWidth)
        expectInside(`"${shape.text}" in the strip`, shape.box, strip.box)
      }
      expect(overlaps(strip.box, tools.box), 'the strip under the tools').toBe(false)
    },
  },
  {
    name: `the dashboard's voice-mode choice shows each of its options whole (${locale})`,
    route: '/dashboard',
    locale,
    check: (page) => expectEveryOptionWhole(page, '[data-test=voice-mode]', VOICE_MODES[locale]),
  },
  {
    name: `the header's voice-mode choice shows each of its options whole (${locale})`,
    route: '/logs',
    locale,
    check: (page) => expectEveryOptionWhole(page, '.app-header .voice-mode select', VOICE_MODES[locale]),
  },
])

/**
 * The newest twenty contacts of a synced log as a station hands them out: long places
 * and relay names, and comments in Chinese only, which break between any two characters.
 */
function syncedLogTop(now: number): Record<string, unknown>[] {
  const comments = ['车载台，天线在车顶', '第一次联络，幸会', '信号很好，谢谢', '北京的朋友你好', '晚上好，祝顺利', '手台测试']
  const grids = ['NN33', 'ON50', 'OL42', 'NL59', 'PN35']
  const relays = ['武汉江城中继', '西安古城中继', '成都天府中继', '广州 YVO 中继']
  return Array.from({ length: 20 }, (_, i) => ({
    fromCallsign: 'BG5ZZZ',
    toCallsign: 'B' + 'DGHI'[i % 4] + (i % 10) + 'Q' + String.fromCharCode(65 + i),
    toGrid: grids[i % grids.length],
    toComment: comments[i % comments.length],
    relayName: relays[i % relays.length],
    relayAdmin: 'BH7MRN',
    // Newest of all: the seeded log's newest contact lies at the simulator's start, and a
    // later contact wins a tie.
    timestamp: now,
    freqHz: 4385000,
    mode: 'FM',
  }))
}

beforeAll(async () => {
  sim = await startSim({ lat: 39.9, lon: 116.4, contacts: 40, callsign: 'BG5ZZZ' })
  // The first automatic sync takes today's contacts: a few more of them, so the old-friends
  // page has cards also when the day has only just begun.
  const now = Math.floor(Date.now() / 1000)
  const met = (toCallsign: string, ago: number) => ({ fromCallsign: 'BG5ZZZ', toCallsign, toGrid: 'OM89', timestamp: earlierToday(now, ago), freqHz: 4385000, mode: 'FM' })
  await sim.addContacts({ contacts: [met('BA4AAA', 900), met('BD7BBB', 600), met('BH1CCC', 300)] })
  await sim.addContacts({ contacts: syncedLogTop(now) })
  ui = await serveWithChromium(await buildShippedInterface('yvo-layout-fit-e2e-'))
}, 180_000)

afterAll(async () => {
  await ui?.close()
  await sim?.stop()
})

/**
 * A window of `viewport` in Shanghai's time zone, whatever the machine's; when `connected`,
 * on the station, after the first automatic sync has filled its local log.
 */
async function openWindow(viewport: { width: number; height: number }, connected: boolean): Promise<{ context: BrowserContext; page: Page }> {
  const context = await ui!.browser.newContext({ viewport, timezoneId: 'Asia/Shanghai' })
  await context.addInitScript((grid) => localStorage.setItem('yvo_setting_gridApiBase', grid), 'http://' + sim!.stationUrl)
  const page = await context.newPage()
  await page.goto(ui!.url + '/dashboard')
  await page.waitForSelector('html.app-mounted')
  if (!connected) return { context, page }
  await storeAddressBook(page, oneStationBook({ host: sim!.stationUrl }))
  // The first automatic sync fills the empty local log and reloads the page once.
  await page.reload()
  await page.waitForEvent('framenavigated', { timeout: 40_000 })
  await page.waitForFunction(() => document.querySelectorAll('[data-test=recent-table] tbody tr').length > 0, null, { timeout: 30_000 })
  return { context, page }
}

describe.each([
  { window: 'desktop window, 1200 px wide, on the station', viewport: DESKTOP, connected: true, cases: desktopCases },
  { window: 'phone, 390 px wide, on the station', viewport: PHONE, connected: true, cases: phoneCases },
  { window: 'smallest window, 800 × 600, on the station', viewport: SMALLEST, connected: true, cases: smallestCases },
  { window: 'phone, 375 px wide', viewport: NARROW_PHONE, connected: false, cases: narrowPhoneCases },
])('$window', ({ viewport, connected, cases }) => {
  let context: BrowserContext | null = null
  let page: Page | null = null
  beforeAll(async () => {
    ;({ context, page } = await openWindow(viewport, connected))
  }, 90_000)
  afterAll(async () => {
    await context?.close()
  })
  it.each(cases)('$name', async (c) => {
    await show(page!, c.route, c.locale)
    await c.check(page!)
  })
})
