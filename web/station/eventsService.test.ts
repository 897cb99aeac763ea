import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { LOST_REASONS, WebEventsService } from './eventsService'
import { FakeWebSocket, flush, installFakeWebSocket, removeFakeWebSocket } from './testing/stationFakes'

const config = (addressId: string, host = '10.0.0.2') => ({
  addressId,
  url: `ws://${host}/events`,
  apiUrl: `ws://${host}/ws`,
})
const eventSockets = (host = '10.0.0.2') => FakeWebSocket.instances.filter((s) => s.url === `ws://${host}/events`)
const apiSockets = () => FakeWebSocket.instances.filter((s) => s.url.endsWith('/ws'))

let service: WebEventsService
let statuses: [string, string][]

beforeEach(() => {
  installFakeWebSocket()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  service = new WebEventsService()
  statuses = []
  service.onStatus((id, s) => statuses.push([id, s]))
})

afterEach(async () => {
  await service.disconnectAll()
  await vi.advanceTimersByTimeAsync(1) // let the closes land before the next test's listeners exist
  removeFakeWebSocket()
})

describe('why a station is not reachable', () => {
  it.each([
    ['refused before it opened', (ws: FakeWebSocket) => ws.fail(), 'WebSocket connection failed: ws://10.0.0.2/events'],
    ['refused with an error and no close event', (ws: FakeWebSocket) => ws.failWithoutClose(), 'WebSocket connection failed: ws://10.0.0.2/events'],
    ['silent for 12 s while opening', async () => vi.advanceTimersByTimeAsync(12001), LOST_REASONS.timeout],
    ['gone after it opened', (ws: FakeWebSocket) => (ws.open(), ws.serverClose()), LOST_REASONS.dropped],
  ])('%s: "reconnecting" comes with its reason', async (_name, act, reason) => {
    const reasons: (string | undefined)[] = []
    service.onStatus((_id, s, why) => {
      if (s === 'reconnecting') reasons.push(why)
    })
    await service.connect(config('a'))
    await act(eventSockets()[0])
    await vi.advanceTimersByTimeAsync(1)
    expect(reasons).toEqual([reason])
  })
})

describe('reconnect back-off', () => {
  it('retries a station that never answers after 2.5, 5, 10, 20, 30, 30 s and resets after an open', async () => {
    await service.connect(config('single'))
    const gaps = [2500, 5000, 10000, 20000, 30000, 30000]
    for (const [i, gap] of gaps.entries()) {
      eventSockets()[i].fail()
      expect(statuses.at(-1)).toEqual(['single', 'reconnecting'])
      await vi.advanceTimersByTimeAsync(gap - 1)
      expect(eventSockets()).toHaveLength(i + 1)
      await vi.advanceTimersByTimeAsync(1)
      expect(eventSockets()).toHaveLength(i + 2)
    }
    eventSockets().at(-1)!.open()
    expect(statuses.at(-1)).toEqual(['single', 'connected'])
    eventSockets().at(-1)!.serverClose()
    await vi.advanceTimersByTimeAsync(2499)
    expect(eventSockets()).toHaveLength(gaps.length + 1)
    await vi.advanceTimersByTimeAsync(1)
    expect(eventSockets()).toHaveLength(gaps.length + 2)
  })

  it('closes a socket still opening after 12 s and treats it as any close', async () => {
    await service.connect(config('a'))
    const ws = eventSockets()[0]
    await vi.advanceTimersByTimeAsync(11999)
    expect(ws.closeCalls).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(ws.closeCalls).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(statuses).toEqual([['a', 'reconnecting']])
    await vi.advanceTimersByTimeAsync(2500)
    expect(eventSockets()).toHaveLength(2)
  })

  it('a refused socket that ends with an error and no close event backs off as any close; an error with its close reports once', async () => {
    await service.connect(config('single'))
    eventSockets()[0].failWithoutClose()
    expect(statuses).toEqual([['single', 'reconnecting']])
    await vi.advanceTimersByTimeAsync(2499)
    expect(eventSockets()).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(eventSockets()).toHaveLength(2)
    eventSockets()[1].fail()
    expect(statuses).toEqual([['single', 'reconnecting'], ['single', 'reconnecting']])
    await vi.advanceTimersByTimeAsync(4999)
    expect(eventSockets()).toHaveLength(2)
    await vi.advanceTimersByTimeAsync(1)
    expect(eventSockets()).toHaveLength(3)
  })

  it('a socket that cannot be created logs a warning and backs off without a status', async () => {
    FakeWebSocket.throwOnCreate = new Error('malformed')
    await service.connect(config('bad'))
    expect(console.warn).toHaveBeenCalledWith('[Events][bad] new WebSocket failed', expect.any(Error))
    expect(statuses).toEqual([])
    FakeWebSocket.throwOnCreate = null
    await vi.advanceTimersByTimeAsync(2500)
    expect(eventSockets()).toHaveLength(1)
  })
})

describe('one socket per address', () => {
  it('connect twice while opening opens one socket', async () => {
    await service.connect(config('a'))
    await service.connect(config('a', '10.0.0.9'))
    expect(FakeWebSocket.instances).toHaveLength(1)
  })

  it('connect during a pending back-off opens at once; the old timer then opens nothing', async () => {
    await service.connect(config('a'))
    eventSockets()[0].fail()
    await service.connect(config('a'))
    expect(eventSockets()).toHaveLength(2)
    eventSockets()[1].open()
    await vi.advanceTimersByTimeAsync(2500)
    expect(eventSockets()).toHaveLength(2)
  })

  it('disconnect then connect leaves one socket and only its "connected"', async () => {
    await service.connect(config('a'))
    const old = eventSockets()[0]
    old.open()
    statuses = []
    await service.disconnect('a')
    await service.connect(config('a'))
    await vi.advanceTimersByTimeAsync(1) // the old socket's close arrives now
    expect(old.readyState).toBe(FakeWebSocket.CLOSED)
    const live = eventSockets().filter((s) => s.readyState !== FakeWebSocket.CLOSED)
    expect(live).toHaveLength(1)
    live[0].open()
    expect(statuses).toEqual([['a', 'connected']])
  })

  it('disconnect alone reports "disconnected" when the old socket closes, and stops everything', async () => {
    await service.connect(config('a'))
    eventSockets()[0].open()
    await service.disconnect('a')
    await vi.advanceTimersByTimeAsync(1)
    expect(statuses.at(-1)).toEqual(['a', 'disconnected'])
    const created = FakeWebSocket.instances.length
    await vi.advanceTimersByTimeAsync(120000)
    expect(FakeWebSocket.instances).toHaveLength(created)
  })

  it('late events of a replaced socket change nothing', async () => {
    const frames: string[] = []
    service.onMessage((_id, f) => frames.push(f))
    await service.connect(config('a'))
    const old = eventSockets()[0]
    await service.disconnect('a')
    await service.connect(config('a'))
    old.receive('stale')
    old.open()
    expect(frames).toEqual([])
    expect(statuses).toEqual([])
  })

  it('disconnectAll also stops an address waiting after a failed creation', async () => {
    FakeWebSocket.throwOnCreate = new Error('malformed')
    await service.connect(config('bad'))
    FakeWebSocket.throwOnCreate = null
    await service.disconnectAll()
    await vi.advanceTimersByTimeAsync(60000)
    expect(FakeWebSocket.instances).toHaveLength(0)
  })
})

describe('frames and listeners', () => {
  it('delivers each frame with its own address id only, as text', async () => {
    const frames: [string, string][] = []
    service.onMessage((id, f) => frames.push([id, f]))
    await service.connect(config('a', 'h1'))
    await service.connect(config('b', 'h2'))
    eventSockets('h1')[0].open()
    eventSockets('h2')[0].open()
    eventSockets('h2')[0].receive('{"type":"qso"}{"type":"qso"}')
    expect(frames).toEqual([['b', '{"type":"qso"}{"type":"qso"}']])
  })

  it('asks for binary frames as bytes and hands them on as text', async () => {
    const frames: string[] = []
    service.onMessage((_id, f) => frames.push(f))
    await service.connect(config('a'))
    const ws = eventSockets()[0] as FakeWebSocket & { binaryType?: string }
    // A browser delivers binary frames as a Blob unless asked otherwise.
    expect(ws.binaryType).toBe('arraybuffer')
    ws.open()
    const text = '{"type":"qso","subType":"callsign","data":{"callsign":"BG1测试"}}'
    ws.onmessage?.({ data: new TextEncoder().encode(text).buffer })
    expect(frames).toEqual([text])
  })

  it('a throwing listener is logged and the next still runs; unregistering twice is harmless', async () => {
    const seen: string[] = []
    const off = service.onMessage(() => {
      throw new Error('boom')
    })
    service.onMessage((_id, f) => seen.push(f))
    service.onStatus(() => {
      throw new Error('boom')
    })
    await service.connect(config('a'))
    eventSockets()[0].open()
    eventSockets()[0].receive('x')
    expect(seen).toEqual(['x'])
    expect(console.warn).toHaveBeenCalledWith('[Events] msg listener error:', expect.any(Error))
    expect(console.warn).toHaveBeenCalledWith('[Events] status listener error:', expect.any(Error))
    off()
    off()
    eventSockets()[0].receive('y')
    expect(seen).toEqual(['x', 'y'])
  })

  it('the native-only operations are inert', async () => {
    await expect(service.getSnapshot('a')).resolves.toEqual({ connections: [] })
    await service.setPrimary('a')
    await service.updateServerName('a', 'n')
    expect(FakeWebSocket.instances).toHaveLength(0)
  })
})

describe('server-info poll', () => {
  async function answerApi(i: number, data: unknown, code = 0) {
    await flush()
    const ws = apiSockets()[i]
    ws.open()
    await flush()
    ws.reply(code, data)
    await flush()
    return ws
  }

  it('fetches right after the open and every 30 s, each with a fresh client that is closed', async () => {
    const infos: [string, unknown][] = []
    service.onServerInfo((id, s) => infos.push([id, s]))
    await service.connect(config('a'))
    eventSockets()[0].open()
    const first = await answerApi(0, { uid: 7, name: 'K-Relay', rxFreqHz: 4385000 })
    expect(first.sentEnvelopes()).toEqual([{ type: 'station', subType: 'getCurrent', data: {} }])
    expect(infos).toEqual([['a', { uid: 7, name: 'K-Relay', rxFreqHz: 4385000 }]])
    expect(first.closeCalls).toBe(1)
    await vi.advanceTimersByTimeAsync(29999)
    expect(apiSockets()).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    await answerApi(1, { uid: 8 }) // no name: reported as an empty text
    expect(infos.at(-1)).toEqual(['a', { uid: 8, name: '' }])
    await vi.advanceTimersByTimeAsync(30000)
    await answerApi(2, { name: 'no uid' })
    expect(infos).toHaveLength(2)
  })

  it('stops with the socket, and a failed fetch only logs', async () => {
    await service.connect(config('a'))
    eventSockets()[0].open()
    await answerApi(0, {}, 5)
    await vi.advanceTimersByTimeAsync(450)
    await answerApi(1, {}, 5)
    expect(console.warn).toHaveBeenCalledWith('[Events][a] getCurrentStation failed', 'YVO API Error: code 5')
    eventSockets()[0].serverClose()
    const before = apiSockets().length
    await vi.advanceTimersByTimeAsync(30000)
    expect(apiSockets()).toHaveLength(before)
  })

  it('refreshServerInfo fetches now when the address is configured, else does nothing', async () => {
    await service.refreshServerInfo('unknown')
    expect(FakeWebSocket.instances).toHaveLength(0)
    await service.connect(config('a'))
    const infos: unknown[] = []
    service.onServerInfo((_id, s) => infos.push(s))
    const done = service.refreshServerInfo('a')
    await answerApi(0, { uid: 1, name: 'A' })
    await done
    expect(infos).toEqual([{ uid: 1, name: 'A' }])
  })
})
