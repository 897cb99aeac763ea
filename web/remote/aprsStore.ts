// The `aprs` store: APRS remote-control state and the one operation that matters,
// sending a signed control command through the chosen control server (or, in the
// Android host, through the platform's native APRS member).
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { getPlatformServices } from '@/platform/services'
import {
  APRS_IDLE_TIMEOUT_MS,
  APRS_PATTERNS,
  buildControlPacket,
  nextControlCounter,
  parseCallsign,
  passcodeMatches,
  timeSlotOf,
} from './aprsPacket'
import {
  appendAprsHistory,
  clearStoredAprsHistory,
  DEFAULT_CONTROL_SERVER,
  getDefaultControlServerUrl,
  loadActiveServerId,
  loadAprsCounter,
  loadAprsHistory,
  loadAprsParams,
  loadControlServers,
  saveActiveServerId,
  saveAprsCounter,
  saveAprsParams,
  saveControlServers,
} from './aprsStorage'
import type { AprsHistoryEntry, AprsParams, ControlResult, ControlSendRequest, ControlServer } from './types'

/** Seconds the control server is asked to wait for the station's acknowledgement. */
export const APRS_WAIT_ACK_S = 20
/** How much longer than `waitAck` a command may wait for its result before it is given up. */
export const APRS_RESULT_MARGIN_MS = 10_000
/** A connection attempt that has not opened by then is abandoned. */
export const APRS_CONNECT_TIMEOUT_MS = 10_000
/** A test socket is closed this long after it opened. */
export const APRS_TEST_CLOSE_MS = 500
const WAIT_POLL_MS = 100
const WS_OPEN = 1

export const APRS_TEXTS = {
  notConnected: '未连接',
  testing: '正在测试服务器连接...',
  testOk: '测试成功',
  connecting: '正在连接...',
  connected: '已连接',
  connectError: '连接错误',
  connectFailed: '连接失败',
  disconnected: '连接已断开',
  chooseServer: '请先选择服务器',
  socketNotConnected: 'WebSocket 未连接',
  needMycall: '请输入登录呼号',
  needPasscode: '请输入 APRS 密钥',
  needSecret: '请输入设备密钥',
  passcodeMismatch: 'APRS 密钥与呼号不匹配',
  resultTimeout: '等待控制服务器结果超时，指令结果未知',
  closedBeforeResult: '连接已断开，未收到控制服务器结果',
  abandonedBeforeResult: '连接已关闭，未收到控制服务器结果',
} as const

const ACTION_LABELS: Record<string, string> = {
  NORMAL: '普通模式',
  STANDBY: '待机模式',
  REBOOT: '软重启',
}

type StatusType = 'info' | 'success'

/** One control-server socket and what it is for. */
interface Connection {
  ws: WebSocket
  /** A connection test: closed shortly after it opens unless a command adopts it. */
  test: boolean
  testCloseTimer: ReturnType<typeof setTimeout> | null
  /** Dropped on purpose by us; its later events change nothing. */
  silenced: boolean
  /** Closed by the idle timer; its close still follows the normal-socket rules. */
  idleClosed: boolean
  /** Ends the connection attempt if it is still under way. */
  abort: (err: Error) => void
}

function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message
  return String(err)
}

function toResult(value: unknown): ControlResult | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null
  const r = value as Record<string, unknown>
  return {
    success: r.success === true,
    type: typeof r.type === 'string' ? r.type : '',
    message: typeof r.message === 'string' ? r.message : r.message === undefined ? '' : String(r.message),
    raw: typeof r.raw === 'string' ? r.raw : '',
  }
}

export const useAprsStore = defineStore('aprs', () => {
  const wsConnected = ref(false)
  const wsConnecting = ref(false)
  const statusMessage = ref<string>(APRS_TEXTS.notConnected)
  const statusType = ref<StatusType>('info')
  const history = ref<AprsHistoryEntry[]>([])
  const sending = ref(false)
  const serverList = ref<ControlServer[]>([{ ...DEFAULT_CONTROL_SERVER }])
  const activeServerId = ref('default')
  const mycall = ref('')
  const passcode = ref('')
  const secret = ref('')
  const tocall = ref('')

  let conn: Connection | null = null
  let idleTimer: ReturnType<typeof setTimeout> | null = null
  /** Gives up a command whose result never comes. */
  let resultWatchdog: ReturnType<typeof setTimeout> | null = null
  /** The socket the waiting command's request went out on (none for the native member). */
  let pendingConn: Connection | null = null
  /** A request has been handed on and its result has not come back. */
  let awaitingResult = false
  /** Tells one command's native answer from a later command's. */
  let commandSeq = 0
  /** The stored parameters have been read: until then a save would overwrite them with blanks. */
  let paramsRead = false
  /** The user emptied the field on purpose; only then does an empty value delete the stored one. */
  const emptiedByUser = { passcode: false, secret: false }
  /** The user typed into the field since its value was last stored or read: a read must not undo it. */
  const typedByUser = { passcode: false, secret: false }

  const currentServerUrl = computed(() => {
    const entry = serverList.value.find((s) => s.id === activeServerId.value)
    return entry ? entry.url : getDefaultControlServerUrl()
  })

  const canSend = computed(() => {
    if (sending.value) return false
    try {
      if (!APRS_PATTERNS.CALLSIGN.test(parseCallsign(mycall.value).call)) return false
      if (!APRS_PATTERNS.CALLSIGN.test(parseCallsign(tocall.value).call)) return false
      if (!APRS_PATTERNS.PASSCODE.test(passcode.value)) return false
      if (!passcodeMatches(parseCallsign(mycall.value).call, passcode.value)) return false
      return APRS_PATTERNS.SECRET.test(secret.value)
    } catch {
      return false
    }
  })

  function setStatus(message: string, type: StatusType): void {
    statusMessage.value = message
    statusType.value = type
  }

  function socketOpen(): boolean {
    return conn !== null && conn.ws.readyState === WS_OPEN
  }

  // --- idle timer ---------------------------------------------------------------

  function stopIdleTimer(): void {
    if (idleTimer !== null) clearTimeout(idleTimer)
    idleTimer = null
  }

  function restartIdleTimer(): void {
    stopIdleTimer()
    idleTimer = setTimeout(() => {
      idleTimer = null
      if (!wsConnected.value || sending.value || !conn) return
      const c = conn
      conn = null
      c.idleClosed = true
      closeQuietly(c)
    }, APRS_IDLE_TIMEOUT_MS)
  }

  // --- results --------------------------------------------------------------------

  function stopResultWatchdog(): void {
    if (resultWatchdog !== null) clearTimeout(resultWatchdog)
    resultWatchdog = null
  }

  function handleResult(r: ControlResult): void {
    stopResultWatchdog()
    pendingConn = null
    awaitingResult = false
    sending.value = false
    appendAprsHistory({
      operationType: r.success ? 'success' : 'fail',
      success: r.success,
      type: r.type,
      message: r.message,
      raw: r.raw ?? '',
    })
    history.value = loadAprsHistory()
    if (r.success) setStatus('✅ ' + r.message, 'success')
    else setStatus('❌ ' + r.message, 'info')
  }

  /** Ends a waiting command with a local failure so `sending` never stays set. */
  function failPending(message: string): void {
    if (!awaitingResult) return
    handleResult({ success: false, type: 'error', message, raw: '' })
  }

  function startResultWatchdog(): void {
    stopResultWatchdog()
    resultWatchdog = setTimeout(() => {
      resultWatchdog = null
      failPending(APRS_TEXTS.resultTimeout)
    }, APRS_WAIT_ACK_S * 1000 + APRS_RESULT_MARGIN_MS)
  }

  // --- socket ----------------------------------------------------------------------

  function closeQuietly(c: Connection): void {
    if (c.testCloseTimer !== null) clearTimeout(c.testCloseTimer)
    c.testCloseTimer = null
    try {
      c.ws.close()
    } catch {
      // Closing a socket that never opened can throw in some engines; it is gone either way.
    }
  }

  /** A command takes over a test socket, so the test's scheduled close must not cut it off. */
  function adoptForCommand(c: Connection): void {
    if (!c.test) return
    c.test = false
    if (c.testCloseTimer !== null) clearTimeout(c.testCloseTimer)
    c.testCloseTimer = null
  }

  function disconnectWebSocket(): void {
    stopIdleTimer()
    const c = conn
    conn = null
    if (c) {
      c.silenced = true
      closeQuietly(c)
      c.abort(new Error(APRS_TEXTS.disconnected))
    }
    wsConnected.value = false
    wsConnecting.value = false
    // A command handed to the native member has no socket here: it keeps waiting for its answer.
    if (pendingConn !== null) failPending(APRS_TEXTS.abandonedBeforeResult)
  }

  function onFrame(c: Connection, data: unknown): void {
    if (typeof data !== 'string') return
    if (!c.test) restartIdleTimer()
    let parsed: unknown
    try {
      parsed = JSON.parse(data)
    } catch {
      console.error('[APRS] 消息解析失败')
      return
    }
    const result = toResult(parsed)
    if (!result) {
      console.error('[APRS] 消息解析失败')
      return
    }
    handleResult(result)
  }

  function onClose(c: Connection): void {
    if (c.testCloseTimer !== null) clearTimeout(c.testCloseTimer)
    c.testCloseTimer = null
    const current = conn === c
    // A socket dropped by the idle timer still counts unless another one has taken its place.
    if (!c.silenced && (current || (c.idleClosed && conn === null && !wsConnecting.value))) {
      if (current) {
        conn = null
        wsConnecting.value = false
      }
      stopIdleTimer()
      if (!c.test && statusType.value !== 'success') {
        wsConnected.value = false
        setStatus(APRS_TEXTS.disconnected, 'info')
      }
    }
    if (pendingConn === c) {
      // The server went away before answering: the command ends here instead of waiting on.
      wsConnected.value = false
      failPending(APRS_TEXTS.closedBeforeResult)
    }
  }

  function openSocket(url: string, test: boolean): Promise<void> {
    if (conn) {
      // A socket that is closing but has not reported it yet; the new one replaces it.
      const old = conn
      conn = null
      old.silenced = true
      closeQuietly(old)
    }
    wsConnecting.value = true
    setStatus(APRS_TEXTS.connecting, 'info')
    let ws: WebSocket
    try {
      ws = new WebSocket(url)
    } catch (err) {
      wsConnecting.value = false
      setStatus(APRS_TEXTS.connectFailed + ': ' + errorMessage(err), 'info')
      return Promise.reject(err instanceof Error ? err : new Error(errorMessage(err)))
    }
    const c: Connection = {
      ws,
      test,
      testCloseTimer: null,
      silenced: false,
      idleClosed: false,
      abort: () => {},
    }
    conn = c
    return new Promise<void>((resolve, reject) => {
      let settled = false
      const settle = (err?: Error) => {
        if (settled) return
        settled = true
        clearTimeout(openTimer)
        if (err) reject(err)
        else resolve()
      }
      c.abort = (err) => settle(err)
      const openTimer = setTimeout(() => {
        if (settled) return
        if (conn !== c || c.silenced) return settle(new Error(APRS_TEXTS.connectFailed))
        conn = null
        c.silenced = true
        closeQuietly(c)
        wsConnecting.value = false
        wsConnected.value = false
        setStatus(APRS_TEXTS.connectFailed, 'info')
        settle(new Error(APRS_TEXTS.connectFailed))
      }, APRS_CONNECT_TIMEOUT_MS)

      ws.onopen = () => {
        if (c.silenced || conn !== c) return
        wsConnecting.value = false
        wsConnected.value = true
        if (c.test) {
          setStatus(APRS_TEXTS.testOk, 'success')
          c.testCloseTimer = setTimeout(() => {
            c.testCloseTimer = null
            if (!c.test) return
            if (conn === c) conn = null
            closeQuietly(c)
          }, APRS_TEST_CLOSE_MS)
        } else {
          setStatus(APRS_TEXTS.connected, 'success')
          restartIdleTimer()
        }
        settle()
      }
      ws.onerror = () => {
        if (c.silenced) return
        if (conn === c) {
          wsConnecting.value = false
          wsConnected.value = false
          stopIdleTimer()
          setStatus(APRS_TEXTS.connectError, 'info')
        }
        settle(new Error(APRS_TEXTS.connectError))
      }
      ws.onclose = () => {
        onClose(c)
        // A socket that closes before it opened (refused without an error event) is a failed attempt.
        settle(new Error(APRS_TEXTS.connectError))
      }
      ws.onmessage = (event: MessageEvent) => {
        if (c.silenced) return
        onFrame(c, event.data)
      }
    })
  }

  async function waitForOtherAttempt(): Promise<void> {
    await new Promise<void>((resolve, reject) => {
      const look = () => {
        if (wsConnected.value) return resolve()
        if (!wsConnecting.value) return reject(new Error(APRS_TEXTS.connectFailed))
        setTimeout(look, WAIT_POLL_MS)
      }
      setTimeout(look, WAIT_POLL_MS)
    })
  }

  async function connectWebSocket(test = false): Promise<void> {
    const url = currentServerUrl.value
    if (!url) {
      setStatus(APRS_TEXTS.chooseServer, 'info')
      throw new Error(APRS_TEXTS.chooseServer)
    }
    if (socketOpen()) {
      if (test) {
        disconnectWebSocket()
        setStatus(APRS_TEXTS.testOk, 'success')
        return
      }
      adoptForCommand(conn as Connection)
      restartIdleTimer()
      return
    }
    if (wsConnected.value) wsConnected.value = false
    if (wsConnecting.value) {
      await waitForOtherAttempt()
      if (!test && conn && socketOpen()) {
        adoptForCommand(conn)
        restartIdleTimer()
      }
      return
    }
    await openSocket(url, test)
  }

  // --- parameters and history ------------------------------------------------------

  async function init(): Promise<AprsParams | null> {
    history.value = loadAprsHistory()
    serverList.value = loadControlServers()
    activeServerId.value = loadActiveServerId()
    // Edits made after an earlier read were stored at once; only those from now on are pending.
    if (paramsRead) typedByUser.passcode = typedByUser.secret = false
    const params = await loadAprsParams()
    if (params) {
      mycall.value = params.mycall ?? ''
      if (!typedByUser.passcode) passcode.value = params.passcode ?? ''
      if (!typedByUser.secret) secret.value = params.secret ?? ''
      tocall.value = params.tocall ?? ''
    }
    if (!typedByUser.passcode) emptiedByUser.passcode = false
    if (!typedByUser.secret) emptiedByUser.secret = false
    // What the user typed before the stored values arrived could not be stored then.
    const unsaved = !paramsRead && (typedByUser.passcode || typedByUser.secret)
    paramsRead = true
    if (unsaved) await saveCurrentParams()
    typedByUser.passcode = typedByUser.secret = false
    return params
  }

  function saveCurrentParams(): Promise<void> {
    if (!paramsRead) return Promise.resolve()
    return saveAprsParams({
      mycall: mycall.value,
      passcode: passcode.value || emptiedByUser.passcode ? passcode.value : undefined,
      secret: secret.value || emptiedByUser.secret ? secret.value : undefined,
      tocall: tocall.value,
    })
  }

  /** A change the user typed into the passcode field; stored at once. */
  function editPasscode(value: string): Promise<void> {
    passcode.value = value
    emptiedByUser.passcode = value === ''
    typedByUser.passcode = true
    return saveCurrentParams()
  }

  /** A change the user typed into the device-secret field; stored at once. */
  function editSecret(value: string): Promise<void> {
    secret.value = value
    emptiedByUser.secret = value === ''
    typedByUser.secret = true
    return saveCurrentParams()
  }

  function clearHistory(): void {
    clearStoredAprsHistory()
    history.value = []
  }

  // --- control servers ---------------------------------------------------------------

  function addServer(url: string): string {
    const id = String(Date.now())
    serverList.value = [...serverList.value, { id, url, isDefault: false }]
    saveControlServers(serverList.value)
    return id
  }

  function deleteServer(id: string): void {
    if (id === 'default') return
    const wasActive = activeServerId.value === id
    serverList.value = serverList.value.filter((s) => s.id !== id)
    saveControlServers(serverList.value)
    if (wasActive) selectServer('default')
  }

  function updateServer(id: string, url: string): void {
    if (id === 'default') return
    const index = serverList.value.findIndex((s) => s.id === id)
    if (index < 0) return
    const next = serverList.value.slice()
    next[index] = { ...next[index], url }
    serverList.value = next
    saveControlServers(serverList.value)
  }

  let selectSeq = 0

  function selectServer(id: string): void {
    activeServerId.value = id
    saveActiveServerId(id)
    // An attempt still opening belongs to the previous server: its outcome says nothing about this one.
    if (wsConnected.value || wsConnecting.value) disconnectWebSocket()
    setStatus(APRS_TEXTS.testing, 'info')
    const seq = ++selectSeq
    connectWebSocket(true).catch((err) => {
      if (seq === selectSeq) setStatus(APRS_TEXTS.connectFailed + ': ' + errorMessage(err), 'info')
    })
  }

  // --- sending -------------------------------------------------------------------------

  async function sendCommand(action: 'NORMAL' | 'STANDBY' | 'REBOOT'): Promise<void> {
    sending.value = true
    try {
      const sender = mycall.value.trim()
      const pass = passcode.value.trim()
      const key = secret.value.trim()
      let station = tocall.value.trim()
      if (!sender) throw new Error(APRS_TEXTS.needMycall)
      if (!pass) throw new Error(APRS_TEXTS.needPasscode)
      if (!key) throw new Error(APRS_TEXTS.needSecret)
      if (!station) station = sender
      const from = parseCallsign(sender)
      const to = parseCallsign(station)
      if (!passcodeMatches(from.call, pass)) throw new Error(APRS_TEXTS.passcodeMismatch)

      // The secrets are queued for protected storage; the command does not wait on the keyring.
      void saveAprsParams({ mycall: sender, passcode: pass, secret: key, tocall: station })

      // Counter: read, advance and store in one step, before anything goes out.
      const slot = timeSlotOf(Date.now())
      const { counter, next } = nextControlCounter(loadAprsCounter(), slot)
      saveAprsCounter(next)

      const rawPacket = buildControlPacket({
        mycall: from.call,
        mySSID: from.ssid,
        tocall: to.call,
        toSSID: to.ssid,
        action,
        secret: key,
        timeSlot: slot,
        counter,
      })
      const senderText = `${from.call}-${from.ssid}`
      const stationText = `${to.call}-${to.ssid}`
      appendAprsHistory({
        operationType: 'send',
        success: null,
        type: 'send',
        message: `${senderText} -> ${stationText} 发送「${ACTION_LABELS[action] ?? action}」控制指令`,
        raw: rawPacket,
      })
      history.value = loadAprsHistory()

      const platform = getPlatformServices()
      if (platform.capabilities.hasNativeAprs && platform.aprs.isAvailable()) {
        setStatus(`正在发送 ${action} 指令...`, 'info')
        const seq = ++commandSeq
        awaitingResult = true
        startResultWatchdog()
        let answer: ControlResult
        try {
          const reply = await platform.aprs.sendCommand({
            mycall: senderText,
            passcode: pass,
            tocall: stationText,
            rawPacket,
            waitAck: APRS_WAIT_ACK_S,
          })
          answer = toResult(reply) ?? { success: false, type: 'error', message: String(reply), raw: '' }
        } catch (err) {
          answer = { success: false, type: 'error', message: errorMessage(err), raw: '' }
        }
        // After the watchdog gave this command up, a late answer is still recorded,
        // unless a newer command is now waiting for its own.
        if (seq === commandSeq && (awaitingResult || !sending.value)) handleResult(answer)
        return
      }

      await connectWebSocket()
      if (!socketOpen() || !conn) throw new Error(APRS_TEXTS.socketNotConnected)
      const request: ControlSendRequest = {
        type: 'send',
        mycall: senderText,
        passcode: pass,
        tocall: stationText,
        rawPacket,
        waitAck: APRS_WAIT_ACK_S,
      }
      adoptForCommand(conn)
      commandSeq++
      pendingConn = conn
      awaitingResult = true
      startResultWatchdog()
      conn.ws.send(JSON.stringify(request))
      setStatus(`正在发送 ${action} 指令...`, 'info')
      restartIdleTimer()
    } catch (err) {
      stopResultWatchdog()
      pendingConn = null
      awaitingResult = false
      sending.value = false
      setStatus('错误: ' + errorMessage(err), 'info')
    }
  }

  return {
    wsConnected,
    wsConnecting,
    statusMessage,
    statusType,
    history,
    sending,
    serverList,
    activeServerId,
    mycall,
    passcode,
    secret,
    tocall,
    currentServerUrl,
    canSend,
    init,
    connectWebSocket,
    disconnectWebSocket,
    sendCommand,
    clearHistory,
    addServer,
    deleteServer,
    updateServer,
    selectServer,
    saveCurrentParams,
    editPasscode,
    editSecret,
  }
})
