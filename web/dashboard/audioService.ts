// Live station audio: the "/audio" socket carries raw PCM (signed 16-bit little-endian,
// mono, 8000 Hz, no header). PcmStreamPlayer keeps a small jitter buffer and places every
// block at an exact time on the output clock, so network jitter never reaches the speaker;
// WebAudioService is the platform `audio` member built around one
// player at a time, all of them playing into one output.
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
  /** The output to play into; a player without one builds its own. */
  output?: LiveAudioOutput
  /** Seams for tests; default to the web view's own classes. */
  createAudioContext?: () => AudioContext
  createWebSocket?: (url: string) => WebSocket
}

const TICK_MS = 60
/** How long an output without a stream stays running before it is suspended. */
export const OUTPUT_IDLE_SUSPEND_MS = 60_000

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

/**
 * The live stream's audio output: context, voice chain, volume and limiter, built once and
 * played into by every stream of the page. The web view blocks the page's thread while it
 * builds an output (seconds the first time), so it is done once, not at every start; an
 * output nobody plays into is suspended after a minute, not at once, so a restart need not
 * wait for it to wake.
 */
export class LiveAudioOutput {
  private ctx: AudioContext | null = null
  private input: GainNode | null = null
  private volume: GainNode | null = null
  private volumeValue = 1
  private holders = 0
  private idleTimer: ReturnType<typeof setTimeout> | null = null

  constructor(private readonly makeContext: () => AudioContext = () => new AudioContext()) {}

  get context(): AudioContext | null {
    return this.ctx
  }

  /** Where stream buffers are connected; builds the output on first use. */
  chainInput(): GainNode {
    this.build()
    return this.input!
  }

  setVolume(gain: number): void {
    this.volumeValue = gain
    if (this.volume) this.volume.gain.value = gain
  }

  /**
   * Builds the output ahead of the first stream: the web view's one-time audio set-up holds
   * the page's thread, and done here it does not hold up the start the user waits for.
   * Unused, it is suspended after the idle delay like an output whose stream stopped.
   */
  prepare(): void {
    if (this.ctx) return
    this.build()
    if (this.holders === 0) this.armIdleSuspend()
  }

  /** A stream starts playing into the output: keep it running. */
  hold(): void {
    this.holders++
    this.clearIdle()
    this.build()
    this.resume()
  }

  /** A stream stopped: suspend the output once no stream has used it for a while. */
  release(): void {
    this.holders = Math.max(0, this.holders - 1)
    if (this.holders > 0) return
    this.armIdleSuspend()
  }

  private armIdleSuspend(): void {
    this.clearIdle()
    this.idleTimer = setTimeout(() => {
      this.idleTimer = null
      const ctx = this.ctx
      if (this.holders === 0 && ctx && ctx.state === 'running') ctx.suspend().catch(() => {})
    }, OUTPUT_IDLE_SUSPEND_MS)
  }

  resume(): void {
    const ctx = this.ctx
    if (ctx && ctx.state === 'suspended') ctx.resume().catch(() => {})
  }

  close(): void {
    this.clearIdle()
    const ctx = this.ctx
    this.ctx = null
    this.input = null
    this.volume = null
    if (ctx && ctx.state !== 'closed') ctx.close().catch(() => {})
  }

  private clearIdle(): void {
    if (this.idleTimer !== null) {
      clearTimeout(this.idleTimer)
      this.idleTimer = null
    }
  }

  private build(): void {
    if (this.ctx) return
    const ctx = this.makeContext()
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

    const volume = ctx.createGain()
    volume.gain.value = this.volumeValue

    // The volume comes after the voice compressor and goes up to x14: the limiter keeps it
    // from driving the output into clipping.
    const stages: AudioNode[] = [input, ...filters, compressor, volume, limitedDestination(ctx)]
    for (let i = 0; i + 1 < stages.length; i++) stages[i].connect(stages[i + 1])

    this.ctx = ctx
    this.input = input
    this.volume = volume
  }
}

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

  private readonly output: LiveAudioOutput
  private readonly ownsOutput: boolean
  private socket: WebSocket | null = null
  private holding = false
  private queue: Float32Array[] = []
  private queuedSamples = 0
  private scheduledEndTime = 0
  private buffering = true
  private started = false
  private manualDisconnect = false
  private tickTimer: ReturnType<typeof setTimeout> | null = null
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null
  private readonly playing = new Set<AudioBufferSourceNode>()
  private readonly makeSocket: (url: string) => WebSocket

  constructor(options: PcmStreamPlayerOptions) {
    this.url = options.url
    this.inputSampleRate = options.inputSampleRate ?? 8000
    this.ownsOutput = !options.output
    this.output = options.output ?? new LiveAudioOutput(options.createAudioContext)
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
    return this.output.context
  }

  connect(): void {
    const existing = this.socket
    if (existing && (existing.readyState === WS_OPEN || existing.readyState === WS_CONNECTING)) {
      return
    }
    this.manualDisconnect = false

    // The socket first: its handshake runs while the output is built.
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
      this.output.resume()
    }
    ws.onclose = () => {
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
    ws.onerror = () => {
      if (this.socket !== ws) return
      this.emit(AUDIO_STATUS_TEXT.error)
    }
    ws.onmessage = (ev: MessageEvent) => {
      if (this.socket !== ws) return
      if (!(ev.data instanceof ArrayBuffer)) return
      if (this.ingest(ev.data)) this.schedule()
    }

    if (!this.holding) {
      this.holding = true
      this.output.hold()
    }
    this.resetBuffers()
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
    if (this.holding) {
      this.holding = false
      this.output.release()
    }
    this.emit(AUDIO_STATUS_TEXT.disconnected)
  }

  /** Stops for good; an output of its own is closed, a shared one stays for the next stream. */
  dispose(): void {
    this.disconnect()
    this.onStatus = null
    if (this.ownsOutput) this.output.close()
  }

  setVolume(gain: number): void {
    const g = Number(gain)
    this.output.setVolume(Number.isFinite(g) ? g : 0)
  }

  resumeAudioContext(): void {
    this.output.resume()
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
    const ctx = this.output.context
    if (!ctx) return
    const input = this.output.chainInput()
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
      source.connect(input)
      source.onended = () => this.playing.delete(source)
      this.playing.add(source)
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

  private resetBuffers(): void {
    this.clearTick()
    this.cancelReconnect()
    // The output outlives this stream: what it placed ahead must not play on.
    for (const source of this.playing) {
      source.onended = null
      try {
        source.stop()
      } catch {
        // not started or already over
      }
    }
    this.playing.clear()
    this.queue = []
    this.queuedSamples = 0
    const ctx = this.output.context
    this.scheduledEndTime = ctx ? ctx.currentTime : 0
    this.buffering = true
    this.started = false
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
  /** Builds the player for a stream into the shared output; tests hand in fakes for the output and the socket. */
  createPlayer?: (url: string, output: LiveAudioOutput) => PcmStreamPlayer
  createAudioContext?: () => AudioContext
}

/** The web set's `audio` member: one player at a time, statuses fanned out to listeners. */
export class WebAudioService {
  /** One output for the page's streams, built at the first start and kept. */
  readonly output: LiveAudioOutput
  private player: PcmStreamPlayer | null = null
  private readonly statusListeners = new Set<(status: AudioStatus) => void>()
  private readonly muteListeners = new Set<(muted: boolean) => void>()
  private lastVolumePercent = 100
  private muted = false
  private readonly createPlayer: (url: string, output: LiveAudioOutput) => PcmStreamPlayer

  constructor(options: WebAudioServiceOptions = {}) {
    this.output = new LiveAudioOutput(options.createAudioContext)
    this.createPlayer = options.createPlayer ?? ((url, output) => new PcmStreamPlayer({ url, inputSampleRate: 8000, output }))
  }

  async start(options: { url: string; volumePercent?: number; muted?: boolean }): Promise<void> {
    // Synchronous from here on, so two overlapping starts can never leave two players.
    this.discardPlayer()
    this.lastVolumePercent = options.volumePercent ?? 100
    this.muted = options.muted ?? false
    const player = this.createPlayer(options.url, this.output)
    this.player = player
    player.onStatus = (text) => {
      // A player that was replaced or stopped may still see late socket events.
      if (this.player !== player) return
      this.notifyStatus(statusTextToId(text))
    }
    player.setVolume(this.muted ? 0 : volumeToGain(this.lastVolumePercent))
    try {
      player.connect()
    } catch (err) {
      if (this.player === player) this.player = null
      player.dispose()
      throw err
    }
  }

  async stop(): Promise<void> {
    this.discardPlayer()
  }

  /** Builds the page's output before the first start; a web view without audio has none to build. */
  prepare(): void {
    try {
      this.output.prepare()
    } catch {
      // no audio in this web view: the start reports it
    }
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
