// The page as drawn, on the real inbox client, whose socket is answered by a small
// scripted station.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { ref } from 'vue'
import { ConfirmService } from '../frame/confirmService'
import { openModalCount, resetModalBackStackForTests } from '../frame/modalBackStack'
import { ToastService } from '../frame/toastService'
import { FakeWebSocket } from '../station/testing/stationFakes'
import MessageView from './MessageView.vue'

interface StoredMessage {
  messageId: number
  from: string
  message: string
  timestamp: number
  isRead: number
  preview?: string
}

/** The station's inbox as the test sets it up, and what it was asked to send. */
const station = {
  inbox: [] as StoredMessage[],
  sent: [] as Record<string, unknown>[],
  requests: [] as { subType: string; data: Record<string, unknown> }[],
  answer(subType: string, data: Record<string, unknown>): { code: number; data: unknown } {
    const id = data.messageId as number
    const found = this.inbox.find((m) => m.messageId === id)
    switch (subType) {
      case 'getList': {
        const below = this.inbox.filter((m) => !data.anchorId || m.messageId < (data.anchorId as number))
        const page = below.slice(0, data.pageSize as number)
        const more = below.length > page.length
        return { code: 0, data: { list: page.map(({ message: _m, ...s }) => s), nextAnchorId: more ? page.at(-1)!.messageId : 0 } }
      }
      case 'getDetail':
        return found ? { code: 0, data: { message: { ...found, to: 'BG5ZZZ', rig: 'YVO\nv2', path: found.from + '>APYVO,TCPIP*' } } } : { code: 3, data: {} }
      case 'setRead':
        if (found) found.isRead = 1
        return { code: 0, data: { result: found ? 0 : 1 } }
      case 'deleteItem':
        this.inbox = this.inbox.filter((m) => m !== found)
        return { code: 0, data: { result: found ? 0 : 1 } }
      case 'deleteAll':
        this.inbox = []
        return { code: 0, data: { result: 0 } }
      case 'send':
        this.sent.push(data)
        return { code: 0, data: { result: 0 } }
    }
    return { code: 4, data: {} }
  },
}

/** Opens at once and answers each request as the station above does. */
class StationSocket extends FakeWebSocket {
  constructor(url: string) {
    super(url)
    queueMicrotask(() => this.open())
  }
  override send(text: string): void {
    super.send(text)
    const request = JSON.parse(text) as { subType: string; data: Record<string, unknown> }
    station.requests.push(request)
    const reply = station.answer(request.subType, request.data)
    queueMicrotask(() => this.receive({ type: 'message', subType: request.subType + 'Response', ...reply }))
  }
}

const local = (y: number, mo: number, d: number, h: number, mi: number, s: number) => new Date(y, mo - 1, d, h, mi, s).getTime() / 1000
const NOW_MS = local(2026, 5, 3, 15, 30, 0) * 1000

let wrapper: VueWrapper | null = null

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await flushPromises()
}

async function mountPage(): Promise<VueWrapper> {
  const pinia = createPinia()
  setActivePinia(pinia)
  wrapper = mount(MessageView, {
    attachTo: document.body,
    global: { plugins: [pinia], provide: { yvoAddress: ref('127.0.0.1:9'), protocol: ref('ws') } },
  })
  await settle()
  return wrapper
}

function setWidth(width: number): void {
  Object.defineProperty(window, 'innerWidth', { value: width, configurable: true, writable: true })
}

const entries = (w: VueWrapper) => w.findAll('[data-test=message-entry]')

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
  vi.setSystemTime(NOW_MS)
  FakeWebSocket.reset()
  vi.stubGlobal('WebSocket', StationSocket)
  vi.spyOn(console, 'info').mockImplementation(() => {})
  resetModalBackStackForTests()
  setWidth(1200)
  station.inbox = [
    { messageId: 12, from: 'BG1XYZ', message: 'QSL?\nSignal 59 here', timestamp: local(2026, 5, 3, 9, 5, 7), isRead: 0, preview: 'QSL?' },
    { messageId: 11, from: '<b>BH4ABC-7</b>', message: '<i>73</i>', timestamp: local(2026, 5, 1, 22, 0, 1), isRead: 1 },
  ]
  station.sent = []
  station.requests = []
})
afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('the list', () => {
  it('shows senders as text with their times, the unread and detail tags, and the clear button', async () => {
    const w = await mountPage()
    expect(station.requests[0]).toEqual({ type: 'message', subType: 'getList', data: { pageSize: 20, anchorId: 0 } })
    const rows = entries(w)
    expect(rows.map((r) => r.get('[data-test=entry-sender]').text())).toEqual(['BG1XYZ', '<b>BH4ABC-7</b>'])
    expect(w.find('[data-test=message-entries] b').exists()).toBe(false)
    expect(rows.map((r) => r.get('[data-test=entry-time]').text())).toEqual(['09:05:07', '5月1日 22:00:01'])
    expect(rows[0].classes()).toContain('unread')
    expect(rows[0].find('[data-test=entry-unread]').exists()).toBe(true)
    expect(rows[0].text()).not.toContain('点击查看详情') // it carries a preview
    expect(rows[1].find('[data-test=entry-unread]').exists()).toBe(false)
    expect(rows[1].text()).toContain('点击查看详情')
    expect(w.get('[data-test=load-more]').text()).toBe('没有更多消息了')
    expect(w.get('[data-test=load-more]').attributes('disabled')).toBeDefined()
    expect(w.find('[data-test=clear-all]').exists()).toBe(true)
  })

  it('pages by anchor id with "加载更多"', async () => {
    station.inbox = Array.from({ length: 25 }, (_, i) => ({
      messageId: 100 - i,
      from: 'BA' + i,
      message: 'm' + i,
      timestamp: local(2026, 5, 3, 8, 0, i),
      isRead: 1,
    }))
    const w = await mountPage()
    expect(entries(w)).toHaveLength(20)
    expect(w.get('[data-test=load-more]').text()).toBe('加载更多')
    await w.get('[data-test=load-more]').trigger('click')
    await settle()
    expect(station.requests.map((r) => r.data.anchorId)).toEqual([0, 81])
    expect(entries(w)).toHaveLength(25)
    expect(w.get('[data-test=load-more]').text()).toBe('没有更多消息了')
  })

  it('an empty inbox shows its hint and no clear button; clearing empties the list', async () => {
    vi.spyOn(ConfirmService, 'show').mockResolvedValue(true)
    const w = await mountPage()
    await w.get('[data-test=clear-all]').trigger('click')
    await settle()
    expect(ConfirmService.show).toHaveBeenCalledWith('确定要清空所有消息吗？此操作不可恢复。')
    expect(entries(w)).toHaveLength(0)
    expect(w.get('[data-test=list-empty]').text()).toContain('暂无消息')
    expect(w.get('[data-test=list-empty]').text()).toContain('点击上方按钮发送第一条消息')
    expect(w.find('[data-test=clear-all]').exists()).toBe(false)
  })
})

describe('the detail', () => {
  it('opens with the body as text and its line breaks, marks the entry read and still offers "标记已读"', async () => {
    const w = await mountPage()
    await entries(w)[0].trigger('click')
    await settle()
    expect(station.requests.slice(1).map((r) => r.subType)).toEqual(['getDetail', 'setRead'])
    const text = w.get('[data-test=detail-text]')
    expect(text.element.textContent).toBe('QSL?\nSignal 59 here')
    expect(text.classes()).toContain('station-text')
    expect(w.get('[data-test=detail-rig]').element.textContent).toBe('YVO\nv2')
    expect(w.get('[data-test=detail-path]').text()).toBe('BG1XYZ>APYVO,TCPIP*')
    expect(w.get('[data-test=message-detail]').text()).toContain('消息来自 BG1XYZ')
    expect(w.get('[data-test=message-detail]').text()).toContain('至:BG5ZZZ')
    expect(w.get('[data-test=detail-time]').text()).toBe('2026/5/3 09:05:07')
    expect(entries(w)[0].classes()).toContain('active')
    expect(entries(w)[0].find('[data-test=entry-unread]').exists()).toBe(false)
    expect(w.find('[data-test=mark-read]').exists()).toBe(true)
  })

  it('renders markup in a body as text', async () => {
    const w = await mountPage()
    await entries(w)[1].trigger('click')
    await settle()
    expect(w.get('[data-test=detail-text]').text()).toBe('<i>73</i>')
    expect(w.find('[data-test=message-detail] i').exists()).toBe(false)
    expect(w.find('[data-test=mark-read]').exists()).toBe(false)
  })

  it('deleting the open message closes the detail and drops the entry', async () => {
    vi.spyOn(ConfirmService, 'show').mockResolvedValue(true)
    const success = vi.spyOn(ToastService, 'success')
    const w = await mountPage()
    await entries(w)[1].trigger('click')
    await settle()
    await w.get('[data-test=delete-message]').trigger('click')
    await settle()
    expect(success).toHaveBeenCalledWith('删除成功')
    expect(w.find('[data-test=message-detail]').exists()).toBe(false)
    expect(entries(w).map((r) => r.attributes('data-id'))).toEqual(['12'])
  })
})

describe('the send dialog', () => {
  it('enables "发送" for a typed callsign and text, sends them and closes 2 s after success', async () => {
    const w = await mountPage()
    await w.get('[data-test=open-send]').trigger('click')
    const submit = () => w.get('[data-test=send-submit]')
    const callsign = w.get('#target-callsign')
    expect(callsign.attributes('maxlength')).toBe('15')
    expect(callsign.attributes('placeholder')).toBe('输入呼号 (如: BG0ABC)')
    expect((w.get('#target-ssid').element as HTMLSelectElement).value).toBe('1')
    expect(w.findAll('#target-ssid option').map((o) => o.text())).toEqual(Array.from({ length: 15 }, (_, i) => String(i + 1)))
    expect(w.get('#message-content').attributes('maxlength')).toBe('500')
    expect(submit().attributes('disabled')).toBeDefined()

    await callsign.setValue('bh1-xyz')
    expect((callsign.element as HTMLInputElement).value).toBe('BH1XYZ')
    expect(submit().attributes('disabled')).toBeDefined()
    await w.get('#message-content').setValue('   ')
    expect(submit().attributes('disabled')).toBeDefined()
    await w.get('#message-content').setValue(' 73\nde BG5ZZZ ')
    expect(w.get('[data-test=content-counter]').text()).toBe('14/500')
    await w.get('#target-ssid').setValue('7')
    expect(submit().attributes('disabled')).toBeUndefined()

    await submit().trigger('click')
    await settle()
    expect(station.sent).toEqual([{ callsign: 'BH1XYZ', ssid: 7, message: '73\nde BG5ZZZ' }])
    expect(w.get('[data-test=send-result]').text()).toBe('发送成功！')
    expect(w.get('[data-test=send-result]').classes()).toContain('success')
    expect((w.get('#message-content').element as HTMLTextAreaElement).value).toBe('')
    expect(w.get('[data-test=content-counter]').text()).toBe('0/500')
    await vi.advanceTimersByTimeAsync(1999)
    expect(w.find('[data-test=send-dialog]').exists()).toBe(true)
    await vi.advanceTimersByTimeAsync(1)
    await settle()
    expect(w.find('[data-test=send-dialog]').exists()).toBe(false)
  })

  it('the counter reads 500/500 at the limit', async () => {
    const w = await mountPage()
    await w.get('[data-test=open-send]').trigger('click')
    await w.get('#message-content').setValue('x'.repeat(500))
    expect(w.get('[data-test=content-counter]').text()).toBe('500/500')
  })

  it('a reply pre-fills the sender and SSID; a sender without SSID leaves the choice empty (SSID 0)', async () => {
    station.inbox[1].from = 'BH4ABC-7'
    const w = await mountPage()
    await entries(w)[1].trigger('click')
    await settle()
    await w.get('[data-test=reply]').trigger('click')
    expect((w.get('#target-callsign').element as HTMLInputElement).value).toBe('BH4ABC')
    expect((w.get('#target-ssid').element as HTMLSelectElement).value).toBe('7')
    await w.get('[data-test=send-cancel]').trigger('click')
    expect(w.find('[data-test=send-dialog]').exists()).toBe(false)

    await entries(w)[0].trigger('click')
    await settle()
    await w.get('[data-test=reply]').trigger('click')
    expect((w.get('#target-callsign').element as HTMLInputElement).value).toBe('BG1XYZ')
    expect((w.get('#target-ssid').element as HTMLSelectElement).selectedIndex).toBe(-1)
    await w.get('#message-content').setValue('hi')
    await w.get('[data-test=send-submit]').trigger('click')
    await settle()
    expect(station.sent).toEqual([{ callsign: 'BG1XYZ', ssid: 0, message: 'hi' }])
  })

  it('a refused send shows the retry text in red', async () => {
    const w = await mountPage()
    await w.get('[data-test=open-send]').trigger('click')
    await w.get('#target-callsign').setValue('BH1XYZ')
    await w.get('#message-content').setValue('hello')
    const answer = station.answer.bind(station)
    vi.spyOn(station, 'answer').mockImplementation((subType, data) => (subType === 'send' ? { code: 2, data: {} } : answer(subType, data)))
    await w.get('[data-test=send-submit]').trigger('click')
    await settle()
    expect(w.get('[data-test=send-result]').text()).toBe('发送失败，请重试')
    expect(w.get('[data-test=send-result]').classes()).toContain('error')
    expect((w.get('#message-content').element as HTMLTextAreaElement).value).toBe('hello')
  })
})

describe('Back', () => {
  it('on a narrow screen returns from the detail to the list and goes no further', async () => {
    setWidth(390)
    const push = vi.spyOn(window.history, 'pushState')
    const later = vi.fn()
    const w = await mountPage()
    window.addEventListener('popstate', later)
    await entries(w)[1].trigger('click')
    await settle()
    expect(push).toHaveBeenCalledWith(expect.objectContaining({ messageDetail: true }), '')
    expect(w.get('.message-view').classes()).toContain('detail-open')
    window.dispatchEvent(new PopStateEvent('popstate', { state: null }))
    await settle()
    expect(later).not.toHaveBeenCalled()
    expect(w.get('.message-view').classes()).not.toContain('detail-open')
    expect(w.find('[data-test=message-detail]').exists()).toBe(false)
    window.removeEventListener('popstate', later)
  })

  it('closes the send dialog first', async () => {
    setWidth(390)
    const w = await mountPage()
    await entries(w)[1].trigger('click')
    await settle()
    await w.get('[data-test=reply]').trigger('click')
    window.dispatchEvent(new PopStateEvent('popstate', { state: null }))
    await settle()
    expect(w.find('[data-test=send-dialog]').exists()).toBe(false)
    expect(w.find('[data-test=message-detail]').exists()).toBe(true)
    window.dispatchEvent(new PopStateEvent('popstate', { state: null }))
    await settle()
    expect(w.find('[data-test=message-detail]').exists()).toBe(false)
  })
})

describe('leaving the page', () => {
  it('takes the dialog off the Back stack and stops listening to Back', async () => {
    setWidth(390)
    const w = await mountPage()
    await entries(w)[1].trigger('click')
    await settle()
    await w.get('[data-test=open-send]').trigger('click')
    expect(openModalCount()).toBe(1)
    w.unmount()
    wrapper = null
    expect(openModalCount()).toBe(0)
    const later = vi.fn()
    window.addEventListener('popstate', later)
    window.dispatchEvent(new PopStateEvent('popstate', { state: null }))
    expect(later).toHaveBeenCalledTimes(1)
    window.removeEventListener('popstate', later)
  })
})
