// The live stream's jitter buffer, kept apart from the audio output so its timing can be
// tested with plain numbers. Blocks are placed back to back on the output clock, a delay
// ahead of it: the delay rides out a stall of the page's thread (the output keeps playing
// what was placed), and whatever arrives later than that delay allows is dropped, so the
// delay returns to its target instead of growing with every stall. Playback starts with a
// short delay, so sound comes soon, and the delay grows to its target by lengthening the
// silences of the stream (pauses between words, the squelch), never by stretching sound.

export interface JitterBufferOptions {
  /** Samples per second of the blocks. */
  rate: number
  /** Audio that must have arrived before playback starts. */
  startSec?: number
  /** Delay at the start and after a dropout. */
  startLeadSec?: number
  /** How far ahead of the output clock audio is placed once the delay has grown. */
  targetSec?: number
  /** Backlog beyond the target that is tolerated before the oldest audio is dropped. */
  slackSec?: number
}

export interface Placement {
  /** Output-clock time the block starts at. */
  at: number
  block: Float32Array
}

export interface JitterStats {
  /** Times the output ran dry while playing. */
  underruns: number
  /** Silence heard because of them, in seconds. */
  underrunSec: number
  /** Audio dropped to catch up, in seconds. */
  droppedSec: number
}

/** How long a restart after a dropout waits for the audio that piled up meanwhile. */
const RESTART_SETTLE_SEC = 0.05
/** A delay this far above the target is let be (network jitter) ... */
const HIGH_TOLERANCE_SEC = 0.05
/** ... and a larger one is cut back after this long. */
const HIGH_HOLD_SEC = 2

/** Blocks taken closer together than this came in a rush. */
const PACED_SEC = 0.01
/** Peak below which a block counts as silence (about -54 dBFS). */
const SILENCE_PEAK = 0.002

function isSilent(block: Float32Array): boolean {
  for (let i = 0; i < block.length; i++) if (Math.abs(block[i]) >= SILENCE_PEAK) return false
  return true
}

export class JitterBuffer {
  readonly rate: number
  readonly startSec: number
  readonly startLeadSec: number
  readonly targetSec: number
  readonly slackSec: number
  private queue: Float32Array[] = []
  private queued = 0
  private end = 0
  private buffering = true
  /** Set while the output has run dry: when, and where the placed audio had ended. */
  private dry: { since: number; endedAt: number } | null = null
  private lastTakeAt = -Infinity
  /** Since when the delay has been above the target. */
  private highSince: number | null = null
  private stats: JitterStats = { underruns: 0, underrunSec: 0, droppedSec: 0 }

  constructor(options: JitterBufferOptions) {
    this.rate = options.rate
    this.startSec = options.startSec ?? 0.1
    this.startLeadSec = options.startLeadSec ?? 0.15
    this.targetSec = options.targetSec ?? 0.4
    this.slackSec = options.slackSec ?? 0.2
  }

  get queuedSamples(): number {
    return this.queued
  }

  get isBuffering(): boolean {
    return this.buffering
  }

  /** Where the placed audio ends on the output clock. */
  get scheduledEnd(): number {
    return this.end
  }

  get statistics(): JitterStats {
    return { ...this.stats }
  }

  /** Audio placed ahead of `now` plus audio waiting, in seconds: the delay the listener hears. */
  leadSec(now: number): number {
    return Math.max(0, this.end - now) + this.queued / this.rate
  }

  push(block: Float32Array): void {
    if (block.length === 0) return
    this.queue.push(block)
    this.queued += block.length
  }

  /** Empties the buffer and waits for the start threshold again. */
  reset(now: number): void {
    this.queue = []
    this.queued = 0
    this.end = now
    this.buffering = true
    this.dry = null
    this.highSince = null
  }

  /** The blocks to place now, each with its start time; empty while buffering. */
  take(now: number): Placement[] {
    if (this.buffering) {
      if (this.queued / this.rate < this.startSec) return []
      this.buffering = false
      this.restartAt(now)
    } else if (this.dry || (this.end < now && this.queued > 0)) {
      // The output ran dry (a stall longer than the delay, or the station paused). What the
      // station sent meanwhile arrives in a rush: wait a moment for it, so it fills the delay
      // instead of silence, then start again.
      if (!this.dry) {
        this.dry = { since: now, endedAt: this.end }
        this.stats.underruns++
      }
      if (this.queued / this.rate < this.targetSec && now - this.dry.since < RESTART_SETTLE_SEC) return []
      this.restartAt(now)
      this.stats.underrunSec += this.end - this.dry.endedAt
      this.dry = null
    }
    this.catchUp(now)

    // Blocks that come in a rush after a stall refill the delay by themselves.
    const paced = now - this.lastTakeAt >= PACED_SEC
    this.lastTakeAt = now
    const placed: Placement[] = []
    while (this.end - now < this.targetSec && this.queue.length > 0) {
      const block = this.queue.shift()!
      this.queued -= block.length
      const short = this.targetSec - this.leadSec(now) - block.length / this.rate
      // A silent block may be heard up to twice as long: that is how the delay grows.
      if (paced && short > 0 && isSilent(block)) this.end += Math.min(short, block.length / this.rate)
      placed.push({ at: this.end, block })
      this.end += block.length / this.rate
    }
    return placed
  }

  private restartAt(now: number): void {
    this.end = now + Math.max(0, this.startLeadSec - this.queued / this.rate)
  }

  // A backlog (audio that piled up behind a long stall) is cut from its oldest end back to
  // the target delay at once when it is large, and after a while when it is small; what was
  // already placed on the output stays.
  private catchUp(now: number): void {
    const excess = Math.round((this.leadSec(now) - this.targetSec) * this.rate)
    if (excess <= Math.round(HIGH_TOLERANCE_SEC * this.rate)) {
      this.highSince = null
      return
    }
    if (this.highSince === null) this.highSince = now
    if (excess <= Math.round(this.slackSec * this.rate) && now - this.highSince < HIGH_HOLD_SEC) return
    this.highSince = null
    let toDrop = Math.min(excess, this.queued)
    this.stats.droppedSec += toDrop / this.rate
    while (toDrop > 0 && this.queue.length > 0) {
      const head = this.queue[0]
      if (head.length <= toDrop) {
        this.queue.shift()
        this.queued -= head.length
        toDrop -= head.length
      } else {
        this.queue[0] = head.subarray(toDrop)
        this.queued -= toDrop
        toDrop = 0
      }
    }
  }
}
