// The `message` store: the one client of the station's inbox, on a "/ws" socket of
// its own. Replies carry no request id, so one request is in flight at a time and a
// reply is matched to it by subType; the rest wait in call order.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { buildStationUrl, connectFailedText, DISCONNECTED_TEXT } from '../station/address'
import { CONNECT_TIMEOUT_MS } from '../station/apiClient'

export { DISCONNECTED_TEXT }

export interface MessageSummary {
  messageId: number
  from: string
  timestamp: number
  isRead?: boolean | number
  preview?: string
  message?: string
  [field: string]: unknown
}

export interface MessageDetail {
  messageId: number
  from: string
  to: string
  message: string
  timestamp: number
  isRead?: boolean | number
  rig?: string
  path?: string
}

export type MessageStatus = 'success' | 'error' | 'timeout'
export type MessageResult = { status: MessageStatus; [field: string]: unknown }

export type MessageSubType = 'getList' | 'getDetail' | 'setRead' | 'send' | 'deleteItem' | 'deleteAll'

export const MESSAGE_REQUEST_TIMEOUT_MS = 5000
export const MESSAGE_PAGE_SIZE = 20
/** A callsign with its SSID stays far below this. */
export const MAX_SENDER_LENGTH = 32

const CONNECTING = 0
const OPEN = 1

const REPLY_SUBTYPES: Record<string, MessageSubType> = {
  getListResponse: 'getList',
  getDetailResponse: 'getDetail',
  setReadResponse: 'setRead',
  sendResponse: 'send',
  deleteItemResponse: 'deleteItem',
  deleteAllResponse: 'deleteAll',
}

interface QueuedRequest {
  subType: MessageSubType
  data: Record<string, unknown>
  resolve(result: MessageResult): void
  reject(error: Error): void
}

interface PendingConnect {
  promise: Promise<void>
  reject(error: Error): void
}

/** 1 to 15 characters, upper-case letters A to Z and digits; the caller trims and upper-cases. */
export function isValidCallsign(text: unknown): boolean {
  return typeof text === 'string' && /^[A-Z0-9]{1,15}$/.test(text)
}

function isObject(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v)
}

function resultDone(result: MessageResult): boolean {
  return result.status === 'success' && result.result === 0
}

export const useMessageStore = defineStore('message', () => {
  const connected = ref(false)
  const busy = ref(false)
  const messageList = ref<MessageSummary[]>([])
  const hasMore = ref(true)
  const nextAnchorId = ref(0)

  let socket: WebSocket | null = null
  let pendingConnect: PendingConnect | null = null
  let queue: QueuedRequest[] = []
  let inFlight: { request: QueuedRequest; timer: ReturnType<typeof setTimeout> } | null = null

  function failAll(): void {
    const waiting: QueuedRequest[] = []
    if (inFlight) {
      clearTimeout(inFlight.timer)
      waiting.push(inFlight.request)
      inFlight = null
    }
    waiting.push(...queue)
    queue = []
    busy.value = false
    for (const r of waiting) r.reject(new Error(DISCONNECTED_TEXT))
  }

  function handleNewMessageSummary(data: unknown): void {
    if (!isObject(data)) return
    const messageId = data.messageId || data.id
    const from = data.from || data.callsign
    const timestamp = data.timestamp
    // A push of the wrong shape never enters the inbox: ids are positive integers,
    // the sender a callsign text, the time Unix seconds.
    if (
      typeof messageId !== 'number' ||
      !Number.isSafeInteger(messageId) ||
      messageId <= 0 ||
      typeof from !== 'string' ||
      from === '' ||
      from.length > MAX_SENDER_LENGTH ||
      typeof timestamp !== 'number' ||
      !Number.isFinite(timestamp) ||
      timestamp < 0
    ) {
      console.warn('[MessageStore] 忽略格式错误的消息摘要')
      return
    }
    const entry: MessageSummary = {
      messageId,
      from,
      timestamp,
      isRead: data.isRead === true || data.isRead === 1,
    }
    if (messageList.value.some((m) => m.messageId === messageId)) return
    messageList.value.unshift(entry)
  }

  function finish(result: MessageResult): void {
    if (!inFlight) return
    const { request, timer } = inFlight
    clearTimeout(timer)
    inFlight = null
    busy.value = false
    request.resolve(result)
    startNext()
  }

  function handleReply(frame: Record<string, unknown>): void {
    if (!inFlight) return
    const subType = REPLY_SUBTYPES[String(frame.subType)]
    if (subType !== inFlight.request.subType) return
    const status: MessageStatus = frame.code === 0 ? 'success' : 'error'
    let fields: Record<string, unknown> = {}
    if (isObject(frame.data)) {
      fields = subType === 'getDetail' && isObject(frame.data.message) ? frame.data.message : frame.data
    }
    finish({ ...fields, status })
  }

  function handleFrame(raw: unknown): void {
    let frame: unknown
    try {
      frame = JSON.parse(String(raw))
    } catch (err) {
      console.error('[MessageStore] 解析消息失败:', err)
      return
    }
    if (!isObject(frame) || frame.type !== 'message') return
    const subType = frame.subType
    if (subType === 'summary') handleNewMessageSummary(frame.data)
    else if (subType === 'ack') return
    else if (typeof subType === 'string' && subType.endsWith('Response')) handleReply(frame)
  }

  function startNext(): void {
    if (inFlight || queue.length === 0 || !connected.value) return
    const request = queue.shift()!
    busy.value = true
    const timer = setTimeout(() => {
      if (inFlight?.request !== request) return
      finish({ status: 'timeout', subType: request.subType })
    }, MESSAGE_REQUEST_TIMEOUT_MS)
    inFlight = { request, timer }
    const frame = { type: 'message', subType: request.subType, data: request.data }
    // Not open: nothing is written and the request ends by its time-out.
    if (socket && socket.readyState === OPEN) {
      try {
        socket.send(JSON.stringify(frame))
      } catch (err) {
        console.error('[MessageStore] 发送请求失败:', err)
      }
    }
    console.info('[MessageStore] 发送请求:', frame)
  }

  function connect(host: string, protocol: string): Promise<void> {
    if (socket && socket.readyState === OPEN) return Promise.resolve()
    if (socket && socket.readyState === CONNECTING && pendingConnect) return pendingConnect.promise
    const url = buildStationUrl(host, protocol, '/ws')
    console.info('[MessageStore] 连接到: ', url)
    let ws: WebSocket
    try {
      ws = new WebSocket(url)
    } catch (err) {
      console.error('[MessageStore] WebSocket 错误:', err)
      return Promise.reject(new Error(connectFailedText(url), { cause: err }))
    }
    socket = ws
    let settle!: { resolve(): void; reject(e: Error): void }
    const promise = new Promise<void>((resolve, reject) => {
      settle = { resolve, reject }
    })
    // A station that takes the connection and never answers fires neither open nor
    // error: without this bound every operation waiting here would wait for good.
    const timer = setTimeout(() => {
      if (pendingConnect !== attempt) return
      console.error('[MessageStore] WebSocket 连接超时')
      pendingConnect = null
      if (socket === ws) dropSocket()
      settle.reject(new Error(connectFailedText(url)))
      failAll()
    }, CONNECT_TIMEOUT_MS)
    const attempt: PendingConnect = {
      promise,
      reject: (error) => {
        clearTimeout(timer)
        settle.reject(error)
      },
    }
    pendingConnect = attempt
    const clearPending = () => {
      clearTimeout(timer)
      if (pendingConnect === attempt) pendingConnect = null
    }
    ws.onopen = () => {
      if (socket !== ws) return
      connected.value = true
      clearPending()
      settle.resolve()
    }
    ws.onerror = (event) => {
      if (socket !== ws) return
      console.error('[MessageStore] WebSocket 错误:', event)
      connected.value = false
      const wasPending = pendingConnect === attempt
      clearPending()
      // The error event has no text of its own: give the caller one to show.
      if (wasPending) settle.reject(new Error(connectFailedText(url), { cause: event }))
    }
    ws.onclose = () => {
      if (socket !== ws) return
      socket = null
      connected.value = false
      const wasPending = pendingConnect === attempt
      clearPending()
      if (wasPending) settle.reject(new Error(connectFailedText(url)))
      failAll()
    }
    ws.onmessage = (event) => {
      if (socket === ws) handleFrame(event.data)
    }
    return promise
  }

  /** Lets go of the socket: its later events change nothing. */
  function dropSocket(): void {
    const ws = socket
    socket = null
    if (ws && (ws.readyState === OPEN || ws.readyState === CONNECTING)) {
      try {
        ws.close()
      } catch (err) {
        console.error('[MessageStore] 关闭 WebSocket 失败:', err)
      }
    }
    connected.value = false
  }

  function disconnect(): void {
    dropSocket()
    // Operations still waiting for that connect would otherwise never end.
    const attempt = pendingConnect
    pendingConnect = null
    attempt?.reject(new Error(DISCONNECTED_TEXT))
    failAll()
  }

  function enqueue(subType: MessageSubType, data: Record<string, unknown>): Promise<MessageResult> {
    return new Promise((resolve, reject) => {
      queue.push({ subType, data, resolve, reject })
      startNext()
    })
  }

  async function operate(host: string, protocol: string, subType: MessageSubType, data: Record<string, unknown>): Promise<MessageResult> {
    const wasConnected = connected.value
    if (!wasConnected) await connect(host, protocol)
    try {
      return await enqueue(subType, data)
    } finally {
      if (!wasConnected) disconnect()
    }
  }

  async function getList(host: string, protocol: string, anchorId = 0, pageSize = MESSAGE_PAGE_SIZE): Promise<MessageResult> {
    const result = await operate(host, protocol, 'getList', { pageSize, anchorId })
    if (result.status === 'success') {
      const entries = (Array.isArray(result.list) ? result.list : []) as MessageSummary[]
      if (anchorId === 0) {
        messageList.value = [...entries]
      } else {
        const known = new Set(messageList.value.map((m) => m.messageId))
        for (const e of entries) {
          if (known.has(e.messageId)) continue
          known.add(e.messageId)
          messageList.value.push(e)
        }
      }
      nextAnchorId.value = typeof result.nextAnchorId === 'number' && result.nextAnchorId ? result.nextAnchorId : 0
      hasMore.value = nextAnchorId.value !== 0
    }
    return result
  }

  function getDetail(host: string, protocol: string, messageId: number): Promise<MessageResult> {
    return operate(host, protocol, 'getDetail', { messageId })
  }

  async function setRead(host: string, protocol: string, messageId: number): Promise<MessageResult> {
    const result = await operate(host, protocol, 'setRead', { messageId })
    if (resultDone(result)) {
      const entry = messageList.value.find((m) => m.messageId === messageId)
      if (entry) entry.isRead = true
    }
    return result
  }

  function send(host: string, protocol: string, callsign: string, ssid: number, message: string): Promise<MessageResult> {
    return operate(host, protocol, 'send', { callsign, ssid, message })
  }

  async function deleteItem(host: string, protocol: string, messageId: number): Promise<MessageResult> {
    const result = await operate(host, protocol, 'deleteItem', { messageId })
    if (resultDone(result)) messageList.value = messageList.value.filter((m) => m.messageId !== messageId)
    return result
  }

  async function deleteAll(host: string, protocol: string): Promise<MessageResult> {
    const result = await operate(host, protocol, 'deleteAll', {})
    if (resultDone(result)) {
      messageList.value = []
      hasMore.value = false
      nextAnchorId.value = 0
    }
    return result
  }

  return {
    connected,
    busy,
    messageList,
    hasMore,
    nextAnchorId,
    connect,
    disconnect,
    handleNewMessageSummary,
    getList,
    getDetail,
    setRead,
    send,
    deleteItem,
    deleteAll,
  }
})

/** The one inbox client of the page load. */
export function messageService() {
  return useMessageStore()
}
