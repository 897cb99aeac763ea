// Push-event sockets of the station addresses ("/events"), one per addressId. Each
// reconnects by itself with a growing back-off and, while open, polls the station's
// current relay every 30 s through the request API. Frames are handed on as text;
// the speaker-status store parses them.
import { ListenerSet } from '../platform/listeners'
import type {
  EventsConnectionConfig,
  EventsService,
  EventsSnapshot,
  EventsStatus,
  ServerInfo,
  Unsubscribe,
} from '../platform/types'
import { connectFailedText } from './address'
import { StationApiClient } from './apiClient'

export const OPEN_GUARD_MS = 12000
export const BACKOFF_BASE_MS = 2500
export const BACKOFF_MAX_MS = 30000
export const SERVER_INFO_POLL_MS = 30000

/** Why a socket closed without a disconnect, as the user is told. */
export const LOST_REASONS = {
  /** A socket that failed before it opened: the link's connect-failure text for its URL. */
  refused: (url: string) => connectFailedText(url),
  timeout: '连接超时，YVO 无应答',
  dropped: '连接已断开',
} as const

const CONNECTING = 0
const OPEN = 1

function isLive(ws: WebSocket | undefined): ws is WebSocket {
  return !!ws && (ws.readyState === CONNECTING || ws.readyState === OPEN)
}

function frameText(data: unknown): string {
  if (typeof data === 'string') return data
  // Tag check rather than instanceof: the buffer may come from another realm.
  if (Object.prototype.toString.call(data) === '[object ArrayBuffer]') return new TextDecoder().decode(data as ArrayBuffer)
  if (ArrayBuffer.isView(data)) return new TextDecoder().decode(data)
  return String(data)
}

export class WebEventsService implements EventsService {
  private readonly configs = new Map<string, EventsConnectionConfig>()
  private readonly sockets = new Map<string, WebSocket>()
  private readonly backoffTimers = new Map<string, ReturnType<typeof setTimeout>>()
  private readonly attempts = new Map<string, number>()
  private readonly polls = new Map<string, ReturnType<typeof setInterval>>()
  private readonly manual = new Set<string>()
  // How often each address was connected: a socket closed by disconnect reports
  // "disconnected" only while no later connect has happened.
  private readonly connectEpoch = new Map<string, number>()
  private readonly closedByDisconnect = new WeakMap<WebSocket, number>()
  private readonly messageListeners = new ListenerSet<[string, string]>('[Events] msg')
  private readonly statusListeners = new ListenerSet<[string, EventsStatus, string?]>('[Events] status')
  private readonly infoListeners = new ListenerSet<[string, ServerInfo]>('[Events] info')

  async connect(config: EventsConnectionConfig): Promise<void> {
    const id = config.addressId
    if (isLive(this.sockets.get(id))) return
    this.configs.set(id, config)
    this.manual.delete(id)
    this.connectEpoch.set(id, (this.connectEpoch.get(id) ?? 0) + 1)
    this.open(id)
  }

  async disconnect(addressId: string): Promise<void> {
    this.manual.add(addressId)
    const timer = this.backoffTimers.get(addressId)
    if (timer !== undefined) clearTimeout(timer)
    this.backoffTimers.delete(addressId)
    this.stopPoll(addressId)
    const ws = this.sockets.get(addressId)
    this.sockets.delete(addressId)
    if (isLive(ws)) {
      this.closedByDisconnect.set(ws, this.connectEpoch.get(addressId) ?? 0)
      try {
        ws.close()
      } catch (err) {
        console.warn('[Events][' + addressId + '] close failed', err)
      }
    }
    this.configs.delete(addressId)
    this.attempts.delete(addressId)
  }

  async disconnectAll(): Promise<void> {
    const known = new Set([...this.sockets.keys(), ...this.configs.keys(), ...this.backoffTimers.keys()])
    for (const id of known) await this.disconnect(id)
  }

  async refreshServerInfo(addressId: string): Promise<void> {
    if (this.configs.has(addressId)) await this.fetchServerInfo(addressId)
  }

  // Native-host operations: nothing to do in the web set.
  async setPrimary(_addressId: string): Promise<void> {}
  async getSnapshot(_addressId?: string): Promise<EventsSnapshot> {
    return { connections: [] }
  }
  async updateServerName(_addressId: string, _name: string): Promise<void> {}

  onMessage(listener: (addressId: string, frame: string) => void): Unsubscribe {
    return this.messageListeners.add(listener)
  }
  onStatus(listener: (addressId: string, status: EventsStatus, reason?: string) => void): Unsubscribe {
    return this.statusListeners.add(listener)
  }
  onServerInfo(listener: (addressId: string, server: ServerInfo) => void): Unsubscribe {
    return this.infoListeners.add(listener)
  }

  private open(id: string): void {
    const config = this.configs.get(id)
    if (!config || isLive(this.sockets.get(id))) return
    let ws: WebSocket
    try {
      ws = new WebSocket(config.url)
    } catch (err) {
      console.warn('[Events][' + id + '] new WebSocket failed', err)
      this.scheduleReconnect(id)
      return
    }
    // Binary frames arrive as bytes the text decoder reads; the default Blob could not be.
    ws.binaryType = 'arraybuffer'
    this.sockets.set(id, ws)
    let opened = false
    let timedOut = false
    const guard = setTimeout(() => {
      // A socket that hangs while opening is closed; its close counts as any other.
      if (ws.readyState === CONNECTING) {
        timedOut = true
        ws.close()
      }
    }, OPEN_GUARD_MS)
    const current = () => this.sockets.get(id) === ws

    ws.onopen = () => {
      if (!current()) return
      clearTimeout(guard)
      opened = true
      const timer = this.backoffTimers.get(id)
      if (timer !== undefined) clearTimeout(timer)
      this.backoffTimers.delete(id)
      this.attempts.delete(id)
      this.statusListeners.emit(id, 'connected')
      this.startPoll(id)
    }
    ws.onmessage = (event) => {
      if (current()) this.messageListeners.emit(id, frameText(event.data))
    }
    // WebKitGTK ends a refused socket with an error and no close event (the socket is
    // closed all the same), so whichever of the two comes first is the socket's end.
    let ended = false
    const end = () => {
      if (ended) return
      ended = true
      clearTimeout(guard)
      if (!current()) {
        const epoch = this.closedByDisconnect.get(ws)
        if (epoch !== undefined && epoch === (this.connectEpoch.get(id) ?? 0)) {
          this.closedByDisconnect.delete(ws)
          this.statusListeners.emit(id, 'disconnected')
        }
        return
      }
      this.sockets.delete(id)
      this.stopPoll(id)
      if (this.manual.has(id)) {
        this.statusListeners.emit(id, 'disconnected')
      } else {
        const reason = opened ? LOST_REASONS.dropped : timedOut ? LOST_REASONS.timeout : LOST_REASONS.refused(config.url)
        this.statusListeners.emit(id, 'reconnecting', reason)
        this.scheduleReconnect(id)
      }
    }
    ws.onerror = end
    ws.onclose = end
  }

  private scheduleReconnect(id: string): void {
    if (this.backoffTimers.has(id)) return
    const n = this.attempts.get(id) ?? 0
    const delay = Math.min(BACKOFF_MAX_MS, BACKOFF_BASE_MS * 2 ** n)
    this.attempts.set(id, n + 1)
    const timer = setTimeout(() => {
      this.backoffTimers.delete(id)
      if (!this.manual.has(id) && this.configs.has(id) && !isLive(this.sockets.get(id))) this.open(id)
    }, delay)
    this.backoffTimers.set(id, timer)
  }

  private startPoll(id: string): void {
    if (this.polls.has(id)) return
    void this.fetchServerInfo(id)
    this.polls.set(
      id,
      setInterval(() => void this.fetchServerInfo(id), SERVER_INFO_POLL_MS),
    )
  }

  private stopPoll(id: string): void {
    const poll = this.polls.get(id)
    if (poll !== undefined) clearInterval(poll)
    this.polls.delete(id)
  }

  private async fetchServerInfo(id: string): Promise<void> {
    const config = this.configs.get(id)
    if (!config || !config.apiUrl) return
    const client = new StationApiClient(config.apiUrl)
    try {
      await client.connect()
      const server = await client.getCurrentStation()
      if (server && server.uid !== undefined && server.uid !== null && server.uid !== '') {
        this.infoListeners.emit(id, { ...server, uid: server.uid, name: typeof server.name === 'string' ? server.name : '' })
      }
    } catch (err) {
      console.warn('[Events][' + id + '] getCurrentStation failed', err instanceof Error ? err.message : String(err))
    } finally {
      client.close()
    }
  }
}
