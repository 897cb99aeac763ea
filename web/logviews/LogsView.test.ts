// The log page on a real local log (fake-indexeddb), wired to `dataQuery` the way the
// main layout wires it: the page's execute-query runs the query.
import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'

vi.mock('../frame/navigation', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../frame/navigation')>()),
  gridToAddress: vi.fn(async () => ({ grid: 'OM89', province: '北京市', city: '北京市' })),
}))

import { addRecords, clearLogDatabase } from '../logstore/logDatabase'
import type { QsoLog } from '../logstore/types'
import { createDataQuery, type DataQuery } from './dataQuery'
import LogsView from './LogsView.vue'
import { installIntersectionStub } from './testing/intersectionStub'
import { logPageMount } from './testing/logPageMount'

const OWN = 'BG5ME'
const at = (iso: string) => Date.parse(iso) / 1000
// Sunday 15 March 2026, 20:00 UTC: already Monday 04:00 in UTC+8.
const SUNDAY_EVENING = Date.parse('2026-03-15T20:00:00Z')
const ORIGINAL_TZ = process.env.TZ

/** One contact a day at 10:00 UTC, 1 February to 15 March 2026: 43 records. */
function dailyLog(): QsoLog[] {
  const out: QsoLog[] = []
  for (let t = at('2026-02-01T10:00:00Z'); t <= at('2026-03-15T10:00:00Z'); t += 86_400) {
    const day = new Date(t * 1000).toISOString().slice(0, 10)
    out.push({ timestamp: t, fromCallsign: OWN, toCallsign: 'BA' + day.slice(5, 7) + 'D' + day.slice(8), toGrid: 'OM89', relayName: 'K-Relay' })
  }
  return out
}

let pinia: Pinia
const page = logPageMount(OWN)
const mountPage = (dq?: DataQuery, props?: Record<string, unknown>) => page.mount(LogsView, pinia, dq, props)
const settle = page.settle

const shownCallsigns = (w: VueWrapper) => w.findAll('.log-row .callsign').map((c) => c.text())
const chip = (w: VueWrapper, kind: string) => w.find(`.quick-filters [data-filter="${kind}"]`)
const dateField = (w: VueWrapper) => w.find('.date-picker .trigger-text').text()

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
  vi.setSystemTime(SUNDAY_EVENING)
  pinia = createPinia()
  setActivePinia(pinia)
  await clearLogDatabase()
  await addRecords(dailyLog())
})
afterEach(() => {
  page.unmount()
  vi.useRealTimers()
  if (ORIGINAL_TZ === undefined) delete process.env.TZ
  else process.env.TZ = ORIGINAL_TZ
})

describe('LogsView', { timeout: 30_000 }, () => {
  it('shows the newest 20 of 43 records with the pager, and pages on', async () => {
    const { w, dq } = mountPage()
    await settle()
    expect(page.queries).toBe(1)
    expect(dq.currentQueryType).toBe('all')
    expect(shownCallsigns(w)).toHaveLength(20)
    expect(shownCallsigns(w)[0]).toBe('BA03D15')
    expect(w.find('.pagination').text()).toContain('共 43 条')
    expect(w.find('.page-count').text()).toBe('3')
    await w.find('.page-btn.next').trigger('click')
    await settle()
    expect(shownCallsigns(w)[0]).toBe('BA02D23')
    await w.find('.page-btn.last').trigger('click')
    await settle()
    expect(shownCallsigns(w)).toHaveLength(3)
    expect((w.find('.page-input').element as HTMLInputElement).value).toBe('3')
  })

  // In UTC+8 this is Monday 04:00, but the log's days are UTC days: "today" is Sunday
  // the 15th, the week began Monday the 9th.
  it('quick filters on a Sunday evening in UTC+8 keep UTC today, the week from Monday and the month', async () => {
    process.env.TZ = 'Asia/Shanghai'
    expect(new Date(SUNDAY_EVENING).getDay()).toBe(1)
    const { w, dq } = mountPage()
    await settle()

    await chip(w, 'today').trigger('click')
    await settle()
    expect(dq.filterDate).toBe('2026-03-15')
    expect(shownCallsigns(w)).toEqual(['BA03D15'])
    expect(chip(w, 'today').classes()).toContain('active')

    await chip(w, 'week').trigger('click')
    await settle()
    expect(dq.filterDate).toBe('2026-03-09')
    expect(shownCallsigns(w)).toEqual(['BA03D15', 'BA03D14', 'BA03D13', 'BA03D12', 'BA03D11', 'BA03D10', 'BA03D09'])
    expect(chip(w, 'today').classes()).not.toContain('active')
    expect(dateField(w)).toBe('筛选日期')

    await chip(w, 'month').trigger('click')
    await settle()
    expect(dq.filterDate).toBe('2026-03-01')
    expect(w.find('.pagination').text()).toContain('共 15 条')

    // The active one again turns the filter off and lists everything.
    await chip(w, 'month').trigger('click')
    await settle()
    expect(dq.filterDate).toBeNull()
    expect(w.findAll('.quick-filters .active')).toHaveLength(0)
    expect(w.find('.pagination').text()).toContain('共 43 条')
  })

  it('a date picked while "week" is on turns it off and shows in the date field', async () => {
    const { w, dq } = mountPage()
    await settle()
    await chip(w, 'week').trigger('click')
    await settle()
    await w.find('.page-btn.next').trigger('click')
    await w.find('.date-picker .trigger').trigger('click')
    await settle()
    await w.find('.cell[data-date="2026-03-12"]').trigger('click')
    await settle()
    expect(chip(w, 'week').classes()).not.toContain('active')
    expect(dateField(w)).toBe('2026-03-12')
    expect(dq.filterDate).toBe('2026-03-12')
    expect(dq.currentPage).toBe(1)
    expect(shownCallsigns(w)).toEqual(['BA03D15', 'BA03D14', 'BA03D13', 'BA03D12'])
    await w.find('.date-picker .clear').trigger('click')
    await settle()
    expect(dq.filterDate).toBeNull()
    expect(dateField(w)).toBe('筛选日期')
  })

  it('typing three letters quickly runs one query, 300 ms after the last one', async () => {
    const { w, dq } = mountPage()
    await settle()
    page.queries = 0
    const field = w.find('#search-keyword')
    for (const text of ['b', 'ba', 'ba0']) {
      await field.setValue(text)
      await vi.advanceTimersByTimeAsync(100)
    }
    expect(dq.searchKeyword).toBe('BA0')
    await vi.advanceTimersByTimeAsync(199)
    expect(page.queries).toBe(0)
    await settle(1)
    expect(page.queries).toBe(1)
    expect(w.find('.pagination').text()).toContain('共 43 条')
    await field.setValue('ba03d1')
    await settle(300)
    expect(shownCallsigns(w)).toEqual(['BA03D15', 'BA03D14', 'BA03D13', 'BA03D12', 'BA03D11', 'BA03D10'])
    // Leaving the page drops a search still waiting.
    await field.setValue('ba03d0')
    page.unmount()
    await vi.advanceTimersByTimeAsync(1000)
    expect(page.queries).toBe(2)
  })

  it('a row opens the records of its callsign at its time', async () => {
    const { w } = mountPage()
    await settle()
    await w.findAll('.log-row')[1].trigger('click')
    expect(w.emitted('show-callsign-records')).toEqual([[{ callsign: 'BA03D14', timestamp: at('2026-03-14T10:00:00Z') }]])
  })

  it('shows a date filter kept from an earlier visit, on page 1', async () => {
    const dq = createDataQuery()
    dq.filterDate = '2026-03-14'
    dq.currentPage = 3
    const { w } = mountPage(dq)
    await settle()
    expect(dateField(w)).toBe('2026-03-14')
    expect(shownCallsigns(w)).toEqual(['BA03D15', 'BA03D14'])
  })

  it('at phone width the sentinel appends the next 20 rows until the last page', async () => {
    const io = installIntersectionStub()
    const width = window.innerWidth
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: 390 })
    try {
      const { w, dq } = mountPage()
      await settle()
      await settle(100)
      io.showAll()
      await settle(100)
      expect(w.findAll('.log-row')).toHaveLength(40)
      expect(dq.currentPage).toBe(2)
      io.showAll()
      await settle(100)
      expect(w.findAll('.log-row')).toHaveLength(43)
      expect(w.find('.sentinel').text()).toBe('没有更多数据')
      io.showAll()
      await settle(100)
      expect(w.findAll('.log-row')).toHaveLength(43)
    } finally {
      Object.defineProperty(window, 'innerWidth', { configurable: true, value: width })
      io.restore()
    }
  })

  it.each([
    [false, null, '暂无通联数据'],
    [true, 'BA9NONE', '暂无匹配结果'],
  ])('loaded %s, search %s: the empty state "%s"', async (loaded, keyword, text) => {
    const dq = createDataQuery()
    if (keyword) dq.searchKeyword = keyword
    const { w } = mountPage(dq, { dbLoaded: loaded })
    await settle()
    expect(w.find('.empty-title').text()).toBe(text)
    expect(w.find('#search-keyword').attributes('disabled') !== undefined).toBe(!loaded)
  })
})
