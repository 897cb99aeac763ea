import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import type { Top20Result } from '../logstore/types'

const lookups: string[] = []
vi.mock('../frame/navigation', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../frame/navigation')>()),
  gridToAddress: vi.fn(async (grid: string) => {
    lookups.push(grid)
    if (grid === 'BAD1') throw new Error('lookup down')
    return { grid, province: '北京市', city: '北京市', district: '东城区' }
  }),
}))

import Top20Summary from './Top20Summary.vue'

function result(): Top20Result {
  return {
    toCallsign: [
      { toCallsign: 'BG5AAA', count: 9 },
      { toCallsign: '', count: 4 },
      { toCallsign: 'BG5CCC', count: 2 },
      { toCallsign: 'BG5DDD', count: 1 },
    ],
    toGrid: [
      { toGrid: 'OM89', count: 7 },
      { toGrid: 'BAD1', count: 3 },
      { toGrid: '', count: 2 },
    ],
    relayName: [
      { relayName: 'K-Relay', relayAdmin: 'BG5ADM', count: 8 },
      { relayName: 'Echo', relayAdmin: '', count: 5 },
      { relayName: '', relayAdmin: '', count: 1 },
    ],
  }
}

const entries = (w: ReturnType<typeof mount>, card: string) =>
  w.findAll(`.card-${card} .entry`).map((e) => [e.find('.rank').text(), e.find('.name').text(), e.find('.count').text()])

beforeEach(() => {
  lookups.length = 0
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

describe('Top20Summary', () => {
  it('draws the three cards in order with ranks, names and counts', async () => {
    const w = mount(Top20Summary, { props: { top20Result: result(), dbLoaded: true } })
    await flushPromises()
    expect(w.findAll('.card-title').map((c) => c.text())).toEqual(['对方呼号 TOP20', '接收网格 TOP20', '中继名称 TOP20'])
    expect(entries(w, 'callsign')).toEqual([
      ['1', 'BG5AAA', '9'],
      ['2', '-', '4'],
      ['3', 'BG5CCC', '2'],
      ['4', 'BG5DDD', '1'],
    ])
    expect(w.findAll('.card-callsign .entry').map((e) => e.classes().find((c) => c.startsWith('top-')) ?? '')).toEqual([
      'top-1',
      'top-2',
      'top-3',
      '',
    ])
    expect(entries(w, 'relay')).toEqual([
      ['1', 'K-Relay（BG5ADM）', '8'],
      ['2', 'Echo', '5'],
      ['3', '-', '1'],
    ])
    const grids = w.findAll('.card-grid .entry')
    expect(grids.map((g) => g.find('.name').text())).toEqual(['OM89', 'BAD1', '-'])
    expect(grids[0].find('.sub').text()).toBe('北京市-东城区')
    expect(grids[0].find('.sub').attributes('title')).toBe('北京市-东城区')
    expect(grids[1].find('.sub').exists()).toBe(false)
  })

  it('asks for each grid once while it lives, a failed one included', async () => {
    const w = mount(Top20Summary, { props: { top20Result: result(), dbLoaded: true } })
    await flushPromises()
    await w.setProps({ top20Result: { ...result(), toGrid: [...result().toGrid, { toGrid: 'PM01', count: 1 }] } })
    await flushPromises()
    expect(lookups).toEqual(['OM89', 'BAD1', 'PM01'])
  })

  it.each([
    [false, result(), '暂无通联数据'],
    [true, { toCallsign: [], toGrid: [], relayName: [] }, null],
  ])('loaded %s: the empty texts', (loaded, data, title) => {
    const w = mount(Top20Summary, { props: { top20Result: data, dbLoaded: loaded } })
    if (title) expect(w.find('.empty-title').text()).toBe(title)
    else expect(w.findAll('.no-data').map((n) => n.text())).toEqual(['暂无数据', '暂无数据', '暂无数据'])
    expect(mount(Top20Summary, { props: { top20Result: null, dbLoaded: true } }).text()).toBe('')
  })
})
