import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { FakeWebSocket, flush } from '../station/testing/stationFakes'
import { isValidCallsign, messageService, useMessageStore, type MessageResult } from './messageStore'

const HOST = '127.0.0.1:9'

beforeEach(() => {
  vi.useFakeTimers()
  FakeWebSocket.reset()
  vi.stubGlobal('WebSocket', FakeWebSocket)
  setActivePinia(createPinia())
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

async function connected() {
  const store = useMessageStore()
  const p = store.connect(HOST, 'ws')
  FakeWebSocket.last().open()
  await p
  return { store, ws: FakeWebSocket.last() }
}

const summary = (id: number, from = 'BA1AA') => ({ messageId: id, from, timestamp: 1000 + id, isRead: 0 })

describe('requests', () => {
  it('sends one request at a time in call order and matches replies by subType', async () => {
    const { store, ws } = await connected()
    expect(ws.url).toBe('ws://127.0.0.1:9/ws')
    const list = store.getList(HOST, 'ws')
    const detail = store.getDetail(HOST, 'ws', 7)
    await flush()
    expect(ws.sentEnvelopes()).toEqual([{ type: 'message', subType: 'getList', data: { pageSize: 20, anchorId: 0 } }])
    expect(store.busy).toBe(true)
    ws.receive({ type: 'message', subType: 'getDetailResponse', code: 0, data: {} }) // not the one in flight
    ws.reply(0, { list: [summary(3)], nextAnchorId: 2 })
    await expect(list).resolves.toMatchObject({ status: 'success', nextAnchorId: 2 })
    expect(ws.sentEnvelopes()[1]).toEqual({ type: 'message', subType: 'getDetail', data: { messageId: 7 } })
    ws.reply(0, { message: { messageId: 7, from: 'BA1AA', to: 'BG5ZZZ', message: 'hi', rig: 'R', path: 'P' } })
    expect(await detail).toEqual({ messageId: 7, from: 'BA1AA', to: 'BG5ZZZ', message: 'hi', rig: 'R', path: 'P', status: 'success' })
    expect(store.busy).toBe(false)
    expect(ws.readyState).toBe(FakeWebSocket.OPEN) // an open socket stays open
  })

  it('a getList reply during getDetail is ignored and getDetail times out after 5000 ms', async () => {
    const { store, ws } = await connected()
    const detail = store.getDetail(HOST, 'ws', 7)
    const next = store.send(HOST, 'ws', 'BA1AA', 1, 'x')
    await flush()
    ws.receive({ type: 'message', subType: 'getListResponse', code: 0, data: { list: [summary(1)] } })
    await vi.advanceTimersByTimeAsync(4999)
    expect(store.messageList).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(await detail).toEqual({ status: 'timeout', subType: 'getDetail' })
    expect(ws.sentEnvelopes().map((e) => e.subType)).toEqual(['getDetail', 'send'])
    expect(ws.sentEnvelopes()[1].data).toEqual({ callsign: 'BA1AA', ssid: 1, message: 'x' })
    ws.reply(3, { result: 1 })
    expect(await next).toEqual({ result: 1, status: 'error' })
  })

  it('a reply without data answers only its status; unparsable frames are dropped', async () => {
    const { store, ws } = await connected()
    const p = store.setRead(HOST, 'ws', 1)
    await flush()
    ws.receive('{not json')
    expect(console.error).toHaveBeenCalledWith('[MessageStore] 解析消息失败:', expect.any(Error))
    ws.receive({ type: 'message', subType: 'setReadResponse', code: 0 })
    expect(await p).toEqual({ status: 'success' })
  })
})

describe('paging and summaries', () => {
  it('replaces on anchor 0, appends later pages without duplicates, ends without nextAnchorId', async () => {
    const { store, ws } = await connected()
    const first = store.getList(HOST, 'ws', 0)
    await flush()
    ws.reply(0, { list: [summary(40), summary(39)], nextAnchorId: 39 })
    await first
    expect(store.hasMore).toBe(true)
    expect(store.nextAnchorId).toBe(39)
    ws.receive({ type: 'message', subType: 'summary', data: { id: 38, callsign: 'BH1XX', timestamp: 5, isRead: 1 } })
    ws.receive({ type: 'message', subType: 'summary', data: { messageId: 40, from: 'X', timestamp: 9, isRead: true } })
    ws.receive({ type: 'message', subType: 'ack', data: {} })
    expect(store.messageList[0]).toEqual({ messageId: 38, from: 'BH1XX', timestamp: 5, isRead: true })
    expect(store.messageList[1]).toEqual(summary(40))
    const second = store.getList(HOST, 'ws', 39)
    await flush()
    ws.reply(0, { list: [summary(38), summary(37)] })
    await second
    expect(store.messageList.map((m) => m.messageId)).toEqual([38, 40, 39, 37])
    expect(store.nextAnchorId).toBe(0)
    expect(store.hasMore).toBe(false)
    const error = store.getList(HOST, 'ws', 0)
    await flush()
    ws.reply(5, {})
    await error
    expect(store.messageList).toHaveLength(4)
    const empty = store.getList(HOST, 'ws', 0)
    await flush()
    ws.reply(0, {})
    await empty
    expect(store.messageList).toEqual([])
  })

  it.each([
    ['messageId an object', { messageId: { x: 1 }, from: 'BA1AA', timestamp: 5 }],
    ['messageId a text', { messageId: '7', from: 'BA1AA', timestamp: 5 }],
    ['messageId negative', { messageId: -5, from: 'BA1AA', timestamp: 5 }],
    ['messageId a fraction', { messageId: 1.5, from: 'BA1AA', timestamp: 5 }],
    ['from an object', { messageId: 7, from: { x: 1 }, timestamp: 5 }],
    ['from missing', { messageId: 7, timestamp: 5 }],
    ['from far too long', { messageId: 7, from: 'B'.repeat(100_000), timestamp: 5 }],
    ['timestamp a text', { messageId: 7, from: 'BA1AA', timestamp: 'soon' }],
    ['timestamp missing', { messageId: 7, from: 'BA1AA' }],
  ])('a summary push with %s does not enter the inbox', async (_name, data) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { store, ws } = await connected()
    ws.receive({ type: 'message', subType: 'summary', data })
    store.handleNewMessageSummary(data)
    expect(store.messageList).toEqual([])
    expect(warn).toHaveBeenCalledWith('[MessageStore] 忽略格式错误的消息摘要')
    store.handleNewMessageSummary({ id: 7, callsign: 'BA1AA-9', timestamp: 5 })
    expect(store.messageList).toEqual([{ messageId: 7, from: 'BA1AA-9', timestamp: 5, isRead: false }])
  })

  it('setRead, deleteItem and deleteAll change the list only for result 0', async () => {
    const { store, ws } = await connected()
    store.handleNewMessageSummary(summary(2))
    store.handleNewMessageSummary(summary(3))
    const answer = async (p: Promise<MessageResult>, data: unknown) => {
      await flush()
      ws.reply(0, data)
      return p
    }
    await answer(store.setRead(HOST, 'ws', 2), { result: 1 })
    expect(store.messageList.find((m) => m.messageId === 2)!.isRead).toBe(false)
    await answer(store.setRead(HOST, 'ws', 2), { result: 0 })
    expect(store.messageList.find((m) => m.messageId === 2)!.isRead).toBe(true)
    await answer(store.deleteItem(HOST, 'ws', 3), { result: 0 })
    expect(store.messageList.map((m) => m.messageId)).toEqual([2])
    expect(await answer(store.deleteAll(HOST, 'ws'), { result: 1 })).toEqual({ result: 1, status: 'success' })
    expect(store.messageList).toHaveLength(1)
    expect(ws.sentEnvelopes().at(-1)!.data).toEqual({})
    await answer(store.deleteAll(HOST, 'ws'), { result: 0 })
    expect(store.messageList).toEqual([])
    expect(store.hasMore).toBe(false)
  })
})

describe('socket lifetime', () => {
  it('an operation on a closed client opens a socket and closes it at its end', async () => {
    const store = useMessageStore()
    const p = store.getList(HOST, 'wss')
    const ws = FakeWebSocket.last()
    expect(ws.url).toBe('wss://127.0.0.1:9/ws')
    ws.open()
    await flush()
    ws.reply(0, { list: [] })
    await p
    expect(ws.closeCalls).toBe(1)
    expect(store.connected).toBe(false)
  })

  it('connect then getList before it opened (pull-to-refresh) ends with the socket closed', async () => {
    const store = useMessageStore()
    void store.connect(HOST, 'ws')
    const p = store.getList(HOST, 'ws')
    expect(FakeWebSocket.instances).toHaveLength(1)
    const ws = FakeWebSocket.last()
    ws.open()
    await flush()
    ws.reply(0, { list: [] })
    await p
    expect(ws.closeCalls).toBe(1)
  })

  it('two operations sharing a connect: the first to finish closes, the other fails with "WebSocket 断开"', async () => {
    const store = useMessageStore()
    const a = store.getList(HOST, 'ws')
    const b = store.getDetail(HOST, 'ws', 1)
    FakeWebSocket.last().open()
    await flush()
    FakeWebSocket.last().reply(0, { list: [] })
    await a
    await expect(b).rejects.toThrow('WebSocket 断开')
  })

  it('disconnect during a connect fails the waiting operations instead of leaving them hanging', async () => {
    const store = useMessageStore()
    const a = store.getList(HOST, 'ws')
    const b = store.send(HOST, 'ws', 'BA1AA', 0, 'x')
    store.disconnect()
    await expect(a).rejects.toThrow('WebSocket 断开')
    await expect(b).rejects.toThrow('WebSocket 断开')
    expect(FakeWebSocket.last().closeCalls).toBe(1)
    expect(store.busy).toBe(false)
  })

  it('the station closing the socket fails the request in flight and the queued ones, in order', async () => {
    const { store, ws } = await connected()
    const order: string[] = []
    const ops = [store.getList(HOST, 'ws'), store.setRead(HOST, 'ws', 1), store.deleteItem(HOST, 'ws', 2)].map((p, i) =>
      p.catch((e: Error) => order.push(i + ':' + e.message)),
    )
    await flush()
    ws.serverClose()
    await Promise.all(ops)
    expect(order).toEqual(['0:WebSocket 断开', '1:WebSocket 断开', '2:WebSocket 断开'])
    expect(store.connected).toBe(false)
    expect(store.busy).toBe(false)
  })

  it('an unreachable station fails the operation with a defined text and queues nothing', async () => {
    const store = useMessageStore()
    const p = store.getList(HOST, 'ws')
    const ws = FakeWebSocket.last()
    ws.fail()
    await expect(p).rejects.toThrow('WebSocket connection failed: ws://127.0.0.1:9/ws')
    expect(ws.sent).toEqual([])
    expect(store.busy).toBe(false)
  })

  it('a station that accepts and never answers fails the connect after 10 000 ms, drops the socket and writes nothing', async () => {
    const store = useMessageStore()
    const failed: string[] = []
    void store.connect(HOST, 'ws').catch((e: Error) => failed.push('connect: ' + e.message))
    void store.getList(HOST, 'ws').catch((e: Error) => failed.push('getList: ' + e.message))
    const ws = FakeWebSocket.last()
    await vi.advanceTimersByTimeAsync(9999)
    expect(failed).toEqual([])
    expect(ws.closeCalls).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    await flush()
    expect(failed).toEqual([
      'connect: WebSocket connection failed: ws://127.0.0.1:9/ws',
      'getList: WebSocket connection failed: ws://127.0.0.1:9/ws',
    ])
    expect(console.error).toHaveBeenCalledWith('[MessageStore] WebSocket 连接超时')
    expect(ws.closeCalls).toBe(1)
    expect(store.connected).toBe(false)
    expect(store.busy).toBe(false)
    // The dropped socket opening late changes nothing; the next operation gets a socket of its own.
    ws.open()
    ws.receive({ type: 'message', subType: 'summary', data: summary(9) })
    expect(store.connected).toBe(false)
    expect(store.messageList).toEqual([])
    const again = store.getList(HOST, 'ws')
    expect(FakeWebSocket.instances).toHaveLength(2)
    FakeWebSocket.last().open()
    await flush()
    FakeWebSocket.last().reply(0, { list: [summary(4)] })
    await expect(again).resolves.toMatchObject({ status: 'success' })
    expect(ws.sent).toEqual([])
  })

  it.each([
    ['opens', (ws: FakeWebSocket) => ws.open()],
    ['fails', (ws: FakeWebSocket) => ws.fail()],
    ['fails without a close event', (ws: FakeWebSocket) => ws.failWithoutClose()],
    ['is disconnected', (_ws: FakeWebSocket, store: ReturnType<typeof useMessageStore>) => store.disconnect()],
  ])('a socket that %s before the bound is never timed out later', async (_name, end) => {
    const store = useMessageStore()
    const outcome = store.connect(HOST, 'ws').then(
      () => 'open',
      (e: Error) => e.message,
    )
    const ws = FakeWebSocket.last()
    await vi.advanceTimersByTimeAsync(5000)
    end(ws, store)
    const settled = await outcome
    const closes = ws.closeCalls
    await vi.advanceTimersByTimeAsync(60_000)
    expect(console.error).not.toHaveBeenCalledWith('[MessageStore] WebSocket 连接超时')
    expect(ws.closeCalls).toBe(closes)
    expect(await outcome).toBe(settled)
    if (settled === 'open') expect(store.connected).toBe(true)
  })

  it('events of a socket the store has let go of change nothing', async () => {
    const { store, ws } = await connected()
    store.disconnect()
    const again = store.connect(HOST, 'ws')
    const ws2 = FakeWebSocket.last()
    ws.open()
    ws.receive({ type: 'message', subType: 'summary', data: summary(9) })
    expect(store.connected).toBe(false)
    expect(store.messageList).toEqual([])
    ws2.open()
    await again
    expect(store.connected).toBe(true)
  })
})

describe('messageService and isValidCallsign', () => {
  it('hands out one client', () => {
    expect(messageService()).toBe(messageService())
    expect(messageService()).toBe(useMessageStore())
  })

  it.each([
    ['BG5ZZZ', true],
    ['A', true],
    ['A'.repeat(15), true],
    ['', false],
    ['A'.repeat(16), false],
    ['bg5zzz', false],
    ['BG5ZZZ-1', false],
    [' BG5ZZZ', false],
  ])('%j -> %s', (text, ok) => {
    expect(isValidCallsign(text)).toBe(ok)
  })
})
