import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import StationListModal from './StationListModal.vue'
import StationControl from './StationControl.vue'
import { filterStations } from './stationFilter'
import type { ServerEntry } from '../station/apiClient'

const list: ServerEntry[] = [
  { uid: 1, name: 'K-Relay', isPinned: false },
  { uid: 12, name: 'Beta Net', isPinned: true },
  { uid: '123', name: 'gamma', isPinned: false },
  { uid: 4, name: 'Delta', isPinned: true },
]

describe('filterStations', () => {
  it.each([
    ['', [12, 4, 1, '123']],
    ['   ', [12, 4, 1, '123']],
    ['#12', [12]],
    ['# 123 ', ['123']],
    ['#', [12, 4, 1, '123']],
    ['#99', []],
    ['BETA', [12]],
    ['a', [12, 4, 1, '123']],
    ['elt', [4]],
  ])('search %j', (search, uids) => {
    expect(filterStations(list, search).map((s) => s.uid)).toEqual(uids)
  })
})

function tiles(w: ReturnType<typeof mount>) {
  return w.findAll('.tile')
}

describe('StationListModal', () => {
  it('"#" + uid shows only that relay; closing empties the search', async () => {
    const w = mount(StationListModal, { props: { visible: true, stationList: list } })
    await w.find('.search').setValue('#123')
    expect(tiles(w).map((t) => t.find('.name').text())).toEqual(['gamma'])
    await w.setProps({ visible: false })
    await w.setProps({ visible: true })
    expect((w.find('.search').element as HTMLInputElement).value).toBe('')
    expect(tiles(w)).toHaveLength(4)
  })

  it('marks the active tile, favourites and the primary badge', () => {
    const w = mount(StationListModal, {
      props: { visible: true, stationList: list, currentStation: { uid: '4', name: 'Delta' }, showPrimaryBadge: true },
    })
    const t = tiles(w)
    expect(t.map((x) => x.classes().includes('active'))).toEqual([false, true, false, false])
    expect(t[1].find('.badge').text()).toBe('主')
    expect(t[0].find('.pin').text()).toBe('已收藏')
    expect(t[0].find('.pin').attributes('title')).toBe('已在 YVO 收藏中')
    expect(t[2].find('.pin').text()).toBe('☆')
    expect(t[2].find('.pin').attributes('title')).toBe('添加收藏（功能尚未开放）')
  })

  it('choosing a tile by click, Enter or Space sends select then close; while loading it is ignored', async () => {
    const w = mount(StationListModal, { props: { visible: true, stationList: list } })
    await tiles(w)[2].trigger('click')
    await tiles(w)[3].trigger('keydown', { key: 'Enter' })
    await tiles(w)[0].trigger('keydown', { key: ' ' })
    expect(w.emitted('select')).toEqual([[1], ['123'], [12]])
    expect(w.emitted('close')).toHaveLength(3)
    await w.setProps({ loading: true })
    await tiles(w)[0].trigger('click')
    expect(w.emitted('select')).toHaveLength(3)
    expect(w.find('.refresh').text()).toBe('刷新中...')
    expect(w.find('.refresh').attributes('disabled')).toBeDefined()
  })

  it('empty texts while loading and without relays', async () => {
    const w = mount(StationListModal, { props: { visible: true, loading: true } })
    expect(w.find('.empty').text()).toBe('加载中...')
    await w.setProps({ loading: false })
    expect(w.find('.empty').text()).toBe('暂无服务器')
    await w.find('.refresh').trigger('click')
    expect(w.emitted('refresh')).toHaveLength(1)
  })

  it('opening centres the active tile in the body', async () => {
    const many: ServerEntry[] = Array.from({ length: 40 }, (_, i) => ({ uid: i, name: 'R' + i, isPinned: false }))
    const w = mount(StationListModal, {
      attachTo: document.body,
      props: { visible: false, stationList: many, currentStation: { uid: 31, name: 'R31' } },
    })
    // jsdom has no layout: give the body and tiles their boxes.
    const proto = HTMLElement.prototype
    const rect = proto.getBoundingClientRect
    const orig = Object.getOwnPropertyDescriptor(proto, 'clientHeight')
    Object.defineProperty(proto, 'clientHeight', { configurable: true, get: () => 400 })
    proto.getBoundingClientRect = function (this: HTMLElement) {
      if (this.classList.contains('list-body')) return { top: 100, height: 400 } as DOMRect
      if (this.classList.contains('tile')) {
        const index = Number(this.dataset.uid)
        return { top: 100 + Math.floor(index / 2) * 50, height: 40 } as DOMRect
      }
      return rect.call(this)
    }
    try {
      await w.setProps({ visible: true })
      await nextTick()
      const body = w.find('.list-body').element as HTMLElement
      // Row 15 at 750 px from the body top: 750 - 200 + 20.
      expect(body.scrollTop).toBe(570)
    } finally {
      proto.getBoundingClientRect = rect
      if (orig) Object.defineProperty(proto, 'clientHeight', orig)
      w.unmount()
    }
  })
})

describe('StationControl', () => {
  it.each([
    [{ connected: false }, '未连接', true],
    [{ connected: true }, '加载中...', false],
    [{ connected: true, isBusy: true, currentStation: { uid: 1, name: 'K-Relay' } }, 'K-Relay▼', true],
    [{ connected: true, currentStation: { uid: 1, name: 'K-Relay' }, showPrimaryBadge: true }, 'K-Relay主▼', false],
  ])('%j', (props, centre, disabled) => {
    const w = mount(StationControl, { props })
    expect(w.find('.current').text().replace(/\s+/g, '')).toBe(centre)
    expect(w.find('.prev').attributes('disabled') !== undefined).toBe(disabled)
    expect(w.find('.next').attributes('disabled') !== undefined).toBe(disabled)
  })

  it('the centre opens the list only with a relay', async () => {
    const w = mount(StationControl, { props: { connected: true } })
    await w.find('.current').trigger('click')
    expect(w.emitted('open-list')).toBeUndefined()
    await w.setProps({ currentStation: { uid: 1, name: 'K' } })
    await w.find('.current').trigger('click')
    expect(w.emitted('open-list')).toHaveLength(1)
  })
})
