// The old-friends and TOP20 pages on a real local log (fake-indexeddb), wired to
// `dataQuery` the way the main layout wires them.
import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'

vi.mock('../frame/navigation', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../frame/navigation')>()),
  gridToAddress: vi.fn(async () => ({ grid: 'OM89', province: '北京市', city: '北京市' })),
}))

import { useSettingsStore } from '../live/settings'
import { addRecords, clearLogDatabase } from '../logstore/logDatabase'
import type { QsoLog } from '../logstore/types'
import OldFriendsView from './OldFriendsView.vue'
import { installIntersectionStub } from './testing/intersectionStub'
import { logPageMount } from './testing/logPageMount'
import Top20View from './Top20View.vue'

const OWN = 'BG5ME'
const NOW = Date.parse('2026-05-03T06:00:00Z')
const DAY = 86_400

/** 60 friends: friend i was contacted on (60 - i) UTC days, the last of them i days ago. */
function log(): QsoLog[] {
  const out: QsoLog[] = []
  const today = Math.floor(NOW / 1000 / DAY) * DAY
  for (let i = 0; i < 60; i++) {
    const call = (i % 2 ? 'BG' : 'BH') + String(i).padStart(2, '0') + 'X'
    for (let d = 0; d < 60 - i; d++) out.push({ timestamp: today - (i + d) * DAY + 3600, fromCallsign: OWN, toCallsign: call, toGrid: 'OM89' })
  }
  return out
}

let pinia: Pinia
const page = logPageMount(OWN)
const mountView = (component: typeof OldFriendsView | typeof Top20View) => page.mount(component, pinia)
const settle = page.settle

const cards = (w: VueWrapper) => w.findAll('.friend-card .callsign').map((c) => c.text())

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
  vi.setSystemTime(NOW)
  localStorage.clear()
  pinia = createPinia()
  setActivePinia(pinia)
  await clearLogDatabase()
  await addRecords(log())
})
afterEach(() => {
  page.unmount()
  vi.useRealTimers()
})

describe('OldFriendsView', { timeout: 30_000 }, () => {
  it('lists 25 friends by count with the friend count, and widens to 50 and 60 as the end scrolls into view', async () => {
    const io = installIntersectionStub()
    try {
      const { w, dq } = mountView(OldFriendsView)
      await settle()
      // the sentinel's observer is rebuilt 100 ms after the result lands
      await settle(100)
      expect(dq.currentQueryType).toBe('oldFriends')
      expect(w.find('.friend-count').text()).toBe('老友数：60')
      expect(cards(w)).toHaveLength(25)
      expect(w.find('.friend-card .callsign-line').text()).toBe('BH00X x60')
      for (const n of [50, 60]) {
        io.showAll()
        await settle(100)
        expect(cards(w)).toHaveLength(n)
      }
      expect(w.find('.sentinel').text()).toBe('没有更多数据')
      io.showAll()
      await settle(100)
      expect(cards(w)).toHaveLength(60)
    } finally {
      io.restore()
    }
  })

  it('a search typed in lower case lists, 300 ms after the last key, the friends containing it in any case', async () => {
    const { w } = mountView(OldFriendsView)
    await settle()
    page.queries = 0
    const field = w.find('#old-friends-search')
    await field.setValue('g1')
    await vi.advanceTimersByTimeAsync(200)
    await field.setValue('g1-')
    expect((field.element as HTMLInputElement).value).toBe('G1')
    await vi.advanceTimersByTimeAsync(299)
    expect(page.queries).toBe(0)
    await settle(1)
    expect(page.queries).toBe(1)
    expect(cards(w)).toEqual(['BG11X', 'BG13X', 'BG15X', 'BG17X', 'BG19X'])
    expect(w.find('.friend-count').text()).toBe('老友数：5')
  })

  it('the today-first switch is stored and brings a friend from far down the list to the front', async () => {
    await addRecords([{ timestamp: NOW / 1000 - 60, fromCallsign: OWN, toCallsign: 'BH40X', toGrid: 'OM89' }])
    const { w } = mountView(OldFriendsView)
    await settle()
    expect(cards(w)).not.toContain('BH40X')
    const chip = w.find('.today-first')
    expect(chip.classes()).not.toContain('active')
    await chip.trigger('click')
    await flushPromises()
    expect(useSettingsStore().prioritizeToday).toBe(true)
    expect(localStorage.getItem('yvo_prioritize_today')).toBe('true')
    expect(w.find('.today-first').classes()).toContain('active')
    expect(cards(w).slice(0, 3)).toEqual(['BH00X', 'BH40X', 'BG01X'])
    expect(w.findAll('.friend-card').map((c) => c.classes().includes('today')).slice(0, 3)).toEqual([true, true, false])
  })

  it('a card opens the records of its callsign', async () => {
    const { w } = mountView(OldFriendsView)
    await settle()
    await w.findAll('.friend-card')[2].trigger('click')
    expect(w.emitted('show-callsign-records')).toEqual([['BH02X']])
  })
})

describe('Top20View', () => {
  it('takes its query type when shown and ranks callsign-days', async () => {
    const { w, dq } = mountView(Top20View)
    await settle()
    expect(dq.currentQueryType).toBe('top20Summary')
    expect(page.queries).toBe(1)
    const first = w.findAll('.card-callsign .entry').slice(0, 3).map((e) => [e.find('.name').text(), e.find('.count').text()])
    expect(first).toEqual([
      ['BH00X', '60'],
      ['BG01X', '59'],
      ['BH02X', '58'],
    ])
    expect(w.findAll('.card-callsign .entry')).toHaveLength(20)
    expect(w.find('.card-grid .entry .count').text()).toBe(String((60 * 61) / 2))
  })
})
