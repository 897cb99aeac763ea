import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { ref } from 'vue'
import { ConfirmService } from '../frame/confirmService'
import { setLocale } from '../frame/locale'
import { ToastService } from '../frame/toastService'
import { useMessageStore } from '../messages/messageStore'
import WishWallView from './WishWallView.vue'
import { WISH_STORAGE_KEY } from './wishTypes'

const NOW = Date.UTC(2026, 2, 1, 10, 0, 0)

function render(address = '192.168.1.20') {
  return mount(WishWallView, {
    global: { provide: { yvoAddress: ref(address), protocol: ref('ws') } },
    attachTo: document.body,
  })
}

const cards = (w: ReturnType<typeof render>) => w.findAll('.wish-card').map((c) => c.find('.wish-card-title').text())

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW)
})
afterEach(() => {
  setLocale('zh-CN')
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('WishWallView', () => {
  it('a storage that cannot be read shows why, keeps the typed wish and the stored ones', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const before = JSON.stringify([{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }])
    localStorage.setItem(WISH_STORAGE_KEY, before)
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError')
    })
    const w = render()
    await flushPromises()
    expect(w.find('.wish-load-error').text()).toContain('未能读取本机存储中的愿望')
    expect(w.find('.wish-loading').exists()).toBe(false)
    await w.find('.wish-title-input').setValue('新愿望')
    await w.find('form').trigger('submit')
    await flushPromises()
    expect((w.find('.wish-title-input').element as HTMLInputElement).value).toBe('新愿望')
    vi.mocked(Storage.prototype.getItem).mockRestore()
    expect(localStorage.getItem(WISH_STORAGE_KEY)).toBe(before)
  })

  it('in English the unreadable storage is told in English', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    setLocale('en')
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError')
    })
    const w = render()
    await flushPromises()
    expect(w.find('.wish-load-error').text()).toBe('Cannot read the stored wishes; changes wait so they cannot overwrite them')
    vi.mocked(Storage.prototype.getItem).mockRestore()
  })

  it('the next visit after a storage that could not be read reads it again and shows its wishes', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    localStorage.setItem(WISH_STORAGE_KEY, JSON.stringify([{ id: 'a', title: 'A' }, { id: 'b', title: 'B', votes: 2 }]))
    const getItem = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError')
    })
    const first = render()
    await flushPromises()
    expect(first.find('.wish-load-error').exists()).toBe(true)
    first.unmount()
    getItem.mockRestore()

    const again = render()
    await flushPromises()
    expect(again.find('.wish-load-error').exists()).toBe(false)
    expect(cards(again)).toEqual(['B', 'A'])
  })

  it.each([['{garbled'], ['{"title":"x"}'], ['null']])('a stored %s shows an empty wall; a post shows that wish alone', async (text) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    localStorage.setItem(WISH_STORAGE_KEY, text)
    const w = render()
    await flushPromises()
    expect(w.find('.wish-load-error').exists()).toBe(false)
    expect(w.find('.wish-empty').text()).toContain('还没有愿望')
    await w.find('.wish-title-input').setValue('新愿望')
    await w.find('form').trigger('submit')
    await flushPromises()
    expect(cards(w)).toEqual(['新愿望'])
    expect((JSON.parse(localStorage.getItem(WISH_STORAGE_KEY)!) as { title: string }[]).map((x) => x.title)).toEqual(['新愿望'])
  })

  it('posts a wish, empties the form, and filters by state', async () => {
    localStorage.setItem(WISH_STORAGE_KEY, JSON.stringify([{ id: 'p', title: '已计划', status: 'planned', createdAt: NOW - 1 }]))
    const w = render()
    await flushPromises()
    expect(w.find('.count-total').text()).toBe('1')
    expect(w.find('.wish-submit').attributes('disabled')).toBeDefined()

    await w.find('.wish-title-input').setValue('  夜间模式  ')
    await w.find('.wish-detail-input').setValue('晚上用')
    await w.find('.wish-author-input').setValue('BG5ABC')
    expect(w.find('.wish-submit').attributes('disabled')).toBeUndefined()
    await w.find('form').trigger('submit')
    await flushPromises()
    expect(cards(w)).toEqual(['夜间模式', '已计划'])
    expect((w.find('.wish-title-input').element as HTMLInputElement).value).toBe('')
    expect((w.find('.wish-author-input').element as HTMLInputElement).value).toBe('')
    expect(w.find('.wish-card .wish-author').text()).toBe('BG5ABC')
    expect(w.find('.wish-card .wish-date').text()).toMatch(/^\d\d-\d\d$/)
    expect(w.find('.count-planned').text()).toBe('1')

    const [, planned] = w.findAll('.wish-filter').slice(1)
    await planned.trigger('click')
    expect(cards(w)).toEqual(['已计划'])
    await w.findAll('.wish-filter')[3].trigger('click')
    expect(w.find('.wish-empty').text()).toContain('还没有愿望')
    w.unmount()
  })

  it('votes, changes state and deletes without a question', async () => {
    localStorage.setItem(
      WISH_STORAGE_KEY,
      JSON.stringify([
        { id: 'a', title: 'A', votes: 1, createdAt: NOW },
        { id: 'b', title: 'B', votes: 1, createdAt: NOW - 5 },
      ]),
    )
    const w = render()
    await flushPromises()
    expect(cards(w)).toEqual(['A', 'B'])
    await w.find('[data-wish-id="b"] .wish-vote').trigger('click')
    await flushPromises()
    expect(cards(w)).toEqual(['B', 'A'])
    expect(w.find('[data-wish-id="b"] .wish-votes').text()).toBe('2')
    await w.find('[data-wish-id="b"] .wish-status').setValue('done')
    await flushPromises()
    expect(cards(w)).toEqual(['A', 'B'])
    expect(w.find('[data-wish-id="b"] .wish-badge').text()).toBe('已完成')
    await w.find('[data-wish-id="a"] .wish-delete').trigger('click')
    await flushPromises()
    expect(ConfirmService.visible).toBe(false)
    expect(cards(w)).toEqual(['B'])
    expect(JSON.parse(localStorage.getItem(WISH_STORAGE_KEY)!).map((x: { id: string }) => x.id)).toEqual(['b'])
    w.unmount()
  })

  it('cuts the fields by characters, never inside one', async () => {
    const w = render()
    await flushPromises()
    const title = w.find('.wish-title-input')
    await title.setValue('x'.repeat(59) + '😀😀')
    expect((title.element as HTMLInputElement).value).toBe('x'.repeat(59) + '😀')
    const author = w.find('.wish-author-input')
    await author.setValue('𠮷'.repeat(25))
    expect((author.element as HTMLInputElement).value).toBe('𠮷'.repeat(20))
    w.unmount()
  })

  it('without a station address the send button is disabled with the hint', async () => {
    localStorage.setItem(WISH_STORAGE_KEY, JSON.stringify([{ id: 'a', title: 'A' }]))
    const w = render('')
    await flushPromises()
    const send = w.find('.wish-send')
    expect(send.attributes('disabled')).toBeDefined()
    expect(send.attributes('title')).toBe('请先配置 YVO 地址')
    expect(send.text()).toBe('发送给 TAVLOX')
    w.unmount()
  })

  it('sends through the message client after the question, showing "sending" meanwhile', async () => {
    localStorage.setItem('yvo_setting_wishRecipient', 'BG5ABC')
    localStorage.setItem(WISH_STORAGE_KEY, JSON.stringify([{ id: 'a', title: 'A', createdAt: NOW }]))
    const messages = useMessageStore()
    let finish!: (v: { status: 'success'; result: number }) => void
    const send = vi.spyOn(messages, 'send').mockImplementation(() => new Promise((r) => (finish = r)))
    const w = render()
    await flushPromises()
    const button = w.find('.wish-send')
    expect(button.attributes('title')).toBe('通过 YVO 消息发送给 BG5ABC')
    await button.trigger('click')
    expect(ConfirmService.message).toBe('将通过当前 YVO 设备，把“A”发送给 BG5ABC-1。确认发送吗？')
    ConfirmService.confirm()
    await flushPromises()
    expect(w.find('.wish-send').text()).toBe('发送中...')
    expect(w.find('.wish-send').attributes('disabled')).toBeDefined()
    expect(send).toHaveBeenCalledWith('192.168.1.20', 'ws', 'BG5ABC', 1, expect.stringContaining('标题：A\n'))
    finish({ status: 'success', result: 0 })
    await flushPromises()
    expect(ToastService.toasts.at(-1)).toMatchObject({ type: 'success', message: '愿望已发送给 BG5ABC' })
    expect(w.find('.wish-send').text()).toBe('发送给 BG5ABC')
    w.unmount()
  })

  it('shows loading until the first read has finished', async () => {
    const w = render()
    expect(w.find('.wish-loading').text()).toBe('加载中...')
    await flushPromises()
    expect(w.find('.wish-loading').exists()).toBe(false)
    expect(w.find('.wish-empty').exists()).toBe(true)
    w.unmount()
  })
})
