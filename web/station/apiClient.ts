// Request/reply client of a station's "/ws" socket. One instance per operation: it
// opens the socket on the first request, matches replies to waiting requests by type
// and subType, applies time-outs and retries, and is closed by its caller at the end.
import {
  buildStationUrl,
  connectFailedText,
  describeConnectError,
  DISCONNECTED_TEXT,
  isValidAddress,
  normalizeHost,
} from './address'

/** One relay server as the station lists it; program-built lists add `isPinned`. */
export interface ServerEntry {
  uid: number | string
  name: string
  isPinned?: boolean
  [field: string]: unknown
}

export interface UserInfo {
  callsign?: string
  uid?: number | string | null
  wlanIP?: string
  [field: string]: unknown
}

/** One entry of a qso/getList page. */
export interface QsoSummary {
  logId: number
  timestamp: number
  toCallsign: string
  [field: string]: unknown
}

export interface StationApiEnvelope {
  type: string
  subType: string
  data: Record<string, unknown>
}

export const CONNECT_TIMEOUT_MS = 10000
export const DEFAULT_REQUEST_TIMEOUT_MS = 15000
export const RETRY_GAP_MS = 450
export const STATION_PAGE_SIZE = 20
export const PINNED_PAGE_SIZE = 10
export const PAGE_PAUSE_MS = 5

const OPEN = 1
const CONNECTING = 0

interface PendingRequest {
  /** The socket the request went out on: its close ends the request. */
  socket: WebSocket
  resolve(data: unknown): void
  reject(error: Error): void
}

export interface RequestOptions {
  retries?: number
  timeoutMs?: number
  /** A reply whose data fails this check counts as a failed attempt. */
  accept?: (data: unknown) => boolean
}

function hasList(data: unknown): boolean {
  return !!data && typeof data === 'object' && Array.isArray((data as { list?: unknown }).list)
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

function isLive(ws: WebSocket | null): ws is WebSocket {
  return !!ws && (ws.readyState === OPEN || ws.readyState === CONNECTING)
}

export class StationApiClient {
  readonly baseUrl: string
  private socket: WebSocket | null = null
  private connecting: Promise<void> | null = null
  private readonly pending = new Map<string, PendingRequest>()
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>()
  // Bumped by close(): requests begun before it stop instead of retrying.
  private generation = 0
  // A station that does not answer fails every retry the same way: one line says so, and
  // each further one would push an older entry out of the diagnostic log.
  private socketErrorLogged = false

  constructor(baseUrl: string) {
    this.baseUrl = baseUrl
  }

  isValidAddress(text: unknown): boolean {
    return isValidAddress(text)
  }

  private socketUrl(): string {
    const scheme = this.baseUrl.toLowerCase().startsWith('wss') ? 'wss' : 'ws'
    return buildStationUrl(normalizeHost(this.baseUrl), scheme, '/ws')
  }

  connect(): Promise<void> {
    if (this.socket && this.socket.readyState === OPEN) return Promise.resolve()
    if (this.connecting) return this.connecting
    const url = this.socketUrl()
    console.info('Connecting to YVO: ' + url)
    let ws: WebSocket
    try {
      ws = new WebSocket(url)
    } catch (err) {
      return Promise.reject(new Error(describeConnectError(err, url)))
    }
    this.socket = ws
    const attempt = new Promise<void>((resolve, reject) => {
      let settled = false
      const settle = (error?: Error) => {
        if (settled) return
        settled = true
        clearTimeout(timer)
        if (this.connecting === attempt) this.connecting = null
        if (error) reject(error)
        else resolve()
      }
      const timer = setTimeout(() => {
        if (settled) return
        console.error('YVO WebSocket connection timeout')
        if (this.socket === ws) this.dropSocket('重置 WebSocket 失败:')
        settle(new Error(connectFailedText(url)))
      }, CONNECT_TIMEOUT_MS)
      // A socket the client has dropped no longer changes the client; it only ends
      // the connect that was waiting on it.
      ws.onopen = () => {
        if (this.socket === ws) settle()
      }
      ws.onerror = (event) => {
        clearTimeout(timer)
        if (this.socket === ws && !this.socketErrorLogged) {
          this.socketErrorLogged = true
          console.error('YVO WebSocket error:', event)
        }
        settle(new Error(connectFailedText(url)))
      }
      ws.onclose = () => {
        clearTimeout(timer)
        if (this.socket === ws) {
          this.socket = null
          this.connecting = null
          // No reply can come on a closed socket: let the retry rules run now.
          this.failWaitingOn(ws)
        }
        settle(new Error(connectFailedText(url)))
      }
      ws.onmessage = (event) => {
        if (this.socket === ws) this.handleFrame(event.data)
      }
    })
    this.connecting = attempt
    return attempt
  }

  private handleFrame(raw: unknown): void {
    let reply: { type?: unknown; subType?: unknown; code?: unknown; data?: unknown }
    try {
      reply = JSON.parse(String(raw))
      if (!reply || typeof reply !== 'object' || reply.subType === undefined || reply.subType === null) {
        throw new Error('reply without subType')
      }
    } catch (err) {
      console.error('Failed to parse YVO message:', err)
      return
    }
    let sub = String(reply.subType).replace('Response', '')
    if (reply.type === 'station' && sub === 'getList') sub = 'getListRange'
    const key = String(reply.type) + ':' + sub
    const waiting = this.pending.get(key)
    if (!waiting) return // late, pushed or unasked-for: ignored
    this.pending.delete(key)
    clearTimeout(this.timers.get(key))
    this.timers.delete(key)
    if (reply.code === 0) waiting.resolve(reply.data)
    else waiting.reject(new Error('YVO API Error: code ' + String(reply.code)))
  }

  /** Ends every request still waiting for a reply on `ws` with the disconnect text. */
  private failWaitingOn(ws: WebSocket): void {
    for (const [key, entry] of [...this.pending]) {
      if (entry.socket !== ws) continue
      this.pending.delete(key)
      clearTimeout(this.timers.get(key))
      this.timers.delete(key)
      entry.reject(new Error(DISCONNECTED_TEXT))
    }
  }

  private dropSocket(failureLog: string): void {
    this.connecting = null
    const ws = this.socket
    this.socket = null
    if (!isLive(ws)) return
    try {
      ws.close()
    } catch (err) {
      console.error(failureLog, err)
    }
  }

  private resetSocket(): void {
    const ws = this.socket
    this.dropSocket('重置 WebSocket 失败:')
    if (ws) this.failWaitingOn(ws)
  }

  private async attempt(type: string, subType: string, data: Record<string, unknown>, timeoutMs: number): Promise<unknown> {
    await this.connect()
    const key = type + ':' + subType
    const ws = this.socket
    // Another request's time-out may have reset the socket while this one waited.
    if (!ws || ws.readyState !== OPEN) throw new Error(connectFailedText(this.socketUrl()))
    return new Promise((resolve, reject) => {
      const entry: PendingRequest = { socket: ws, resolve, reject }
      this.pending.set(key, entry)
      const envelope: StationApiEnvelope = { type, subType, data }
      try {
        ws.send(JSON.stringify(envelope))
      } catch (err) {
        this.pending.delete(key)
        reject(err instanceof Error ? err : new Error(String(err)))
        return
      }
      console.info('[YvoApi] 发送数据 (' + key + '):', envelope)
      const timer = setTimeout(() => {
        if (this.pending.get(key) !== entry) return
        this.pending.delete(key)
        this.timers.delete(key)
        this.resetSocket()
        reject(new Error('Request timeout: ' + key))
      }, timeoutMs)
      this.timers.set(key, timer)
    })
  }

  /** One request with `retries` extra attempts, each on a fresh socket. */
  async request<T = unknown>(
    type: string,
    subType: string,
    data: Record<string, unknown> = {},
    options: RequestOptions = {},
  ): Promise<T> {
    const retries = options.retries ?? 0
    const timeoutMs = options.timeoutMs ?? DEFAULT_REQUEST_TIMEOUT_MS
    const generation = this.generation
    let lastError: unknown
    for (let made = 1; made <= retries + 1; made++) {
      try {
        const answer = await this.attempt(type, subType, data, timeoutMs)
        if (options.accept && !options.accept(answer)) throw new Error('YVO API Error: invalid data (' + type + ':' + subType + ')')
        return answer as T
      } catch (err) {
        lastError = err
        if (generation !== this.generation || made > retries) break
        this.resetSocket()
        await sleep(RETRY_GAP_MS * made)
        if (generation !== this.generation) break
      }
    }
    throw lastError
  }

  close(): void {
    this.generation++
    this.dropSocket('关闭 WebSocket 失败:')
    const waiting = [...this.pending.entries()]
    this.pending.clear()
    for (const [key, timer] of this.timers) {
      try {
        clearTimeout(timer)
      } catch (err) {
        console.error('清理超时定时器失败:', err)
      }
      this.timers.delete(key)
    }
    // Requests still waiting end now rather than leaving their callers hanging.
    for (const [key, entry] of waiting) entry.reject(new Error('Request cancelled: ' + key))
  }

  // ---- request catalogue ----

  getQsoList(page = 0, pageSize = 20, fromCallsign = ''): Promise<{ list: QsoSummary[] }> {
    const data: Record<string, unknown> = { page, pageSize }
    if (fromCallsign) data.fromCallsign = fromCallsign
    // A page without a list is a failed request, never the end of the log.
    return this.request('qso', 'getList', data, { retries: 2, timeoutMs: 18000, accept: hasList })
  }

  getQsoDetail(logId: number): Promise<{ log: Record<string, unknown> }> {
    return this.request('qso', 'getDetail', { logId }, { retries: 2, timeoutMs: 18000 })
  }

  getStationList(start: number, count: number): Promise<{ list: ServerEntry[] }> {
    return this.request('station', 'getListRange', { start, count }, { retries: 1, timeoutMs: 12000 })
  }

  getPinnedList(start = 0, count = 10): Promise<{ list: ServerEntry[] }> {
    return this.request('station', 'getPinnedList', { start, count }, { retries: 1, timeoutMs: 12000 })
  }

  getCurrentStation(): Promise<ServerEntry> {
    return this.request('station', 'getCurrent', {}, { retries: 1, timeoutMs: 12000 })
  }

  setCurrentStation(uid: number | string): Promise<{ result: number }> {
    return this.request('station', 'setCurrent', { uid })
  }

  nextStation(): Promise<{ result: number }> {
    return this.request('station', 'next', {})
  }

  prevStation(): Promise<{ result: number }> {
    return this.request('station', 'prev', {})
  }

  getUserInfo(): Promise<UserInfo> {
    return this.request('user', 'getInfo', {})
  }

  getCoordinate(): Promise<{ latitude: number; longitude: number }> {
    return this.request('config', 'getCordinate', {}, { retries: 1, timeoutMs: 12000 })
  }

  setCoordinate(latitude: number, longitude: number): Promise<unknown> {
    return this.request('config', 'setCordinate', { latitude, longitude })
  }

  getAllStations(): Promise<ServerEntry[]> {
    return this.allPages((start) => this.getStationList(start, STATION_PAGE_SIZE), STATION_PAGE_SIZE)
  }

  getAllPinnedStations(): Promise<ServerEntry[]> {
    return this.allPages((start) => this.getPinnedList(start, PINNED_PAGE_SIZE), PINNED_PAGE_SIZE)
  }

  private async allPages(fetchPage: (start: number) => Promise<{ list: ServerEntry[] }>, size: number): Promise<ServerEntry[]> {
    const all: ServerEntry[] = []
    for (let start = 0; ; start += size) {
      if (start > 0) await sleep(PAGE_PAUSE_MS)
      const page = await fetchPage(start)
      if (!page || !Array.isArray(page.list)) throw new Error('中继列表数据无效')
      all.push(...page.list)
      if (page.list.length < size) return all
    }
  }
}
