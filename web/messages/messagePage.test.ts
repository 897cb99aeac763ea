import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from 'vitest'
import { reactive } from 'vue'
import { createMessagePage, SEND_CLOSE_DELAY_MS, type InboxClient, type MessagePageDeps } from './messagePage'
import type { MessageResult, MessageSummary } from './messageStore'
import { deferred } from '../frame/testing/deferred'

type OpName = 'getList' | 'getDetail' | 'setRead' | 'send' | 'deleteItem' | 'deleteAll'
type Answer = (...args: unknown[]) => MessageResult | Promise<MessageResult>

/** An inbox client whose answers the test scripts; it records every call. */
function fakeInbox() {
  const state = reactive({ messageList: [] as MessageSummary[], hasMore: true, nextAnchorId: 0 })
  const calls: { op: OpName; host: string; protocol: string; args: unknown[] }[] = []
  const answers: Partial<Record<OpName, Answer>> = {}
  const op =
    (name: OpName) =>
    async (host: string, protocol: string, ...args: unknown[]): Promise<MessageResult> => {
      calls.push({ op: name, host, protocol, args })
      const answer = answers[name]
      return answer ? answer(...args) : { status: 'success', result: 0 }
    }
  const client = {
    get messageList() {
      return state.messageList
    },
    get hasMore() {
      return state.hasMore
    },
    get nextAnchorId() {
      return state.nextAnchorId
    },
    getList: op('getList'),
    getDetail: op('getDetail'),
    setRead: op('setRead'),
    send: op('send'),
    deleteItem: op('deleteItem'),
    deleteAll: op('deleteAll'),
  } as InboxClient
  return { client, state, calls, answers, ops: () => calls.map((c) => c.op) }
}

const detailOf = (id: number, extra: Record<string, unknown> = {}): MessageResult => ({
  status: 'success',
  messageId: id,
  from: 'BH4ABC-7',
  to: 'BG5ZZZ',
  message: 'line one\nline two',
  timestamp: 1_700_000_000,
  isRead: 0,
  rig: 'YVO',
  path: 'BH4ABC-7>APYVO',
  ...extra,
})

let inbox: ReturnType<typeof fakeInbox>
let toast: { success: Mock<(message: string) => void>; error: Mock<(message: string) => void> }
let confirmAnswer: boolean
let confirm: Mock<(message: string) => Promise<boolean>>
let narrow: boolean
let history: {
  entries: unknown[]
  state(): unknown
  push: Mock<(state: Record<string, unknown>) => void>
  back: Mock<() => void>
}
let address: string

function makePage(overrides: Partial<MessagePageDeps> = {}) {
  return createMessagePage({
    inbox: inbox.client,
    address: () => address,
    protocol: () => 'wss',
    toast,
    confirm,
    isNarrow: () => narrow,
    history,
    ...overrides,
  })
}

function backEvent() {
  const event = new Event('popstate')
  const stop = vi.spyOn(event, 'stopImmediatePropagation')
  return { event, stop }
}

beforeEach(() => {
  vi.useFakeTimers()
  inbox = fakeInbox()
  toast = { success: vi.fn(), error: vi.fn() }
  confirmAnswer = true
  confirm = vi.fn(async () => confirmAnswer)
  narrow = false
  address = '192.168.1.88'
  history = {
    entries: [{ position: 3 }],
    state() {
      return this.entries[this.entries.length - 1]
    },
    push: vi.fn((s: Record<string, unknown>) => {
      history.entries.push(s)
    }),
    back: vi.fn(),
  }
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.useRealTimers())

describe('the list', () => {
  it('reads the first page on showing only when an address is set; a failure is only logged', async () => {
    address = ''
    await makePage().loadFirstPage()
    expect(inbox.calls).toEqual([])

    address = '192.168.1.88'
    const answer = deferred<MessageResult>()
    inbox.answers.getList = () => answer.promise
    const page = makePage()
    const loading = page.loadFirstPage()
    expect(page.refreshing.value).toBe(true)
    answer.reject(new Error('WebSocket 断开'))
    await loading
    expect(page.refreshing.value).toBe(false)
    expect(inbox.calls).toEqual([{ op: 'getList', host: '192.168.1.88', protocol: 'wss', args: [0] }])
    expect(console.error).toHaveBeenCalledWith('加载消息列表失败:', expect.any(Error))
    expect(toast.error).not.toHaveBeenCalled()
  })

  it.each([
    ['success', { status: 'success' } as MessageResult, 'success', '消息已刷新'],
    ['a timeout', { status: 'timeout', subType: 'getList' } as MessageResult, 'success', '消息已刷新'],
    ['an error status', { status: 'error' } as MessageResult, 'success', '消息已刷新'],
    ['a failure', new Error('down'), 'error', '刷新失败'],
  ])('refresh after %s says %s "%s"', async (_name, outcome, kind, text) => {
    inbox.answers.getList = async () => {
      if (outcome instanceof Error) throw outcome
      return outcome
    }
    const page = makePage()
    await page.refresh()
    expect(inbox.calls.map((c) => c.args)).toEqual([[0]])
    expect(kind === 'success' ? toast.success : toast.error).toHaveBeenCalledWith(text)
    expect(page.refreshing.value).toBe(false)
  })

  it('a refresh while one runs does nothing', async () => {
    const answer = deferred<MessageResult>()
    inbox.answers.getList = () => answer.promise
    const page = makePage()
    const first = page.refresh()
    await page.refresh()
    answer.resolve({ status: 'success' })
    await first
    expect(inbox.ops()).toEqual(['getList'])
  })

  it('loads more from the next anchor, once at a time, and not past the end', async () => {
    inbox.state.nextAnchorId = 31
    const answer = deferred<MessageResult>()
    inbox.answers.getList = () => answer.promise
    const page = makePage()
    const more = page.loadMore()
    expect(page.loadingMore.value).toBe(true)
    await page.loadMore()
    answer.resolve({ status: 'success' })
    await more
    expect(inbox.calls.map((c) => c.args)).toEqual([[31]])
    expect(page.loadingMore.value).toBe(false)

    inbox.state.hasMore = false
    await page.loadMore()
    expect(inbox.calls).toHaveLength(1)

    inbox.state.hasMore = true
    inbox.answers.getList = async () => {
      throw new Error('down')
    }
    await page.loadMore()
    expect(toast.error).toHaveBeenCalledWith('加载更多失败')
  })

  it('clears all after a yes; the open detail closes', async () => {
    inbox.answers.getDetail = async () => detailOf(5, { isRead: 1 })
    const page = makePage()
    confirmAnswer = false
    await page.clearAll()
    expect(confirm).toHaveBeenCalledWith('确定要清空所有消息吗？此操作不可恢复。')
    expect(inbox.calls).toEqual([])

    confirmAnswer = true
    await page.openMessage({ messageId: 5 })
    await page.clearAll()
    expect(inbox.ops()).toEqual(['getDetail', 'deleteAll'])
    expect(toast.success).toHaveBeenCalledWith('已清空所有消息')
    expect(page.detailShown.value).toBe(false)
    expect(page.activeId.value).toBe(0)
  })

  it.each([
    ['an error status', async () => ({ status: 'error' }) as MessageResult],
    ['a timeout', async () => ({ status: 'timeout', subType: 'deleteAll' }) as MessageResult],
    [
      'a failure',
      async (): Promise<MessageResult> => {
        throw new Error('down')
      },
    ],
  ])('clearing with %s says "清空失败"', async (_name, answer) => {
    inbox.answers.deleteAll = answer
    const page = makePage()
    await page.clearAll()
    expect(toast.error).toHaveBeenCalledWith('清空失败')
    expect(page.clearing.value).toBe(false)
  })
})

describe('opening a message', () => {
  it('shows the detail, marks an unread one read on the station and still offers "标记已读"', async () => {
    const detail = deferred<MessageResult>()
    inbox.answers.getDetail = () => detail.promise
    const page = makePage()
    const opening = page.openMessage({ messageId: 9 })
    expect(page.activeId.value).toBe(9)
    expect(page.detailShown.value).toBe(true)
    expect(page.loadingDetail.value).toBe(true)
    expect(page.detail.value).toBeNull()
    detail.resolve(detailOf(9))
    await opening
    expect(inbox.calls.map((c) => [c.op, ...c.args])).toEqual([
      ['getDetail', 9],
      ['setRead', 9],
    ])
    expect(page.detail.value).toMatchObject({ messageId: 9, message: 'line one\nline two' })
    expect(page.detailUnread.value).toBe(true)
    expect(page.loadingDetail.value).toBe(false)
    // A wide screen adds no history entry.
    expect(history.push).not.toHaveBeenCalled()
  })

  it('a message already read is not marked again', async () => {
    inbox.answers.getDetail = async () => detailOf(9, { isRead: true })
    const page = makePage()
    await page.openMessage({ messageId: 9 })
    expect(inbox.ops()).toEqual(['getDetail'])
    expect(page.detailUnread.value).toBe(false)
  })

  it.each([
    ['an error status', async () => ({ status: 'error' }) as MessageResult, '获取消息详情失败'],
    ['a timeout', async () => ({ status: 'timeout', subType: 'getDetail' }) as MessageResult, '获取消息详情失败'],
    ['a success without an id', async () => ({ status: 'success' }) as MessageResult, '获取消息详情失败'],
    [
      'a failure',
      async (): Promise<MessageResult> => {
        throw new Error('WebSocket 断开')
      },
      '获取详情失败: WebSocket 断开',
    ],
  ])('%s shows "%s"', async (_name, answer, text) => {
    inbox.answers.getDetail = answer
    const page = makePage()
    await page.openMessage({ messageId: 9 })
    expect(toast.error).toHaveBeenCalledWith(text)
    expect(page.detail.value).toBeNull()
    expect(page.loadingDetail.value).toBe(false)
  })

  it('a failed read mark is reported with its reason', async () => {
    inbox.answers.getDetail = async () => detailOf(9)
    inbox.answers.setRead = async () => {
      throw new Error('WebSocket 断开')
    }
    const page = makePage()
    await page.openMessage({ messageId: 9 })
    expect(toast.error).toHaveBeenCalledWith('获取详情失败: WebSocket 断开')
    expect(page.detail.value).toMatchObject({ messageId: 9 })
  })

  it('a late detail of a message opened before does not replace the one opened since', async () => {
    const first = deferred<MessageResult>()
    const answers = [() => first.promise, async () => detailOf(2, { isRead: 1, message: 'second' })]
    inbox.answers.getDetail = () => answers.shift()!()
    const page = makePage()
    const a = page.openMessage({ messageId: 1 })
    const b = page.openMessage({ messageId: 2 })
    await b
    first.resolve(detailOf(1, { message: 'first' }))
    await a
    expect(page.activeId.value).toBe(2)
    expect(page.detail.value).toMatchObject({ messageId: 2, message: 'second' })
    expect(inbox.ops()).toEqual(['getDetail', 'getDetail'])
  })
})

describe('narrow screens and Back', () => {
  it('pushes one history entry for the detail; Back returns to the list and stays on the page', async () => {
    narrow = true
    inbox.answers.getDetail = async (id) => detailOf(id as number, { isRead: 1 })
    const page = makePage()
    await page.openMessage({ messageId: 1 })
    await page.openMessage({ messageId: 2 })
    expect(history.push).toHaveBeenCalledTimes(1)
    expect(history.entries.at(-1)).toEqual({ position: 3, messageDetail: true })

    const { event, stop } = backEvent()
    history.entries.pop()
    page.onHistoryBack(event)
    expect(stop).toHaveBeenCalled()
    expect(page.detailShown.value).toBe(false)
    expect(page.activeId.value).toBe(0)
    expect(page.detail.value).toBeNull()

    // The entry counts as gone: the next opening pushes a new one.
    await page.openMessage({ messageId: 3 })
    expect(history.push).toHaveBeenCalledTimes(2)
  })

  it('"返回列表" steps back through the history on a narrow screen and closes at once on a wide one', async () => {
    narrow = true
    inbox.answers.getDetail = async () => detailOf(1, { isRead: 1 })
    const page = makePage()
    await page.openMessage({ messageId: 1 })
    page.backToList()
    expect(history.back).toHaveBeenCalledTimes(1)
    expect(page.detailShown.value).toBe(true) // until the history listener runs
    history.entries.pop()
    page.onHistoryBack(backEvent().event)
    expect(page.detailShown.value).toBe(false)

    narrow = false
    await page.openMessage({ messageId: 1 })
    page.backToList()
    expect(history.back).toHaveBeenCalledTimes(1)
    expect(page.detailShown.value).toBe(false)
  })

  it('Back with the list shown passes on; once it leaves the detail entry a new one is pushed next time', async () => {
    narrow = true
    inbox.answers.getDetail = async () => detailOf(1, { isRead: 1 })
    inbox.answers.deleteItem = async () => ({ status: 'success', result: 0 })
    const page = makePage()
    await page.openMessage({ messageId: 1 })
    await page.deleteMessage(1) // closes at once; the entry stays in the history
    expect(page.detailShown.value).toBe(false)

    history.entries.pop()
    const { event, stop } = backEvent()
    page.onHistoryBack(event)
    expect(stop).not.toHaveBeenCalled()

    await page.openMessage({ messageId: 1 })
    expect(history.push).toHaveBeenCalledTimes(2)
  })

  it.each([
    ['deleting it', false, (page: ReturnType<typeof makePage>) => page.deleteMessage(1)],
    ['deleting it after a question that left its guard entry above', true, (page: ReturnType<typeof makePage>) => page.deleteMessage(1)],
    ['clearing all', false, (page: ReturnType<typeof makePage>) => page.clearAll()],
  ])('after %s, one Back leaves the page at once instead of stepping off entries that show nothing', async (_label, guard, close) => {
    narrow = true
    inbox.answers.getDetail = async () => detailOf(1, { isRead: 1 })
    const page = makePage()
    // A browser: going back pops the entry and tells the listener.
    const popAndTell = () => {
      history.entries.pop()
      const { event, stop } = backEvent()
      page.onHistoryBack(event)
      return stop
    }
    history.back.mockImplementation(() => void popAndTell())
    await page.openMessage({ messageId: 1 })
    if (guard) history.entries.push({ ...(history.state() as object), modalOpen: true })
    await close(page)
    expect(page.detailShown.value).toBe(false)
    const stop = popAndTell() // the user's Back
    expect(stop).not.toHaveBeenCalled()
    expect(history.entries).toEqual([]) // past the page's own entry: the previous page
    expect(history.back).toHaveBeenCalledTimes(guard ? 2 : 1)
  })

  it('Back on a wide screen is left to the others', async () => {
    inbox.answers.getDetail = async () => detailOf(1, { isRead: 1 })
    const page = makePage()
    await page.openMessage({ messageId: 1 })
    const { event, stop } = backEvent()
    page.onHistoryBack(event)
    expect(stop).not.toHaveBeenCalled()
    expect(page.detailShown.value).toBe(true)
  })
})

describe('mark read and delete', () => {
  it('marks the shown detail read on success only; a failure says "标记失败"', async () => {
    inbox.answers.getDetail = async () => detailOf(4)
    const page = makePage()
    await page.openMessage({ messageId: 4 })
    inbox.answers.setRead = async () => ({ status: 'timeout', subType: 'setRead' })
    await page.markRead()
    expect(page.detailUnread.value).toBe(true)
    expect(toast.success).not.toHaveBeenCalled()
    expect(toast.error).not.toHaveBeenCalled()

    inbox.answers.setRead = async () => {
      throw new Error('down')
    }
    await page.markRead()
    expect(toast.error).toHaveBeenCalledWith('标记失败')
    expect(page.marking.value).toBe(false)

    inbox.answers.setRead = async () => ({ status: 'success', result: 0 })
    await page.markRead()
    expect(page.detailUnread.value).toBe(false)
    expect(toast.success).toHaveBeenCalledWith('已标记为已读')
    expect(inbox.calls.filter((c) => c.op === 'setRead').map((c) => c.args)).toEqual([[4], [4], [4], [4]])
  })

  it('deletes after a yes; "删除成功" whatever the station result, and the open message closes', async () => {
    inbox.answers.getDetail = async () => detailOf(4, { isRead: 1 })
    const page = makePage()
    await page.openMessage({ messageId: 4 })

    confirmAnswer = false
    await page.deleteMessage(4)
    expect(confirm).toHaveBeenCalledWith('确定要删除这条消息吗？')
    expect(inbox.ops()).toEqual(['getDetail'])

    confirmAnswer = true
    const answer = deferred<MessageResult>()
    inbox.answers.deleteItem = () => answer.promise
    const deleting = page.deleteMessage(4)
    await vi.waitFor(() => expect(page.deletingId.value).toBe(4))
    answer.resolve({ status: 'success', result: 1 })
    await deleting
    expect(toast.success).toHaveBeenCalledWith('删除成功')
    expect(page.deletingId.value).toBeNull()
    expect(page.detailShown.value).toBe(false)
  })

  it.each([
    ['the same id as text', '12'],
    ['the same id as a number', 12],
  ])('a detail reply echoing %s: mark read and delete use the opened id, and the deleted message closes', async (_label, echoed) => {
    inbox.answers.getDetail = async () => detailOf(12, { messageId: echoed })
    inbox.state.messageList = [{ messageId: 12, from: 'BH4ABC-7', isRead: 0 } as MessageSummary]
    const page = makePage()
    await page.openMessage({ messageId: 12 })
    expect(page.detail.value?.messageId).toBe(12)
    await page.markRead()
    await page.deleteMessage(page.detail.value!.messageId)
    expect(inbox.calls.filter((c) => c.op !== 'getDetail').map((c) => [c.op, ...c.args])).toEqual([
      ['setRead', 12],
      ['setRead', 12],
      ['deleteItem', 12],
    ])
    expect(toast.success).toHaveBeenCalledWith('删除成功')
    expect(page.detailShown.value).toBe(false)
  })

  it('a detail reply about another message is dropped', async () => {
    inbox.answers.getDetail = async () => detailOf(13)
    const page = makePage()
    await page.openMessage({ messageId: 12 })
    expect(page.detail.value).toBeNull()
    expect(page.loadingDetail.value).toBe(false)
    expect(toast.error).toHaveBeenCalledWith('获取消息详情失败')
    expect(inbox.ops()).toEqual(['getDetail'])
  })

  it('deleting another message than the open one leaves the detail open', async () => {
    inbox.answers.getDetail = async () => detailOf(4, { isRead: 1 })
    const page = makePage()
    await page.openMessage({ messageId: 4 })
    await page.deleteMessage(8)
    expect(page.detailShown.value).toBe(true)
  })

  it.each([
    ['an error status', async () => ({ status: 'error' }) as MessageResult],
    ['a timeout', async () => ({ status: 'timeout', subType: 'deleteItem' }) as MessageResult],
    [
      'a failure',
      async (): Promise<MessageResult> => {
        throw new Error('down')
      },
    ],
  ])('deleting with %s says "删除失败"', async (_name, answer) => {
    inbox.answers.deleteItem = answer
    const page = makePage()
    await page.deleteMessage(4)
    expect(toast.error).toHaveBeenCalledWith('删除失败')
  })
})

describe('the send dialog', () => {
  it('opens empty with SSID 1, or with the sender of a reply', () => {
    const page = makePage()
    page.openReply('BH4ABC-7')
    expect(page.sendDialogOpen.value).toBe(true)
    expect(page.sendForm.value).toMatchObject({ callsign: 'BH4ABC', ssid: 7 })
    page.closeSendDialog()
    page.openReply('BG1XYZ')
    expect(page.sendForm.value).toMatchObject({ callsign: 'BG1XYZ', ssid: 0 })
    page.closeSendDialog()
    page.openSendDialog()
    expect(page.sendForm.value).toEqual({ callsign: '', ssid: 1, message: '' })
  })

  it('sends the cleaned fields, empties the text at once and closes 2 s later', async () => {
    const answer = deferred<MessageResult>()
    inbox.answers.send = () => answer.promise
    const page = makePage()
    page.openSendDialog()
    page.sendForm.value = { callsign: ' bh1xyz ', ssid: 7, message: '  73\nde BG5ZZZ  ' }
    expect(page.sendEnabled.value).toBe(true)
    const sending = page.submitSend()
    expect(page.sending.value).toBe(true)
    expect(page.sendEnabled.value).toBe(false)
    answer.resolve({ status: 'success', result: 0 })
    await sending
    expect(inbox.calls).toEqual([{ op: 'send', host: '192.168.1.88', protocol: 'wss', args: ['BH1XYZ', 7, '73\nde BG5ZZZ'] }])
    expect(page.sendResult.value).toEqual({ type: 'success', message: '发送成功！' })
    expect(page.sendForm.value).toEqual({ callsign: ' bh1xyz ', ssid: 7, message: '' })
    expect(page.sending.value).toBe(false)
    await vi.advanceTimersByTimeAsync(SEND_CLOSE_DELAY_MS - 1)
    expect(page.sendDialogOpen.value).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    expect(page.sendDialogOpen.value).toBe(false)
  })

  it('a dialog closed before the automatic close stays closed when opened again', async () => {
    const page = makePage()
    page.openSendDialog()
    page.sendForm.value = { callsign: 'BH1XYZ', ssid: 1, message: 'x' }
    await page.submitSend()
    await vi.advanceTimersByTimeAsync(500)
    page.closeSendDialog()
    page.openSendDialog()
    expect(page.sendResult.value).toBeNull()
    await vi.advanceTimersByTimeAsync(5000)
    expect(page.sendDialogOpen.value).toBe(true)
  })

  it.each([
    ['the station refuses', async () => ({ status: 'success', result: 1 }) as MessageResult, '发送失败，请重试'],
    ['an error status', async () => ({ status: 'error' }) as MessageResult, '发送失败，请重试'],
    ['a timeout', async () => ({ status: 'timeout', subType: 'send' }) as MessageResult, '发送失败，请重试'],
    [
      'a failure',
      async (): Promise<MessageResult> => {
        throw new Error('WebSocket connection failed: ws://x/ws')
      },
      '发送失败: WebSocket connection failed: ws://x/ws',
    ],
  ])('when %s it shows "%s" and keeps the text', async (_name, answer, text) => {
    inbox.answers.send = answer
    const page = makePage()
    page.openSendDialog()
    page.sendForm.value = { callsign: 'BH1XYZ', ssid: 3, message: 'hello' }
    await page.submitSend()
    expect(page.sendResult.value).toEqual({ type: 'error', message: text })
    expect(page.sendForm.value.message).toBe('hello')
    await vi.advanceTimersByTimeAsync(5000)
    expect(page.sendDialogOpen.value).toBe(true)
  })

  it('sends nothing while the button is disabled', async () => {
    const page = makePage()
    page.openSendDialog()
    page.sendForm.value = { callsign: 'BH1-XYZ', ssid: 1, message: 'hello' }
    await page.submitSend()
    expect(inbox.calls).toEqual([])
  })

  it('dispose cancels a pending automatic close', async () => {
    const page = makePage()
    page.openSendDialog()
    page.sendForm.value = { callsign: 'BH1XYZ', ssid: 1, message: 'x' }
    await page.submitSend()
    page.dispose()
    await vi.advanceTimersByTimeAsync(5000)
    expect(page.sendDialogOpen.value).toBe(true)
  })
})
