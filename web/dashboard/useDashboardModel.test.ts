import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, reactive } from 'vue'
import { readDiagnosticLog } from '../frame'
import type { SpeakingHistoryEntry } from '../live/types'
import { StationApiClient, type ServerEntry } from '../station/apiClient'
import { FakeWebSocket, flush, installFakeWebSocket, removeFakeWebSocket } from '../station/testing/stationFakes'
import { findMatchingLogRecord, stepIndex, type ContactRecord } from './dashboardLive'
import { useDashboardModel, type DashboardDeps, type DashboardInputs, type DashboardStationClient, type SpeakingSource } from './useDashboardModel'

const NOW = new Date('2026-03-01T10:00:00Z').getTime()
const relay = (uid: number, name: string): ServerEntry => ({ uid, name })

interface StationFake {
  list: ContactRecord[]
  fail: boolean
  hang: boolean
  clients: number
  closed: number
}

function fakeStation(): StationFake & { create: (url: string) => DashboardStationClient } {
  const s: StationFake = { list: [], fail: false, hang: false, clients: 0, closed: 0 }
  const reply = <T>(v: T): Promise<T> =>
    s.hang ? new Promise(() => {}) : s.fail ? Promise.reject(new Error('down')) : Promise.resolve(v)
  return Object.assign(s, {
    create: () => {
      s.clients++
      return {
        getCurrentStation: () => reply(relay(1, 'K-Relay')),
        getQsoList: () => reply({ list: s.list }),
        getAllPinnedStations: () => reply([relay(2, 'Pinned')]),
        getCoordinate: () => reply({ latitude: 39.9, longitude: 116.4 }),
        getAllStations: () => reply([relay(1, 'K-Relay'), relay(2, 'Pinned'), relay(3, 'Alpha')]),
        getQsoDetail: (logId: number) => reply({ log: { logId, mode: 'FM' } }),
        close: () => {
          s.closed++
        },
      }
    },
  })
}

function speakingFake(): SpeakingSource & { history: SpeakingHistoryEntry[]; connects: number } {
  return reactive({
    history: [] as SpeakingHistoryEntry[],
    connects: 0,
    get speakingHistory() {
      return this.history
    },
    allSpeakingHistories: [],
    primaryConnected: false,
    primaryAddressId: null as string | null,
    async connectEventWs() {
      this.connects++
    },
    async refreshSnapshot() {},
    async reconnectEventWs() {},
    updateServerInfo() {},
  })
}

function setup(inputs: Partial<DashboardInputs> = {}, speaking = speakingFake()) {
  const station = fakeStation()
  const props = reactive<DashboardInputs>({ yvoAddress: '127.0.0.1:9', protocol: 'ws', selectedFromCallsign: 'BG5ZZZ', contactCounts: new Map(), voiceMode: 'off', ...inputs })
  const deps: DashboardDeps = {
    createClient: station.create,
    switchRelayByName: vi.fn(async (name: string) => ({ station: relay(9, name), current: relay(9, name) })),
    gridToAddress: vi.fn(async () => ({ province: '北京市', city: '北京市', district: '朝阳区' })),
    speaking,
    lifecycle: false,
  }
  const scope = effectScope()
  const model = scope.run(() => useDashboardModel(props, vi.fn(), deps))!
  return { model, props, station, speaking, deps, scope }
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(NOW)
  localStorage.clear()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('joining a speaker with the contact list', () => {
  it.each([
    [89, true],
    [90, false],
    [-89, true],
    [-90, false],
  ])('a contact logged %i s from the start joins: %s', (delta, joins) => {
    const start = NOW
    const entry: SpeakingHistoryEntry = { callsign: 'ba1abc', grid: '', startTime: start, endTime: null }
    const record = { toCallsign: 'BA1ABC', timestamp: Math.floor(start / 1000) + delta }
    expect(findMatchingLogRecord([record], entry) === record).toBe(joins)
  })
})

describe('refresh', () => {
  it('stores the five reads, reads details one by one and closes its client', async () => {
    const { model, station } = setup()
    station.list = [
      { logId: 7, toCallsign: 'BA1ABC', timestamp: 100 },
      { logId: 8, toCallsign: 'BA2XYZ', timestamp: 90 },
    ]
    await model.refreshDashboardSnapshot()
    expect(model.currentStation.value?.name).toBe('K-Relay')
    expect(model.stationCoordinate.value).toEqual({ lat: 39.9, lng: 116.4 })
    expect(model.pinnedRelayNames.value).toEqual(['pinned'])
    expect(model.qsoList.value.map((r) => r.mode)).toEqual(['FM', 'FM'])
    expect(model.dashboardRelayList.value.map((r) => r.name)).toEqual(['Pinned', 'K-Relay', 'Alpha'])
    expect(model.refreshStatus.value).toBe('ok')
    expect(station.closed).toBe(1)
  })

  it('escalates warning, warning, error with data on screen, and a success resets', async () => {
    const { model, station } = setup()
    await model.refreshDashboardSnapshot()
    station.fail = true
    const statuses: string[] = []
    for (let i = 0; i < 4; i++) {
      await model.refreshDashboardSnapshot()
      statuses.push(model.refreshStatus.value)
    }
    expect(statuses).toEqual(['warning', 'warning', 'error', 'error'])
    const warns = readDiagnosticLog().filter((e) => e.message === '仪表盘刷新暂时失败，保留上次数据')
    expect(warns.map((e) => (e.detail as { failures: number }).failures)).toEqual([1, 2])
    expect(model.currentStation.value?.name).toBe('K-Relay')
    station.fail = false
    await model.refreshDashboardSnapshot()
    expect([model.refreshStatus.value, model.failureCount.value]).toEqual(['ok', 0])
    station.fail = true
    await model.refreshDashboardSnapshot()
    expect(model.refreshStatus.value).toBe('warning')
  })

  it('a first failure with nothing on screen is an error at once', async () => {
    const { model, station } = setup()
    station.fail = true
    await model.refreshDashboardSnapshot()
    expect(model.refreshStatus.value).toBe('error')
  })

  it('without a host the status is error and no client is made', async () => {
    const { model, station } = setup({ yvoAddress: '' })
    await model.refreshDashboardSnapshot()
    expect(model.refreshStatus.value).toBe('error')
    expect(station.clients).toBe(0)
  })

  it('a timer tick during a running refresh opens no second client', async () => {
    const { model, station } = setup()
    station.hang = true
    model.mount()
    await vi.advanceTimersByTimeAsync(12_000 * 3)
    expect(station.clients).toBe(1)
    model.unmount()
  })
})

describe('refresh on the real client', () => {
  // The real client over a scripted socket that never opens.
  function onRealClient() {
    installFakeWebSocket()
    vi.setSystemTime(NOW)
    const ctx = setup()
    ctx.deps.createClient = (url) => new StationApiClient(url) as unknown as DashboardStationClient
    return ctx
  }
  afterEach(() => removeFakeWebSocket())

  it('a timed refresh keeps the client’s own connect time-out', async () => {
    const { model } = onRealClient()
    model.mount()
    await vi.advanceTimersByTimeAsync(9999)
    expect(FakeWebSocket.instances).toHaveLength(1)
    expect(FakeWebSocket.last().closeCalls).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(FakeWebSocket.last().closeCalls).toBe(1)
    expect(model.refreshing.value).toBe(true) // its requests retry as they always did
    model.unmount()
  })

  it('a manual refresh while a timed one waits on a silent station neither cancels it nor opens a socket; a failure shows no notice', async () => {
    const { ToastService } = await import('../frame')
    const error = vi.spyOn(ToastService, 'error').mockImplementation(() => undefined as never)
    const { model, scope } = onRealClient()
    model.mount()
    await vi.advanceTimersByTimeAsync(2000)
    const timed = FakeWebSocket.last()
    await model.manualRefresh()
    await flush()
    expect(FakeWebSocket.instances).toEqual([timed])
    expect(timed.closeCalls).toBe(0)
    expect(model.refreshing.value).toBe(true)

    // its current-relay read gives up after two 10 s connects 450 ms apart; the next tick is at 24 s
    await vi.advanceTimersByTimeAsync(20_000)
    expect(model.refreshing.value).toBe(false)
    expect(model.refreshStatus.value).toBe('error')
    expect(error).not.toHaveBeenCalled()
    model.unmount()
    scope.stop()
    error.mockRestore()
  })
})

describe('another station', () => {
  it('clears what the previous station showed and refreshes the new one at once, even while a refresh hangs', async () => {
    const { model, props, station } = setup()
    station.list = [{ logId: 7, toCallsign: 'BA1ABC', timestamp: 100 }]
    model.mount()
    await vi.advanceTimersByTimeAsync(0)
    expect(model.qsoList.value).toHaveLength(1)
    expect(model.currentStation.value?.name).toBe('K-Relay')

    station.hang = true
    await vi.advanceTimersByTimeAsync(12_000) // a timed refresh now waits on the first station
    expect(model.refreshing.value).toBe(true)
    const clients = station.clients
    station.hang = false
    station.list = [{ logId: 9, toCallsign: 'BD7XYZ', timestamp: 200 }]
    props.yvoAddress = '127.0.0.2:9'
    await nextTick()
    expect(model.qsoList.value).toEqual([])
    expect(model.currentStation.value).toBeNull()
    expect(model.dashboardRelayList.value).toEqual([])
    expect(station.clients).toBe(clients + 1)
    await vi.advanceTimersByTimeAsync(0)
    expect(model.qsoList.value.map((r) => r.toCallsign)).toEqual(['BD7XYZ'])
    model.unmount()
  })
})

describe('events connection on mount', () => {
  it('connects when no primary address is registered', () => {
    const { model, speaking } = setup()
    model.mount()
    expect(speaking.connects).toBe(1)
    model.unmount()
  })
  it('opens no second socket while the primary address is reconnecting', () => {
    const speaking = speakingFake()
    ;(speaking as { primaryAddressId: string | null }).primaryAddressId = 'single'
    const { model } = setup({}, speaking)
    model.mount()
    expect(speaking.connects).toBe(0)
    model.unmount()
  })
})

describe('current and previous contact', () => {
  it('a speaker who stopped 4 s ago is current; 6 s after it is idle within one tick', async () => {
    const { model, speaking } = setup()
    speaking.history = [{ callsign: 'BA1ABC', grid: 'OM89', startTime: NOW - 20_000, endTime: NOW - 4000 }]
    model.mount()
    await nextTick()
    expect(model.currentContact.value?.callsign).toBe('BA1ABC')
    await vi.advanceTimersByTimeAsync(2000)
    expect(model.currentContact.value).toBeNull()
    model.unmount()
  })

  it('the +1 mark appears once and never exceeds 1', async () => {
    const { model, props, speaking } = setup({ contactCounts: new Map([['BA1ABC', 4], ['BG5XXX', 1]]) })
    speaking.history = [{ callsign: 'BA1ABC', grid: '', startTime: NOW - 60_000, endTime: NOW - 30_000 }]
    await nextTick()
    expect(model.previousContact.value).toMatchObject({ callsign: 'BA1ABC', contactCount: 4, qsoConfirmedIncrement: 0 })
    props.contactCounts = new Map([['BA1ABC', 5], ['BG5XXX', 1]])
    await nextTick()
    expect(model.previousContact.value).toMatchObject({ contactCount: 4, qsoConfirmedIncrement: 1 })
    props.contactCounts = new Map([['BA1ABC', 6], ['BG5XXX', 1]])
    await nextTick()
    expect(model.previousContact.value).toMatchObject({ contactCount: 4, qsoConfirmedIncrement: 1 })
  })

  it('takes the memo only once the counts are loaded: no false +1 at start-up', async () => {
    const { model, props, speaking } = setup({ contactCounts: new Map() })
    speaking.history = [{ callsign: 'BA1ABC', grid: '', startTime: NOW - 60_000, endTime: NOW - 30_000 }]
    await nextTick()
    props.contactCounts = new Map([['BA1ABC', 4]])
    await nextTick()
    expect(model.previousContact.value).toMatchObject({ contactCount: 4, qsoConfirmedIncrement: 0 })
    props.contactCounts = new Map([['BA1ABC', 5]])
    await nextTick()
    expect(model.previousContact.value).toMatchObject({ contactCount: 4, qsoConfirmedIncrement: 1 })
  })

  it('looks each locator up once', async () => {
    const { model, speaking, deps } = setup()
    speaking.history = [{ callsign: 'BA1ABC', grid: 'om89', startTime: NOW - 1000, endTime: null }]
    await nextTick()
    speaking.history = [{ callsign: 'BA2XYZ', grid: 'OM89', startTime: NOW, endTime: null }, ...speaking.history]
    await nextTick()
    await vi.advanceTimersByTimeAsync(0)
    expect(deps.gridToAddress).toHaveBeenCalledTimes(1)
    expect(model.currentContact.value?.qth).toBe('北京市朝阳区')
  })
})

describe('resume and relay switching', () => {
  it('a visible document refreshes, at most once per 1200 ms', async () => {
    const { model, station } = setup()
    model.mount()
    await vi.advanceTimersByTimeAsync(0)
    expect(station.clients).toBe(1)
    await vi.advanceTimersByTimeAsync(1300)
    document.dispatchEvent(new Event('visibilitychange'))
    await vi.advanceTimersByTimeAsync(0)
    document.dispatchEvent(new Event('visibilitychange'))
    await vi.advanceTimersByTimeAsync(0)
    expect(station.clients).toBe(2)
    await vi.advanceTimersByTimeAsync(1200)
    document.dispatchEvent(new Event('visibilitychange'))
    await vi.advanceTimersByTimeAsync(0)
    expect(station.clients).toBe(3)
    model.unmount()
    document.dispatchEvent(new Event('visibilitychange'))
    await vi.advanceTimersByTimeAsync(20_000)
    expect(station.clients).toBe(3)
  })

  it('a switch applies the read-back relay; a failure shows its text and frees the switch', async () => {
    const { ToastService } = await import('../frame')
    const { model, deps } = setup()
    const success = vi.spyOn(ToastService, 'success')
    const error = vi.spyOn(ToastService, 'error')
    expect(await model.switchRelay('Alpha')).toBe(true)
    expect(model.currentStation.value?.name).toBe('Alpha')
    expect(success).toHaveBeenCalledWith('已切换到：Alpha')
    vi.mocked(deps.switchRelayByName).mockRejectedValueOnce(new Error('未在中继列表中找到「X」'))
    expect(await model.switchRelay('X')).toBe(false)
    expect(error).toHaveBeenCalledWith('未在中继列表中找到「X」')
    expect(model.switchingRelayName.value).toBe('')
    expect(await model.switchRelay('')).toBe(false)
  })
})

describe('relay stepping', () => {
  it.each([
    ['prev', 'A', 1],
    ['next', 'A', 2],
    ['prev', 'C', 0],
    ['next', 'X', 0],
  ] as const)('%s from %s goes to index %i', (dir, from, index) => {
    expect(stepIndex(['A', 'B', 'C'], from, dir)).toBe(index)
  })
})
