// Test doubles for the audio output and the stream socket: they record what the player
// schedules and let a test drive the socket and the output clock by hand.
import { LIMIT_DB } from '../audioLimiter'

export class FakeParam {
  value = 0
}

export class FakeNode {
  readonly outputs: FakeNode[] = []
  constructor(
    readonly ctx: FakeAudioContext,
    readonly kind: string,
  ) {}
  connect(target: FakeNode): FakeNode {
    this.outputs.push(target)
    return target
  }
}

export class FakeGain extends FakeNode {
  gain = new FakeParam()
}

export class FakeBiquad extends FakeNode {
  type = 'lowpass'
  frequency = new FakeParam()
  Q = new FakeParam()
  gain = new FakeParam()
}

export class FakeCompressor extends FakeNode {
  threshold = new FakeParam()
  knee = new FakeParam()
  ratio = new FakeParam()
  attack = new FakeParam()
  release = new FakeParam()
}

export class FakeShaper extends FakeNode {
  curve: Float32Array | null = null
  oversample = 'none'
}

export class FakeBuffer {
  readonly data: Float32Array
  constructor(
    readonly numberOfChannels: number,
    readonly length: number,
    readonly sampleRate: number,
  ) {
    this.data = new Float32Array(length)
  }
  getChannelData(_ch: number): Float32Array {
    return this.data
  }
}

export class FakeSource extends FakeNode {
  buffer: FakeBuffer | null = null
  startTime: number | null = null
  start(when: number): void {
    this.startTime = when
    this.ctx.started.push(this)
  }
}

export class FakeAudioContext {
  static instances: FakeAudioContext[] = []
  currentTime = 0
  state: 'suspended' | 'running' | 'closed' = 'running'
  readonly destination: FakeNode
  readonly started: FakeSource[] = []
  readonly gains: FakeGain[] = []

  constructor() {
    this.destination = new FakeNode(this, 'destination')
    FakeAudioContext.instances.push(this)
  }
  createGain(): FakeGain {
    const g = new FakeGain(this, 'gain')
    g.gain.value = 1
    this.gains.push(g)
    return g
  }
  createBiquadFilter(): FakeBiquad {
    return new FakeBiquad(this, 'biquad')
  }
  createDynamicsCompressor(): FakeCompressor {
    return new FakeCompressor(this, 'compressor')
  }
  createWaveShaper(): FakeShaper {
    return new FakeShaper(this, 'shaper')
  }
  createBuffer(channels: number, length: number, rate: number): FakeBuffer {
    return new FakeBuffer(channels, length, rate)
  }
  createBufferSource(): FakeSource {
    return new FakeSource(this, 'source')
  }
  async resume(): Promise<void> {
    if (this.state !== 'closed') this.state = 'running'
  }
  async suspend(): Promise<void> {
    if (this.state !== 'closed') this.state = 'suspended'
  }
  async close(): Promise<void> {
    this.state = 'closed'
  }
  /** The volume stage: the gain that feeds the limiter in front of the destination. */
  volumeNode(): FakeGain | undefined {
    return this.gains.find((g) => g.outputs.some((o) => o instanceof FakeCompressor && o.threshold.value === LIMIT_DB))
  }
}

export class FakeSocket {
  static instances: FakeSocket[] = []
  readyState = 0
  binaryType = 'blob'
  onopen: ((ev: unknown) => void) | null = null
  onclose: ((ev: unknown) => void) | null = null
  onerror: ((ev: unknown) => void) | null = null
  onmessage: ((ev: { data: unknown }) => void) | null = null
  closeCalls = 0

  constructor(readonly url: string) {
    FakeSocket.instances.push(this)
  }
  close(): void {
    this.closeCalls++
    if (this.readyState === 3) return
    this.readyState = 2
    // The close event comes later, as with a real socket.
    setTimeout(() => this.fireClose(), 0)
  }
  open(): void {
    this.readyState = 1
    this.onopen?.({})
  }
  fireError(): void {
    this.onerror?.({})
  }
  /** As WebKitGTK ends a socket to a port it blocks: an error, no close event, still "connecting". */
  failWithoutClose(): void {
    this.onerror?.({})
  }
  fireClose(): void {
    if (this.readyState === 3) return
    this.readyState = 3
    this.onclose?.({})
  }
  receive(data: unknown): void {
    this.onmessage?.({ data })
  }
}

/** PCM block whose sample i holds the value first + i, as 16-bit little-endian bytes. */
export function pcmBlock(count: number, first = 0): ArrayBuffer {
  const buf = new ArrayBuffer(count * 2)
  const view = new DataView(buf)
  for (let i = 0; i < count; i++) view.setInt16(i * 2, (first + i) % 32768, true)
  return buf
}

/** First sample of a scheduled buffer back as the integer it was sent as. */
export function firstSample(source: FakeSource): number {
  return Math.round(source.buffer!.data[0] * 32768)
}

export function resetFakes(): void {
  FakeAudioContext.instances = []
  FakeSocket.instances = []
}
