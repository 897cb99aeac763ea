import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { EventsStatus, ServerInfo } from '../platform/types'
import type { SpeakingHistoryEntry } from './types'
import { describeConnectError } from '../station/address'

type Deferred = { grid: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }

function makeFakes() {
  const msg: ((id: string, frame: string) => void)[] = []
  const status: ((id: string, s: EventsStatus, reason?: string) => void)[] = []
  const info: ((id: string, s: ServerInfo) => void)[] = []
  const lookups: Deferred[] = []
  const events = {
    connect: vi.fn(async (_cfg: { addressId: string; url: string; apiUrl: string }) => {}),
    disconnect: vi.fn(async (_id: string) => {}),
    disconnectAll: vi.fn(async () => {}),
    setPrimary: vi.fn(async () => {}),
    getSnapshot: vi.fn(async () => ({ connections: [] })),
    updateServerName: vi.fn(async () => {}),
    refreshServerInfo: vi.fn(async (_id: string) => {}),
    onMessage: (l: (id: string, frame: string) => void) => (msg.push(l), () => {}),
    onStatus: (l: (id: string, s: EventsStatus, reason?: string) => void) => (status.push(l), () => {}),
    onServerInfo: (l: (id: string, s: ServerInfo) => void) => (info.push(l), () => {}),
  }
  const grid = {
    gridToAddress: vi.fn(
      (g: string) => new Promise((resolve, reject) => lookups.push({ grid: g, resolve, reject })),
    ),
    clearCache: vi.fn(async () => {}),
  }
  return {
    services: {
      events,
      grid,
      capabilities: { hasNativeEvents: false, hasNativeAudio: false, hasNativeAprs: false, hasNativeLocation: false },
    },
    frame: (id: string, text: string) => msg.forEach((l) => l(id, text)),
    status: (id: string, s: EventsStatus, reason?: string) => status.forEach((l) => l(id, s, reason)),
    serverInfo: (id: string, s: ServerInfo) => info.forEach((l) => l(id, s)),
    lookups,
    events,
  }
}

const mock = vi.hoisted(() => ({ fakes: null as unknown as ReturnType<typeof makeFakes> }))
vi.mock('../platform/services', () => ({ getPlatformServices: () => mock.fakes.services }))

const speak = (callsign: string, extra: Record<string, unknown> = {}) =>
  JSON.stringify({ type: 'qso', subType: 'callsign', data: { callsign, isSpeaking: true, isHost: false, ...extra } })
const stop = (callsign: string) => JSON.stringify({ type: 'qso', subType: 'callsign', data: { callsign, isSpeaking: false } })

const T0 = new Date('2026-03-01T08:00:00Z').getTime()

async function setup() {
  mock.fakes = makeFakes()
  vi.resetModules()
  const mod = await import('./speakingStatus')
  setActivePinia(createPinia())
  return { store: mod.useSpeakingStatusStore(), mod, ...mock.fakes }
}

async function connectedSingle() {
  const ctx = await setup()
  await ctx.store.connectEventWs('10.0.0.2:8080', 'ws')
  ctx.status('single', 'connected')
  return ctx
}

const flush = () => new Promise<void>((r) => queueMicrotask(() => r()))

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(T0)
  localStorage.clear()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('frame handling', () => {
  it('connects "single" with its "/events" and "/ws" URLs as primary', async () => {
    const { store, events } = await connectedSingle()
    expect(events.connect).toHaveBeenCalledWith({
      addressId: 'single',
      url: 'ws://10.0.0.2:8080/events',
      apiUrl: 'ws://10.0.0.2:8080/ws',
    })
    expect(store.primaryAddressId).toBe('single')
    expect(store.primaryConnected).toBe(true)
    expect(store.eventsConnected).toBe(true)
  })

  it('a glued speaking-then-stopped frame leaves one ended entry and no current speaker', async () => {
    const { store, frame } = await connectedSingle()
    frame('single', speak('BG1AAA') + stop('BG1AAA'))
    expect(store.currentSpeaker).toBe('')
    expect(store.speakingHistory).toEqual([{ callsign: 'BG1AAA', grid: '', startTime: T0, endTime: T0 }])
  })

  it('splits three glued objects and skips a piece that is not JSON', async () => {
    const { store, frame } = await connectedSingle()
    frame('single', speak('A1') + '{broken' + '}' + speak('B2'))
    expect(store.currentSpeaker).toBe('B2')
    expect(store.speakingHistory.map((e) => e.callsign)).toEqual(['B2', 'A1'])
  })

  it.each([
    [2000, T0],
    [3000, T0 + 3000],
  ])('a repeat start %d ms later gives startTime %d', async (gap, start) => {
    const { store, frame } = await connectedSingle()
    frame('single', speak('BG1AAA', { grid: 'OM89' }))
    vi.setSystemTime(T0 + gap)
    frame('single', speak('BG1AAA', { grid: 'OM89' }))
    expect(store.speakingHistory).toHaveLength(1)
    expect(store.speakingHistory[0]).toMatchObject({ startTime: start, endTime: null })
  })

  it('B starting while A speaks ends A at B start; A stays second', async () => {
    const { store, frame } = await connectedSingle()
    frame('single', speak('A1'))
    vi.setSystemTime(T0 + 5000)
    frame('single', speak('B2', { isHost: true }))
    expect(store.currentSpeaker).toBe('B2')
    expect(store.isHostSpeaking).toBe(true)
    expect(store.speakingHistory).toMatchObject([
      { callsign: 'B2', startTime: T0 + 5000, endTime: null },
      { callsign: 'A1', startTime: T0, endTime: T0 + 5000 },
    ])
  })

  it('a speaker returning after 20 minutes has one entry, moved to the front, with the latest grid', async () => {
    const { store, frame } = await connectedSingle()
    frame('single', speak('A1', { grid: 'OM89' }) + stop('A1'))
    frame('single', speak('B2') + stop('B2'))
    vi.setSystemTime(T0 + 20 * 60_000)
    frame('single', speak('A1'))
    expect(store.speakingHistory.map((e) => [e.callsign, e.grid])).toEqual([
      ['A1', ''],
      ['B2', ''],
    ])
  })

  it('saves the history under the per-address key and attaches the current relay', async () => {
    const { store, frame, serverInfo } = await connectedSingle()
    serverInfo('single', { uid: 7, name: 'K-Relay' })
    frame('single', speak('A1'))
    expect(store.primaryServerInfo).toMatchObject({ uid: 7, name: 'K-Relay' })
    const saved = JSON.parse(localStorage.getItem('yvo_speaking_history_single')!) as SpeakingHistoryEntry[]
    expect(saved).toEqual([{ callsign: 'A1', grid: '', startTime: T0, endTime: null, serverName: 'K-Relay', serverUid: 7 }])
  })

  it('ignores frames of addresses it holds no connection for', async () => {
    const { store, frame } = await connectedSingle()
    frame('other', speak('A1'))
    expect(store.allCurrentSpeakers).toEqual([])
    expect(localStorage.getItem('yvo_speaking_history_other')).toBeNull()
  })
})

describe('whether a station answers', () => {
  it('connecting, then reachable; a lost socket ends who speaks there until the station is back', async () => {
    const { store, frame, status } = await setup()
    await store.connectEventWs('10.0.0.2', 'ws')
    expect(store.primaryLink).toEqual({ state: 'connecting', reason: '' })
    status('single', 'connected')
    frame('single', speak('BG1ABC'))
    expect(store.currentSpeaker).toBe('BG1ABC')
    expect(store.speakingHistory[0].endTime).toBeNull()
    status('single', 'reconnecting', '连接已断开')
    expect(store.primaryLink).toEqual({ state: 'unreachable', reason: '连接已断开' })
    expect(store.currentSpeaker).toBe('')
    expect(store.speakingHistory[0].endTime).not.toBeNull()
    expect(store.allCurrentSpeakers).toEqual([])
    status('single', 'connected')
    expect(store.linkOf('single').state).toBe('reachable')
    // Asked for another station (the one just made active), the id tells nothing yet.
    expect(store.linkOf('single', { host: '10.0.0.2', protocol: 'ws' }).state).toBe('reachable')
    expect(store.linkOf('single', { host: '10.0.0.9', protocol: 'ws' }).state).toBe('idle')
    expect(store.linkOf('single', { host: '10.0.0.2', protocol: 'wss' }).state).toBe('idle')
  })

  /** What the web view says of a URL it cannot make a socket of, told as the link's connect error. */
  const refusedText = (url: string) => {
    try {
      void new URL(url)
    } catch (err) {
      return describeConnectError(err, url)
    }
    throw new Error('the web view takes ' + url)
  }

  it.each([
    ['999.1.1.1', 'ws'],
    ['192.168.1.300', 'ws'],
    ['192.168.1.300:8080', 'wss'],
  ])('%s (%s), whose socket URL the web view refuses, is unreachable at once, with why', async (host, protocol) => {
    const { store, events } = await setup()
    await store.connectEventWs(host, protocol)
    const url = protocol + '://' + host + '/events'
    expect(store.primaryLink).toEqual({ state: 'unreachable', reason: refusedText(url) })
    expect(store.primaryLink.reason).not.toBe('')
    // The events service still gets the address and keeps its own rule for it.
    expect(events.connect).toHaveBeenCalledWith({ addressId: 'single', url, apiUrl: protocol + '://' + host + '/ws' })
    await store.reconnectEventWs()
    expect(store.primaryLink).toEqual({ state: 'unreachable', reason: refusedText(url) })
  })

  it('among several addresses only the one the web view refuses is unreachable; a host name it takes is connecting', async () => {
    const { store } = await setup()
    await store.connectMultipleEventWs(
      [
        { id: 'a', host: '192.168.1.300', protocol: 'ws' },
        { id: 'b', host: '10.0.0.2', protocol: 'ws' },
        { id: 'c', host: 'my_station', protocol: 'ws' },
      ],
      'b',
    )
    expect(store.linkOf('a')).toEqual({ state: 'unreachable', reason: refusedText('ws://192.168.1.300/events') })
    expect(store.linkOf('b')).toEqual({ state: 'connecting', reason: '' })
    expect(store.linkOf('c')).toEqual({ state: 'connecting', reason: '' })
  })

  it('the one-address id switched to another station starts without the previous station\'s history', async () => {
    const { store, frame, status } = await setup()
    await store.connectEventWs('10.0.0.2', 'ws')
    status('single', 'connected')
    frame('single', speak('BG1ABC'))
    await store.disconnectEventWs('single')
    await store.connectEventWs('10.0.0.3', 'ws')
    expect(store.speakingHistory).toEqual([])
    expect(store.currentSpeaker).toBe('')
    expect(JSON.parse(localStorage.getItem('yvo_speaking_history_single') ?? '[]')).toEqual([])
  })
})

describe('pushes of the wrong size', () => {
  it('an event whose callsign is far too long changes nothing and stores nothing', async () => {
    const { store, frame } = await connectedSingle()
    frame('single', speak('A1'))
    const before = localStorage.getItem('yvo_speaking_history_single')
    frame('single', speak('B'.repeat(1_000_000)))
    frame('single', JSON.stringify({ type: 'qso', subType: 'callsign', data: { callsign: 'C'.repeat(33), isSpeaking: false } }))
    expect(store.currentSpeaker).toBe('A1')
    expect(store.speakingHistory.map((e) => e.callsign)).toEqual(['A1'])
    expect(localStorage.getItem('yvo_speaking_history_single')).toBe(before)
  })

  it.each([
    ['a NUL', 'BG1\u0000ABC'],
    ['a right-to-left override', 'BG1\u202eCBA'],
    ['a line break', 'BG1ABC\n'],
    ['a left-to-right isolate', '\u2066BG1ABC'],
  ])('an event whose callsign holds %s changes nothing and stores nothing', async (_label, callsign) => {
    const { store, frame, lookups } = await connectedSingle()
    frame('single', speak('A1'))
    const before = localStorage.getItem('yvo_speaking_history_single')
    frame('single', speak(callsign, { grid: 'OM89' }))
    frame('single', JSON.stringify({ type: 'qso', subType: 'callsign', data: { callsign, isSpeaking: false } }))
    expect(store.currentSpeaker).toBe('A1')
    expect(store.speakingHistory.map((e) => e.callsign)).toEqual(['A1'])
    expect(lookups).toHaveLength(0)
    expect(localStorage.getItem('yvo_speaking_history_single')).toBe(before)
  })

  it('a locator holding a control character is taken as none', async () => {
    const { store, frame, lookups } = await connectedSingle()
    frame('single', speak('A1', { grid: 'OM\u202e89' }))
    expect(lookups).toHaveLength(0)
    expect(store.speakingHistory[0].grid).toBe('')
  })

  it('a far too long locator is taken as none: no lookup, no grid', async () => {
    const { store, frame, lookups } = await connectedSingle()
    frame('single', speak('A1', { grid: 'OM89'.repeat(1000) }))
    expect(lookups).toHaveLength(0)
    expect(store.speakingHistory[0].grid).toBe('')
    frame('single', speak('B2', { grid: 'OM89mk12' }))
    expect(lookups.map((l) => l.grid)).toEqual(['OM89mk12'])
  })

  it('keeps the newest speakers within the entry and stored-size bounds', async () => {
    const { store, frame, serverInfo, mod } = await connectedSingle()
    serverInfo('single', { uid: 7, name: '中'.repeat(5000) })
    for (let i = 0; i < 300; i++) {
      vi.setSystemTime(T0 + i * 3000)
      frame('single', speak('BA' + i, { grid: 'OM89mk' }))
    }
    const saved = localStorage.getItem('yvo_speaking_history_single')!
    expect(saved.length).toBeLessThanOrEqual(mod.MAX_STORED_HISTORY_CHARS)
    expect(store.speakingHistory.length).toBeLessThanOrEqual(mod.MAX_HISTORY_ENTRIES)
    expect(store.speakingHistory[0]).toMatchObject({ callsign: 'BA299', serverName: '中'.repeat(128), serverUid: 7 })
    expect(JSON.parse(saved)).toEqual(store.speakingHistory)
    expect(store.speakingHistory.map((e) => e.callsign)).toEqual(
      Array.from({ length: store.speakingHistory.length }, (_, k) => 'BA' + (299 - k)),
    )
  })

  it('a stored history from before the bounds is read back within them', async () => {
    const entries = [
      { callsign: 'X'.repeat(500_000), grid: '', startTime: T0 - 1000, endTime: T0 - 500 },
      { callsign: 'A1', grid: 'Y'.repeat(100), startTime: T0 - 2000, endTime: T0 - 1500 },
    ]
    localStorage.setItem('yvo_speaking_history_single', JSON.stringify(entries))
    const { store } = await connectedSingle()
    expect(store.speakingHistory).toEqual([{ callsign: 'A1', grid: '', startTime: T0 - 2000, endTime: T0 - 1500 }])
  })
})

describe('place lookup', () => {
  it('fills the place with the city, else the province, while the speaker is current', async () => {
    const { store, frame, lookups } = await connectedSingle()
    frame('single', speak('A1', { grid: 'OM89ew' }))
    expect(lookups.map((l) => l.grid)).toEqual(['OM89ew'])
    lookups[0].resolve({ grid: 'OM89EW', province: '北京市', city: '', district: '' })
    await flush()
    expect(store.currentSpeakerAddress).toBe('北京市')
    expect(store.allCurrentSpeakers).toEqual([{ addressId: 'single', callsign: 'A1', address: '北京市' }])
  })

  it('a late answer never labels a newer speaker', async () => {
    const { store, frame, lookups } = await connectedSingle()
    frame('single', speak('A1', { grid: 'OM89' }))
    vi.setSystemTime(T0 + 1000)
    frame('single', speak('B2', { grid: 'PM01' }))
    lookups[0].resolve({ city: 'A 的城市' })
    await flush()
    expect(store.currentSpeaker).toBe('B2')
    expect(store.currentSpeakerAddress).toBe('')
    lookups[1].resolve({ city: 'B 的城市' })
    await flush()
    expect(store.currentSpeakerAddress).toBe('B 的城市')
  })

  it('an older lookup of the same speaker answering last does not overwrite the newer place', async () => {
    const { store, frame, lookups } = await connectedSingle()
    frame('single', speak('A1', { grid: 'OM89' }))
    vi.setSystemTime(T0 + 3000)
    frame('single', speak('A1', { grid: 'PM01' })) // moved on: a new period with a new locator
    lookups[1].resolve({ city: '新' })
    await flush()
    lookups[0].resolve({ city: '旧' })
    await flush()
    expect(store.currentSpeakerAddress).toBe('新')
  })

  it('a new speaker does not show the previous speaker place while its own lookup runs', async () => {
    const { store, frame, lookups } = await connectedSingle()
    frame('single', speak('A1', { grid: 'OM89' }))
    lookups[0].resolve({ city: '甲' })
    await flush()
    frame('single', speak('B2', { grid: 'PM01' }))
    expect(store.currentSpeakerAddress).toBe('')
  })

  it('a failed lookup leaves the place empty', async () => {
    const { store, frame, lookups } = await connectedSingle()
    frame('single', speak('A1', { grid: 'ZZ99' }))
    lookups[0].reject(new Error('grid 格式错误'))
    await flush()
    await flush()
    expect(store.currentSpeakerAddress).toBe('')
    expect(store.currentSpeaker).toBe('A1')
  })
})

describe('history loading and pruning', () => {
  function stored(entries: SpeakingHistoryEntry[]) {
    localStorage.setItem('yvo_speaking_history_single', JSON.stringify(entries))
  }

  it('applies the reload rules: open 10 min stays open, open 20 min is closed at its start, over 1 h is gone', async () => {
    const min = 60_000
    stored([
      { callsign: 'OPEN10', grid: '', startTime: T0 - 10 * min, endTime: null },
      { callsign: 'OPEN20', grid: '', startTime: T0 - 20 * min, endTime: null },
      { callsign: 'ENDED50', grid: '', startTime: T0 - 55 * min, endTime: T0 - 50 * min },
      { callsign: 'ENDED61', grid: '', startTime: T0 - 65 * min, endTime: T0 - 61 * min },
      { callsign: 'OPEN70', grid: '', startTime: T0 - 70 * min, endTime: null },
    ])
    const { store } = await connectedSingle()
    expect(store.speakingHistory).toEqual([
      { callsign: 'OPEN10', grid: '', startTime: T0 - 10 * min, endTime: null },
      { callsign: 'OPEN20', grid: '', startTime: T0 - 20 * min, endTime: T0 - 20 * min },
      { callsign: 'ENDED50', grid: '', startTime: T0 - 55 * min, endTime: T0 - 50 * min },
    ])
  })

  it('a stored text that does not parse gives an empty history and a log line', async () => {
    localStorage.setItem('yvo_speaking_history_single', '{not json')
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    const { store } = await connectedSingle()
    expect(store.speakingHistory).toEqual([])
    expect(err).toHaveBeenCalledWith('[single] 加载发言历史失败:', expect.anything())
  })

  it('prunes entries older than an hour every 60 s while connected, and stops when disconnected', async () => {
    const { store, frame, status } = await connectedSingle()
    frame('single', speak('A1') + stop('A1'))
    vi.setSystemTime(T0 + 30 * 60_000)
    frame('single', speak('B2') + stop('B2'))
    vi.advanceTimersByTime(60 * 60_000) // an hour of ticks
    expect(store.speakingHistory.map((e) => e.callsign)).toEqual(['B2'])
    // A reconnection report does not add a second timer; a disconnect stops it.
    status('single', 'reconnecting')
    status('single', 'connected')
    status('single', 'disconnected')
    expect(store.primaryConnected).toBe(false)
    vi.advanceTimersByTime(60 * 60_000)
    expect(store.speakingHistory.map((e) => e.callsign)).toEqual(['B2'])
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('addresses', () => {
  async function multi() {
    const ctx = await setup()
    await ctx.store.connectMultipleEventWs(
      [
        { id: 'a1', host: 'h1', protocol: 'ws' },
        { id: 'a2', host: 'h2', protocol: 'wss' },
      ],
      'a1',
    )
    ctx.status('a1', 'connected')
    ctx.status('a2', 'connected')
    return ctx
  }

  it('passes a message summary on from the primary address only', async () => {
    const { store, frame } = await multi()
    const sink = vi.fn()
    store.setOnMessageCallback(sink)
    const summary = JSON.stringify({ type: 'message', subType: 'summary', data: { unread: 2 } })
    frame('a2', summary)
    expect(sink).not.toHaveBeenCalled()
    frame('a1', summary)
    expect(sink).toHaveBeenCalledWith({ unread: 2 })
  })

  it('lists current speakers in the order addresses first got a speaker event, histories newest first', async () => {
    const { store, frame, events } = await multi()
    expect(events.connect).toHaveBeenCalledWith({ addressId: 'a2', url: 'wss://h2/events', apiUrl: 'wss://h2/ws' })
    frame('a2', speak('B2'))
    vi.setSystemTime(T0 + 1000)
    frame('a1', speak('A1'))
    vi.setSystemTime(T0 + 2000)
    frame('a2', speak('C3'))
    expect(store.allCurrentSpeakers.map((s) => [s.addressId, s.callsign])).toEqual([
      ['a2', 'C3'],
      ['a1', 'A1'],
    ])
    expect(store.allSpeakingHistories.map((e) => [e.addressId, e.callsign])).toEqual([
      ['a2', 'C3'],
      ['a1', 'A1'],
      ['a2', 'B2'],
    ])
    expect(store.currentSpeaker).toBe('A1')
    expect(store.getSpeakingHistoryFor('a2').map((e) => e.callsign)).toEqual(['C3', 'B2'])
    expect(store.isAddressConnected('a2')).toBe(true)
  })

  it('an empty list leaves the existing connections alone', async () => {
    const { store, events } = await multi()
    await store.connectMultipleEventWs([], 'a1')
    expect(events.disconnectAll).toHaveBeenCalledTimes(1) // only the first connect's
    expect(store.isAddressConnected('a1')).toBe(true)
  })

  it('connectEventWs to a second host while "single" is connected changes nothing', async () => {
    const { store, events } = await connectedSingle()
    await store.connectEventWs('10.9.9.9', 'wss')
    expect(events.connect).toHaveBeenCalledTimes(1)
    expect(store.primaryAddressId).toBe('single')
  })

  it('dropping an address clears its tables but keeps its stored history', async () => {
    const { store, frame, events, status } = await multi()
    frame('a1', speak('A1'))
    await store.disconnectEventWs('a1')
    expect(events.disconnect).toHaveBeenCalledWith('a1')
    expect(store.primaryAddressId).toBeNull()
    expect(store.currentSpeaker).toBe('')
    expect(store.allCurrentSpeakers).toEqual([])
    expect(localStorage.getItem('yvo_speaking_history_a1')).toContain('A1')
    // The late close report of the dropped socket changes nothing.
    status('a1', 'connected')
    expect(store.isAddressConnected('a1')).toBe(false)
  })

  it('reconnect marks the address reconnecting, then disconnects and connects it again', async () => {
    const { store, events } = await multi()
    events.connect.mockClear()
    await store.reconnectEventWs()
    expect(store.primaryConnected).toBe(false)
    expect(store.isAddressConnected('a1')).toBe(false)
    expect(events.disconnect).toHaveBeenCalledWith('a1')
    expect(events.connect).toHaveBeenCalledWith({ addressId: 'a1', url: 'ws://h1/events', apiUrl: 'ws://h1/ws' })
  })

  it('getServerInfo with refresh asks the events member first; entries without uid are not stored', async () => {
    const { store, events } = await multi()
    events.refreshServerInfo.mockImplementation(async (id: string) => {
      store.updateServerInfo(id, { uid: 3, name: '' } as ServerInfo)
    })
    store.updateServerInfo('a1', { name: 'no uid' } as unknown as ServerInfo)
    expect(await store.getServerInfo('a1')).toBeNull()
    expect(await store.getServerInfo('a1', true)).toMatchObject({ uid: 3, name: '' })
  })
})
