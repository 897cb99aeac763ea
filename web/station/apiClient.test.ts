import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { StationApiClient } from './apiClient'
import { FakeWebSocket, flush, installFakeWebSocket, removeFakeWebSocket } from './testing/stationFakes'

beforeEach(() => {
  installFakeWebSocket()
})

afterEach(() => {
  removeFakeWebSocket()
})

function track<T>(p: Promise<T>) {
  const state: { value?: T; error?: Error; done: boolean } = { done: false }
  p.then(
    (v) => Object.assign(state, { value: v, done: true }),
    (e) => Object.assign(state, { error: e, done: true }),
  )
  return state
}

async function openLast(): Promise<FakeWebSocket> {
  await flush()
  const ws = FakeWebSocket.last()
  if (ws.readyState === FakeWebSocket.CONNECTING) ws.open()
  await flush()
  return ws
}

describe('request catalogue: envelopes, time-outs and retries', () => {
  type Call = (c: StationApiClient) => Promise<unknown>
  it.each<[string, Call, string, string, Record<string, unknown>, number, number]>([
    ['getQsoList', (c) => c.getQsoList(), 'qso', 'getList', { page: 0, pageSize: 20 }, 18000, 2],
    ['getQsoList from', (c) => c.getQsoList(3, 50, 'BG5AAA'), 'qso', 'getList', { page: 3, pageSize: 50, fromCallsign: 'BG5AAA' }, 18000, 2],
    ['getQsoDetail', (c) => c.getQsoDetail(7), 'qso', 'getDetail', { logId: 7 }, 18000, 2],
    ['getStationList', (c) => c.getStationList(20, 20), 'station', 'getListRange', { start: 20, count: 20 }, 12000, 1],
    ['getPinnedList', (c) => c.getPinnedList(), 'station', 'getPinnedList', { start: 0, count: 10 }, 12000, 1],
    ['getCurrentStation', (c) => c.getCurrentStation(), 'station', 'getCurrent', {}, 12000, 1],
    ['setCurrentStation', (c) => c.setCurrentStation(5), 'station', 'setCurrent', { uid: 5 }, 15000, 0],
    ['nextStation', (c) => c.nextStation(), 'station', 'next', {}, 15000, 0],
    ['prevStation', (c) => c.prevStation(), 'station', 'prev', {}, 15000, 0],
    ['getUserInfo', (c) => c.getUserInfo(), 'user', 'getInfo', {}, 15000, 0],
    ['getCoordinate', (c) => c.getCoordinate(), 'config', 'getCordinate', {}, 12000, 1],
    ['setCoordinate', (c) => c.setCoordinate(30.1, 120.2), 'config', 'setCordinate', { latitude: 30.1, longitude: 120.2 }, 15000, 0],
  ])('%s', async (_name, call, type, subType, data, timeout, retries) => {
    const client = new StationApiClient('ws://10.0.0.2:8080')
    const state = track(call(client))
    for (let attempt = 0; attempt <= retries; attempt++) {
      const ws = await openLast()
      expect(FakeWebSocket.instances).toHaveLength(attempt + 1)
      expect(ws.url).toBe('ws://10.0.0.2:8080/ws')
      expect(ws.sentEnvelopes()).toEqual([{ type, subType, data }])
      await vi.advanceTimersByTimeAsync(timeout - 1)
      expect(state.done).toBe(false)
      await vi.advanceTimersByTimeAsync(1)
      expect(ws.closeCalls).toBeGreaterThan(0) // the timed-out socket is reset
      if (attempt < retries) {
        // 450 ms after the first failure, 900 ms after the second, on a new socket.
        await vi.advanceTimersByTimeAsync(450 * (attempt + 1) - 1)
        expect(FakeWebSocket.instances).toHaveLength(attempt + 1)
        await vi.advanceTimersByTimeAsync(1)
      }
    }
    await flush()
    expect(state.error?.message).toBe(`Request timeout: ${type}:${subType}`)
    expect(FakeWebSocket.instances).toHaveLength(retries + 1)
  })

  it('a reply with code 1 is retried twice, each on a fresh socket, then fails with the code', async () => {
    const client = new StationApiClient('ws://h')
    const state = track(client.getQsoList())
    const sockets: FakeWebSocket[] = []
    for (let i = 0; i < 3; i++) {
      const ws = await openLast()
      sockets.push(ws)
      ws.reply(1)
      await flush()
      if (i < 2) {
        await vi.advanceTimersByTimeAsync(450 * (i + 1) - 1)
        expect(FakeWebSocket.instances).toHaveLength(i + 1)
        await vi.advanceTimersByTimeAsync(1)
      }
    }
    await flush()
    expect(new Set(sockets).size).toBe(3)
    expect(state.error?.message).toBe('YVO API Error: code 1')
  })

  it('a retry that succeeds answers the data', async () => {
    const client = new StationApiClient('ws://h')
    const state = track(client.getCurrentStation())
    ;(await openLast()).reply(3)
    await vi.advanceTimersByTimeAsync(450)
    ;(await openLast()).reply(0, { uid: 9, name: 'K-Relay' })
    await flush()
    expect(state.value).toEqual({ uid: 9, name: 'K-Relay' })
  })
})

describe('connect', () => {
  it('fails after 10 s without an open, logging the time-out', async () => {
    const client = new StationApiClient('ws://10.0.0.2')
    const state = track(client.getUserInfo())
    await flush()
    await vi.advanceTimersByTimeAsync(9999)
    expect(state.done).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(state.error?.message).toBe('WebSocket connection failed: ws://10.0.0.2/ws')
    expect(console.error).toHaveBeenCalledWith('YVO WebSocket connection timeout')
    expect(FakeWebSocket.last().closeCalls).toBe(1)
  })

  it('fails on a socket error before the open with the .local hint when it applies', async () => {
    localStorage.setItem('yvo_setting_stationLocalName', 'yvo.local')
    const client = new StationApiClient('ws://yvo.local')
    const state = track(client.getUserInfo())
    await flush()
    FakeWebSocket.last().fail()
    await flush()
    expect(state.error?.message).toContain('Windows 桌面版可能无法解析 yvo.local')
    expect(console.error).toHaveBeenCalledWith('YVO WebSocket error:', expect.anything())
    localStorage.clear()
  })

  it('a station that refuses every attempt of a request is logged once, and the request fails after its retries', async () => {
    const client = new StationApiClient('ws://10.0.0.2')
    const state = track(client.getQsoList())
    for (let attempt = 1; attempt <= 3; attempt++) {
      await flush()
      expect(FakeWebSocket.instances).toHaveLength(attempt)
      FakeWebSocket.last().fail()
      await vi.advanceTimersByTimeAsync(450 * attempt)
    }
    expect(state.error?.message).toBe('WebSocket connection failed: ws://10.0.0.2/ws')
    const socketErrors = vi.mocked(console.error).mock.calls.filter(([text]) => text === 'YVO WebSocket error:')
    expect(socketErrors).toHaveLength(1)
  })

  it('reports the exception when the socket cannot be created', async () => {
    FakeWebSocket.throwOnCreate = new Error('bad url')
    const state = track(new StationApiClient('ws://h').getUserInfo())
    await flush()
    expect(state.error?.message).toBe('bad url')
  })

  it('builds a wss URL from a wss base and strips paths from the base', async () => {
    track(new StationApiClient('wss://Host:8443/ws/').getUserInfo())
    await flush()
    expect(FakeWebSocket.last().url).toBe('wss://Host:8443/ws')
  })

  it('shares one opening socket between concurrent requests and matches replies in any order', async () => {
    const client = new StationApiClient('ws://h')
    const a = track(client.getCurrentStation())
    const b = track(client.getCoordinate())
    const c = track(client.getQsoList())
    const ws = await openLast()
    expect(FakeWebSocket.instances).toHaveLength(1)
    expect(ws.sentEnvelopes().map((e) => e.subType)).toEqual(['getCurrent', 'getCordinate', 'getList'])
    ws.receive({ type: 'qso', subType: 'getListResponse', code: 0, data: { list: [] } })
    ws.receive({ type: 'config', subType: 'getCordinateResponse', code: 0, data: { latitude: 1, longitude: 2 } })
    ws.receive({ type: 'station', subType: 'getCurrentResponse', code: 0, data: { uid: 1, name: 'A' } })
    await flush()
    expect(c.value).toEqual({ list: [] })
    expect(b.value).toEqual({ latitude: 1, longitude: 2 })
    expect(a.value).toEqual({ uid: 1, name: 'A' })
  })
})

describe('reply matching', () => {
  it.each([
    ['getListResponse', { type: 'station', subType: 'getListResponse', code: 0, data: { list: [] } }],
    ['getListRangeResponse', { type: 'station', subType: 'getListRangeResponse', code: 0, data: { list: [] } }],
  ])('%s completes getListRange', async (_n, reply) => {
    const state = track(new StationApiClient('ws://h').getStationList(0, 20))
    ;(await openLast()).receive(reply)
    await flush()
    expect(state.value).toEqual({ list: [] })
  })

  it.each([
    ['"0"', '0', 'YVO API Error: code 0'],
    ['missing', undefined, 'YVO API Error: code undefined'],
    ['2', 2, 'YVO API Error: code 2'],
  ])('code %s fails', async (_n, code, message) => {
    const state = track(new StationApiClient('ws://h').getUserInfo())
    const ws = await openLast()
    ws.receive({ type: 'user', subType: 'getInfoResponse', code, data: {} })
    await flush()
    expect(state.error?.message).toBe(message)
  })

  it('logs frames without subType or JSON and keeps waiting; ignores late replies', async () => {
    const client = new StationApiClient('ws://h')
    const state = track(client.getUserInfo())
    const ws = await openLast()
    ws.receive('not json')
    ws.receive({ type: 'user', code: 0 })
    ws.receive({ type: 'user', subType: 'somethingElseResponse', code: 0 })
    await flush()
    expect(console.error).toHaveBeenCalledTimes(2)
    expect(vi.mocked(console.error).mock.calls.map((c) => c[0])).toEqual([
      'Failed to parse YVO message:',
      'Failed to parse YVO message:',
    ])
    expect(state.done).toBe(false)
    await vi.advanceTimersByTimeAsync(15000)
    expect(state.error?.message).toBe('Request timeout: user:getInfo')
    // The next request's socket is new; a late reply on the old one changes nothing.
    const next = track(client.getUserInfo())
    const fresh = await openLast()
    expect(fresh).not.toBe(ws)
    ws.receive({ type: 'user', subType: 'getInfoResponse', code: 0, data: { callsign: 'OLD' } })
    fresh.reply(0, { callsign: 'NEW' })
    await flush()
    expect(next.value).toEqual({ callsign: 'NEW' })
  })

  it('logs each sent envelope', async () => {
    track(new StationApiClient('ws://h').getQsoDetail(5))
    await openLast()
    expect(console.info).toHaveBeenCalledWith('Connecting to YVO: ws://h/ws')
    expect(console.info).toHaveBeenCalledWith('[YvoApi] 发送数据 (qso:getDetail):', {
      type: 'qso',
      subType: 'getDetail',
      data: { logId: 5 },
    })
  })
})

describe('close', () => {
  it('rejects waiting requests, stops their timers and retries, and a later request opens a new socket', async () => {
    const client = new StationApiClient('ws://h')
    const state = track(client.getQsoList())
    const ws = await openLast()
    client.close()
    await flush()
    expect(state.error?.message).toBe('Request cancelled: qso:getList')
    expect(ws.closeCalls).toBe(1)
    await vi.advanceTimersByTimeAsync(60000)
    expect(FakeWebSocket.instances).toHaveLength(1) // no retry after close
    const again = track(client.getUserInfo())
    const fresh = await openLast()
    expect(fresh).not.toBe(ws)
    fresh.reply(0, { callsign: 'BG5AAA' })
    await flush()
    expect(again.value).toEqual({ callsign: 'BG5AAA' })
  })

  it('a close by the station fails waiting requests at once, and the retry follows 450 ms later', async () => {
    const client = new StationApiClient('ws://h')
    const state = track(client.getCurrentStation())
    const ws = await openLast()
    ws.serverClose()
    await flush()
    // Not failed towards the caller yet: one retry remains.
    expect(state.done).toBe(false)
    await vi.advanceTimersByTimeAsync(449)
    expect(FakeWebSocket.instances).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    const fresh = await openLast()
    expect(fresh).not.toBe(ws)
    fresh.reply(0, { uid: 1, name: 'A' })
    await flush()
    expect(state.value).toEqual({ uid: 1, name: 'A' })
  })

  it('a request whose every attempt loses its socket fails with the disconnect text', async () => {
    const client = new StationApiClient('ws://h')
    const state = track(client.getUserInfo())
    ;(await openLast()).serverClose()
    await flush()
    expect(state.error?.message).toBe('WebSocket 断开')
  })

  it("one request's time-out fails the others waiting on the same socket at once", async () => {
    const client = new StationApiClient('ws://h')
    const slow = track(client.getUserInfo())
    const other = track(client.setCurrentStation(3))
    await openLast()
    await vi.advanceTimersByTimeAsync(15000)
    expect(slow.error?.message).toBe('Request timeout: user:getInfo')
    expect(other.error?.message).toBe('WebSocket 断开')
  })
})

describe('replies of the wrong shape', () => {
  it.each([
    ['no list', {}],
    ['list null', { list: null }],
    ['list a text', { list: 'x' }],
    ['list an object', { list: { 0: { logId: 1 } } }],
    ['no data', undefined],
  ])('getQsoList with %s is a failed attempt, retried twice', async (_name, data) => {
    const client = new StationApiClient('ws://h')
    const state = track(client.getQsoList())
    for (let i = 0; i < 3; i++) {
      const ws = await openLast()
      ws.receive({ type: 'qso', subType: 'getListResponse', code: 0, data })
      await flush()
      if (i < 2) await vi.advanceTimersByTimeAsync(450 * (i + 1))
    }
    await flush()
    expect(FakeWebSocket.instances).toHaveLength(3)
    expect(state.error?.message).toBe('YVO API Error: invalid data (qso:getList)')
  })

  it('an empty list is a real answer', async () => {
    const state = track(new StationApiClient('ws://h').getQsoList())
    ;(await openLast()).reply(0, { list: [] })
    await flush()
    expect(state.value).toEqual({ list: [] })
  })
})

describe('all pages', () => {
  async function serveRelays(total: number, page: number, call: (c: StationApiClient) => Promise<unknown>) {
    const client = new StationApiClient('ws://h')
    const state = track(call(client))
    const ws = await openLast()
    const starts: number[] = []
    for (let i = 0; i < 10 && !state.done; i++) {
      await vi.advanceTimersByTimeAsync(i === 0 ? 0 : 4)
      const sentBefore = ws.sent.length
      await vi.advanceTimersByTimeAsync(1)
      const req = ws.sentEnvelopes().at(-1)!
      if (ws.sent.length === sentBefore && i > 0) continue
      const start = req.data.start as number
      starts.push(start)
      const list = Array.from({ length: Math.max(0, Math.min(page, total - start)) }, (_, k) => ({
        uid: start + k,
        name: 'R' + (start + k),
      }))
      ws.reply(0, { list }, req.type === 'station' && req.subType === 'getListRange' ? 'getListResponse' : undefined)
      await flush()
    }
    return { state, starts, requests: ws.sentEnvelopes() }
  }

  it.each([
    [40, [0, 20, 40]],
    [39, [0, 20]],
    [0, [0]],
  ])('%i relays take %j', async (total, starts) => {
    const r = await serveRelays(total, 20, (c) => c.getAllStations())
    expect(r.starts).toEqual(starts)
    expect(r.requests.every((e) => e.data.count === 20)).toBe(true)
    expect((r.state.value as unknown[]).length).toBe(total)
  })

  it('favourites come in pages of 10', async () => {
    const r = await serveRelays(12, 10, (c) => c.getAllPinnedStations())
    expect(r.starts).toEqual([0, 10])
    expect(r.requests.map((e) => e.subType)).toEqual(['getPinnedList', 'getPinnedList'])
    expect((r.state.value as unknown[]).length).toBe(12)
  })

  it('waits 5 ms between pages', async () => {
    const client = new StationApiClient('ws://h')
    track(client.getAllStations())
    const ws = await openLast()
    ws.reply(0, { list: Array.from({ length: 20 }, (_, k) => ({ uid: k, name: 'R' })) }, 'getListResponse')
    await flush()
    await vi.advanceTimersByTimeAsync(4)
    expect(ws.sent).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(ws.sent).toHaveLength(2)
  })

  it('a page without a list fails', async () => {
    const state = track(new StationApiClient('ws://h').getAllStations())
    ;(await openLast()).reply(0, {}, 'getListResponse')
    await flush()
    expect(state.error).toBeInstanceOf(Error)
  })
})
