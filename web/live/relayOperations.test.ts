import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeWebSocket, flush, installFakeWebSocket, removeFakeWebSocket } from '../station/testing/stationFakes'
import type { ServerEntry } from '../station/apiClient'
import {
  STATION_LIST_CACHE_KEY,
  STATION_LIST_MAX_AGE_MS,
  markPinned,
  readStationListCache,
  useRelayOperations,
  type RelayStatusSink,
} from './relayOperations'

function fakeStatus(primary: string | null = 'single') {
  const calls: string[] = []
  const status: RelayStatusSink & { calls: string[] } = {
    primaryAddressId: primary,
    calls,
    getServerInfo: vi.fn(async (id: string, refresh?: boolean) => {
      calls.push(`get:${id}:${refresh}`)
      return null
    }),
    updateServerInfo: vi.fn((id: string, entry: ServerEntry) => {
      calls.push(`update:${id}:${entry.uid}`)
    }),
  }
  return status
}

let address = '10.0.0.2:8080'
function ops(status = fakeStatus(), now = () => Date.now()) {
  return useRelayOperations({ yvoAddress: () => address, protocol: () => 'ws', status, now })
}

/** Opens every socket still connecting and lets the client send. */
async function openSockets(): Promise<void> {
  await flush()
  for (const ws of FakeWebSocket.instances) if (ws.readyState === FakeWebSocket.CONNECTING) ws.open()
  await flush()
}

function sentOn(ws: FakeWebSocket): string[] {
  return ws.sentEnvelopes().map((e) => e.type + ':' + e.subType)
}

function allSent(): string[] {
  return FakeWebSocket.instances.flatMap(sentOn)
}

/** Answers the station-list requests as a station with `all` relays and `pinned` favourites. */
async function answerLists(all: ServerEntry[], pinned: ServerEntry[]): Promise<void> {
  for (let round = 0; round < 20; round++) {
    await openSockets()
    let answered = false
    for (const ws of FakeWebSocket.instances) {
      for (const env of ws.sentEnvelopes()) {
        const key = JSON.stringify(env)
        if ((ws as unknown as { done?: Set<string> }).done?.has(key)) continue
        const done = ((ws as unknown as { done?: Set<string> }).done ??= new Set())
        done.add(key)
        answered = true
        const { start, count } = env.data as { start: number; count: number }
        const source = env.subType === 'getPinnedList' ? pinned : all
        const sub = env.subType === 'getListRange' ? 'getListResponse' : env.subType + 'Response'
        ws.receive({ type: 'station', subType: sub, code: 0, data: { list: source.slice(start, start + count) } })
      }
    }
    await vi.advanceTimersByTimeAsync(10)
    if (!answered && round > 2) break
  }
}

const RELAYS: ServerEntry[] = [
  { uid: 1, name: 'K-Relay' },
  { uid: 2, name: 'Beta' },
  { uid: '3', name: 'Gamma' },
]

beforeEach(() => {
  installFakeWebSocket()
  localStorage.clear()
  address = '10.0.0.2:8080'
})

afterEach(() => {
  removeFakeWebSocket()
})

describe('relay switching', () => {
  it('a second ">" while the first runs sends nothing; the flag clears after the reply', async () => {
    const status = fakeStatus()
    const o = ops(status)
    const first = o.switchToNextServer()
    const second = o.switchToNextServer()
    expect(o.stationBusy.value).toBe(true)
    await openSockets()
    expect(FakeWebSocket.instances).toHaveLength(1)
    expect(allSent()).toEqual(['station:next'])
    expect(FakeWebSocket.instances[0].url).toBe('ws://10.0.0.2:8080/ws')
    FakeWebSocket.last().reply(0, { result: 0 })
    await first
    await second
    expect(o.stationBusy.value).toBe(false)
    expect(status.calls).toEqual(['get:single:true'])
    expect(FakeWebSocket.last().closeCalls).toBeGreaterThan(0)
    // Free again: the next press goes out.
    const third = o.switchToNextServer()
    await openSockets()
    expect(allSent()).toEqual(['station:next', 'station:next'])
    FakeWebSocket.last().reply(0, { result: 0 })
    await third
  })

  it.each([
    ['prev', 'station:prev'],
    ['next', 'station:next'],
    ['select', 'station:setCurrent'],
  ] as const)('%s refused by the station (result 1) reads nothing back', async (which, key) => {
    const status = fakeStatus()
    const o = ops(status)
    const run = which === 'prev' ? o.switchToPrevServer() : which === 'next' ? o.switchToNextServer() : o.selectCurrentServer(2)
    await openSockets()
    expect(allSent()).toEqual([key])
    FakeWebSocket.last().reply(0, { result: 1 })
    await run
    expect(status.calls).toEqual([])
    expect(o.stationBusy.value).toBe(false)
  })

  it('an error reply is logged and clears the flag', async () => {
    const o = ops()
    const run = o.switchToPrevServer()
    await openSockets()
    FakeWebSocket.last().reply(5)
    await run
    expect(console.error).toHaveBeenCalledWith('切换上一个服务器失败:', expect.any(Error))
    expect(o.stationBusy.value).toBe(false)
  })

  it('select shows the listed relay at once, then reads the current relay back', async () => {
    localStorage.setItem(STATION_LIST_CACHE_KEY, JSON.stringify({ list: markPinned(RELAYS, []), fetchedAt: Date.now() }))
    const status = fakeStatus()
    const o = ops(status)
    const run = o.selectCurrentServer('3')
    await openSockets()
    expect(FakeWebSocket.last().sentEnvelopes()[0].data).toEqual({ uid: '3' })
    FakeWebSocket.last().reply(0, { result: 0 })
    await run
    expect(status.calls).toEqual(['update:single:3', 'get:single:true'])
  })

  it('select of a relay missing from the list only reads back; no primary address does neither', async () => {
    const status = fakeStatus()
    const run = ops(status).selectCurrentServer(99)
    await openSockets()
    FakeWebSocket.last().reply(0, { result: 0 })
    await run
    expect(status.calls).toEqual(['get:single:true'])

    const none = fakeStatus(null)
    const run2 = ops(none).selectCurrentServer(99)
    await openSockets()
    FakeWebSocket.last().reply(0, { result: 0 })
    await run2
    expect(none.calls).toEqual([])
  })

  it('without an active station address nothing is sent and no list opens', async () => {
    address = ''
    const o = ops()
    await o.switchToNextServer()
    await o.switchToPrevServer()
    await o.selectCurrentServer(1)
    await o.openServerList()
    await flush()
    expect(FakeWebSocket.instances).toHaveLength(0)
    expect(o.showStationListModal.value).toBe(false)
    expect(o.stationBusy.value).toBe(false)
  })
})

describe('relay list and its cache', () => {
  it('marks favourites, keeps the station order and writes the cache', async () => {
    const o = ops()
    const run = o.openServerList()
    expect(o.showStationListModal.value).toBe(true)
    expect(o.stationListLoading.value).toBe(true)
    await answerLists(RELAYS, [{ uid: '2', name: 'Beta' }])
    await run
    expect(o.stationList.value.map((s) => [s.uid, s.isPinned])).toEqual([
      [1, false],
      [2, true],
      ['3', false],
    ])
    expect(o.stationListLoading.value).toBe(false)
    const cached = JSON.parse(localStorage.getItem(STATION_LIST_CACHE_KEY)!)
    expect(cached.list.map((s: ServerEntry) => s.isPinned)).toEqual([false, true, false])
    expect(typeof cached.fetchedAt).toBe('number')
    expect(cached.fetchedAt).toBe(o.stationListFetchedAt.value)
  })

  it('opening twice within the hour fetches once; after the hour it fetches again; refresh always fetches', async () => {
    const o = ops()
    const fetches = () => allSent().filter((k) => k === 'station:getListRange').length
    const first = o.openServerList()
    await answerLists(RELAYS, [])
    await first
    expect(fetches()).toBe(1)

    o.closeServerList()
    expect(o.showStationListModal.value).toBe(false)
    vi.advanceTimersByTime(STATION_LIST_MAX_AGE_MS - 1000)
    await o.openServerList()
    expect(o.showStationListModal.value).toBe(true)
    expect(fetches()).toBe(1)

    const refresh = o.fetchStationList()
    await answerLists(RELAYS, [])
    await refresh
    expect(fetches()).toBe(2)

    o.closeServerList()
    vi.advanceTimersByTime(STATION_LIST_MAX_AGE_MS + 1)
    const late = o.openServerList()
    await answerLists(RELAYS, [])
    await late
    expect(fetches()).toBe(3)
  })

  it('a cache written by an earlier run is used after a restart within the hour', async () => {
    localStorage.setItem(
      STATION_LIST_CACHE_KEY,
      JSON.stringify({ list: markPinned(RELAYS, [RELAYS[0]]), fetchedAt: Date.now() - 10_000 }),
    )
    const o = ops()
    expect(o.stationList.value).toHaveLength(3)
    await o.openServerList()
    expect(FakeWebSocket.instances).toHaveLength(0)
  })

  it('a failed fetch keeps the old list and time, so the next opening tries again', async () => {
    const old = Date.now() - 2 * STATION_LIST_MAX_AGE_MS
    localStorage.setItem(STATION_LIST_CACHE_KEY, JSON.stringify({ list: markPinned(RELAYS, []), fetchedAt: old }))
    const o = ops()
    const run = o.openServerList()
    await openSockets()
    for (const ws of FakeWebSocket.instances) ws.reply(7)
    await vi.advanceTimersByTimeAsync(2000)
    await openSockets()
    for (const ws of FakeWebSocket.instances) if (ws.readyState === FakeWebSocket.OPEN && ws.sent.length) ws.reply(7)
    await vi.advanceTimersByTimeAsync(2000)
    await run
    expect(console.error).toHaveBeenCalledWith('获取服务器列表失败:', expect.any(Error))
    expect(o.stationList.value).toHaveLength(3)
    expect(o.stationListFetchedAt.value).toBe(old)
    expect(o.stationListLoading.value).toBe(false)
    o.closeServerList()
    const before = FakeWebSocket.instances.length
    void o.openServerList()
    await flush()
    expect(FakeWebSocket.instances.length).toBeGreaterThan(before)
  })

  it('a refresh while a fetch runs is dropped', async () => {
    const o = ops()
    const run = o.fetchStationList()
    void o.fetchStationList()
    await openSockets()
    expect(FakeWebSocket.instances).toHaveLength(1)
    await answerLists(RELAYS, [])
    await run
  })

  it.each([
    ['missing', null, 0],
    ['not JSON', '{oops', 0],
    ['wrong shape', JSON.stringify({ list: 'x', fetchedAt: 'y' }), 0],
  ])('an unreadable cache (%s) gives an empty list and no fetch time', (_name, text, length) => {
    if (text !== null) localStorage.setItem(STATION_LIST_CACHE_KEY, text)
    const cache = readStationListCache()
    expect(cache.list).toHaveLength(length)
    expect(cache.fetchedAt).toBeNull()
  })
})
