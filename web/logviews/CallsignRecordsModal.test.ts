import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import type { CallsignRecordList, QsoLog } from '../logstore/types'

const lookups: string[] = []
vi.mock('../frame/navigation', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../frame/navigation')>()),
  gridToAddress: vi.fn(async (grid: string) => {
    lookups.push(grid)
    if (grid === 'BAD1') throw new Error('boom')
    return { province: '浙江省', city: '杭州市', district: '西湖区' }
  }),
}))
const switchRelayByName = vi.fn()
vi.mock('../station/relaySwitch', () => ({ switchRelayByName: (...args: unknown[]) => switchRelayByName(...args) }))

import CallsignRecordsModal from './CallsignRecordsModal.vue'
import { callsignLookupUrl } from './callsignLookup'
import { ToastService } from '../frame/toastService'
import { closeTopmostModal, resetModalBackStackForTests } from '../frame/modalBackStack'

const NOW = new Date('2026-05-01T12:00:00Z').getTime()
const TODAY = NOW / 1000 - 3600
const EARLIER = NOW / 1000 - 5 * 86400

function rec(timestamp: number, extra: Partial<QsoLog> = {}): QsoLog {
  return {
    timestamp,
    toCallsign: 'BG5AAA',
    toGrid: 'OM89',
    fromCallsign: 'BG5ME',
    fromGrid: 'OM99',
    freqHz: 1455000,
    relayName: 'K-Relay',
    ...extra,
  }
}

function records(list: QsoLog[]): CallsignRecordList {
  return { data: list, total: list.length, columns: [] }
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  vi.setSystemTime(NOW)
  localStorage.clear()
  localStorage.setItem('yvo_setting_callsignLookupBase', 'https://lookup.example/')
  lookups.length = 0
  switchRelayByName.mockReset()
  resetModalBackStackForTests()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

describe('callsignLookupUrl', () => {
  it.each([
    [' bg5aaa ', 'https://lookup.example/db/BG5AAA'],
    ['BG5AAA', 'https://lookup.example/db/BG5AAA'],
    ['BG5/AA', 'https://lookup.example/db/BG5%2FAA'],
    ['  ', ''],
  ])('%j -> %s', (callsign, url) => {
    expect(callsignLookupUrl(callsign)).toBe(url)
  })

  it.each(['', 'javascript:alert(1)', 'http://lookup.example', 'not a url'])('no link for the base %j', (base) => {
    localStorage.setItem('yvo_setting_callsignLookupBase', base)
    expect(callsignLookupUrl('BG5AAA')).toBe('')
  })
})

describe('CallsignRecordsModal', () => {
  it('draws one card per record with every row, today marked and the highlight outlined', async () => {
    const w = mount(CallsignRecordsModal, {
      props: {
        visible: true,
        callsign: 'BG5AAA',
        records: records([rec(TODAY, { relayAdmin: 'bg5adm', toComment: '73 <b>hi</b>' }), rec(EARLIER, { relayName: '' })]),
        highlightTimestamp: EARLIER,
      },
    })
    await flushPromises()
    expect(w.find('.records-title').text()).toBe('BG5AAA ⭐ 2')
    const cards = w.findAll('.record-card')
    expect(cards).toHaveLength(2)
    expect(cards[0].classes()).toContain('today')
    expect(cards[1].classes()).not.toContain('today')
    expect(cards[1].classes()).toContain('highlighted')
    expect(cards[0].classes()).not.toContain('highlighted')
    const first = cards[0].text()
    expect(first).toContain('频率：145.5000 MHz')
    expect(first).toContain('接收方：BG5AAA / OM89')
    expect(first).toContain('发送方：BG5ME / OM99')
    expect(first).toContain('中继：K-Relay （ bg5adm ） ')
    // Comments are text, never markup.
    expect(cards[0].find('.comment').text()).toBe('73 <b>hi</b>')
    expect(cards[0].find('.comment b').exists()).toBe(false)
    expect(cards[0].find('a[href="https://lookup.example/db/BG5ADM"]').exists()).toBe(true)
    // No relay: "-", no brackets without an administrator, no comment row.
    expect(cards[1].text()).toContain('中继：-')
    expect(cards[1].text()).not.toContain('（')
    expect(cards[1].text()).not.toContain('留言：')
    expect(cards[0].findAll('.place').map((p) => p.text())).toEqual(['浙江省-杭州市-西湖区', '浙江省-杭州市-西湖区'])
  })

  it('looks each grid up once for the life of the dialog, a failure included', async () => {
    const w = mount(CallsignRecordsModal, {
      props: { visible: true, callsign: 'X', records: records([rec(TODAY, { toGrid: 'BAD1' }), rec(EARLIER)]) },
    })
    await flushPromises()
    expect(lookups).toEqual(['BAD1', 'OM99', 'OM89'])
    await w.setProps({ visible: false })
    await w.setProps({ visible: true, records: records([rec(TODAY, { toGrid: 'BAD1', fromGrid: 'PM01' })]) })
    await flushPromises()
    expect(lookups).toEqual(['BAD1', 'OM99', 'OM89', 'PM01'])
    expect(w.findAll('.record-card')[0].findAll('.place')).toHaveLength(1)
  })

  it('links open in the system browser and carry a safe new-window target', async () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null)
    const w = mount(CallsignRecordsModal, { props: { visible: true, callsign: ' bg5aaa', records: records([rec(TODAY)]) } })
    const link = w.find('.records-title a')
    expect(link.attributes('href')).toBe('https://lookup.example/db/BG5AAA')
    expect(link.attributes('target')).toBe('_blank')
    expect(link.attributes('rel')).toBe('noopener noreferrer')
    await link.trigger('click')
    expect(open).toHaveBeenCalledWith('https://lookup.example/db/BG5AAA', '_blank', 'noopener,noreferrer')
  })

  it('switches the relay by name, one at a time, and reports the relay read back', async () => {
    let finish!: (v: unknown) => void
    switchRelayByName.mockImplementation(() => new Promise((resolve) => (finish = resolve)))
    const success = vi.spyOn(ToastService, 'success')
    const w = mount(CallsignRecordsModal, {
      props: {
        visible: true,
        callsign: 'X',
        records: records([rec(TODAY), rec(EARLIER, { relayName: 'Other' })]),
        yvoAddress: '10.0.0.2:80',
        protocol: 'ws',
      },
    })
    const buttons = w.findAll('.relay-btn')
    expect(buttons[0].attributes('title')).toBe('切换到 K-Relay')
    await buttons[0].trigger('click')
    await buttons[1].trigger('click')
    expect(switchRelayByName).toHaveBeenCalledTimes(1)
    expect(switchRelayByName).toHaveBeenCalledWith('K-Relay', '10.0.0.2:80', 'ws')
    expect(w.findAll('.relay-btn')[0].attributes('disabled')).toBeDefined()
    finish({ station: { uid: 1, name: 'K-Relay' }, current: { uid: 1, name: 'K-Relay (read back)' } })
    await flushPromises()
    expect(success).toHaveBeenCalledWith('已切换到：K-Relay (read back)')
    expect(w.findAll('.relay-btn')[0].attributes('disabled')).toBeUndefined()
  })

  it.each([
    [new Error('未在中继列表中找到「K-Relay」'), '未在中继列表中找到「K-Relay」'],
    [new Error(''), '切换中继失败'],
  ])('a failed switch shows its message and re-enables the button', async (error, message) => {
    switchRelayByName.mockRejectedValue(error)
    const fail = vi.spyOn(ToastService, 'error')
    const w = mount(CallsignRecordsModal, { props: { visible: true, callsign: 'X', records: records([rec(TODAY)]) } })
    await w.find('.relay-btn').trigger('click')
    await flushPromises()
    expect(fail).toHaveBeenCalledWith(message)
    expect(w.find('.relay-btn').attributes('disabled')).toBeUndefined()
  })

  it('scrolls the highlighted card to the middle of the body 100 ms after drawing', async () => {
    const list = Array.from({ length: 10 }, (_, i) => rec(TODAY - i * 86400))
    const w = mount(CallsignRecordsModal, {
      attachTo: document.body,
      props: { visible: false, callsign: 'X', records: records(list), highlightTimestamp: TODAY - 7 * 86400 },
    })
    const proto = HTMLElement.prototype
    const rect = proto.getBoundingClientRect
    const orig = Object.getOwnPropertyDescriptor(proto, 'clientHeight')
    const scrolls: unknown[] = []
    const scrollTo = vi.fn(function (this: HTMLElement, opts: unknown) {
      scrolls.push(opts)
    })
    Object.defineProperty(proto, 'clientHeight', { configurable: true, get: () => 300 })
    ;(proto as unknown as { scrollTo: unknown }).scrollTo = scrollTo
    proto.getBoundingClientRect = function (this: HTMLElement) {
      if (this.classList.contains('records-body')) return { top: 50, height: 300 } as DOMRect
      if (this.classList.contains('record-card')) {
        const index = [...this.parentElement!.children].indexOf(this)
        return { top: 50 + index * 120, height: 100 } as DOMRect
      }
      return rect.call(this)
    }
    try {
      await w.setProps({ visible: true })
      await flushPromises()
      await vi.advanceTimersByTimeAsync(99)
      expect(scrolls).toEqual([])
      await vi.advanceTimersByTimeAsync(1)
      // Card 7 at 840 px: 840 - 150 + 50.
      expect(scrolls).toEqual([{ top: 740, behavior: 'smooth' }])
      // Opened without a highlight (an old-friends card): no scrolling at all.
      await w.setProps({ visible: false, highlightTimestamp: null })
      await w.setProps({ visible: true })
      await vi.advanceTimersByTimeAsync(500)
      expect(scrolls).toHaveLength(1)
    } finally {
      proto.getBoundingClientRect = rect
      if (orig) Object.defineProperty(proto, 'clientHeight', orig)
      w.unmount()
    }
  })

  it('without records shows the empty text; × and the overlay close', async () => {
    const w = mount(CallsignRecordsModal, { props: { visible: true, callsign: '', records: null } })
    expect(w.find('.records-title').text()).toBe('- ⭐ 0')
    expect(w.find('.empty').text()).toBe('暂无记录')
    await w.find('.close-btn').trigger('click')
    await w.find('.records-overlay').trigger('click')
    await w.find('.records-dialog').trigger('click')
    expect(w.emitted('close')).toHaveLength(2)
  })

  it('Back closes it ahead of a lower-priority dialog, and it stops counting as open at once', async () => {
    const { registerModal, openModalCount } = await import('../frame/modalBackStack')
    const other = vi.fn()
    registerModal(() => true, other, 50)
    const w = mount(CallsignRecordsModal, { props: { visible: true, callsign: 'X', records: records([]) } })
    expect(openModalCount()).toBe(2)
    closeTopmostModal()
    expect(w.emitted('close')).toHaveLength(1)
    expect(other).not.toHaveBeenCalled()
    expect(openModalCount()).toBe(1)
    await w.setProps({ visible: false })
    await w.setProps({ visible: true })
    expect(openModalCount()).toBe(2)
    w.unmount()
    expect(openModalCount()).toBe(1)
  })
})
