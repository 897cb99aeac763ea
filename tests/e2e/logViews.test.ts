// The log table, TOP20 and old-friends pages of the real interface in headless Chromium
// against the simulator: its log of 3000 contacts is fetched from the station and stored
// the way a full sync pass stores it (newest first, so the oldest contact of a day
// stays), then every figure on the pages is checked against counts computed here from
// the station's own data. The page clock is fixed on a Sunday evening in UTC that is
// already Monday morning in the browser's zone (UTC+8).
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import { WebSocket as NodeWebSocket } from 'ws'
import type { BrowserContext, Page } from 'playwright-core'
import { repoRoot } from './support/browser'
import { mainHarnessConfig, serveWithChromium, type ServedPage } from './support/servedPage'
import { buildConfiguredPage } from './support/testPage'
import { startSim, type Sim } from './support/sim'
import { shiftedDateScript } from './support/clock'
import { StationApiClient } from '../../web/station/apiClient'

;(globalThis as { WebSocket?: unknown }).WebSocket = NodeWebSocket

const OWN = 'BG5ZZZ'
// Sunday 15 March 2026, 20:00 UTC = Monday 04:00 in Asia/Shanghai.
const FIXED = Date.parse('2026-03-15T20:00:00Z')
const ZONE = 'Asia/Shanghai'
const CONTACTS = 3000

// Screenshots go to docs/ only when asked (YVO_LOGVIEWS_SHOT_DIR=docs).
let shots = ''
let ui: ServedPage | null = null
let sim: Sim | null = null
let page: Page | null = null
const errors: string[] = []

interface Contact {
  logId: number
  timestamp: number
  fromCallsign: string
  toCallsign?: string
  toGrid?: string
  relayName?: string
  relayAdmin?: string
  [field: string]: unknown
}

const utcDay = (ts: number) => new Date(ts * 1000).toISOString().slice(0, 10)
const keyOf = (c: Contact) => utcDay(c.timestamp) + '_' + (c.toCallsign ?? '')
const byCode = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0)

/** What the local log holds: one record per UTC day and callsign, the day's oldest contact. */
let stored: Contact[] = []

function newestFirst(list: Contact[]): Contact[] {
  return [...list].sort((a, b) => b.timestamp - a.timestamp || byCode(keyOf(a), keyOf(b)))
}

/** Entries counted walking the log in key order; equal counts keep first-met order. */
function ranking(field: (c: Contact) => string): [string, number][] {
  const counts = new Map<string, number>()
  for (const c of [...stored].sort((a, b) => byCode(keyOf(a), keyOf(b)))) counts.set(field(c), (counts.get(field(c)) ?? 0) + 1)
  return [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 20)
}

function friends(): { callsign: string; count: number; latest: number }[] {
  const map = new Map<string, { callsign: string; count: number; latest: number }>()
  for (const c of [...stored].sort((a, b) => byCode(keyOf(a), keyOf(b)))) {
    const call = c.toCallsign ?? ''
    const f = map.get(call) ?? { callsign: call, count: 0, latest: c.timestamp }
    f.count++
    f.latest = Math.max(f.latest, c.timestamp)
    map.set(call, f)
  }
  return [...map.values()].sort((a, b) => b.count - a.count || b.latest - a.latest)
}

async function stationLog(): Promise<Contact[]> {
  const client = new StationApiClient('ws://' + sim!.stationUrl)
  // the client logs every request; 3000 of them would bury the test output
  const log = console.log
  console.log = () => {}
  try {
    const list: Contact[] = []
    for (let p = 0; p < 50; p++) {
      const { list: part } = await client.getQsoList(p, 500, OWN)
      list.push(...(part as unknown as Contact[]))
      if (part.length < 500) break
    }
    const details: Contact[] = []
    for (const entry of list) details.push((await client.getQsoDetail(entry.logId)).log as unknown as Contact)
    return details
  } finally {
    console.log = log
    client.close()
  }
}

async function openPage(width: number, height: number, colorScheme: 'light' | 'dark' = 'light'): Promise<{ context: BrowserContext; p: Page }> {
  const context = await ui!.browser.newContext({ viewport: { width, height }, timezoneId: ZONE, locale: 'zh-CN', colorScheme })
  const p = await context.newPage()
  p.on('pageerror', (err) => errors.push(String(err)))
  // The page's clock starts at a fixed moment and runs on (a run stays well inside that UTC
  // day); its timers stay real, which the suite's waits rely on.
  await p.addInitScript(shiftedDateScript(FIXED - Date.now()))
  await p.addInitScript((grid) => localStorage.setItem('yvo_setting_gridApiBase', grid), 'http://' + sim!.stationUrl)
  return { context, p }
}

async function go(p: Page, path: string): Promise<void> {
  await p.evaluate((to) => (document.querySelector('#app') as unknown as { __vue_app__: { config: { globalProperties: { $router: { push(p: string): Promise<unknown> } } } } }).__vue_app__.config.globalProperties.$router.push(to), path)
}

/** Waits until the pager reports n records (each query replaces the table). */
async function waitForTotal(p: Page, n: number): Promise<void> {
  try {
    await p.waitForFunction((want) => document.querySelector('.record-count')?.textContent?.includes('共 ' + want + ' 条'), n, { timeout: 15_000 })
  } catch (err) {
    const seen = await p.evaluate(() => ({
      count: document.querySelector('.record-count')?.textContent,
      search: (document.querySelector('#search-keyword') as HTMLInputElement | null)?.value,
      hints: document.querySelector('.status-hints')?.textContent,
    }))
    throw new Error(`wanted ${n} records, saw ${JSON.stringify(seen)}: ${String(err)}`, { cause: err })
  }
}

const callsigns = (p: Page) => p.$$eval('.log-row .callsign', (els) => els.map((e) => e.textContent ?? ''))

/** Every grid shown carries its place text (or there is no grid): the lookups are done. */
const PLACES_DONE = {
  table: `[...document.querySelectorAll('.log-row .grid-line')].every((e) => e.textContent.includes(' '))`,
  friends: `[...document.querySelectorAll('.friend-card .grid-line')].every((e) => e.textContent === '-' || e.textContent.includes(' '))`,
  grids: `[...document.querySelectorAll('.card-grid .entry')].every((e) => e.querySelector('.name').textContent === '-' || e.querySelector('.sub'))`,
}

async function shot(p: Page, name: string, placesDone?: string): Promise<void> {
  if (!shots) return
  // Let the place lookups (spaced by the lookup service) fill what the picture shows.
  if (placesDone) await p.waitForFunction(placesDone, undefined, { timeout: 40_000 }).catch(() => {})
  await p.waitForTimeout(300)
  await p.screenshot({ path: path.join(shots, name) })
}

beforeAll(async () => {
  shots = process.env.YVO_LOGVIEWS_SHOT_DIR ? path.resolve(repoRoot, process.env.YVO_LOGVIEWS_SHOT_DIR) : ''
  if (shots) fs.mkdirSync(shots, { recursive: true })
  ui = await serveWithChromium(await buildConfiguredPage('yvo-logviews-e2e-', mainHarnessConfig, { subdir: 'out' }))
  sim = await startSim({ callsign: OWN, contacts: CONTACTS, now: FIXED / 1000 - 1800, seed: 21, relays: 45, pinned: 5 })

  // The full pass writes in list order, newest first: a later (older) contact of a day replaces the newer one.
  const details = newestFirst(await stationLog())
  const kept = new Map<string, Contact>()
  for (const c of details) kept.set(keyOf(c), c)
  stored = [...kept.values()]

  const { p } = await openPage(1200, 800)
  page = p
  await p.goto(ui.url + '/settings')
  await p.waitForSelector('html.app-mounted')
  for (let i = 0; i < details.length; i += 500) {
    await p.evaluate((batch) => window.__logStore!.addRecords(batch), details.slice(i, i + 500))
  }
  await p.evaluate((a) => window.__mainHarness!.send('add-address', a), { name: '模拟站', host: sim.stationUrl, protocol: 'ws' })
  await p.waitForFunction(() => (window.__mainHarness?.inputs() as { yvoAddress?: string })?.yvoAddress)
  await p.goto(ui.url + '/logs')
  await p.waitForSelector('.log-row')
}, 180_000)

afterAll(async () => {
  await ui?.close()
  await sim?.stop()
})

describe('log views against the simulator', () => {
  it('pages through the log newest first: 20 rows a page, the pager counts every stored record', async () => {
    const p = page!
    const all = newestFirst(stored).map((c) => c.toCallsign ?? '')
    expect(stored.length).toBeGreaterThan(2000)
    await waitForTotal(p, stored.length)
    expect(await callsigns(p)).toEqual(all.slice(0, 20))
    // Contacts of the current UTC day are today rows, though the local date is already Monday.
    const todayRows = stored.filter((c) => utcDay(c.timestamp) === '2026-03-15').length
    expect(await p.$$eval('.log-row.today', (els) => els.length)).toBe(Math.min(20, todayRows))
    await shot(p, 'logs-1200.png', PLACES_DONE.table)

    await p.click('.page-btn.next')
    await p.waitForFunction((first) => document.querySelector('.log-row .callsign')?.textContent === first, all[20])
    expect(await callsigns(p)).toEqual(all.slice(20, 40))
    const last = Math.ceil(all.length / 20)
    await p.fill('.page-input', String(last))
    await p.press('.page-input', 'Enter')
    await p.waitForFunction((n) => document.querySelectorAll('.log-row').length === n, all.length - (last - 1) * 20)
    expect(await callsigns(p)).toEqual(all.slice((last - 1) * 20))
    await p.click('.page-btn.first')
    await p.waitForFunction((first) => document.querySelector('.log-row .callsign')?.textContent === first, all[0])
  })

  it('filters by callsign, by a picked date and by the quick filters on the UTC calendar', async () => {
    const p = page!
    const top = friends()[0].callsign
    const needle = top.slice(0, 4).toLowerCase()
    await p.fill('#search-keyword', needle)
    const matching = stored.filter((c) => (c.toCallsign ?? '').toLowerCase().includes(needle))
    await waitForTotal(p, matching.length)
    expect(await p.inputValue('#search-keyword')).toBe(needle.toUpperCase())
    expect(await callsigns(p)).toEqual(newestFirst(matching).slice(0, 20).map((c) => c.toCallsign))
    await p.fill('#search-keyword', '')
    await waitForTotal(p, stored.length)

    // The calendar of March 2026 with the month, the year and a day's counts.
    const inMonth = stored.filter((c) => utcDay(c.timestamp).startsWith('2026-03-'))
    const inYear = stored.filter((c) => utcDay(c.timestamp).startsWith('2026-'))
    const onTenth = stored.filter((c) => utcDay(c.timestamp) === '2026-03-10').length
    await p.click('.date-picker .trigger')
    await p.waitForFunction((n) => document.querySelector('.month-title')?.textContent === '3月⭐' + n, inMonth.length)
    expect(await p.textContent('.year-title')).toBe('2026年⭐' + inYear.length)
    expect((await p.textContent('.cell[data-date="2026-03-10"] .badge'))?.trim()).toBe(String(onTenth))
    expect(await p.getAttribute('.cell.today', 'data-date')).toBe('2026-03-15')
    await shot(p, 'logs-date-picker-1200.png')
    await p.click('.cell[data-date="2026-03-10"]')
    await waitForTotal(p, stored.filter((c) => utcDay(c.timestamp) >= '2026-03-10').length)
    expect(await p.textContent('.date-picker .trigger-text')).toBe('2026-03-10')

    // Quick filters: today is the UTC Sunday, the week began Monday the 9th.
    for (const [kind, from] of [['today', '2026-03-15'], ['week', '2026-03-09'], ['month', '2026-03-01']] as const) {
      await p.click(`.quick-filters [data-filter="${kind}"]`)
      await waitForTotal(p, stored.filter((c) => utcDay(c.timestamp) >= from).length)
      expect(await p.textContent('.date-picker .trigger-text')).toBe('筛选日期')
    }
    await p.click('.quick-filters [data-filter="month"]')
    await waitForTotal(p, stored.length)
    expect(await p.$$('.quick-filters .chip.active')).toHaveLength(0)
  })

  it('a row opens the records of its callsign with that record highlighted; a relay button switches the station', async () => {
    const p = page!
    const rows = newestFirst(stored)
    const row = rows[1]
    const days = stored.filter((c) => c.toCallsign === row.toCallsign).length
    await p.click('.log-row:nth-child(2) td.col-mode')
    await p.waitForSelector('.records-dialog .record-card.highlighted')
    expect(await p.textContent('.records-title')).toBe(`${row.toCallsign} ⭐ ${days}`)
    expect(await p.$$eval('.record-card', (els) => els.length)).toBe(days)
    await p.click('.records-header .close-btn')
    await p.waitForSelector('.records-dialog', { state: 'detached' })

    const relay = rows.find((c) => c.relayName && c.relayName !== 'K-Relay')!
    const index = rows.indexOf(relay)
    expect(index).toBeLessThan(20)
    await p.click(`.log-row:nth-child(${index + 1}) .relay-btn`)
    await p.waitForFunction((name) => [...document.querySelectorAll('.toast')].some((t) => t.textContent?.includes('已切换到：' + name)), relay.relayName, { timeout: 15_000 })
    const state = (await sim!.state()) as { currentRelay?: { name?: string } }
    expect(state.currentRelay?.name).toBe(relay.relayName)
    // The button did not open the row.
    expect(await p.$('.records-dialog')).toBeNull()
  })

  it('the three rankings match the counts of callsign-days computed from the station data', async () => {
    const p = page!
    await go(p, '/top20')
    await p.waitForSelector('.card-callsign .entry')
    const read = (card: string) =>
      p.$$eval(`.card-${card} .entry`, (els) => els.map((e) => [e.querySelector('.name')?.textContent ?? '', Number(e.querySelector('.count')?.textContent)]))
    expect(await read('callsign')).toEqual(ranking((c) => c.toCallsign ?? '').map(([n, k]) => [n || '-', k]))
    expect(await read('grid')).toEqual(ranking((c) => c.toGrid ?? '').map(([n, k]) => [n || '-', k]))
    const relays = ranking((c) => (c.relayName ?? '') + '\u0000' + (c.relayAdmin ?? '')).map(([key, k]) => {
      const [name, admin] = key.split('\u0000')
      return [(name || '-') + (admin ? '（' + admin + '）' : ''), k]
    })
    expect(await read('relay')).toEqual(relays)

    // The first named grid gets the place the lookup service gives for it.
    const grid = ranking((c) => c.toGrid ?? '').find(([g]) => g)![0]
    const answer = (await (await fetch(`http://${sim!.stationUrl}/api/grid2addr/${grid.toUpperCase()}`)).json()) as {
      data: { province: string; city: string; district: string }
    }
    const { province, city, district } = answer.data
    const place = [province, city === province ? '' : city, district].filter(Boolean).join('-')
    const index = (await read('grid')).findIndex(([n]) => n === grid)
    await p.waitForFunction(([i, text]) => document.querySelectorAll('.card-grid .entry')[i as number]?.querySelector('.sub')?.textContent === text, [index, place] as const, { timeout: 15_000 })
    await shot(p, 'top20-1200.png', PLACES_DONE.grids)
  })

  it('old friends: the count, the cards in order and 25 more as the end scrolls into view', async () => {
    const p = page!
    const list = friends()
    await go(p, '/old-friends')
    await p.waitForSelector('.friend-card')
    expect(await p.textContent('.friend-count')).toBe('老友数：' + list.length)
    const cards = () => p.$$eval('.friend-card .callsign-line', (els) => els.map((e) => e.textContent ?? ''))
    const expected = (n: number) => list.slice(0, n).map((f) => `${f.callsign || '-'} x${f.count}`)
    // The window grows 25 cards at a time; a tall window that shows its end at once has widened already.
    const shown = await cards()
    expect(shown.length % 25).toBe(0)
    expect(shown).toEqual(expected(shown.length))
    await shot(p, 'old-friends-1200.png', PLACES_DONE.friends)
    await p.evaluate(() => document.querySelector('.layout-content')!.scrollTo({ top: 1e6 }))
    await p.waitForFunction((n) => document.querySelectorAll('.friend-card').length >= n, shown.length + 25, { timeout: 10_000 })
    const widened = await cards()
    expect(widened.length % 25).toBe(0)
    expect(widened).toEqual(expected(widened.length))

    await p.fill('#old-friends-search', 'bg1')
    const found = list.filter((f) => f.callsign.toLowerCase().includes('bg1'))
    await p.waitForFunction((n) => document.querySelector('.friend-count')?.textContent === '老友数：' + n, found.length)
    expect((await cards()).slice(0, 5)).toEqual(found.slice(0, 5).map((f) => `${f.callsign} x${f.count}`))
    await p.fill('#old-friends-search', '')
    await p.waitForFunction((n) => document.querySelector('.friend-count')?.textContent === '老友数：' + n, list.length)
  })

  it('where the table is wider than its box: the mouse drags it sideways, a click still opens a row, the header stays on top', async () => {
    const p = page!
    await p.setViewportSize({ width: 820, height: 700 })
    try {
      await go(p, '/logs')
      await p.waitForFunction(() => document.querySelectorAll('.log-row').length === 20)
      const box = async () => p.$eval('.table-scroll', (el) => ({ left: el.scrollLeft, top: el.scrollTop, wide: el.scrollWidth > el.clientWidth }))
      expect((await box()).wide).toBe(true)
      const rows = newestFirst(stored)
      const cell = async (n: number) => (await p.locator(`.log-row:nth-child(${n}) td.col-toCallsign`).boundingBox())!

      // A press that travels 3 px is still a click on the row under it.
      let at = await cell(3)
      await p.mouse.move(at.x + 20, at.y + at.height / 2)
      await p.mouse.down()
      await p.mouse.move(at.x + 17, at.y + at.height / 2, { steps: 3 })
      await p.mouse.up()
      await p.waitForSelector('.records-dialog')
      expect(await p.textContent('.records-title')).toContain(rows[2].toCallsign)
      await p.click('.records-header .close-btn')
      await p.waitForSelector('.records-dialog', { state: 'detached' })

      // A drag scrolls the table by the pointer's travel and opens nothing.
      at = await cell(4)
      const before = (await box()).left
      await p.mouse.move(at.x + 60, at.y + at.height / 2)
      await p.mouse.down()
      await p.mouse.move(at.x + 20, at.y + at.height / 2, { steps: 8 })
      await p.mouse.up()
      expect((await box()).left).toBe(before + 40)
      await p.waitForTimeout(300)
      expect(await p.$('.records-dialog')).toBeNull()

      // The drag's swallowed click does not swallow the next one.
      at = await cell(5)
      await p.mouse.click(at.x + 10, at.y + at.height / 2)
      await p.waitForSelector('.records-dialog')
      expect(await p.textContent('.records-title')).toContain(rows[4].toCallsign)
      await p.click('.records-header .close-btn')
      await p.waitForSelector('.records-dialog', { state: 'detached' })

      // Scrolled down, the header row stays at the top of the table's box.
      await p.evaluate(() => document.querySelector('.table-scroll')!.scrollTo({ top: 600 }))
      expect((await box()).top).toBeGreaterThan(500)
      const [head, area] = await p.evaluate(() => [document.querySelector('.log-table th')!.getBoundingClientRect().top, document.querySelector('.table-scroll')!.getBoundingClientRect().top])
      expect(Math.abs(head - area)).toBeLessThanOrEqual(2)
    } finally {
      await p.evaluate(() => document.querySelector('.table-scroll')?.scrollTo({ top: 0, left: 0 }))
      await p.setViewportSize({ width: 1200, height: 800 })
    }
  })

  it('at phone width the log loads the next page when its end is scrolled into view', async () => {
    const p = page!
    await p.setViewportSize({ width: 390, height: 844 })
    await go(p, '/logs')
    await p.waitForFunction(() => document.querySelectorAll('.log-row').length === 20)
    expect(await p.isVisible('.pagination')).toBe(false)
    await shot(p, 'logs-390.png', PLACES_DONE.table)
    // The table scrolls in its own box; its end is where the next page is asked for.
    await p.evaluate(() => document.querySelector('.table-scroll')!.scrollTo({ top: 1e6 }))
    await p.waitForFunction(() => document.querySelectorAll('.log-row').length === 40, undefined, { timeout: 10_000 })
    expect(await callsigns(p)).toEqual(newestFirst(stored).slice(0, 40).map((c) => c.toCallsign))
    if (shots) {
      await go(p, '/old-friends')
      await p.waitForSelector('.friend-card')
      await shot(p, 'old-friends-390.png', PLACES_DONE.friends)
      await p.setViewportSize({ width: 1200, height: 800 })
      await go(p, '/top20')
      await p.waitForSelector('.card-callsign .entry')
      // the header's theme button, as a user switches
      await p.click('.app-header .icon-btn.theme')
      await p.waitForSelector('html[data-theme="dark"]')
      await shot(p, 'top20-1200-dark.png', PLACES_DONE.grids)
    }
    expect(errors).toEqual([])
  })
})
