// Live station audio: the "/audio" socket carries raw PCM (signed 16-bit little-endian,
// mono, 8000 Hz, no header). PcmStreamPlayer keeps a small jitter buffer and places every
// block at an exact time on the output clock, so network jitter never reaches the speaker;
// WebAudioService is the platform `audio` member built around one player at a time.
import { limitedDestination } from './audioLimiter'

import type { AudioStatus } from '../platform/types'

export type { AudioStatus }

export const AUDIO_STATUS_TEXT = {
  connected: '音频已连接',
  playing: '播放中',
  reconnecting: '音频重连中...',
  error: '音频连接错误',
  disconnected: '音频未连接',
  buffering: '缓冲中...',
} as const

/** Maps a player status text to the id the `audio` member reports. */
export function statusTextToId(text: string): AudioStatus {
  switch (text) {
    case AUDIO_STATUS_TEXT.connected:
      return 'connected'
    case AUDIO_STATUS_TEXT.playing:
      return 'playing'
    case AUDIO_STATUS_TEXT.reconnecting:
      return 'reconnecting'
    case AUDIO_STATUS_TEXT.error:
      return 'error'
    case AUDIO_STATUS_TEXT.disconnected:
      return 'disconnected'
    default:
      return 'idle'
  }
}

/** Volume percent (0..200) to output gain: a power curve so the lower range stays usable. */
export function volumeToGain(percent: number): number {
  const p = Number(percent)
  if (!(p > 0)) return 0
  return 5 * Math.pow(p / 100, 1.5)
}

export interface PcmStreamPlayerOptions {
  url: string
  inputSampleRate?: number
  /** Seams for tests; default to the web view's own classes. */
  createAudioContext?: () => AudioContext
  createWebSocket?: (url: string) => WebSocket
}

const TICK_MS = 60

interface FilterStage {
  type: BiquadFilterType
  frequency: number
  q?: number
  /** dB; only the shelf and peaking stages use it. */
  gain?: number
}

const VOICE_FILTERS: readonly FilterStage[] = [
  { type: 'highpass', frequency: 220, q: 0.5 },
  { type: 'lowpass', frequency: 3000, q: 0.5 },
  { type: 'lowshelf', frequency: 180, gain: 0.5 },
  { type: 'peaking', frequency: 1400, q: 0.8, gain: 1 },
  { type: 'highshelf', frequency: 2600, gain: 0 },
]

const WS_CONNECTING = 0
const WS_OPEN = 1

export class PcmStreamPlayer {
  readonly url: string
  readonly inputSampleRate: number
  readonly minStartBufferSec = 0.1
  readonly targetLeadSec = 0.5
  readonly maxBufferSec = 1
  readonly reconnectDelay = 3000
  autoReconnect = true
  connected = false
  onStatus: ((text: string) => void) | null = null

  private ctx: AudioContext | null = null
  private chainInput: GainNode | null = null
  private volumeGain: GainNode | null = null
  private socket: WebSocket | null = null
  private queue: Float32Array[] = []
  private queuedSamples = 0
  private scheduledEndTime = 0
  private buffering = true
  private started = false
  private manualDisconnect = false
  private tickTimer: ReturnType<typeof setTimeout> | null = null
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null
  private readonly makeContext: () => AudioContext
  private readonly makeSocket: (url: string) => WebSocket

  constructor(options: PcmStreamPlayerOptions) {
    this.url = options.url
    this.inputSampleRate = options.inputSampleRate ?? 8000
    this.makeContext = options.createAudioContext ?? (() => new AudioContext())
    this.makeSocket = options.createWebSocket ?? ((u) => new WebSocket(u))
  }

  /** Samples waiting to be scheduled (for tests and diagnostics). */
  get pendingSamples(): number {
    return this.queuedSamples
  }

  get isBuffering(): boolean {
    return this.buffering
  }

  get audioContext(): AudioContext | null {
    return this.ctx
  }

  connect(): void {
    const existing = this.socket
    if (existing && (existing.readyState === WS_OPEN || existing.readyState === WS_CONNECTING)) {
      return
    }
    this.manualDisconnect = false
    this.setupOutput()
    this.resetBuffers()
    this.resumeIfSuspended()

    const ws = this.makeSocket(this.url)
    ws.binaryType = 'arraybuffer'
    this.socket = ws
    // Every handler first checks that this socket is still ours: a socket replaced or
    // dropped by disconnect must not flip the state of its successor.
    ws.onopen = () => {
      if (this.socket !== ws) return
      this.connected = true
      this.emit(AUDIO_STATUS_TEXT.connected)
      this.cancelReconnect()
      this.resumeIfSuspended()
    }
    // WebKitGTK ends a socket it refuses by itself (a port it blocks, such as 9) with an error
    // and no close event, the socket left "connecting" for good; so whichever of the two
    // comes first ends the socket, and the other is ignored.
    const end = () => {
      if (this.socket !== ws) return
      this.socket = null
      this.connected = false
      if (!this.manualDisconnect && this.autoReconnect) {
        this.emit(AUDIO_STATUS_TEXT.reconnecting)
        this.scheduleReconnect()
      } else {
        this.emit(AUDIO_STATUS_TEXT.disconnected)
      }
    }
    ws.onclose = end
    ws.onerror = () => {
      if (this.socket !== ws) return
      this.emit(AUDIO_STATUS_TEXT.error)
      end()
    }
    ws.onmessage = (ev: MessageEvent) => {
      if (this.socket !== ws) return
      if (!(ev.data instanceof ArrayBuffer)) return
      if (this.ingest(ev.data)) this.schedule()
    }
  }

  disconnect(): void {
    this.manualDisconnect = true
    this.cancelReconnect()
    const ws = this.socket
    this.socket = null
    if (ws) {
      try {
        ws.close()
      } catch {
        // already closing; nothing to release
      }
    }
    this.connected = false
    this.resetBuffers()
    const ctx = this.ctx
    if (ctx && ctx.state === 'running') {
      ctx.suspend().catch(() => {})
    }
    this.emit(AUDIO_STATUS_TEXT.disconnected)
  }

  /** Stops for good and closes the audio output, so a discarded player holds no device. */
  dispose(): void {
    this.disconnect()
    this.onStatus = null
    const ctx = this.ctx
    this.ctx = null
    this.chainInput = null
    this.volumeGain = null
    if (ctx && ctx.state !== 'closed') {
      ctx.close().catch(() => {})
    }
  }

  setVolume(gain: number): void {
    if (!this.volumeGain) return
    const g = Number(gain)
    this.volumeGain.gain.value = Number.isFinite(g) ? g : 0
  }

  resumeAudioContext(): void {
    this.resumeIfSuspended()
  }

  /** Takes one binary message; false when it was dropped. */
  ingest(data: ArrayBuffer): boolean {
    // A block must hold whole 16-bit samples; anything else is a broken frame.
    if (data.byteLength === 0 || data.byteLength % 2 !== 0) return false
    const count = data.byteLength / 2
    const view = new DataView(data)
    const block = new Float32Array(count)
    for (let i = 0; i < count; i++) block[i] = view.getInt16(i * 2, true) / 32768

    const rate = this.inputSampleRate
    if (this.queuedSamples / rate > this.maxBufferSec) {
      let toDrop = this.queuedSamples + count - Math.floor(this.targetLeadSec * rate)
      while (toDrop > 0 && this.queue.length > 0 && this.queue[0].length <= toDrop) {
        const dropped = this.queue.shift()!
        toDrop -= dropped.length
        this.queuedSamples -= dropped.length
      }
      if (toDrop > 0 && this.queue.length > 0) {
        this.queue[0] = this.queue[0].subarray(toDrop)
        this.queuedSamples -= toDrop
      }
    }
    this.queue.push(block)
    this.queuedSamples += count
    return true
  }

  private schedule(): void {
    const ctx = this.ctx
    if (!ctx || !this.chainInput) return
    const now = ctx.currentTime
    if (this.scheduledEndTime < now) this.scheduledEndTime = now
    const rate = this.inputSampleRate

    if (this.buffering) {
      if (this.queuedSamples / rate >= this.minStartBufferSec) {
        this.buffering = false
        this.started = true
        this.emit(AUDIO_STATUS_TEXT.playing)
      } else {
        this.emit(AUDIO_STATUS_TEXT.buffering)
        return
      }
    }

    while (this.scheduledEndTime - now < this.targetLeadSec && this.queue.length > 0) {
      const block = this.queue.shift()!
      this.queuedSamples -= block.length
      const buffer = ctx.createBuffer(1, block.length, rate)
      buffer.getChannelData(0).set(block)
      const source = ctx.createBufferSource()
      source.buffer = buffer
      source.connect(this.chainInput)
      source.start(this.scheduledEndTime)
      this.scheduledEndTime += block.length / rate
    }

    if (this.started && !this.buffering) this.emit(AUDIO_STATUS_TEXT.playing)

    if (this.connected) {
      this.clearTick()
      this.tickTimer = setTimeout(() => {
        this.tickTimer = null
        this.schedule()
      }, TICK_MS)
    }
  }

  private setupOutput(): void {
    if (this.ctx) return
    const ctx = this.makeContext()
    const volume = ctx.createGain()
    volume.gain.value = 1
    const input = ctx.createGain()
    input.gain.value = 1

    // Voice shaping, in signal order: band-limit to speech, then a gentle tilt.
    const filters = VOICE_FILTERS.map((stage) => {
      const filter = ctx.createBiquadFilter()
      filter.type = stage.type
      filter.frequency.value = stage.frequency
      if (stage.q !== undefined) filter.Q.value = stage.q
      if (stage.gain !== undefined) filter.gain.value = stage.gain
      return filter
    })

    const compressor = ctx.createDynamicsCompressor()
    compressor.threshold.value = -22
    compressor.knee.value = 24
    compressor.ratio.value = 2
    compressor.attack.value = 0.006
    compressor.release.value = 0.3

    // The volume comes after the voice compressor and goes up to x14: the limiter keeps it
    // from driving the output into clipping.
    const stages: AudioNode[] = [input, ...filters, compressor, volume, limitedDestination(ctx)]
    for (let i = 0; i + 1 < stages.length; i++) stages[i].connect(stages[i + 1])

    this.ctx = ctx
    this.chainInput = input
    this.volumeGain = volume
  }

  private resetBuffers(): void {
    this.clearTick()
    this.cancelReconnect()
    this.queue = []
    this.queuedSamples = 0
    this.scheduledEndTime = this.ctx ? this.ctx.currentTime : 0
    this.buffering = true
    this.started = false
  }

  private resumeIfSuspended(): void {
    const ctx = this.ctx
    if (ctx && ctx.state === 'suspended') ctx.resume().catch(() => {})
  }

  private scheduleReconnect(): void {
    this.cancelReconnect()
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null
      if (!this.manualDisconnect) this.connect()
    }, this.reconnectDelay)
  }

  private cancelReconnect(): void {
    if (this.reconnectTimer !== null) {
      clearTimeout(this.reconnectTimer)
      this.reconnectTimer = null
    }
  }

  private clearTick(): void {
    if (this.tickTimer !== null) {
      clearTimeout(this.tickTimer)
      this.tickTimer = null
    }
  }

  private emit(text: string): void {
    this.onStatus?.(text)
  }
}

export interface WebAudioServiceOptions {
  /** Builds the player for a stream; tests hand in fakes for the output and the socket. */
  createPlayer?: (url: string) => PcmStreamPlayer
}

/** The web set's `audio` member: one player at a time, statuses fanned out to listeners. */
export class WebAudioService {
  private player: PcmStreamPlayer | null = null
  private readonly statusListeners = new Set<(status: AudioStatus) => void>()
  private readonly muteListeners = new Set<(muted: boolean) => void>()
  private lastVolumePercent = 100
  private muted = false
  private readonly createPlayer: (url: string) => PcmStreamPlayer

  constructor(options: WebAudioServiceOptions = {}) {
    this.createPlayer = options.createPlayer ?? ((url) => new PcmStreamPlayer({ url, inputSampleRate: 8000 }))
  }

  async start(options: { url: string; volumePercent?: number; muted?: boolean }): Promise<void> {
    // Synchronous from here on, so two overlapping starts can never leave two players.
    this.discardPlayer()
    this.lastVolumePercent = options.volumePercent ?? 100
    this.muted = options.muted ?? false
    const player = this.createPlayer(options.url)
    this.player = player
    player.onStatus = (text) => {
      // A player that was replaced or stopped may still see late socket events.
      if (this.player !== player) return
      this.notifyStatus(statusTextToId(text))
    }
    try {
      player.connect()
    } catch (err) {
      if (this.player === player) this.player = null
      player.dispose()
      throw err
    }
    player.setVolume(this.muted ? 0 : volumeToGain(this.lastVolumePercent))
  }

  async stop(): Promise<void> {
    this.discardPlayer()
  }

  private discardPlayer(): void {
    const player = this.player
    if (!player) return
    this.player = null
    try {
      player.dispose()
    } catch {
      // the player is dropped whatever it reports
    }
    this.notifyStatus('disconnected')
  }

  async setVolume(percent: number): Promise<void> {
    this.lastVolumePercent = percent
    if (!this.muted && this.player) this.player.setVolume(volumeToGain(percent))
  }

  async setMuted(muted: boolean): Promise<void> {
    this.muted = muted
    if (this.player) this.player.setVolume(muted ? 0 : volumeToGain(this.lastVolumePercent))
  }

  async resume(): Promise<void> {
    this.player?.resumeAudioContext()
  }

  onStatus(listener: (status: AudioStatus) => void): () => void {
    this.statusListeners.add(listener)
    return () => {
      this.statusListeners.delete(listener)
    }
  }

  /** The web player never changes its mute state by itself; kept for the member contract. */
  onMuteChanged(listener: (muted: boolean) => void): () => void {
    this.muteListeners.add(listener)
    return () => {
      this.muteListeners.delete(listener)
    }
  }

  private notifyStatus(status: AudioStatus): void {
    for (const listener of [...this.statusListeners]) {
      try {
        listener(status)
      } catch (err) {
        console.warn('[Audio] status listener error', err)
      }
    }
  }
}
