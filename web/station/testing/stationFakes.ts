// A scripted WebSocket for the station link's unit tests: every instance is recorded,
// and the test opens it, feeds it frames, fails or closes it.
import { vi } from 'vitest'

export class FakeWebSocket {
  static readonly CONNECTING = 0
  static readonly OPEN = 1
  static readonly CLOSING = 2
  static readonly CLOSED = 3
  static instances: FakeWebSocket[] = []
  /** When set, the constructor throws this. */
  static throwOnCreate: Error | null = null

  readonly url: string
  readyState = FakeWebSocket.CONNECTING
  readonly sent: string[] = []
  closeCalls = 0
  onopen: ((ev: unknown) => void) | null = null
  onclose: ((ev: unknown) => void) | null = null
  onerror: ((ev: unknown) => void) | null = null
  onmessage: ((ev: { data: unknown }) => void) | null = null

  constructor(url: string) {
    if (FakeWebSocket.throwOnCreate) throw FakeWebSocket.throwOnCreate
    this.url = url
    FakeWebSocket.instances.push(this)
  }

  static reset(): void {
    FakeWebSocket.instances = []
    FakeWebSocket.throwOnCreate = null
  }

  static last(): FakeWebSocket {
    const ws = FakeWebSocket.instances[FakeWebSocket.instances.length - 1]
    if (!ws) throw new Error('no socket was created')
    return ws
  }

  send(text: string): void {
    if (this.readyState !== FakeWebSocket.OPEN) throw new Error('not open')
    this.sent.push(text)
  }

  /** Like a browser: the close event arrives in a later task (the next fake-timer millisecond). */
  close(): void {
    this.closeCalls++
    if (this.readyState === FakeWebSocket.CLOSED || this.readyState === FakeWebSocket.CLOSING) return
    this.readyState = FakeWebSocket.CLOSING
    setTimeout(() => this.serverClose(), 0)
  }

  open(): void {
    this.readyState = FakeWebSocket.OPEN
    this.onopen?.({})
  }

  receive(message: unknown): void {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) })
  }

  fail(): void {
    this.onerror?.({ type: 'error' })
    this.serverClose()
  }

  /** As WebKitGTK ends a refused socket: an error, the socket closed, and no close event. */
  failWithoutClose(): void {
    this.onerror?.({ type: 'error' })
    this.readyState = FakeWebSocket.CLOSED
  }

  serverClose(): void {
    if (this.readyState === FakeWebSocket.CLOSED) return
    this.readyState = FakeWebSocket.CLOSED
    this.onclose?.({ code: 1006 })
  }

  sentEnvelopes(): { type: string; subType: string; data: Record<string, unknown> }[] {
    return this.sent.map((s) => JSON.parse(s))
  }

  /** Answers the last request sent on this socket. */
  reply(code: unknown, data: unknown = {}, subType?: string): void {
    const req = this.sentEnvelopes().at(-1)
    if (!req) throw new Error('nothing was sent')
    this.receive({ type: req.type, subType: subType ?? req.subType + 'Response', code, data })
  }
}

/** Lets promise callbacks run (fake timers do not touch microtasks). */
export async function flush(times = 5): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve()
}

/** For beforeEach: fake timers, a fresh FakeWebSocket as the global WebSocket, the link's info/error logs silenced. */
export function installFakeWebSocket(): void {
  vi.useFakeTimers()
  FakeWebSocket.reset()
  vi.stubGlobal('WebSocket', FakeWebSocket)
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
}

/** For afterEach: real timers and the real WebSocket again. */
export function removeFakeWebSocket(): void {
  vi.useRealTimers()
  vi.unstubAllGlobals()
}
