import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeStation, MemoryLog, makeContacts, settle } from './testing/syncSupport'

const memory = vi.hoisted(() => ({ log: null as unknown as MemoryLog, events: [] as string[] }))
vi.mock('./logDatabase', async (importOriginal) => {
  const real = await importOriginal<typeof import('./logDatabase')>()
  return {
    ...real,
    recordExists: (...a: Parameters<typeof real.recordExists>) => memory.log.module().recordExists(...a),
    addRecord: (...a: Parameters<typeof real.addRecord>) => memory.log.module().addRecord(...a),
    addRecords: (...a: Parameters<typeof real.addRecords>) => memory.log.module().addRecords(...a),
    getCallsignList: () => memory.log.module().getCallsignList(),
    saveLogSummaries: async () => {
      memory.events.push('save')
    },
  }
})

import { syncEnvironment, useSyncStore, type SyncAddress, type SyncContext } from './syncStore'
import type { SpeakingHistoryEntry } from './types'

const NOW = Date.UTC(2026, 2, 10, 12, 0, 0)
const NOW_S = NOW / 1000
const OWN = 'BG5ZZZ'

let stations: Map<string, FakeStation>
let created: { url: string; station: FakeStation }[]
let reload: ReturnType<typeof vi.fn>
let info: ReturnType<typeof vi.spyOn>

function station(host: string, contacts = makeContacts(3, NOW_S - 60)): FakeStation {
  const s = new FakeStation(contacts)
  stations.set(host, s)
  return s
}

function ctx(over: Partial<SyncContext> = {}): SyncContext & { completions: unknown[] } {
  const completions: unknown[] = []
  return {
    completions,
    onSyncComplete: (x) => {
      completions.push(x)
    },
    getSelectedFromCallsign: () => OWN,
    getDbLoaded: () => true,
    getTotalLogs: () => 5,
    getEventsConnected: () => true,
    getSpeakingHistory: () => [],
    ...over,
  }
}

const single = (host = '127.0.0.1:1'): SyncAddress[] => [{ id: 'single', host, protocol: 'ws' }]

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(NOW)
  setActivePinia(createPinia())
  memory.log = new MemoryLog()
  memory.events = []
  stations = new Map()
  created = []
  reload = vi.fn(() => memory.events.push('reload'))
  syncEnvironment.reload = reload as unknown as () => void
  syncEnvironment.createClient = (url: string) => {
    const host = url.replace(/^wss?:\/\//, '')
    const s = stations.get(host)
    if (!s) throw new Error('no station ' + host)
    created.push({ url, station: s })
    return s
  }
  info = vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  useSyncStore().teardown()
  vi.useRealTimers()
})

describe('automatic loop', () => {
  it('runs the hourly pass on the first tick, then not again within the hour', async () => {
    const s = station('127.0.0.1:1')
    const store = useSyncStore()
    const c = ctx({ getEventsConnected: () => true })
    store.setContext(c)
    store.startAutoSyncTask(() => single())
    await vi.advanceTimersByTimeAsync(9999)
    expect(s.listCalls).toEqual([])
    await vi.advanceTimersByTimeAsync(1 + 2000)
    expect(info).toHaveBeenCalledWith('执行每小时今日数据同步: 127.0.0.1:1')
    expect(s.listCalls[0]).toEqual({ page: 0, pageSize: 20, fromCallsign: OWN })
    expect(memory.log.records.size).toBe(3)
    expect(store.autoSyncMessage).toBe('每小时同步完成，共更新 3 条记录')
    expect(c.completions).toEqual([{ callsigns: [OWN], syncedCount: 3 }])
    expect(created[0].url).toBe('ws://127.0.0.1:1')
    expect(s.closeCalls).toBe(1)
    await vi.advanceTimersByTimeAsync(3500)
    expect(store.autoSyncMessage).toBe('')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(info).toHaveBeenCalledWith('当前呼号5分钟内未在 127.0.0.1:1 发言，跳过本次同步')
    expect(s.listCalls).toHaveLength(1)
    expect(reload).not.toHaveBeenCalled()
  })

  it('reloads at once without a notice when the local log was empty', async () => {
    station('h')
    const store = useSyncStore()
    const c = ctx({ getDbLoaded: () => false, getTotalLogs: () => 0 })
    store.setContext(c)
    store.startAutoSyncTask(() => single('h'))
    await vi.advanceTimersByTimeAsync(12_000)
    expect(reload).toHaveBeenCalledTimes(1)
    expect(store.autoSyncMessage).toBe('')
    expect(c.completions).toEqual([])
  })

  it.each([
    [4, true],
    [6, false],
  ])('own callsign stopped speaking %i minutes ago: latest-ten check %s', async (minutes, checks) => {
    const s = station('h', [])
    const store = useSyncStore()
    const history: SpeakingHistoryEntry[] = [
      { callsign: OWN, grid: '', startTime: NOW - 3_600_000, endTime: NOW + 3_600_000 - minutes * 60_000 },
    ]
    store.setContext(ctx({ getSpeakingHistory: () => history }))
    store.startAutoSyncTask(() => single('h'))
    await vi.advanceTimersByTimeAsync(10_000) // hourly pass
    s.listCalls = []
    // the tick at one hour after start is not hourly (the last hourly pass ran at 10 s)
    s.contacts = makeContacts(2, NOW_S + 3000)
    await vi.advanceTimersByTimeAsync(3_600_000 - 20_000)
    s.listCalls = []
    await vi.advanceTimersByTimeAsync(10_000)
    if (checks) {
      expect(s.listCalls).toEqual([{ page: 0, pageSize: 10, fromCallsign: OWN }])
    } else {
      expect(s.listCalls).toEqual([])
      expect(info).toHaveBeenCalledWith('当前呼号5分钟内未在 h 发言，跳过本次同步')
    }
  })

  it('an address without a live events socket and no history is checked on every tick', async () => {
    const s = station('h', [])
    const store = useSyncStore()
    store.setContext(ctx({ getEventsConnected: () => false, getSpeakingHistory: () => [] }))
    store.startAutoSyncTask(() => single('h'))
    await vi.advanceTimersByTimeAsync(30_000)
    expect(s.listCalls.map((c) => c.pageSize)).toEqual([20, 10, 10])
  })

  it('skips a tick that falls into a manual run', async () => {
    station('h', makeContacts(200, NOW_S))
    const store = useSyncStore()
    store.setContext(ctx())
    store.startAutoSyncTask(() => single('h'))
    const run = store.syncIncremental('h', 'ws')
    expect(store.syncing).toBe(true)
    await vi.advanceTimersByTimeAsync(10_500)
    expect(store.syncing).toBe(true)
    expect(created).toHaveLength(1)
    expect(info).not.toHaveBeenCalledWith('执行每小时今日数据同步: h')
    await vi.advanceTimersByTimeAsync(20_000)
    await run
  })
})

describe('manual runs', () => {
  it('an incremental run reports its counts, reloads after 2 s and clears the text after 3 s', async () => {
    station('h', makeContacts(25, NOW_S))
    const store = useSyncStore()
    const c = ctx()
    store.setContext(c)
    const run = store.syncIncremental('h', 'ws')
    await store.syncToday('h', 'ws') // ignored while running
    await settle(run, (ms) => vi.advanceTimersByTimeAsync(ms))
    expect(store.syncStatus).toBe('增量同步完成，共处理 25 条记录，新增 25 条')
    expect(c.completions).toEqual([{ callsigns: [OWN], syncedCount: 25 }])
    await vi.advanceTimersByTimeAsync(1999)
    expect(reload).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(reload).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(1000)
    expect(store.syncStatus).toBe('')
  })

  it('an unreachable station: failure text, no reload, cleared 3 s later', async () => {
    const s = station('h')
    s.listError = new Error('WebSocket connection failed: ws://h/ws')
    const store = useSyncStore()
    store.setContext(ctx())
    await store.syncIncremental('h', 'ws')
    expect(store.syncStatus).toBe('增量同步失败: 获取日志列表失败: WebSocket connection failed: ws://h/ws')
    expect(store.syncing).toBe(false)
    expect(s.closeCalls).toBe(1)
    await vi.advanceTimersByTimeAsync(3000)
    expect(store.syncStatus).toBe('')
    expect(reload).not.toHaveBeenCalled()
  })

  it('syncToday counts failures and lets a list failure reach the caller', async () => {
    const s = station('h', makeContacts(3, NOW_S))
    s.failingDetails.add(2)
    const store = useSyncStore()
    store.setContext(ctx())
    const run = store.syncToday('h', 'ws')
    await vi.advanceTimersByTimeAsync(1000)
    await run
    expect(store.syncStatus).toBe('同步完成，共更新 2 条记录，1 条失败')
    expect(store.syncFailedRecords.map((f) => f.logId)).toEqual([2])
    s.listError = new Error('boom')
    await vi.advanceTimersByTimeAsync(5000)
    await expect(store.syncToday('h', 'ws')).rejects.toThrow('boom')
    expect(store.syncing).toBe(false)
  })

  it('a multi-address run whose second address fails', async () => {
    station('a', makeContacts(2, NOW_S))
    station('b').listError = new Error('WebSocket connection failed: ws://b/ws')
    station('c', makeContacts(3, NOW_S - 5000, OWN, 50))
    const store = useSyncStore()
    const c = ctx()
    store.setContext(c)
    const statuses: string[] = []
    const run = store.syncMultiple(
      [
        { id: '1', host: 'a', protocol: 'ws', name: 'Home' },
        { id: '2', host: 'b', protocol: 'ws' },
        { id: '3', host: 'c', protocol: 'wss', name: 'Club' },
      ],
      'incremental',
    )
    for (let i = 0; i < 40; i++) {
      await vi.advanceTimersByTimeAsync(50)
      statuses.push(store.syncStatus)
    }
    await run
    expect(store.multiSyncProgress.results).toEqual([
      { addressId: '1', name: 'Home', success: true, syncedCount: 2, error: '' },
      { addressId: '2', name: 'b', success: false, syncedCount: 0, error: '获取日志列表失败: WebSocket connection failed: ws://b/ws' },
      { addressId: '3', name: 'Club', success: true, syncedCount: 3, error: '' },
    ])
    expect(created.map((x) => x.url)).toEqual(['ws://a', 'ws://b', 'wss://c'])
    expect(statuses).toContain('Home: 已处理 2 条，新增 1 条')
    expect(store.syncStatus).toBe('多地址同步完成，共 3 个地址，新增 5 条记录')
    expect(c.completions).toEqual([{ callsigns: [OWN], syncedCount: 5 }])
    await vi.advanceTimersByTimeAsync(2000)
    expect(reload).toHaveBeenCalledTimes(1)
  })
})

describe('whose log each station fills', () => {
  it('each station is asked for and stored under its own callsign, the book\'s or the one the station names', async () => {
    const a = station('a', [...makeContacts(3, NOW_S, 'BG1AAA', 1), ...makeContacts(2, NOW_S, OWN, 20)])
    const b = station('b', makeContacts(4, NOW_S, 'BG2BBB', 40))
    Object.assign(b, { getUserInfo: async () => ({ callsign: 'BG2BBB', uid: 2 }) })
    const store = useSyncStore()
    store.setContext(ctx())
    const run = store.syncMultiple(
      [
        { id: '1', host: 'a', protocol: 'ws', ownCallsign: 'BG1AAA' },
        { id: '2', host: 'b', protocol: 'ws' },
      ],
      'incremental',
    )
    await vi.advanceTimersByTimeAsync(5000)
    await run
    expect(new Set(a.listCalls.map((c) => c.fromCallsign))).toEqual(new Set(['BG1AAA']))
    expect(new Set(b.listCalls.map((c) => c.fromCallsign))).toEqual(new Set(['BG2BBB']))
    expect(memory.log.callsigns()).toEqual(['BG1AAA', 'BG2BBB'])
    expect(store.multiSyncProgress.results.map((r) => r.syncedCount)).toEqual([3, 4])
  })

  it.each([
    ['the active station\'s callsign', 'BG9ACT', 'BG9ACT'],
    ['the shown log\'s callsign without one', '', OWN],
  ])('a one-station run asks for %s', async (_name, active, asked) => {
    const s = station('h', [...makeContacts(2, NOW_S, 'BG9ACT', 1), ...makeContacts(2, NOW_S, OWN, 10)])
    const store = useSyncStore()
    store.setContext(ctx({ getActiveCallsign: () => active }))
    const run = store.syncIncremental('h', 'ws')
    await vi.advanceTimersByTimeAsync(3000)
    await run
    expect(new Set(s.listCalls.map((c) => c.fromCallsign))).toEqual(new Set([asked]))
    expect(memory.log.callsigns()).toEqual([asked])
  })

})

describe('the five-minute rule on several stations', () => {
  const OTHER = 'BG2BBB'
  // whether the address book has learnt the second station's callsign yet
  let late = false
  const two: SyncAddress[] = [
    { id: 'e1', host: 'a', protocol: 'ws', ownCallsign: OWN },
    { id: 'e2', host: 'b', protocol: 'ws' },
  ]
  /** Both events sockets up; the other station's owner stopped speaking a minute ago. */
  function watching(addresses: () => SyncAddress[], named: boolean) {
    const a = station('a', [])
    const b = station('b', [])
    if (named) Object.assign(b, { getUserInfo: async () => ({ callsign: OTHER, uid: 2 }) })
    const store = useSyncStore()
    const histories: Record<string, SpeakingHistoryEntry[]> = {
      e2: [{ callsign: OTHER, grid: '', startTime: NOW - 120_000, endTime: NOW - 60_000 }],
    }
    store.setContext(ctx({ getEventsConnected: () => true, getSpeakingHistory: (id) => histories[id] ?? [] }))
    store.startAutoSyncTask(addresses)
    return { a, b }
  }

  it.each([
    ['it named when the hourly pass asked it', () => two, true],
    ['the address book learns after the hourly pass', () => (late ? two.map((e) => (e.id === 'e2' ? { ...e, ownCallsign: OTHER } : e)) : two), false],
  ])('a station the address book knew no callsign of gets the check for the callsign %s', async (_name, addresses, named) => {
    late = false
    const { a, b } = watching(addresses, named)
    await vi.advanceTimersByTimeAsync(10_000 + 1000) // the hourly pass of both
    expect(b.listCalls[0]).toEqual({ page: 0, pageSize: 20, fromCallsign: named ? OTHER : '' })
    late = true
    a.listCalls = []
    b.listCalls = []
    await vi.advanceTimersByTimeAsync(10_000)
    expect(a.listCalls).toEqual([])
    expect(b.listCalls).toEqual([{ page: 0, pageSize: 10, fromCallsign: OTHER }])
    expect(info).toHaveBeenCalledWith('当前呼号5分钟内未在 a 发言，跳过本次同步')
  })

  it('a station that named no callsign is not checked while its events socket is up', async () => {
    const { b } = watching(() => two, false)
    await vi.advanceTimersByTimeAsync(10_000 + 1000)
    b.listCalls = []
    await vi.advanceTimersByTimeAsync(20_000)
    expect(b.listCalls).toEqual([])
    expect(info).toHaveBeenCalledWith('当前呼号5分钟内未在 b 发言，跳过本次同步')
  })
})

describe('the log summary', () => {
  it.each([
    ['a manual run', (store: ReturnType<typeof useSyncStore>) => store.syncIncremental('h', 'ws')],
    ['a multi-address run', (store: ReturnType<typeof useSyncStore>) => store.syncMultiple([{ id: '1', host: 'h', protocol: 'ws' }], 'today')],
  ])('%s saves it before it reports and reloads', async (_, start) => {
    station('h', makeContacts(3, NOW_S))
    const store = useSyncStore()
    store.setContext(ctx({ onSyncComplete: () => void memory.events.push('complete') }))
    await settle(start(store), (ms) => vi.advanceTimersByTimeAsync(ms))
    await vi.advanceTimersByTimeAsync(2000)
    expect(memory.events).toEqual(['save', 'complete', 'reload'])
  })

  it('the automatic loop saves it before reloading a log that was empty', async () => {
    station('h')
    const store = useSyncStore()
    store.setContext(ctx({ getDbLoaded: () => false, getTotalLogs: () => 0 }))
    store.startAutoSyncTask(() => single('h'))
    await vi.advanceTimersByTimeAsync(12_000)
    expect(memory.events).toEqual(['save', 'reload'])
  })
})

describe('teardown', () => {
  it('stops the loop and a running pass: clients closed, no completion, no reload, no run until reset', async () => {
    const s = station('h', makeContacts(120, NOW_S))
    const store = useSyncStore()
    const c = ctx()
    store.setContext(c)
    store.startAutoSyncTask(() => single('h'))
    const run = store.syncFull('h', 'ws')
    await vi.advanceTimersByTimeAsync(1000)
    const closedBefore = s.closeCalls
    store.teardown()
    expect(s.closeCalls).toBe(closedBefore + 1)
    await vi.advanceTimersByTimeAsync(60_000)
    await run
    expect(c.completions).toEqual([])
    expect(reload).not.toHaveBeenCalled()
    expect(memory.log.records.size).toBe(0)
    const listed = s.listCalls.length
    await store.syncIncremental('h', 'ws')
    await vi.advanceTimersByTimeAsync(60_000)
    expect(s.listCalls.length).toBe(listed)
    store.reset()
    store.setContext(c)
    const again = store.syncIncremental('h', 'ws')
    expect(store.syncing).toBe(true)
    await vi.advanceTimersByTimeAsync(30_000)
    await again
  })
})
