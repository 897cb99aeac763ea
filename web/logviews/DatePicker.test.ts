import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import type { MonthStats } from '../logstore/types'

const getMonthStats = vi.hoisted(() => vi.fn())
vi.mock('../logstore/logQueries', () => ({ getMonthStats }))

import DatePicker from './DatePicker.vue'

// Monday 2 February 2026, 01:00 UTC.
const NOW = Date.parse('2026-02-02T01:00:00Z')

function stats(daily: Record<string, number>, yearTotal: number): MonthStats {
  return { dailyStats: daily, monthTotal: Object.values(daily).reduce((a, b) => a + b, 0), yearTotal }
}

let wrapper: VueWrapper | null = null
function mountPicker(props: Record<string, unknown> = {}) {
  wrapper = mount(DatePicker, { props: { fromCallsign: 'BG5ZZZ', ...props }, attachTo: document.body })
  return wrapper
}
const open = async (w: VueWrapper) => {
  await w.find('.trigger').trigger('click')
  await flushPromises()
}
const dayCells = (w: VueWrapper) => w.findAll('.cell')
const title = (w: VueWrapper) => [w.find('.year-title').text(), w.find('.month-title').text()]

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW)
  getMonthStats.mockReset()
  getMonthStats.mockImplementation(async (_own: string, year: number, month: number) =>
    year === 2026 && month === 2 ? stats({ '2026-02-01': 3, '2026-02-02': 1 }, 12) : stats({}, year === 2024 ? 40 : 0),
  )
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
})

describe('DatePicker', () => {
  it('opens on the current UTC month with counts, badges, today and the totals', async () => {
    const w = mountPicker()
    expect(w.find('.trigger').text()).toContain('选择日期')
    expect(w.find('.popup').exists()).toBe(false)
    await open(w)
    expect(getMonthStats).toHaveBeenCalledWith('BG5ZZZ', 2026, 2)
    expect(title(w)).toEqual(['2026年⭐12', '2月⭐4'])
    expect(w.findAll('.weekday').map((d) => d.text())).toEqual(['日', '一', '二', '三', '四', '五', '六'])
    const cells = dayCells(w)
    expect(cells).toHaveLength(42)
    // February 2026 begins on a Sunday: the first cell is the 1st with its badge.
    expect(cells[0].attributes('data-date')).toBe('2026-02-01')
    expect(cells[0].classes()).toContain('counted')
    expect(cells[0].find('.badge').text()).toBe('3')
    expect(cells[1].classes()).toContain('today')
    expect(cells[2].find('.badge').exists()).toBe(false)
    expect(cells[41].classes()).toContain('other')
  })

  it('picks a day of the month and closes; a day of the next month does nothing', async () => {
    const w = mountPicker()
    await open(w)
    await dayCells(w)[41].trigger('click')
    expect(w.emitted('update:modelValue')).toBeUndefined()
    expect(w.find('.popup').exists()).toBe(true)
    await w.find('[data-date="2026-02-14"]').trigger('click')
    expect(w.emitted('update:modelValue')).toEqual([['2026-02-14']])
    expect(w.find('.popup').exists()).toBe(false)
  })

  it('going back from January 2025 shows December 2024 with that year total; the last leading day of a month is not selectable', async () => {
    const w = mountPicker({ modelValue: '2025-01-20' })
    await open(w)
    expect(title(w)).toEqual(['2025年', '1月'])
    // 1 January 2025 is a Wednesday: 29, 30 and 31 December lead.
    expect(dayCells(w).slice(0, 3).map((c) => c.attributes('data-date'))).toEqual(['2024-12-29', '2024-12-30', '2024-12-31'])
    await dayCells(w)[2].trigger('click')
    expect(w.emitted('update:modelValue')).toBeUndefined()
    expect(w.find('[data-date="2025-01-20"]').classes()).toContain('selected')
    await w.find('.nav.prev').trigger('click')
    await flushPromises()
    expect(getMonthStats).toHaveBeenLastCalledWith('BG5ZZZ', 2024, 12)
    expect(title(w)).toEqual(['2024年⭐40', '12月'])
    await w.find('.nav.next').trigger('click')
    await w.find('.nav.next').trigger('click')
    await flushPromises()
    expect(getMonthStats).toHaveBeenLastCalledWith('BG5ZZZ', 2025, 2)
    expect(title(w)).toEqual(['2025年', '2月'])
  })

  it('the × clears the value without opening; Escape and the backdrop close the popup', async () => {
    const w = mountPicker({ modelValue: '2026-02-14' })
    expect(w.find('.trigger-text').text()).toBe('2026-02-14')
    await w.find('.clear').trigger('click')
    expect(w.emitted('update:modelValue')).toEqual([[null]])
    expect(w.find('.popup').exists()).toBe(false)
    await w.setProps({ modelValue: null })
    expect(w.find('.trigger-text').text()).toBe('选择日期')

    await open(w)
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))
    await flushPromises()
    expect(w.find('.popup').exists()).toBe(false)
    await open(w)
    await w.find('.popup').trigger('click')
    expect(w.find('.popup').exists()).toBe(true)
    await w.find('.backdrop').trigger('click')
    expect(w.find('.popup').exists()).toBe(false)
  })

  it('Enter on the focused × clears the date and does not open the popup', async () => {
    const w = mountPicker({ modelValue: '2026-02-14' })
    const clear = w.find('.clear')
    ;(clear.element as HTMLButtonElement).focus()
    await clear.trigger('keydown', { key: 'Enter' })
    await clear.trigger('click') // what the browser makes of Enter on a button
    await flushPromises()
    expect(w.emitted('update:modelValue')).toEqual([[null]])
    expect(w.find('.popup').exists()).toBe(false)
    // Enter on the field itself still opens it.
    await w.find('.trigger').trigger('keydown', { key: 'Enter' })
    expect(w.find('.popup').exists()).toBe(true)
  })

  it('a value from outside in another month moves the calendar there and reloads while open', async () => {
    const w = mountPicker({ placeholder: '筛选日期' })
    expect(w.find('.trigger-text').text()).toBe('筛选日期')
    await open(w)
    getMonthStats.mockClear()
    await w.setProps({ modelValue: '2025-07-04' })
    await flushPromises()
    expect(getMonthStats).toHaveBeenCalledWith('BG5ZZZ', 2025, 7)
    expect(title(w)[1]).toBe('7月')
    // The calendar keeps the month last shown when it is closed and opened again.
    await w.find('.backdrop').trigger('click')
    await open(w)
    expect(title(w)[1]).toBe('7月')
  })

  it('without an own callsign or when the statistics fail, days can be picked but carry no counts', async () => {
    const w = mountPicker({ fromCallsign: null })
    await open(w)
    expect(getMonthStats).not.toHaveBeenCalled()
    expect(w.findAll('.badge')).toHaveLength(0)
    expect(title(w)).toEqual(['2026年', '2月'])
    w.unmount()

    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    getMonthStats.mockRejectedValue(new Error('store gone'))
    const w2 = mountPicker()
    await open(w2)
    expect(err).toHaveBeenCalledWith('加载月度统计失败:', expect.any(Error))
    expect(w2.findAll('.badge')).toHaveLength(0)
    await w2.find('[data-date="2026-02-05"]').trigger('click')
    expect(w2.emitted('update:modelValue')).toEqual([['2026-02-05']])
  })

  it('removes its Escape listener when it goes', async () => {
    const remove = vi.spyOn(document, 'removeEventListener')
    const w = mountPicker()
    w.unmount()
    wrapper = null
    expect(remove).toHaveBeenCalledWith('keydown', expect.any(Function))
  })
})
