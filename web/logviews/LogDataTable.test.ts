import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import type { LogPage, LogRow } from '../logstore/types'

const lookups: string[] = []
const failing = new Set<string>()
vi.mock('../frame/navigation', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../frame/navigation')>()),
  gridToAddress: vi.fn(async (grid: string) => {
    lookups.push(grid)
    if (failing.has(grid)) throw new Error('lookup down')
    return grid === 'PM01' ? { grid, province: '上海市' } : { grid, province: '浙江省', city: '杭州市', district: '西湖区' }
  }),
}))
const switchRelayByName = vi.fn()
vi.mock('../station/relaySwitch', () => ({ switchRelayByName: (...args: unknown[]) => switchRelayByName(...args) }))

import LogDataTable from './LogDataTable.vue'
import { ToastService } from '../frame/toastService'
import { LOG_PAGE_COLUMNS } from '../logstore/types'

const NOW = Date.parse('2026-05-01T12:00:00Z')
const TODAY = NOW / 1000 - 3600
const YESTERDAY = NOW / 1000 - 86400

function row(dailyIndex: number, extra: Partial<LogRow> = {}): LogRow {
  return { timestamp: YESTERDAY - dailyIndex * 60, toCallsign: 'BG5A' + dailyIndex, toGrid: 'OM89', freqHz: 4394600, relayName: 'K-Relay', dailyIndex, ...extra }
}
function page(rows: LogRow[]): LogPage {
  return { data: rows, total: rows.length, page: 1, pageSize: 20, totalPages: 1, columns: [...LOG_PAGE_COLUMNS] }
}
function mountTable(rows: LogRow[], props: Record<string, unknown> = {}) {
  return mount(LogDataTable, {
    props: { queryResult: page(rows), displayColumns: [...LOG_PAGE_COLUMNS], dbLoaded: true, yvoAddress: '10.0.0.2:80', ...props },
  })
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
  vi.setSystemTime(NOW)
  lookups.length = 0
  failing.clear()
  switchRelayByName.mockReset()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

describe('LogDataTable', { timeout: 30_000 }, () => {
  it('draws the header labels, medals for the first three of a day, today rows, counts and places', async () => {
    const w = mountTable(
      [
        row(1, { timestamp: TODAY, toCallsign: 'BG5AAA', toComment: '<b>73</b>', mode: 'FM' }),
        row(2, { toGrid: 'PM01' }),
        row(3, { toGrid: '' }),
        row(4, { toGrid: undefined, toCallsign: 'BG5NONE' }),
      ],
      { contactCounts: new Map([['BG5AAA', 3], ['BG5A2', 0]]) },
    )
    await flushPromises()
    expect(w.findAll('th').map((h) => h.text())).toEqual(['序号', '日期', '对方呼号', '频率(MHz)', '留言', '模式', '中继'])
    const rows = w.findAll('.log-row')
    expect(rows.map((r) => r.find('td.col-dailyIndex').classes().find((c) => c.startsWith('rank-')) ?? '')).toEqual([
      'rank-1',
      'rank-2',
      'rank-3',
      '',
    ])
    expect(rows.map((r) => r.classes().includes('today'))).toEqual([true, false, false, false])
    expect(rows[0].find('.callsign-line').text()).toBe('BG5AAA x3')
    expect(rows[1].find('.callsign-line').text()).toBe('BG5A2')
    expect(rows[0].find('.grid-line').text()).toBe('OM89 杭州市')
    expect(rows[1].find('.grid-line').text()).toBe('PM01 上海市')
    expect(rows[2].find('.grid-line').exists()).toBe(false)
    expect(rows[0].find('td.col-freqHz').text()).toBe('439.4600')
    // Station text is text, never markup.
    expect(rows[0].find('td.col-toComment').text()).toBe('<b>73</b>')
    expect(rows[0].find('td.col-toComment b').exists()).toBe(false)
    expect(rows[0].find('td.col-mode').text()).toBe('FM')
    const [date, time] = rows[0].findAll('td.col-timestamp div').map((d) => d.text())
    expect(`${date} ${time}`).toMatch(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/)
    // One lookup per distinct grid of the page.
    expect(lookups).toEqual(['OM89', 'PM01'])
  })

  it('a relay with an administrator shows it in full-width brackets; without a name a dash and no button', () => {
    const w = mountTable([row(1, { relayAdmin: 'BG5ADM' }), row(2), row(3, { relayName: '' })])
    const cells = w.findAll('td.col-relayName')
    expect(cells[0].find('.relay-btn').text()).toBe('K-Relay')
    expect(cells[0].find('.relay-btn').attributes('title')).toBe('切换到 K-Relay')
    expect(cells[0].find('.relay-admin').text()).toBe('（BG5ADM）')
    expect(cells[1].find('.relay-admin').exists()).toBe(false)
    expect(cells[1].text()).not.toContain('（')
    expect(cells[2].find('.relay-btn').exists()).toBe(false)
    expect(cells[2].text()).toBe('-')
  })

  it('a relay button switches that relay once at a time without opening the row', async () => {
    let finish!: (v: unknown) => void
    switchRelayByName.mockImplementation(() => new Promise((resolve) => (finish = resolve)))
    const success = vi.spyOn(ToastService, 'success')
    const w = mountTable([row(1), row(2, { relayName: 'Other' })], { protocol: 'wss' })
    const buttons = w.findAll('.relay-btn')
    await buttons[0].trigger('click')
    await buttons[1].trigger('click')
    expect(switchRelayByName).toHaveBeenCalledTimes(1)
    expect(switchRelayByName).toHaveBeenCalledWith('K-Relay', '10.0.0.2:80', 'wss')
    expect(w.findAll('.relay-btn')[0].attributes('disabled')).toBeDefined()
    expect(w.emitted('show-callsign-records')).toBeUndefined()
    finish({ station: { uid: 1, name: 'K-Relay' }, current: {} })
    await flushPromises()
    expect(success).toHaveBeenCalledWith('已切换到：K-Relay')
    switchRelayByName.mockRejectedValueOnce(new Error(''))
    const fail = vi.spyOn(ToastService, 'error')
    await w.findAll('.relay-btn')[1].trigger('click')
    await flushPromises()
    expect(fail).toHaveBeenCalledWith('切换中继失败')
    expect(w.findAll('.relay-btn')[1].attributes('disabled')).toBeUndefined()
  })

  it.each([
    [3, true],
    [-4, true],
    [5, false],
    [-5, false],
  ])('a mouse drag of %i px then a click: the row opens %s', async (travel, opens) => {
    const w = mountTable([row(1)])
    const scroller = w.find('.table-scroll')
    const el = scroller.element as HTMLElement
    Object.defineProperty(el, 'scrollWidth', { configurable: true, value: 1200 })
    Object.defineProperty(el, 'clientWidth', { configurable: true, value: 500 })
    el.scrollLeft = 100
    const cell = w.find('td.col-toCallsign')
    await cell.trigger('pointerdown', { pointerId: 1, pointerType: 'mouse', clientX: 200 })
    expect(scroller.classes()).toContain('dragging')
    await cell.trigger('pointermove', { pointerId: 1, pointerType: 'mouse', clientX: 200 + travel })
    expect(el.scrollLeft).toBe(100 - travel)
    await cell.trigger('pointerup', { pointerId: 1, pointerType: 'mouse', clientX: 200 + travel })
    expect(scroller.classes()).not.toContain('dragging')
    await w.find('.log-row').trigger('click')
    expect(w.emitted('show-callsign-records') !== undefined).toBe(opens)
    // The swallowed click clears the mark: the next one goes through.
    await w.find('.log-row').trigger('click')
    expect(w.emitted('show-callsign-records')).toHaveLength(opens ? 2 : 1)
  })

  it('touch, a press on a button and a table that fits start no drag', async () => {
    const w = mountTable([row(1)])
    const el = w.find('.table-scroll').element as HTMLElement
    Object.defineProperty(el, 'scrollWidth', { configurable: true, value: 1200 })
    Object.defineProperty(el, 'clientWidth', { configurable: true, value: 500 })
    await w.find('td.col-mode').trigger('pointerdown', { pointerId: 1, pointerType: 'touch', clientX: 10 })
    expect(w.find('.table-scroll').classes()).not.toContain('dragging')
    await w.find('.relay-btn').trigger('pointerdown', { pointerId: 1, pointerType: 'mouse', clientX: 10 })
    expect(w.find('.table-scroll').classes()).not.toContain('dragging')
    Object.defineProperty(el, 'scrollWidth', { configurable: true, value: 500 })
    await w.find('td.col-mode').trigger('pointerdown', { pointerId: 1, pointerType: 'mouse', clientX: 10 })
    expect(w.find('.table-scroll').classes()).not.toContain('dragging')
  })

  it('a failed place lookup is asked again at the next result, a found one is not', async () => {
    failing.add('PM01')
    const w = mountTable([row(1), row(2, { toGrid: 'PM01' })])
    await flushPromises()
    expect(w.findAll('.grid-line').map((g) => g.text())).toEqual(['OM89 杭州市', 'PM01'])
    failing.clear()
    await w.setProps({ queryResult: page([row(1), row(2, { toGrid: 'PM01' }), row(3)]) })
    await flushPromises()
    expect(lookups).toEqual(['OM89', 'PM01', 'PM01'])
    expect(w.findAll('.grid-line').map((g) => g.text())).toEqual(['OM89 杭州市', 'PM01 上海市', 'OM89 杭州市'])
  })

  it.each([
    [false, null, '暂无通联数据'],
    [true, page([]), '暂无匹配结果'],
  ])('loaded %s with %j shows "%s"; loaded without a result shows nothing', (loaded, result, text) => {
    const w = mountTable([], { dbLoaded: loaded, queryResult: result })
    expect(w.find('.empty-title').text()).toBe(text)
    const none = mountTable([], { queryResult: null })
    expect(none.text()).toBe('')
  })
})
