import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

const lookups: string[] = []
vi.mock('../frame/navigation', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../frame/navigation')>()),
  gridToAddress: vi.fn(async (grid: string) => {
    lookups.push(grid)
    if (grid.startsWith('BAD')) throw new Error('boom')
    if (grid === 'OL72') return { province: '北京市', city: '北京市', district: '朝阳区' }
    return { province: '浙江省', city: '杭州市', district: '' }
  }),
}))

import SpeakingHistoryModal from './SpeakingHistoryModal.vue'
import type { SpeakingHistoryEntry } from './types'

const T0 = new Date('2026-05-01T08:00:00Z').getTime()

function entry(callsign: string, startAgo: number, endAgo: number | null, extra: Partial<SpeakingHistoryEntry> = {}) {
  return { callsign, grid: '', startTime: T0 - startAgo, endTime: endAgo === null ? null : T0 - endAgo, ...extra }
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(T0)
  lookups.length = 0
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

function rowTexts(w: ReturnType<typeof mount>) {
  return w.findAll('.history-row').map((r) => ({
    when: r.find('.when').text(),
    duration: r.find('.duration').text(),
  }))
}

describe('SpeakingHistoryModal', () => {
  it('minutes ago and durations, with the open entry kept current by the 1 s clock', async () => {
    const w = mount(SpeakingHistoryModal, {
      props: {
        visible: true,
        history: [
          entry('BG5AAA', 5_000, null),
          entry('BG5BBB', 40_000, 30_000),
          entry('BG5CCC', 100_000, 61_000),
          entry('BG5DDD', 7_700_000, 73_000),
        ],
      },
    })
    expect(rowTexts(w)).toEqual([
      { when: '正在发言', duration: '00:05' },
      { when: '刚刚', duration: '00:10' },
      { when: '1分钟前', duration: '00:39' },
      { when: '1分钟前', duration: '127:07' },
    ])
    await vi.advanceTimersByTimeAsync(60_000)
    expect(rowTexts(w)).toEqual([
      { when: '正在发言', duration: '01:05' },
      { when: '1分钟前', duration: '00:10' },
      { when: '2分钟前', duration: '00:39' },
      { when: '2分钟前', duration: '127:07' },
    ])
    w.unmount()
    expect(vi.getTimerCount()).toBe(0)
  })

  it('the own row is not clickable; any other row asks for its records', async () => {
    const w = mount(SpeakingHistoryModal, {
      props: { visible: true, selectedFromCallsign: 'BG5ME', history: [entry('BG5ME', 10, 5), entry('BG5YOU', 10, 5)] },
    })
    const rows = w.findAll('.history-row')
    expect(rows[0].classes()).toContain('own')
    expect(rows[0].find('.you').text()).toBe('您')
    await rows[0].trigger('click')
    expect(w.emitted('show-callsign-records')).toBeUndefined()
    await rows[1].trigger('click')
    expect(w.emitted('show-callsign-records')).toEqual([['BG5YOU']])
  })

  it('second line: server name cut to 10 characters, grid, and the looked-up place', async () => {
    const w = mount(SpeakingHistoryModal, {
      props: {
        visible: true,
        history: [
          entry('BG5AAA', 10, 5, { grid: 'OM89', serverUid: 7, serverName: 'ABCDEFGHIJKL' }),
          entry('BG5BBB', 10, 5, { grid: 'OL72' }),
          entry('BG5CCC', 10, 5, { grid: 'BAD1' }),
          entry('BG5DDD', 10, 5, { grid: 'OM89' }),
          entry('BG5EEE', 10, 5),
        ],
      },
    })
    await flushPromises()
    // Each distinct grid once, one after another.
    expect(lookups).toEqual(['OM89', 'OL72', 'BAD1'])
    const rows = w.findAll('.history-row')
    expect(rows[0].find('.server').text()).toBe('ABCDEFGHIJ...')
    expect(rows[0].find('.place').text()).toBe('浙江省-杭州市')
    expect(rows[1].find('.place').text()).toBe('北京市-朝阳区')
    expect(rows[2].find('.place').exists()).toBe(false)
    expect(rows[4].find('.detail').exists()).toBe(false)
    expect(console.error).toHaveBeenCalledWith('[SpeakingHistoryModal] grid 转地址失败: BAD1', 'boom')
  })

  it('looks nothing up while closed; open, each grid once however often the list changes, and one line for a lasting failure', async () => {
    const list = (n: number) => [
      entry('BG5AAA', 10, 5, { grid: 'OM89' }),
      entry('BG5BBB', 10, 5, { grid: 'BAD1' }),
      entry('BG5CCC', 10, 5, { grid: 'BAD2' }),
      entry('BG5N' + n, 10, 5, { grid: 'OM89' }),
    ]
    const w = mount(SpeakingHistoryModal, { props: { visible: false, history: list(0) } })
    // A busy station changes the history list every few seconds.
    for (let n = 1; n <= 20; n++) {
      await w.setProps({ history: list(n) })
      await flushPromises()
    }
    expect(lookups).toEqual([])

    await w.setProps({ visible: true })
    for (let n = 21; n <= 40; n++) {
      await w.setProps({ history: list(n) })
      await flushPromises()
    }
    expect(lookups).toEqual(['OM89', 'BAD1', 'BAD2'])
    expect(w.findAll('.place').map((p) => p.text())).toEqual(['浙江省-杭州市', '浙江省-杭州市'])
    const failures = vi.mocked(console.error).mock.calls.filter(([text]) => String(text).includes('grid 转地址失败'))
    expect(failures).toHaveLength(1)

    // Opened again: the failed grids get one more try, the known place is kept.
    await w.setProps({ visible: false })
    await w.setProps({ visible: true })
    await flushPromises()
    expect(lookups).toEqual(['OM89', 'BAD1', 'BAD2', 'BAD1', 'BAD2'])
    expect(vi.mocked(console.error).mock.calls.filter(([text]) => String(text).includes('grid 转地址失败'))).toHaveLength(1)
    w.unmount()
  })

  it('multi-address mode shows every address with its tag; badges', () => {
    const w = mount(SpeakingHistoryModal, {
      props: {
        visible: true,
        multiSelectMode: true,
        activeAddressId: 'a',
        addressList: [
          { id: 'a', numId: 1, name: 'A', host: 'h1', protocol: 'ws' },
          { id: 'b', numId: 2, name: 'B', host: 'h2', protocol: 'ws' },
        ],
        history: [entry('ONLYPRIMARY', 10, 5)],
        allSpeakingHistories: [
          { ...entry('BG5AAA', 10, 5), addressId: 'a' },
          { ...entry('BG5BBB', 10, 5), addressId: 'b' },
        ],
        todayContactedCallsigns: new Set(['BG5BBB']),
        contactCounts: new Map([['BG5BBB', 3]]),
      },
    })
    const rows = w.findAll('.history-row')
    expect(rows.map((r) => r.find('.tag').text())).toEqual(['主', '2'])
    expect(rows[1].find('.star').text()).toBe('⭐')
    expect(rows[1].find('.count').text()).toBe('x3')
    expect(rows[0].find('.count').exists()).toBe(false)
  })

  it('empty list, close by × and by the backdrop, switcher requests passed on', async () => {
    const w = mount(SpeakingHistoryModal, {
      props: { visible: true, stationConnected: true, currentStation: { uid: 1, name: 'K-Relay' } },
    })
    expect(w.find('.empty').text()).toBe('暂无1小时内的发言记录')
    await w.find('.close-btn').trigger('click')
    await w.find('.history-overlay').trigger('click')
    await w.find('.history-box').trigger('click')
    expect(w.emitted('close')).toHaveLength(2)
    await w.find('.step.next').trigger('click')
    await w.find('.step.prev').trigger('click')
    await w.find('.current').trigger('click')
    expect(w.emitted('station-next')).toHaveLength(1)
    expect(w.emitted('station-prev')).toHaveLength(1)
    expect(w.emitted('station-open-list')).toHaveLength(1)
  })
})
