import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { PcmStreamPlayer, WebAudioService, statusTextToId, volumeToGain, type AudioStatus } from './audioService'
import { makeupCompensation } from './audioLimiter'
import {
  FakeAudioContext,
  FakeBiquad,
  FakeCompressor,
  FakeGain,
  FakeShaper,
  FakeSocket,
  firstSample,
  pcmBlock,
  resetFakes,
  type FakeNode,
} from './testing/audioFakes'

function makePlayer(): { player: PcmStreamPlayer; statuses: string[] } {
  const player = new PcmStreamPlayer({
    url: 'ws://10.0.0.2/audio',
    createAudioContext: () => new FakeAudioContext() as unknown as AudioContext,
    createWebSocket: (u) => new FakeSocket(u) as unknown as WebSocket,
  })
  const statuses: string[] = []
  player.onStatus = (s) => statuses.push(s)
  return { player, statuses }
}

function connectedPlayer() {
  const made = makePlayer()
  made.player.connect()
  const socket = FakeSocket.instances.at(-1)!
  socket.open()
  const ctx = FakeAudioContext.instances.at(-1)!
  return { ...made, socket, ctx }
}

beforeEach(() => {
  vi.useFakeTimers()
  resetFakes()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('volumeToGain', () => {
  it.each([
    [0, 0],
    [-5, 0],
    [25, 0.625],
    [50, 1.7678],
    [100, 5.0],
    [150, 9.1856],
    [200, 14.1421],
  ])('%d %% gives gain %d', (percent, gain) => {
    expect(volumeToGain(percent)).toBeCloseTo(gain, 4)
  })
})

describe('PcmStreamPlayer', () => {
  it('opens the stream as binary and builds the voice chain in order', () => {
    const { socket, ctx, statuses } = connectedPlayer()
    expect(socket.url).toBe('ws://10.0.0.2/audio')
    expect(socket.binaryType).toBe('arraybuffer')
    expect(statuses).toEqual(['音频已连接'])

    // Walk from the chain input (the one gain that no node feeds) to the destination.
    const fed = new Set<FakeNode>()
    const feed = (from: FakeNode): void => {
      for (const o of from.outputs) {
        if (fed.has(o)) continue
        fed.add(o)
        feed(o)
      }
    }
    for (const g of ctx.gains) feed(g)
    const input = ctx.gains.find((g) => !fed.has(g))!
    const chain: FakeNode[] = []
    let node: FakeNode | undefined = input
    while (node && node !== ctx.destination) {
      chain.push(node)
      node = node.outputs[0]
    }
    expect(chain.map((n) => (n instanceof FakeBiquad ? n.type : n.kind))).toEqual([
      'gain',
      'highpass',
      'lowpass',
      'lowshelf',
      'peaking',
      'highshelf',
      'compressor',
      'gain',
      'compressor',
      'gain',
      'shaper',
    ])
    const [, hp, lp, ls, pk, hs, comp, , limiter, level, shaper] = chain as [
      FakeGain, FakeBiquad, FakeBiquad, FakeBiquad, FakeBiquad, FakeBiquad, FakeCompressor, FakeGain, FakeCompressor, FakeGain, FakeShaper,
    ]
    expect([hp.frequency.value, hp.Q.value]).toEqual([220, 0.5])
    expect([lp.frequency.value, lp.Q.value]).toEqual([3000, 0.5])
    expect([ls.frequency.value, ls.gain.value]).toEqual([180, 0.5])
    expect([pk.frequency.value, pk.Q.value, pk.gain.value]).toEqual([1400, 0.8, 1])
    expect([hs.frequency.value, hs.gain.value]).toEqual([2600, 0])
    expect([comp.threshold.value, comp.knee.value, comp.ratio.value, comp.attack.value, comp.release.value]).toEqual([
      -22, 24, 2, 0.006, 0.3,
    ])
    // The volume feeds a hard limiter whose own make-up gain is taken back, then the safety curve.
    expect([limiter.threshold.value, limiter.knee.value, limiter.ratio.value, limiter.attack.value]).toEqual([-3, 0, 20, 0])
    expect(level.gain.value).toBeCloseTo(makeupCompensation(), 6)
    expect(shaper.curve).not.toBeNull()
  })

  it('buffers 799 samples and starts the moment the queue reaches 800', () => {
    const { socket, ctx, statuses } = connectedPlayer()
    ctx.currentTime = 2
    socket.receive(pcmBlock(799))
    expect(ctx.started).toHaveLength(0)
    expect(statuses.at(-1)).toBe('缓冲中...')
    // No tick is armed while buffering.
    vi.advanceTimersByTime(1000)
    expect(ctx.started).toHaveLength(0)

    socket.receive(pcmBlock(1, 799))
    expect(ctx.started.map((s) => s.startTime)).toEqual([2, 2 + 799 / 8000])
    expect(ctx.started[0].buffer!.sampleRate).toBe(8000)
    expect(statuses.at(-1)).toBe('播放中')
  })

  it('converts signed little-endian samples by dividing by 32768', () => {
    const { socket, ctx } = connectedPlayer()
    const buf = new ArrayBuffer(1600)
    const view = new DataView(buf)
    view.setInt16(0, -32768, true)
    view.setInt16(2, 16384, true)
    socket.receive(buf)
    expect(ctx.started[0].buffer!.data[0]).toBe(-1)
    expect(ctx.started[0].buffer!.data[1]).toBe(0.5)
  })

  it('schedules at most 0.5 s ahead and tops up on the 60 ms tick', () => {
    const { socket, ctx } = connectedPlayer()
    for (let i = 0; i < 60; i++) socket.receive(pcmBlock(160, i * 160)) // 1.2 s in 20 ms blocks
    const scheduledEnd = () => ctx.started.reduce((end, s) => Math.max(end, s.startTime! + s.buffer!.length / 8000), 0)
    expect(scheduledEnd()).toBeCloseTo(0.5, 6)
    const before = ctx.started.length
    ctx.currentTime = 0.1
    vi.advanceTimersByTime(60)
    expect(ctx.started.length).toBeGreaterThan(before)
    expect(scheduledEnd()).toBeCloseTo(0.6, 6)
    // Blocks follow each other without gaps or overlaps.
    for (let i = 1; i < ctx.started.length; i++) {
      const prev = ctx.started[i - 1]
      expect(ctx.started[i].startTime).toBeCloseTo(prev.startTime! + prev.buffer!.length / 8000, 9)
    }
  })

  it('trims an overfull backlog to 4000 samples by dropping the oldest audio', () => {
    const { socket, ctx } = connectedPlayer()
    // 4000 samples fill the 0.5 s lead; the next 8100 wait in the queue.
    socket.receive(pcmBlock(4000, 0))
    for (let i = 0; i < 81; i++) socket.receive(pcmBlock(100, 4000 + i * 100))
    socket.receive(pcmBlock(400, 12100))
    const scheduledBefore = ctx.started.length
    // The output clock reaches the end of what was scheduled: the rest plays next.
    ctx.currentTime = 0.5
    vi.advanceTimersByTime(60)
    const next = ctx.started.slice(scheduledBefore)
    const samples = next.reduce((n, s) => n + s.buffer!.length, 0)
    expect(samples).toBe(4000)
    // 4500 dropped from the oldest end of the 8100 queued (sample 4000 onwards).
    expect(firstSample(next[0])).toBe(8500)
    expect(next[0].startTime).toBe(0.5)
  })

  it('keeps a block longer than 4000 samples whole when it arrives on an overfull queue', () => {
    const { socket, ctx } = connectedPlayer()
    socket.receive(pcmBlock(4000, 0))
    for (let i = 0; i < 81; i++) socket.receive(pcmBlock(100, 4000 + i * 100))
    socket.receive(pcmBlock(5000, 20000))
    const scheduledBefore = ctx.started.length
    ctx.currentTime = 0.5
    vi.advanceTimersByTime(60)
    const next = ctx.started.slice(scheduledBefore)
    expect(next).toHaveLength(1)
    expect(next[0].buffer!.length).toBe(5000)
    expect(firstSample(next[0])).toBe(20000)
  })

  it('plays new samples at once after a stall, without a second buffering phase', () => {
    const { socket, ctx, statuses } = connectedPlayer()
    socket.receive(pcmBlock(800))
    ctx.currentTime = 5 // the station went quiet for seconds
    vi.advanceTimersByTime(5000)
    statuses.length = 0
    socket.receive(pcmBlock(80))
    expect(ctx.started.at(-1)!.startTime).toBe(5)
    expect(statuses).not.toContain('缓冲中...')
  })

  it.each([
    ['empty', new ArrayBuffer(0)],
    ['odd-length', new ArrayBuffer(1601)],
  ])('drops an %s frame and leaves the queue and schedule as they were', (_name, frame) => {
    const { socket, ctx, player, statuses } = connectedPlayer()
    socket.receive(pcmBlock(500))
    const count = statuses.length
    socket.receive(frame)
    socket.receive('text frame')
    expect(player.pendingSamples).toBe(500)
    expect(ctx.started).toHaveLength(0)
    expect(statuses).toHaveLength(count)
  })

  it('reconnects 3 s after an unexpected close, with a fresh buffering phase', () => {
    const { socket, statuses, player } = connectedPlayer()
    socket.receive(pcmBlock(900))
    socket.fireError()
    socket.fireClose()
    expect(statuses.slice(-2)).toEqual(['音频连接错误', '音频重连中...'])
    vi.advanceTimersByTime(2999)
    expect(FakeSocket.instances).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(FakeSocket.instances).toHaveLength(2)
    expect(player.isBuffering).toBe(true)
    expect(player.pendingSamples).toBe(0)
  })

  it.each([
    ['refused with an error and no close event, never opened', (s: FakeSocket) => s.failWithoutClose()],
    ['an error and then its close, after it opened', (s: FakeSocket) => (s.open(), s.fireError(), s.fireClose())],
  ])('a socket %s ends at the first of the two: one reconnect 3 s later', (_name, end) => {
    const { player, statuses } = makePlayer()
    player.connect()
    end(FakeSocket.instances[0])
    expect(statuses.filter((s) => s !== '音频已连接')).toEqual(['音频连接错误', '音频重连中...'])
    expect(player.connected).toBe(false)
    vi.advanceTimersByTime(2999)
    expect(FakeSocket.instances).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(FakeSocket.instances).toHaveLength(2)
    // A late close of the first socket changes nothing.
    FakeSocket.instances[0].onclose?.({})
    vi.advanceTimersByTime(10_000)
    expect(FakeSocket.instances).toHaveLength(2)
    expect(statuses.filter((s) => s === '音频重连中...')).toHaveLength(1)
  })

  it('disconnect cancels a pending reconnect and ignores the late close of its socket', () => {
    const { socket, statuses, player, ctx } = connectedPlayer()
    socket.fireClose()
    player.disconnect()
    expect(statuses.at(-1)).toBe('音频未连接')
    vi.advanceTimersByTime(10_000)
    expect(FakeSocket.instances).toHaveLength(1)
    expect(ctx.state).toBe('suspended')

    // A socket closed by disconnect reports nothing further when its close arrives.
    player.connect()
    const second = FakeSocket.instances[1]
    second.open()
    player.disconnect()
    const n = statuses.length
    vi.advanceTimersByTime(10)
    expect(second.closeCalls).toBe(1)
    expect(statuses).toHaveLength(n)
    vi.advanceTimersByTime(10_000)
    expect(FakeSocket.instances).toHaveLength(2)
  })

  it('connect is a no-op while a socket is open or opening', () => {
    const { player } = makePlayer()
    player.connect()
    player.connect()
    FakeSocket.instances[0].open()
    player.connect()
    expect(FakeSocket.instances).toHaveLength(1)
  })

  it('setVolume sets the final gain, 0 for a non-number, nothing before the output exists', () => {
    const { player } = makePlayer()
    player.setVolume(3) // no output yet
    player.connect()
    const ctx = FakeAudioContext.instances[0]
    expect(ctx.volumeNode()!.gain.value).toBe(1)
    player.setVolume(2.5)
    expect(ctx.volumeNode()!.gain.value).toBe(2.5)
    player.setVolume(Number('x'))
    expect(ctx.volumeNode()!.gain.value).toBe(0)
  })
})

describe('WebAudioService', () => {
  function makeService() {
    const service = new WebAudioService({
      createPlayer: (url) =>
        new PcmStreamPlayer({
          url,
          createAudioContext: () => new FakeAudioContext() as unknown as AudioContext,
          createWebSocket: (u) => new FakeSocket(u) as unknown as WebSocket,
        }),
    })
    const statuses: AudioStatus[] = []
    service.onStatus((s) => statuses.push(s))
    return { service, statuses }
  }

  it('maps the player texts to status ids', () => {
    expect(
      ['音频已连接', '播放中', '音频重连中...', '音频连接错误', '音频未连接', '缓冲中...', 'x'].map(statusTextToId),
    ).toEqual(['connected', 'playing', 'reconnecting', 'error', 'disconnected', 'idle', 'idle'])
  })

  it.each([
    [{ volumePercent: 100, muted: false }, 5],
    [{ volumePercent: 200, muted: false }, 14.1421],
    [{ volumePercent: 0, muted: false }, 0],
    [{ volumePercent: 150, muted: true }, 0],
  ])('start %o sets the output gain to %d', async (opts, gain) => {
    const { service } = makeService()
    await service.start({ url: 'ws://h/audio', ...opts })
    expect(FakeAudioContext.instances[0].volumeNode()!.gain.value).toBeCloseTo(gain, 4)
  })

  it('volume and mute follow the remembered percent', async () => {
    const { service } = makeService()
    await service.start({ url: 'ws://h/audio' })
    const vol = () => FakeAudioContext.instances[0].volumeNode()!.gain.value
    await service.setVolume(50)
    expect(vol()).toBeCloseTo(1.7678, 4)
    await service.setMuted(true)
    expect(vol()).toBe(0)
    await service.setVolume(200) // remembered, not applied while muted
    expect(vol()).toBe(0)
    await service.setMuted(false)
    expect(vol()).toBeCloseTo(14.1421, 4)
  })

  it('a new start discards the old player: its late events are ignored and its output is closed', async () => {
    const { service, statuses } = makeService()
    await service.start({ url: 'ws://a/audio' })
    const first = FakeSocket.instances[0]
    first.open()
    await service.start({ url: 'ws://b/audio' })
    expect(FakeAudioContext.instances[0].state).toBe('closed')
    expect(FakeAudioContext.instances[1].state).not.toBe('closed')
    statuses.length = 0
    first.fireError()
    first.fireClose()
    first.receive(pcmBlock(800))
    vi.advanceTimersByTime(5000)
    expect(statuses).toEqual([])
    expect(FakeSocket.instances.map((s) => s.url)).toEqual(['ws://a/audio', 'ws://b/audio'])
    expect(FakeAudioContext.instances[0].started).toHaveLength(0)
  })

  it('every start plays into a new output of its own, and a stop closes it', async () => {
    // The member as the platform set builds it, on the web view's own classes.
    vi.stubGlobal('AudioContext', FakeAudioContext)
    vi.stubGlobal('WebSocket', FakeSocket)
    try {
      const service = new WebAudioService()
      for (const url of ['ws://a/audio', 'ws://a/audio', 'ws://b/audio']) {
        await service.start({ url, volumePercent: 200 })
        FakeSocket.instances.at(-1)!.open()
        FakeSocket.instances.at(-1)!.receive(pcmBlock(800))
      }
      expect(FakeAudioContext.instances.map((c) => c.state)).toEqual(['closed', 'closed', 'running'])
      expect(FakeAudioContext.instances.map((c) => c.started.length)).toEqual([1, 1, 1])
      expect(FakeAudioContext.instances[2].volumeNode()!.gain.value).toBeCloseTo(14.1421, 4)
      await service.stop()
      expect(FakeAudioContext.instances.map((c) => c.state)).toEqual(['closed', 'closed', 'closed'])
    } finally {
      vi.unstubAllGlobals()
    }
  })

  it('two overlapping starts leave one player and one open output', async () => {
    const { service } = makeService()
    await Promise.all([service.start({ url: 'ws://a/audio' }), service.start({ url: 'ws://b/audio' })])
    expect(FakeAudioContext.instances.map((c) => c.state)).toEqual(['closed', 'running'])
    expect(FakeSocket.instances.map((s) => s.closeCalls)).toEqual([1, 0])
  })

  it('stop after a socket error leaves the stream closed for good and reports disconnected once', async () => {
    const { service, statuses } = makeService()
    await service.start({ url: 'ws://h/audio' })
    const sock = FakeSocket.instances[0]
    sock.open()
    sock.fireError()
    sock.fireClose()
    expect(statuses).toEqual(['connected', 'error', 'reconnecting'])
    await service.stop()
    vi.advanceTimersByTime(10_000)
    expect(FakeSocket.instances).toHaveLength(1)
    expect(statuses).toEqual(['connected', 'error', 'reconnecting', 'disconnected'])
    expect(FakeAudioContext.instances[0].state).toBe('closed')
    await service.stop() // nothing left to stop
    expect(statuses.filter((s) => s === 'disconnected')).toHaveLength(1)
  })

  it('a throwing status listener is logged and the others still run; unsubscribing twice is harmless', async () => {
    const service = new WebAudioService({
      createPlayer: (url) =>
        new PcmStreamPlayer({
          url,
          createAudioContext: () => new FakeAudioContext() as unknown as AudioContext,
          createWebSocket: (u) => new FakeSocket(u) as unknown as WebSocket,
        }),
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const seen: AudioStatus[] = []
    service.onStatus(() => {
      throw new Error('boom')
    })
    const off = service.onStatus((s) => seen.push(s))
    await service.start({ url: 'ws://h/audio' })
    FakeSocket.instances[0].open()
    expect(seen).toEqual(['connected'])
    expect(warn).toHaveBeenCalledWith('[Audio] status listener error', expect.any(Error))
    off()
    off()
    await service.stop()
    expect(seen).toEqual(['connected'])
  })

  it('a start whose socket cannot be created fails and holds no output', async () => {
    const service = new WebAudioService({
      createPlayer: (url) =>
        new PcmStreamPlayer({
          url,
          createAudioContext: () => new FakeAudioContext() as unknown as AudioContext,
          createWebSocket: () => {
            throw new SyntaxError('bad url')
          },
        }),
    })
    await expect(service.start({ url: 'ws://bad host/audio' })).rejects.toThrow('bad url')
    expect(FakeAudioContext.instances[0].state).toBe('closed')
  })

  it('resume wakes a suspended output', async () => {
    const { service } = makeService()
    await service.start({ url: 'ws://h/audio' })
    const ctx = FakeAudioContext.instances[0]
    ctx.state = 'suspended'
    await service.resume()
    await Promise.resolve()
    expect(ctx.state).toBe('running')
  })
})
