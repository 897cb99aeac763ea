import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { PcmStreamPlayer, WebAudioService } from './audioService'
import { FakeAudioContext, FakeSocket, pcmBlock, resetFakes } from './testing/audioFakes'

const mock = vi.hoisted(() => ({
  services: null as unknown as Record<string, unknown> & { capabilities: Record<string, boolean> },
}))

vi.mock('../platform/services', () => ({
  getPlatformServices: () => mock.services,
}))

function makeServices(hasNativeAudio = false) {
  const audio = new WebAudioService({
    createPlayer: (url) =>
      new PcmStreamPlayer({
        url,
        createAudioContext: () => new FakeAudioContext() as unknown as AudioContext,
        createWebSocket: (u) => new FakeSocket(u) as unknown as WebSocket,
      }),
  })
  const background = { enable: vi.fn(async () => {}), disable: vi.fn(async () => {}) }
  mock.services = {
    audio,
    background,
    capabilities: { hasNativeEvents: false, hasNativeAudio, hasNativeAprs: false, hasNativeLocation: false },
  }
  return { audio, background }
}

async function loadStore(hasNativeAudio = false) {
  const parts = makeServices(hasNativeAudio)
  vi.resetModules()
  const mod = await import('./audioPlayer')
  setActivePinia(createPinia())
  const store = mod.useAudioPlayerStore()
  current = store
  return { store, ...parts }
}

// Each test's store attaches a document listener; stopping it keeps it quiet later.
let current: { stopAudio(): Promise<void> } | null = null

const volumeNode = () => FakeAudioContext.instances.at(-1)!.volumeNode()!

beforeEach(() => {
  vi.useFakeTimers()
  resetFakes()
})
afterEach(async () => {
  await current?.stopAudio()
  current = null
  vi.useRealTimers()
})

describe('audioPlayer store', () => {
  it('starts the "/audio" stream of the normalised host with the wake lock held', async () => {
    const { store, background } = await loadStore()
    const start = vi.spyOn(mock.services.audio as WebAudioService, 'start')
    await store.startAudio(' HTTP://10.0.0.2:8080/ws/ ', 'wss')
    expect(start).toHaveBeenCalledWith({ url: 'wss://10.0.0.2:8080/audio', volumePercent: 100, muted: false })
    expect(FakeSocket.instances.map((s) => s.url)).toEqual(['wss://10.0.0.2:8080/audio'])
    expect(store.isPlaying).toBe(true)
    expect(background.enable).toHaveBeenCalledTimes(1)
    expect(volumeNode().gain.value).toBeCloseTo(5, 6)
  })

  it('does nothing without a host', async () => {
    const { store, background } = await loadStore()
    await store.startAudio('', 'ws')
    expect(FakeSocket.instances).toHaveLength(0)
    expect(background.enable).not.toHaveBeenCalled()
    expect(store.isPlaying).toBe(false)
  })

  it('a failed start warns, clears isPlaying and releases the wake lock', async () => {
    const { store, background, audio } = await loadStore()
    vi.spyOn(audio, 'start').mockRejectedValueOnce(new Error('no output'))
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await store.startAudio('10.0.0.2', 'ws')
    expect(warn).toHaveBeenCalledWith('[Audio] start failed', expect.any(Error))
    expect(store.isPlaying).toBe(false)
    expect(background.disable).toHaveBeenCalled()
  })

  it('stopAudio ends a stream that is reconnecting after a socket error', async () => {
    const { store } = await loadStore()
    await store.startAudio('10.0.0.2', 'ws')
    const sock = FakeSocket.instances[0]
    sock.open()
    sock.fireError()
    sock.fireClose()
    expect(store.isPlaying).toBe(true) // the member reported "error" and goes on reconnecting
    // The player keeps reconnecting on its own; a stop must still end it.
    await store.stopAudio()
    vi.advanceTimersByTime(30_000)
    expect(FakeSocket.instances).toHaveLength(1)
    expect(FakeAudioContext.instances[0].state).toBe('closed')
  })

  it('after refused reconnects the stream that comes back follows the volume and the operator ducking', async () => {
    const { store } = await loadStore()
    await store.startAudio('10.0.0.2', 'ws')
    FakeSocket.instances[0].open()
    // The socket is cut, then the station refuses two attempts before it takes the third.
    for (let i = 0; i < 3; i++) {
      const sock = FakeSocket.instances.at(-1)!
      sock.fireError()
      sock.fireClose()
      vi.advanceTimersByTime(3000)
    }
    const back = FakeSocket.instances.at(-1)!
    expect(FakeSocket.instances).toHaveLength(4)
    back.open()
    back.receive(pcmBlock(800))
    expect(store.isPlaying).toBe(true)
    await store.setVolume(50)
    expect(volumeNode().gain.value).toBeCloseTo(1.7678, 4)
    await store.setHostMuted(true)
    expect(volumeNode().gain.value).toBe(0)
    await store.setHostMuted(false)
    expect(volumeNode().gain.value).toBeCloseTo(1.7678, 4)
  })

  it('stopAudio while a reconnect is pending: no reconnect, status disconnected', async () => {
    const { store, audio } = await loadStore()
    const seen: string[] = []
    audio.onStatus((s) => seen.push(s))
    await store.startAudio('10.0.0.2', 'ws')
    FakeSocket.instances[0].open()
    FakeSocket.instances[0].fireClose() // unexpected: a reconnect is now pending
    expect(store.isPlaying).toBe(true)
    await store.stopAudio()
    vi.advanceTimersByTime(10_000)
    expect(FakeSocket.instances).toHaveLength(1)
    expect(seen.at(-1)).toBe('disconnected')
    expect(store.isPlaying).toBe(false)
  })

  it('toggle stops while playing and starts otherwise', async () => {
    const { store } = await loadStore()
    await store.toggleAudio('10.0.0.2', 'ws')
    expect(store.isPlaying).toBe(true)
    await store.toggleAudio('10.0.0.2', 'ws')
    expect(store.isPlaying).toBe(false)
    expect(FakeSocket.instances).toHaveLength(1)
  })

  describe('overlapping starts', () => {
    const live = () => FakeSocket.instances.filter((s) => s.closeCalls === 0)

    // Each row: the calls started together (none awaited before the next), then what plays.
    it.each([
      { calls: ['ensure', 'ensure'], playing: true },
      { calls: ['ensure', 'ensure', 'ensure'], playing: true },
      { calls: ['ensure', 'stop', 'ensure'], playing: true },
      { calls: ['ensure', 'ensure', 'stop'], playing: false },
      { calls: ['toggle', 'ensure'], playing: true },
      { calls: ['ensure', 'stop'], playing: false },
    ])('$calls leaves one stream or none', async ({ calls, playing }) => {
      const { store } = await loadStore()
      const run = { ensure: () => store.ensureAudio('10.0.0.2', 'ws'), stop: () => store.stopAudio(), toggle: () => store.toggleAudio('10.0.0.2', 'ws') }
      await Promise.all(calls.map((c) => run[c as keyof typeof run]()))
      await vi.advanceTimersByTimeAsync(10)
      expect(store.isPlaying).toBe(playing)
      expect(live().map((s) => s.url)).toEqual(playing ? ['ws://10.0.0.2/audio'] : [])
    })

    it('a start that already plays this address opens nothing new; another address replaces it', async () => {
      const { store } = await loadStore()
      await store.ensureAudio('10.0.0.2', 'ws')
      await store.ensureAudio('10.0.0.2', 'ws')
      expect(FakeSocket.instances).toHaveLength(1)
      await store.ensureAudio('10.0.0.3', 'ws')
      await vi.advanceTimersByTimeAsync(10)
      expect(live().map((s) => s.url)).toEqual(['ws://10.0.0.3/audio'])
    })
  })

  it('volume, mute and host silencing', async () => {
    const { store, audio } = await loadStore()
    await store.startAudio('10.0.0.2', 'ws')
    await store.setVolume(200)
    expect(volumeNode().gain.value).toBeCloseTo(14.1421, 4)

    await store.setHostMuted(true)
    expect(volumeNode().gain.value).toBe(0)
    await store.setVolume(50) // remembered, not applied while the operator talks
    expect(volumeNode().gain.value).toBe(0)
    await store.setHostMuted(false)
    expect(volumeNode().gain.value).toBeCloseTo(1.7678, 4)

    // A mute reported by the member: volume calls are ignored, host unmute keeps silence.
    const setVol = vi.spyOn(audio, 'setVolume')
    ;(audio as unknown as { muteListeners: Set<(m: boolean) => void> }).muteListeners.forEach((l) => l(true))
    expect(store.isMuted).toBe(true)
    await store.setVolume(100)
    await store.setHostMuted(true)
    setVol.mockClear()
    await store.setHostMuted(false)
    expect(setVol).not.toHaveBeenCalled()
  })

  it('setVolume before any start changes nothing', async () => {
    const { store, audio } = await loadStore()
    const setVol = vi.spyOn(audio, 'setVolume')
    await store.setVolume(80)
    await store.setHostMuted(true)
    expect(setVol).not.toHaveBeenCalled()
  })

  it('with a native player, setHostMuted leaves everything alone', async () => {
    const { store, audio } = await loadStore(true)
    await store.startAudio('10.0.0.2', 'ws')
    const setVol = vi.spyOn(audio, 'setVolume')
    await store.setHostMuted(true)
    expect(setVol).not.toHaveBeenCalled()
    expect(store.hostMuted).toBe(false)
  })

  it('resumes the output when the page becomes visible while playing', async () => {
    const { store, audio } = await loadStore()
    const resume = vi.spyOn(audio, 'resume')
    await store.startAudio('10.0.0.2', 'ws')
    document.dispatchEvent(new Event('visibilitychange'))
    expect(resume).toHaveBeenCalledTimes(1)
    await store.stopAudio()
    document.dispatchEvent(new Event('visibilitychange'))
    expect(resume).toHaveBeenCalledTimes(1)
  })
})
