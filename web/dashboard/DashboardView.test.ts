import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { reactive } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { setLocale } from '../frame'
import type { SpeakingHistoryEntry } from '../live/types'
import DashboardView from './DashboardView.vue'
import type { DashboardDeps, SpeakingSource } from './useDashboardModel'
import { relativeTimeText, totalCount } from './dashboardTexts'

const NOW = new Date('2026-03-01T10:00:00Z').getTime()

function deps(history: SpeakingHistoryEntry[] = [], list: Record<string, unknown>[] = []): DashboardDeps {
  const speaking = reactive({
    speakingHistory: history,
    allSpeakingHistories: [],
    primaryConnected: true,
    primaryAddressId: 'single',
    connectEventWs: async () => {},
    refreshSnapshot: async () => {},
    reconnectEventWs: async () => {},
    updateServerInfo: () => {},
  }) as unknown as SpeakingSource
  return {
    createClient: () => ({
      getCurrentStation: async () => ({ uid: 1, name: 'K-Relay', freqHz: 4385000, offset: -5 }),
      getQsoList: async () => ({ list }),
      getAllPinnedStations: async () => [],
      getCoordinate: async () => ({ latitude: 39.9, longitude: 116.4 }),
      getAllStations: async () => [{ uid: 1, name: 'K-Relay' }],
      getQsoDetail: async () => null,
      close: () => {},
    }),
    switchRelayByName: vi.fn(async () => ({ station: { uid: 2, name: 'B' }, current: { uid: 2, name: 'B' } })),
    gridToAddress: async () => ({ province: '天津市', city: '天津市', district: '' }),
    speaking,
  }
}

async function render(props: Record<string, unknown>) {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
  await router.push('/dashboard')
  const wrapper = mount(DashboardView, { props, global: { plugins: [router] }, attachTo: document.body })
  await flushPromises()
  return wrapper
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW)
  localStorage.clear()
})
afterEach(() => {
  setLocale('zh-CN')
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('DashboardView', () => {
  it('without a station host: label and error dot after the first refresh', async () => {
    const w = await render({ dashboardDeps: deps() })
    expect(w.get('[data-test=address-label]').text()).toBe('未配置 YVO 地址')
    expect(w.get('[data-test=status-dot]').classes()).toContain('status-error')
    w.unmount()
  })

  it('the refresh button reads 刷新中... and is disabled while any refresh runs, the timed one included', async () => {
    const d = deps()
    let clients = 0
    const gate = { open: () => {} }
    const make = d.createClient
    d.createClient = (url) => {
      clients++
      const client = make(url)
      const held = new Promise<void>((resolve) => (gate.open = resolve))
      return { ...client, getCurrentStation: () => held.then(() => client.getCurrentStation()) }
    }
    const w = await render({ yvoAddress: '127.0.0.1:1', dashboardDeps: d })
    const button = () => w.get('.controls .refresh-button')
    expect(button().text()).toBe('刷新中...')
    expect(button().attributes('disabled')).toBeDefined()
    await button().trigger('click')
    expect(clients).toBe(1)
    gate.open()
    await flushPromises()
    expect(button().text()).toBe('刷新现场')
    expect(button().attributes('disabled')).toBeUndefined()
    await button().trigger('click')
    expect(clients).toBe(2)
    w.unmount()
  })

  it.each([
    ['192.168.1.20', 'ws://局域网地址', false],
    ['203.0.113.7', 'ws://外网访问', true],
  ])('station at %s', async (host, label, warn) => {
    const w = await render({ yvoAddress: host, dashboardDeps: deps() })
    expect(w.get('[data-test=address-label]').text()).toBe(label)
    expect(w.text().includes('正在使用外网访问，请注意隐私安全')).toBe(warn)
    w.unmount()
  })

  it('shows the speaker with place, bearing, compass point, distance and the frequency line', async () => {
    const history = [{ callsign: 'BA1ABC', grid: 'OM89', startTime: NOW - 1000, endTime: null }]
    const w = await render({ yvoAddress: '127.0.0.1:1', dashboardDeps: deps(history) })
    expect(w.get('[data-test=current-callsign]').text()).toBe('BA1ABC')
    expect(w.get('[data-test=current-qth]').text()).toBe('QTH：天津市')
    expect(w.get('[data-test=bearing-direction]').text()).toBe('东南')
    expect(w.get('[data-test=bearing-figures]').text()).toBe('131° · 67.9 km')
    expect(w.get('[data-test=frequency-card]').text()).toContain('T:433.5000/R:438.5000/YVO')
    expect(w.text()).toContain('当前呼叫')
    expect(w.text()).toContain('LIVE')
    w.unmount()
  })

  it('own row shows 您 and no 新; the callsign button emits once', async () => {
    const list = [
      { logId: 1, toCallsign: 'BG5ZZZ', timestamp: NOW / 1000 - 500 },
      { logId: 2, toCallsign: 'BA2XYZ', timestamp: NOW / 1000 - 400 },
    ]
    const w = await render({ yvoAddress: '127.0.0.1:1', selectedFromCallsign: 'bg5zzz', dashboardDeps: deps([], list) })
    const rows = w.findAll('[data-test=recent-table] tbody tr')
    const own = rows.find((r) => r.text().includes('BG5ZZZ'))!
    expect(own.text()).toContain('您')
    expect(own.text()).not.toContain('新')
    const other = rows.find((r) => r.text().includes('BA2XYZ'))!
    await other.get('button.link-button').trigger('click')
    expect(w.emitted('show-callsign-records')).toEqual([[{ callsign: 'BA2XYZ', timestamp: NOW / 1000 - 400 }]])
    w.unmount()
  })

  it('the speaker card asks for the speaker history, with or without a speaker', async () => {
    const history = [{ callsign: 'BA1ABC', grid: '', startTime: NOW - 1000, endTime: null }]
    for (const list of [[], history]) {
      const w = await render({ yvoAddress: '127.0.0.1:1', dashboardDeps: deps(list) })
      const button = w.get('[data-test=current-card] [data-test=open-speaking-history]')
      expect(button.text()).toBe('发言记录')
      await button.trigger('click')
      expect(w.emitted('open-speaking-history')).toEqual([[]])
      w.unmount()
    }
  })

  it('a pressed row stays where it is while a new speaker arrives, and the click opens that row', async () => {
    const list = [
      { logId: 1, toCallsign: 'BA1AAA', timestamp: NOW / 1000 - 500 },
      { logId: 2, toCallsign: 'BA2BBB', timestamp: NOW / 1000 - 400 },
    ]
    const d = deps([], list)
    const w = await render({ yvoAddress: '127.0.0.1:1', contactCounts: new Map([['BA1AAA', 1], ['BA2BBB', 2]]), dashboardDeps: d })
    const callsigns = () => w.findAll('[data-test=recent-table] tbody tr').map((r) => r.find('.cell-callsign > :first-child').text())
    expect(callsigns()).toEqual(['BA2BBB', 'BA1AAA'])

    const first = w.findAll('[data-test=recent-table] tbody tr')[0]
    await first.trigger('pointerdown')
    ;(d.speaking as unknown as { speakingHistory: SpeakingHistoryEntry[] }).speakingHistory = [
      { callsign: 'BD7NEW', grid: '', startTime: NOW - 500, endTime: null },
    ]
    await flushPromises()
    expect(callsigns()).toEqual(['BA2BBB', 'BA1AAA'])
    window.dispatchEvent(new Event('pointerup'))
    await first.get('button.link-button').trigger('click')
    expect(w.emitted('show-callsign-records')?.[0]).toEqual([{ callsign: 'BA2BBB', timestamp: NOW / 1000 - 400 }])

    await new Promise((resolve) => setTimeout(resolve, 0))
    await flushPromises()
    expect(callsigns()).toEqual(['BD7NEW', 'BA2BBB', 'BA1AAA'])
    w.unmount()
  })

  it('the frequency card opens the switcher; the dimmed area closes it, the panel does not', async () => {
    const w = await render({ yvoAddress: '127.0.0.1:1', dashboardDeps: deps() })
    await w.get('[data-test=frequency-card]').trigger('click')
    await w.get('.switcher-panel').trigger('click')
    expect(w.find('[data-test=switcher-overlay]').exists()).toBe(true)
    await w.get('[data-test=switcher-overlay]').trigger('click')
    expect(w.find('[data-test=switcher-overlay]').exists()).toBe(false)
    w.unmount()
  })

  const known = (id: string, numId: number, host: string, callsign?: string) => ({
    id,
    numId,
    name: host,
    host,
    protocol: 'ws',
    ...(callsign ? { userInfo: { callsign, uid: 1, wlanIP: '' } } : {}),
  })
  it.each([
    ['a station just added that never answered, the log holding the previous station\'s', 'e2', 'YVO 正在守听'],
    ['the previous station again', 'e1', 'BG5ZZZ 正在守听'],
  ])('the connection line names the active station: %s', async (_name, activeAddressId, line) => {
    const addressList = [known('e1', 1, '127.0.0.1:40001', 'BG5ZZZ'), known('e2', 2, '127.0.0.1:9')]
    const w = await render({
      yvoAddress: '127.0.0.1:9',
      addressList,
      activeAddressId,
      // The layout's own callsign falls back to the log's when the station gave none.
      ownCallsign: 'BG5ZZZ',
      selectedFromCallsign: 'BG5ZZZ',
      dashboardDeps: deps(),
    })
    expect(w.get('.connection-line').text()).toBe(line)
    w.unmount()
  })

  it('the log callsign stands in for a station without user information that no other station claims', async () => {
    const w = await render({
      yvoAddress: '127.0.0.1:9',
      addressList: [known('e1', 1, '127.0.0.1:9')],
      activeAddressId: 'e1',
      ownCallsign: 'BG5ZZZ',
      selectedFromCallsign: 'BG5ZZZ',
      dashboardDeps: deps(),
    })
    expect(w.get('.connection-line').text()).toBe('BG5ZZZ 正在守听')
    w.unmount()
  })

  it.each([
    ['zh-CN', '连接已断开', 'YVO 无法连接：连接已断开'],
    ['en', '连接已断开', 'YVO unreachable：Connection lost'],
    ['en', '连接超时，YVO 无应答', 'YVO unreachable：Timed out, no answer from YVO'],
  ])('in %s a station lost with %j reads %j beside the status dot', async (locale, reason, text) => {
    setLocale(locale)
    const d = deps()
    Object.assign(d.speaking, { primaryLink: { state: 'unreachable', reason } })
    const w = await render({ yvoAddress: '127.0.0.1:1', dashboardDeps: d })
    expect(w.get('[data-test=link-state]').text()).toBe(text)
    expect(w.get('[data-test=status-dot]').attributes('title')).toBe(text)
    w.unmount()
  })

  it('in English the remote-control link reads YVO Ctrl', async () => {
    setLocale('en')
    const w = await render({ dashboardDeps: deps() })
    expect(w.findAll('.quick-link').map((l) => l.text())).toEqual(['Logs', 'Friends', 'Rank', 'Messages', 'Settings', 'YVO Ctrl', 'Wish', 'More'])
    w.unmount()
  })
})

describe('screen texts', () => {
  it('total from the counts when totalLogs is 0', () => {
    expect(totalCount(0, new Map([['A', 2], ['B', 1], ['C', 4]]))).toBe(7)
    expect(totalCount(9, new Map([['A', 2]]))).toBe(9)
  })
  it.each([
    [59, '刚刚'],
    [60, '1 分钟前'],
    [3600, '1 小时前'],
    [86400, '1 天前'],
  ])('%i s ago reads %s', (ago, text) => {
    expect(relativeTimeText(NOW / 1000 - ago, NOW)).toBe(text)
  })
})
