import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import type { OldFriend } from '../logstore/types'

const lookups: string[] = []
const failing = new Set<string>()
vi.mock('../frame/navigation', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../frame/navigation')>()),
  gridToAddress: vi.fn(async (grid: string) => {
    lookups.push(grid)
    if (failing.has(grid)) throw new Error('lookup down')
    return { grid, province: '浙江省', city: '杭州市' }
  }),
}))

import OldFriendsList from './OldFriendsList.vue'
import type { OldFriendsWindow } from './dataQuery'
import { installIntersectionStub } from './testing/intersectionStub'

const NOW = Date.parse('2026-05-03T06:00:00Z')
const TODAY = NOW / 1000 - 600
const LAST_WEEK = NOW / 1000 - 7 * 86400

/** n friends in query order (count descending); the given positions were contacted today. */
function friends(n: number, today: number[] = [], grid = (i: number) => 'G' + i): OldFriend[] {
  return Array.from({ length: n }, (_, i) => ({
    toCallsign: 'BF' + String(i).padStart(2, '0'),
    toGrid: grid(i),
    count: 200 - i,
    firstTime: LAST_WEEK - 86400 * 300,
    latestTime: today.includes(i) ? TODAY : LAST_WEEK - i,
  }))
}
function windowOf(all: OldFriend[], count: number): OldFriendsWindow {
  return { data: all.slice(0, count), total: all.length, page: 1, pageSize: 25, totalPages: Math.ceil(all.length / 25) }
}
function mountList(all: OldFriend[], props: Record<string, unknown> = {}) {
  const count = (props.oldFriendsDisplayCount as number | undefined) ?? 25
  return mount(OldFriendsList, {
    props: { oldFriendsResult: windowOf(all, count), oldFriendsAllData: all, oldFriendsDisplayCount: count, dbLoaded: true, ...props },
  })
}
const cardNames = (w: ReturnType<typeof mountList>) => w.findAll('.friend-card .callsign').map((c) => c.text())

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
  vi.setSystemTime(NOW)
  lookups.length = 0
  failing.clear()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

describe('OldFriendsList', { timeout: 30_000 }, () => {
  it('with today first, the 27th and 28th of 30 friends (contacted today) open the first window of 25', () => {
    const all = friends(30, [26, 27])
    const w = mountList(all, { prioritizeToday: true })
    const names = cardNames(w)
    expect(names).toHaveLength(25)
    expect(names.slice(0, 3)).toEqual(['BF26', 'BF27', 'BF00'])
    expect(w.findAll('.friend-card').map((c) => c.classes().includes('today')).slice(0, 3)).toEqual([true, true, false])
  })

  it('without today first a friend of today keeps its place and its today colours', () => {
    const all = friends(30, [26, 27])
    expect(cardNames(mountList(all))).not.toContain('BF26')
    const w = mountList(all, { oldFriendsDisplayCount: 30 })
    const cards = w.findAll('.friend-card')
    expect(cardNames(w)[26]).toBe('BF26')
    expect(cards[26].classes()).toContain('today')
    expect(cards[25].classes()).not.toContain('today')
  })

  it('a card shows the count, the grid with its city, the first and latest contact, and opens the records', async () => {
    const all: OldFriend[] = [
      { toCallsign: 'BG5AAA', toGrid: 'OM89', count: 4, firstTime: LAST_WEEK, latestTime: TODAY },
      { toCallsign: '', toGrid: undefined, count: 2, firstTime: LAST_WEEK, latestTime: LAST_WEEK },
    ]
    const w = mountList(all)
    await flushPromises()
    const [first, blank] = w.findAll('.friend-card')
    expect(first.find('.callsign-line').text()).toBe('BG5AAA x4')
    expect(first.find('.grid-line').text()).toBe('OM89 杭州市')
    const [firstLine, latestLine] = first.findAll('.time-line').map((l) => l.text())
    expect(firstLine).toMatch(/^首次：\d{4}-\d\d-\d\d \d\d:\d\d$/)
    expect(latestLine).toMatch(/^最新：\d{4}-\d\d-\d\d \d\d:\d\d$/)
    expect(blank.find('.callsign-line').text()).toBe('- x2')
    expect(blank.find('.grid-line').text()).toBe('-')
    await first.trigger('click')
    expect(w.emitted('show-records')).toEqual([['BG5AAA']])
  })

  it('looks up the grids of the cards shown only, widening with the window', async () => {
    const all = friends(300)
    const w = mountList(all)
    await flushPromises()
    expect(lookups).toHaveLength(25)
    expect(lookups[0]).toBe('G0')
    await w.setProps({ oldFriendsDisplayCount: 50, oldFriendsResult: windowOf(all, 50) })
    await flushPromises()
    expect(lookups).toHaveLength(50)
    expect(new Set(lookups).size).toBe(50)
  })

  it('a grid that came back empty is asked again after the next query, not on widening', async () => {
    failing.add('G1')
    const all = friends(40)
    const w = mountList(all)
    await flushPromises()
    expect(w.findAll('.grid-line')[1].text()).toBe('G1')
    await w.setProps({ oldFriendsDisplayCount: 40, oldFriendsResult: windowOf(all, 40) })
    await flushPromises()
    expect(lookups.filter((g) => g === 'G1')).toHaveLength(1)
    failing.clear()
    const again = friends(40)
    await w.setProps({ oldFriendsAllData: again, oldFriendsDisplayCount: 25, oldFriendsResult: windowOf(again, 25) })
    await flushPromises()
    expect(lookups.filter((g) => g === 'G1')).toHaveLength(2)
    expect(lookups.filter((g) => g === 'G2')).toHaveLength(1)
    expect(w.findAll('.grid-line')[1].text()).toBe('G1 杭州市')
  })

  it('the sentinel asks for more while there is more, and says when the end is reached', async () => {
    const io = installIntersectionStub()
    try {
      const all = friends(60)
      const w = mountList(all, { hasMore: true })
      expect(io.observers).toHaveLength(1)
      expect(io.observers[0].options).toMatchObject({ root: null, rootMargin: '100px', threshold: 0 })
      io.showAll()
      expect(w.emitted('load-more')).toHaveLength(1)
      await w.setProps({ loadingMore: true })
      io.showAll()
      expect(w.emitted('load-more')).toHaveLength(1)
      expect(w.find('.sentinel').text()).toBe('加载中...')
      // Rebuilt 100 ms after the window changes.
      await w.setProps({ loadingMore: false, hasMore: false, oldFriendsDisplayCount: 60, oldFriendsResult: windowOf(all, 60) })
      await vi.advanceTimersByTimeAsync(99)
      expect(io.observers).toHaveLength(1)
      await vi.advanceTimersByTimeAsync(1)
      expect(io.observers).toHaveLength(2)
      expect(io.observers[0].disconnected).toBe(true)
      io.showAll()
      expect(w.emitted('load-more')).toHaveLength(1)
      expect(w.find('.sentinel').text()).toBe('没有更多数据')
      w.unmount()
      expect(io.observers[1].disconnected).toBe(true)
    } finally {
      io.restore()
    }
  })

  it.each([
    [false, null, '暂无通联数据'],
    [true, windowOf([], 25), '暂无老朋友'],
  ])('loaded %s: "%s"; loaded without a result nothing', (loaded, result, title) => {
    const w = mount(OldFriendsList, { props: { dbLoaded: loaded, oldFriendsResult: result } })
    expect(w.find('.empty-title').text()).toBe(title)
    expect(mount(OldFriendsList, { props: { dbLoaded: true, oldFriendsResult: null } }).text()).toBe('')
  })
})
