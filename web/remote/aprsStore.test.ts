import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { useAprsStore } from './aprsStore'
import { APRS_STORAGE_KEYS, loadAprsCounter, loadAprsHistory } from './aprsStorage'
import { resetSecretStore } from './secretStore'

const platform = vi.hoisted(() => ({
  capabilities: { hasNativeEvents: false, hasNativeAudio: false, hasNativeAprs: false, hasNativeLocation: false },
  aprs: {
    isAvailable: (): boolean => false,
    sendCommand: async (_req: unknown): Promise<unknown> => {
      throw new Error('Web 端不支持 APRS 直连，请使用 WebSocket 中转服务器')
    },
  },
}))
vi.mock('@/platform/services', () => ({ getPlatformServices: () => platform }))

const SERVER = 'ws://127.0.0.1:9/api/ws'
// 2026-04-07T00:00:00Z is minute 29592000 since the epoch; the signature below for
// BG7ABC-7 -> BG7ABC-0 NORMAL counter 0 with ABCDEF123456 was made with openssl.
const SLOT_START = 29592000 * 60000
const PACKET_0 = 'BG7ABC-7>APYVO0,TCPIP*::BG7ABC   :CONTROL,NORMAL,29592000,0,7AF8AB54342A6CEB'

class FakeSocket {
  static all: FakeSocket[] = []
  readyState = 0
  sent: string[] = []
  onopen: ((e: unknown) => void) | null = null
  onclose: ((e: unknown) => void) | null = null
  onerror: ((e: unknown) => void) | null = null
  onmessage: ((e: { data: unknown }) => void) | null = null
  constructor(public url: string) {
    FakeSocket.all.push(this)
  }
  send(data: string) {
    if (this.readyState !== 1) throw new Error('not open')
    this.sent.push(data)
  }
  close() {
    if (this.readyState >= 2) return
    this.readyState = 2
    setTimeout(() => {
      this.readyState = 3
      this.onclose?.({})
    }, 0)
  }
  // What the server side does:
  accept() {
    this.readyState = 1
    this.onopen?.({})
  }
  reply(frame: unknown) {
    this.onmessage?.({ data: typeof frame === 'string' ? frame : JSON.stringify(frame) })
  }
  drop() {
    this.readyState = 3
    this.onclose?.({})
  }
  fail() {
    this.onerror?.({})
    this.drop()
  }
  get closed() {
    return this.readyState >= 2
  }
}

function last(): FakeSocket {
  return FakeSocket.all[FakeSocket.all.length - 1]
}

async function tick(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms)
}

function readyStore() {
  const store = useAprsStore()
  store.mycall = 'BG7ABC-7'
  store.tocall = 'BG7ABC-0'
  store.passcode = '17575'
  store.secret = 'ABCDEF123456'
  return store
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(SLOT_START + 5000)
  localStorage.clear()
  localStorage.setItem('yvo_setting_defaultControlServer', SERVER)
  resetSecretStore()
  FakeSocket.all = []
  vi.stubGlobal('WebSocket', FakeSocket)
  setActivePinia(createPinia())
  platform.capabilities.hasNativeAprs = false
  // No keyring in these tests: the memory-only warning is expected.
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

describe('canSend', () => {
  it('is true only for valid callsigns, a matching 1-5 digit passcode and a 12-character secret', () => {
    const store = readyStore()
    expect(store.canSend).toBe(true)
    const cases: [keyof ReturnType<typeof readyStore>, string][] = [
      ['mycall', ''],
      ['mycall', 'N0CALL-7'],
      ['mycall', 'BG7ABC-16'],
      ['tocall', ''],
      ['tocall', 'BG7ABCD'],
      ['passcode', '17576'],
      ['passcode', '017575'],
      ['passcode', ''],
      ['secret', 'abcdef123456'],
      ['secret', 'ABCDEF12345'],
    ]
    for (const [field, value] of cases) {
      const s = readyStore()
      ;(s as unknown as Record<string, string>)[field] = value
      expect(s.canSend, `${field}=${value}`).toBe(false)
    }
  })
})

describe('sending through the control server', () => {
  it('opens a socket, sends one request, records the result and keeps the socket until 60 s idle', async () => {
    const logs = (['log', 'info', 'debug', 'warn', 'error'] as const).map((m) => vi.spyOn(console, m))
    const store = readyStore()
    const sendDone = store.sendCommand('NORMAL')
    await tick()
    expect(store.sending).toBe(true)
    expect(store.wsConnecting).toBe(true)
    expect(store.statusMessage).toBe('正在连接...')
    const ws = last()
    expect(ws.url).toBe(SERVER)
    ws.accept()
    await sendDone
    expect(store.sending).toBe(true)
    expect(ws.sent).toHaveLength(1)
    expect(JSON.parse(ws.sent[0])).toEqual({
      type: 'send',
      mycall: 'BG7ABC-7',
      passcode: '17575',
      tocall: 'BG7ABC-0',
      rawPacket: PACKET_0,
      waitAck: 20,
    })
    expect(ws.sent[0]).not.toContain('ABCDEF123456')
    expect(store.statusMessage).toBe('正在发送 NORMAL 指令...')
    expect(store.history[0]).toMatchObject({
      operationType: 'send',
      success: null,
      type: 'send',
      message: 'BG7ABC-7 -> BG7ABC-0 发送「普通模式」控制指令',
      raw: PACKET_0,
    })

    ws.reply({ success: true, type: 'ack', message: '已确认', raw: 'ACK' })
    expect(store.sending).toBe(false)
    expect(store.statusMessage).toBe('✅ 已确认')
    expect(store.statusType).toBe('success')
    expect(store.history).toHaveLength(2)
    expect(store.history[0]).toMatchObject({ operationType: 'success', success: true, type: 'ack', raw: 'ACK' })

    await tick(59_999)
    expect(ws.closed).toBe(false)
    await tick(1)
    expect(ws.closed).toBe(true)
    await tick()
    // Closed quietly after a success: the server still counts as reachable.
    expect(store.wsConnected).toBe(true)
    expect(store.statusMessage).toBe('✅ 已确认')

    void store.sendCommand('STANDBY')
    await tick()
    expect(FakeSocket.all).toHaveLength(2)
    // Nothing logged carries the request (it holds the passcode).
    for (const spy of logs) for (const call of spy.mock.calls) expect(call.join(' ')).not.toContain('17575')
  })

  it('a command with no result is given up at waitAck + 10 s; the idle close follows later', async () => {
    const store = readyStore()
    const p = store.sendCommand('NORMAL')
    const ws = last()
    ws.accept()
    await p
    await tick(29_999)
    expect(store.sending).toBe(true)
    expect(store.canSend).toBe(false)
    await tick(1)
    expect(store.sending).toBe(false)
    expect(store.canSend).toBe(true)
    expect(store.history[0]).toMatchObject({ operationType: 'fail', success: false, type: 'error' })
    expect(store.statusMessage.startsWith('❌ ')).toBe(true)
    expect(ws.closed).toBe(false)
    // A late result is still recorded and restarts the idle time.
    ws.reply({ success: true, type: 'ack', message: '迟到' })
    expect(store.history[0]).toMatchObject({ operationType: 'success', message: '迟到' })
    await tick(59_999)
    expect(ws.closed).toBe(false)
    await tick(1)
    expect(ws.closed).toBe(true)
  })

  it.each([
    ['the server closes first', (ws: FakeSocket) => ws.drop()],
    ['the page is left', (_ws: FakeSocket, store: ReturnType<typeof useAprsStore>) => store.disconnectWebSocket()],
    ['another server is chosen', (_ws: FakeSocket, store: ReturnType<typeof useAprsStore>) => store.selectServer('default')],
  ])('ends as a failed result with a history entry when %s', async (_label, act) => {
    const store = readyStore()
    const p = store.sendCommand('REBOOT')
    const ws = last()
    ws.accept()
    await p
    expect(store.sending).toBe(true)
    act(ws, store)
    await tick()
    expect(store.sending).toBe(false)
    expect(store.history[0]).toMatchObject({ operationType: 'fail', success: false, type: 'error' })
    expect(store.history[1].operationType).toBe('send')
  })

  it('a server close before the result clears the reachable flag', async () => {
    const store = readyStore()
    const p = store.sendCommand('NORMAL')
    last().accept()
    await p
    last().drop()
    expect(store.wsConnected).toBe(false)
    expect(store.statusType).toBe('info')
  })

  it('a frame that is not JSON is dropped and the command keeps waiting', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const store = readyStore()
    const p = store.sendCommand('NORMAL')
    last().accept()
    await p
    last().reply('not json')
    expect(error).toHaveBeenCalledWith('[APRS] 消息解析失败')
    expect(store.sending).toBe(true)
    expect(store.statusMessage).toBe('正在发送 NORMAL 指令...')
    last().reply({ success: false, type: 'reject', message: '签名错误' })
    expect(store.statusMessage).toBe('❌ 签名错误')
    expect(store.history[0]).toMatchObject({ operationType: 'fail', success: false, raw: '' })
    // A second frame adds a further entry and replaces the status line.
    last().reply({ success: true, type: 'ack', message: '好' })
    expect(store.history).toHaveLength(3)
    expect(store.statusMessage).toBe('✅ 好')
  })

  it('a socket error fails the send with its text', async () => {
    const store = readyStore()
    const p = store.sendCommand('NORMAL')
    last().fail()
    await p
    expect(store.sending).toBe(false)
    expect(store.wsConnected).toBe(false)
    expect(store.statusMessage).toBe('错误: 连接错误')
    expect(store.history).toHaveLength(1) // the send entry stays, no result entry
  })

  it('a connection that never opens ends after 10 s as 连接失败', async () => {
    const store = readyStore()
    const p = store.sendCommand('NORMAL')
    await tick(9_999)
    expect(store.wsConnecting).toBe(true)
    await tick(1)
    await p
    expect(store.wsConnecting).toBe(false)
    expect(store.sending).toBe(false)
    expect(store.statusMessage).toBe('错误: 连接失败')
    expect(last().closed).toBe(true)
  })

  it('without a server address the send fails with 请先选择服务器', async () => {
    localStorage.setItem('yvo_setting_defaultControlServer', '')
    const store = readyStore()
    await store.sendCommand('NORMAL')
    expect(store.statusMessage).toBe('错误: 请先选择服务器')
    expect(FakeSocket.all).toHaveLength(0)
  })
})

describe('counter and checks', () => {
  it('advances within a minute, restarts the next minute, and is kept by a failed send', async () => {
    const store = readyStore()
    const counters: number[] = []
    for (const at of [SLOT_START + 1000, SLOT_START + 2000, SLOT_START + 60_000]) {
      vi.setSystemTime(at)
      const p = store.sendCommand('NORMAL')
      last().fail() // every send fails before the request leaves
      await p
      expect(store.sending).toBe(false)
      counters.push(loadAprsCounter()!.counter)
    }
    expect(counters).toEqual([0, 1, 0])
    expect(loadAprsCounter()!.time_slot).toBe(29592001)
  })

  it('a wrong passcode is refused before the counter or history move', async () => {
    const store = readyStore()
    store.passcode = '12345'
    await store.sendCommand('NORMAL')
    expect(store.statusMessage).toBe('错误: APRS 密钥与呼号不匹配')
    expect(localStorage.getItem(APRS_STORAGE_KEYS.counter)).toBeNull()
    expect(loadAprsHistory()).toEqual([])
    expect(localStorage.getItem(APRS_STORAGE_KEYS.params)).toBeNull()
    expect(store.sending).toBe(false)
  })

  it.each([
    ['mycall', '请输入登录呼号'],
    ['passcode', '请输入 APRS 密钥'],
    ['secret', '请输入设备密钥'],
  ])('an empty %s fails with %s', async (field, message) => {
    const store = readyStore()
    ;(store as unknown as Record<string, string>)[field] = '  '
    await store.sendCommand('NORMAL')
    expect(store.statusMessage).toBe('错误: ' + message)
  })

  it('an overlong addressee fails after the counter advanced, without a history entry', async () => {
    const store = readyStore()
    store.tocall = 'BG7ABCD-10'
    await store.sendCommand('NORMAL')
    expect(store.statusMessage).toBe('错误: 目标呼号过长: BG7ABCD-10')
    expect(loadAprsCounter()?.counter).toBe(0)
    expect(loadAprsHistory()).toEqual([])
  })

  it('an empty station is the sender itself', async () => {
    const store = readyStore()
    store.tocall = ''
    const p = store.sendCommand('NORMAL')
    last().accept()
    await p
    const req = JSON.parse(last().sent[0])
    expect(req.tocall).toBe('BG7ABC-7')
    expect(req.rawPacket).toContain('::BG7ABC-7 :')
  })
})

describe('connection tests', () => {
  it('choosing a server tests it; the dot stays green after the 500 ms close', async () => {
    const store = useAprsStore()
    store.selectServer('default')
    expect(store.statusMessage).toBe('正在连接...')
    const ws = last()
    ws.accept()
    await tick()
    expect(store.statusMessage).toBe('测试成功')
    expect(store.wsConnected).toBe(true)
    await tick(499)
    expect(ws.closed).toBe(false)
    await tick(1)
    expect(ws.closed).toBe(true)
    await tick()
    expect(store.wsConnected).toBe(true)
    expect(store.statusMessage).toBe('测试成功')
    expect(localStorage.getItem(APRS_STORAGE_KEYS.activeServerId)).toBe('default')
  })

  it('a failed test reports 连接失败 with the reason', async () => {
    const store = useAprsStore()
    store.selectServer('default')
    last().fail()
    await tick()
    expect(store.statusMessage).toBe('连接失败: 连接错误')
    expect(store.wsConnected).toBe(false)
  })

  it('a command started while the test socket is open still gets its result', async () => {
    const store = readyStore()
    store.selectServer('default')
    const ws = last()
    ws.accept()
    await tick(100)
    await store.sendCommand('NORMAL')
    expect(FakeSocket.all).toHaveLength(1)
    expect(ws.sent).toHaveLength(1)
    await tick(1000) // well past the test's close
    expect(ws.closed).toBe(false)
    ws.reply({ success: true, type: 'ack', message: 'ok' })
    expect(store.history[0].operationType).toBe('success')
  })

  it('a command started while the test connection is opening waits for it and keeps it', async () => {
    const store = readyStore()
    store.selectServer('default')
    const p = store.sendCommand('NORMAL')
    await tick(250)
    const ws = last()
    ws.accept()
    await tick(100)
    await p
    expect(FakeSocket.all).toHaveLength(1)
    expect(ws.sent).toHaveLength(1)
    await tick(1000)
    expect(ws.closed).toBe(false)
    ws.reply({ success: true, type: 'ack', message: 'ok' })
    expect(store.sending).toBe(false)
    expect(store.statusMessage).toBe('✅ ok')
  })

  it('a normal close while the status is info clears the reachable flag', async () => {
    const store = readyStore()
    const p = store.connectWebSocket()
    last().accept()
    await p
    expect(store.statusMessage).toBe('已连接')
    last().reply({ success: false, type: 'x', message: 'no' })
    last().drop()
    expect(store.wsConnected).toBe(false)
    expect(store.statusMessage).toBe('连接已断开')
  })
})

describe('servers', () => {
  it('adds, edits and deletes; deleting the chosen one falls back to default and tests it', async () => {
    const store = useAprsStore()
    const id = store.addServer('ws://127.0.0.1:1/api/ws')
    expect(store.serverList.map((s) => s.id)).toEqual(['default', id])
    expect(store.activeServerId).toBe('default')
    store.updateServer(id, 'ws://127.0.0.1:2/api/ws')
    store.updateServer('default', 'ws://evil')
    expect(store.serverList[0].url).toBe(SERVER)
    expect(store.serverList[1]).toEqual({ id, url: 'ws://127.0.0.1:2/api/ws', isDefault: false })
    store.selectServer(id)
    expect(last().url).toBe('ws://127.0.0.1:2/api/ws')
    store.deleteServer('default')
    expect(store.serverList).toHaveLength(2)
    const abandoned = last()
    store.deleteServer(id)
    expect(store.activeServerId).toBe('default')
    expect(last().url).toBe(SERVER)
    // The attempt on the deleted server is dropped and its failure does not overwrite the new test.
    expect(abandoned.closed).toBe(true)
    await tick()
    expect(store.statusMessage).toBe('正在连接...')
    last().accept()
    await tick()
    expect(store.statusMessage).toBe('测试成功')
    expect(JSON.parse(localStorage.getItem(APRS_STORAGE_KEYS.serverList) as string)).toEqual([])
  })

  it('init loads everything and returns the stored parameters', async () => {
    localStorage.setItem(APRS_STORAGE_KEYS.params, JSON.stringify({ mycall: 'BG7ABC-7', tocall: 'BA1AB-0' }))
    localStorage.setItem(APRS_STORAGE_KEYS.activeServerId, '42')
    localStorage.setItem(APRS_STORAGE_KEYS.serverList, JSON.stringify([{ id: '42', url: 'ws://127.0.0.1:3/x', isDefault: false }]))
    const store = useAprsStore()
    const params = await store.init()
    expect(params).toEqual({ mycall: 'BG7ABC-7', passcode: '', secret: '', tocall: 'BA1AB-0' })
    expect(store.mycall).toBe('BG7ABC-7')
    expect(store.currentServerUrl).toBe('ws://127.0.0.1:3/x')
    store.clearHistory()
    expect(store.history).toEqual([])
  })

  it('saveCurrentParams keeps the secrets out of local storage', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const store = useAprsStore()
    await store.init()
    readyStore()
    await store.saveCurrentParams()
    const all = JSON.stringify({ ...localStorage })
    expect(all).not.toContain('17575')
    expect(all).not.toContain('ABCDEF123456')
    const again = useAprsStore()
    expect((await again.init())?.secret).toBe('ABCDEF123456')
  })
})

describe('stored passcode and device secret', () => {
  async function storeWithSecrets() {
    const first = useAprsStore()
    await first.init()
    readyStore()
    await first.saveCurrentParams()
    setActivePinia(createPinia()) // a new page load; the secrets stay in the shared protected store
    return useAprsStore()
  }

  it('nothing is saved before init has read the stored values', async () => {
    const store = await storeWithSecrets()
    store.mycall = 'BH4XYZ-7'
    await store.saveCurrentParams()
    expect(JSON.parse(localStorage.getItem(APRS_STORAGE_KEYS.params)!)).toEqual({ mycall: 'BG7ABC-7', tocall: 'BG7ABC-0' })
    expect(await store.init()).toEqual({ mycall: 'BG7ABC-7', passcode: '17575', secret: 'ABCDEF123456', tocall: 'BG7ABC-0' })
  })

  it.each([
    ['a field that is empty because nothing was read', (s: ReturnType<typeof useAprsStore>) => { s.passcode = ''; s.secret = ''; return s.saveCurrentParams() }, '17575', 'ABCDEF123456'],
    ['a passcode the user emptied', (s: ReturnType<typeof useAprsStore>) => s.editPasscode(''), null, 'ABCDEF123456'],
    ['a secret the user emptied', (s: ReturnType<typeof useAprsStore>) => s.editSecret(''), '17575', null],
    ['an emptied passcode typed again', async (s: ReturnType<typeof useAprsStore>) => { await s.editPasscode(''); await s.editPasscode('1'); s.secret = ''; await s.saveCurrentParams() }, '1', 'ABCDEF123456'],
  ])('an empty value deletes the stored one only when the user emptied that field: %s', async (_label, act, passcode, secret) => {
    const store = await storeWithSecrets()
    await store.init()
    await act(store)
    setActivePinia(createPinia())
    const params = await useAprsStore().init()
    expect([params?.passcode || null, params?.secret || null]).toEqual([passcode, secret])
  })
})

describe('fields edited before the stored values arrive', () => {
  type Store = ReturnType<typeof useAprsStore>
  async function storeWithSecrets() {
    const first = useAprsStore()
    await first.init()
    readyStore()
    await first.saveCurrentParams()
    setActivePinia(createPinia())
    return useAprsStore()
  }

  it.each([
    ['a passcode emptied', (s: Store) => s.editPasscode(''), '', 'ABCDEF123456'],
    ['a secret emptied', (s: Store) => s.editSecret(''), '17575', ''],
    ['a secret typed', (s: Store) => s.editSecret('ZYXWVU654321'), '17575', 'ZYXWVU654321'],
  ])('what the user did wins over the stored value: %s', async (_label, act, passcode, secret) => {
    for (const early of [true, false]) {
      const store = await storeWithSecrets()
      let reading: Promise<unknown> | null = null
      if (!early) reading = store.init() // the edit lands while the stored values are being read
      await act(store)
      await (reading ?? store.init())
      expect([store.passcode, store.secret]).toEqual([passcode, secret])
      setActivePinia(createPinia()) // the next page load reads what the edit stored
      const params = await useAprsStore().init()
      expect([params?.passcode, params?.secret]).toEqual([passcode, secret])
      setActivePinia(createPinia()) // the next round stores the pair again
    }
  })
})

describe('Android native member', () => {
  it('a command still waiting survives leaving the page, and no second one goes out meanwhile', async () => {
    platform.capabilities.hasNativeAprs = true
    vi.spyOn(platform.aprs, 'isAvailable').mockReturnValue(true)
    let answer!: (r: unknown) => void
    const send = vi.spyOn(platform.aprs, 'sendCommand').mockImplementation(() => new Promise((r) => (answer = r)))
    const store = readyStore()
    const first = store.sendCommand('NORMAL')
    await tick()
    store.disconnectWebSocket()
    await tick()
    expect(store.sending).toBe(true)
    expect(store.canSend).toBe(false)
    expect(store.statusMessage).toBe('正在发送 NORMAL 指令...')
    expect(store.history.map((h) => h.operationType)).toEqual(['send'])
    answer({ success: true, type: 'ack', message: '已执行', raw: '' })
    await first
    expect(store.statusMessage).toBe('✅ 已执行')
    expect(store.history.map((h) => h.operationType)).toEqual(['success', 'send'])
    expect(send).toHaveBeenCalledTimes(1)
  })

  it('sends through the member without opening a socket', async () => {
    platform.capabilities.hasNativeAprs = true
    const send = vi.fn(async () => ({ success: true, type: 'ack', message: '已发送', raw: 'R' }))
    vi.spyOn(platform.aprs, 'isAvailable').mockReturnValue(true)
    vi.spyOn(platform.aprs, 'sendCommand').mockImplementation(send)
    const store = readyStore()
    await store.sendCommand('STANDBY')
    expect(FakeSocket.all).toHaveLength(0)
    expect(send).toHaveBeenCalledWith({
      mycall: 'BG7ABC-7',
      passcode: '17575',
      tocall: 'BG7ABC-0',
      rawPacket: expect.stringContaining(':CONTROL,STANDBY,29592000,0,'),
      waitAck: 20,
    })
    expect(store.statusMessage).toBe('✅ 已发送')
  })

  it('a member that never answers is given up by the watchdog', async () => {
    platform.capabilities.hasNativeAprs = true
    vi.spyOn(platform.aprs, 'isAvailable').mockReturnValue(true)
    vi.spyOn(platform.aprs, 'sendCommand').mockImplementation(() => new Promise(() => {}))
    const store = readyStore()
    void store.sendCommand('NORMAL')
    await tick(30_000)
    expect(store.sending).toBe(false)
    expect(store.history[0].operationType).toBe('fail')
  })

  it('a member error becomes a failed result', async () => {
    platform.capabilities.hasNativeAprs = true
    vi.spyOn(platform.aprs, 'isAvailable').mockReturnValue(true)
    vi.spyOn(platform.aprs, 'sendCommand').mockRejectedValue(new Error('插件失败'))
    const store = readyStore()
    await store.sendCommand('NORMAL')
    expect(store.statusMessage).toBe('❌ 插件失败')
    expect(store.history[0]).toMatchObject({ operationType: 'fail', type: 'error', message: '插件失败' })
  })
})
