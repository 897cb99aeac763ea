import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { setLocale } from '../frame/locale'
import type { ConfirmOptions } from '../frame/confirmService'
import type { MessageResult } from '../messages/messageStore'
import { exportFile, type SavedFileResult } from '../platform/fileExchange'
import { createWishActions, type WishActionDeps } from './wishActions'
import type { WishRecord } from './wishTypes'
import { deferred } from '../frame/testing/deferred'

const originalTz = process.env.TZ
beforeAll(() => {
  process.env.TZ = 'Asia/Shanghai'
})
afterAll(() => {
  process.env.TZ = originalTz
})

const CREATED = Date.UTC(2025, 0, 30, 16, 5, 9)
const WISH: WishRecord = {
  id: 'wish-1',
  title: '深色: 主题/夜间',
  detail: '',
  author: '',
  status: 'planned',
  votes: 2,
  createdAt: CREATED,
  updatedAt: CREATED,
}

function setup(overrides: Partial<WishActionDeps> = {}) {
  const toast = { success: vi.fn(), error: vi.fn(), warning: vi.fn() }
  const confirm = vi.fn(async (_: ConfirmOptions) => true)
  const send = vi.fn(async (..._args: unknown[]): Promise<MessageResult> => ({ status: 'success', result: 0 }))
  const exported = vi.fn(async (..._args: unknown[]): Promise<SavedFileResult> => ({ platform: 'desktop', savedPath: '/x', displayPath: '/x' }))
  const deps: WishActionDeps = {
    exportFile: exported,
    confirm,
    toast,
    send,
    station: () => ({ host: '192.168.1.20', protocol: 'ws' }),
    ...overrides,
  }
  return { actions: createWishActions(deps), toast, confirm, send, exported }
}

beforeEach(() => localStorage.clear())
afterEach(() => {
  setLocale('zh-CN')
  vi.unstubAllGlobals()
})

describe('exporting a card', () => {
  it('writes the exact bytes through the desktop save dialog, the UTC date in the name and local time inside', async () => {
    const writes: { path: string; bytes: number[] }[] = []
    const dialogs: unknown[] = []
    vi.stubGlobal('desktopShellFlag', true)
    vi.stubGlobal('shellBridge', {
      invoke: async (command: string, args: unknown, options?: { headers?: Record<string, string> }) => {
        if (command === 'plugin:dialog|save') {
          dialogs.push(args)
          return '/home/op/wish.txt'
        }
        if (command === 'plugin:fs|write_file') {
          writes.push({ path: decodeURIComponent(options!.headers!.path), bytes: [...(args as Uint8Array)] })
          return null
        }
        throw new Error('unexpected ' + command)
      },
    })
    const { actions, toast } = setup({ exportFile })
    await actions.exportWishCard(WISH)
    expect(dialogs).toEqual([
      {
        options: {
          title: '保存 YVO愿望-深色- 主题-夜间-2025-01-30.txt',
          defaultPath: 'YVO愿望-深色- 主题-夜间-2025-01-30.txt',
          filters: [{ name: 'TXT', extensions: ['txt'] }],
          canCreateDirectories: true,
        },
      },
    ])
    const expected = Buffer.from(
      'YVO 仪表盘愿望卡片\n标题：深色: 主题/夜间\n详情：未填写\n署名：匿名\n创建时间：2025/1/31 00:05:09\n状态：计划中\n\n此愿望由 YVO 仪表盘本地愿望墙导出。',
      'utf8',
    )
    expect(writes).toEqual([{ path: '/home/op/wish.txt', bytes: [...expected] }])
    expect(toast.success).toHaveBeenCalledWith('愿望卡片已保存到 /home/op/wish.txt')
  })

  it.each([
    [{ platform: 'desktop', canceled: true }, null],
    [{ platform: 'web', filename: 'f.txt', displayPath: 'f.txt' }, '愿望卡片已保存到 f.txt'],
    [{ platform: 'ios', savedPath: 'x' }, '愿望卡片已导出'],
  ])('answer %j gives the notice %j', async (answer, notice) => {
    const { actions, toast } = setup({ exportFile: async () => answer as SavedFileResult })
    await actions.exportWishCard(WISH)
    if (notice === null) expect(toast.success).not.toHaveBeenCalled()
    else expect(toast.success).toHaveBeenCalledWith(notice)
    expect(toast.error).not.toHaveBeenCalled()
  })

  it.each([
    ['zh-CN', new Error('磁盘已满'), '导出失败：磁盘已满'],
    ['zh-CN', 'odd', '导出失败：未知错误'],
    ['en', new Error('disk full'), 'Export failed: disk full'],
    ['en', {}, 'Export failed: Unknown'],
  ])('in %s a failure %j shows %j', async (lang, err, notice) => {
    setLocale(lang)
    const { actions, toast } = setup({ exportFile: async () => Promise.reject(err) })
    await actions.exportWishCard(WISH)
    expect(toast.error).toHaveBeenCalledWith(notice)
    expect(actions.exportingId.value).toBeNull()
  })

  it('runs one export at a time across all cards', async () => {
    const gate = deferred<SavedFileResult>()
    const { actions, exported } = setup()
    exported.mockImplementationOnce(() => gate.promise)
    const first = actions.exportWishCard(WISH)
    expect(actions.exportingId.value).toBe('wish-1')
    await actions.exportWishCard({ ...WISH, id: 'wish-2' })
    expect(exported).toHaveBeenCalledTimes(1)
    gate.resolve({ platform: 'desktop', canceled: true })
    await first
    expect(actions.exportingId.value).toBeNull()
  })
})

describe('sending to the maker', () => {
  it('asks first, then sends the message text to TAVLOX-1 on the connected station', async () => {
    const { actions, confirm, send, toast } = setup()
    await actions.sendWishToMaker({ ...WISH, detail: '晚上\n看屏幕', author: 'BG5ABC' })
    expect(confirm).toHaveBeenCalledWith({
      title: '发送愿望给作者',
      message: '将通过当前 YVO 设备，把“深色: 主题/夜间”发送给 TAVLOX-1。确认发送吗？',
      confirmText: '确认发送',
      cancelText: '取消',
    })
    expect(send).toHaveBeenCalledWith(
      '192.168.1.20',
      'ws',
      'TAVLOX',
      1,
      '【YVO仪表盘愿望】\n标题：深色: 主题/夜间\n详情：晚上 看屏幕\n署名：BG5ABC\n日期：2025/1/31',
    )
    expect(toast.success).toHaveBeenCalledWith('愿望已发送给 TAVLOX')
    expect(actions.sendingId.value).toBeNull()
  })

  it('names the configured recipient in both languages', async () => {
    localStorage.setItem('yvo_setting_wishRecipient', 'bg5abc')
    localStorage.setItem('yvo_setting_wishRecipientSsid', '9')
    setLocale('en')
    const { actions, confirm, send, toast } = setup()
    await actions.sendWishToMaker({ ...WISH, title: 'Dark TAVLOX theme' })
    expect(confirm.mock.calls[0][0]).toMatchObject({ title: 'Send wish', message: 'Send "Dark TAVLOX theme" to BG5ABC-9?', confirmText: 'Send', cancelText: 'Cancel' })
    expect(send.mock.calls[0].slice(2, 4)).toEqual(['BG5ABC', 9])
    expect(toast.success).toHaveBeenCalledWith('Sent to BG5ABC')
  })

  it('without a station address warns and asks nothing', async () => {
    const { actions, confirm, send, toast } = setup({ station: () => ({ host: '', protocol: 'ws' }) })
    await actions.sendWishToMaker(WISH)
    expect(toast.warning).toHaveBeenCalledWith('请先在设置中配置并连接 YVO 地址')
    expect(confirm).not.toHaveBeenCalled()
    expect(send).not.toHaveBeenCalled()
  })

  it('a cancelled question sends nothing', async () => {
    const { actions, send, toast } = setup({ confirm: async () => false })
    await actions.sendWishToMaker(WISH)
    expect(send).not.toHaveBeenCalled()
    expect(toast.success).not.toHaveBeenCalled()
    expect(toast.error).not.toHaveBeenCalled()
  })

  it.each([
    [{ status: 'success', result: 1 }],
    [{ status: 'error', result: 0 }],
    [{ status: 'timeout', subType: 'send' }],
  ])('the answer %j is a failed send', async (answer) => {
    const { actions, toast } = setup({ send: async () => answer as MessageResult })
    await actions.sendWishToMaker(WISH)
    expect(toast.error).toHaveBeenCalledWith('发送失败，请检查 YVO 消息服务后重试')
  })

  it.each([
    ['zh-CN', new Error('WebSocket 断开'), '发送失败：WebSocket 断开'],
    ['zh-CN', new Event('error'), '发送失败：连接异常'],
    ['en', new Event('error'), 'Send failed: Unknown'],
  ])('in %s a thrown %j shows %j', async (lang, err, notice) => {
    setLocale(lang)
    const { actions, toast } = setup({ send: async () => Promise.reject(err) })
    await actions.sendWishToMaker(WISH)
    expect(toast.error).toHaveBeenCalledWith(notice)
    expect(actions.sendingId.value).toBeNull()
  })

  it('runs one send at a time: a click during the question or the send is ignored', async () => {
    const answer = deferred<boolean>()
    const sent = deferred<MessageResult>()
    const confirm = vi.fn(() => answer.promise)
    const { actions, send } = setup({ confirm })
    send.mockImplementationOnce(() => sent.promise)
    const first = actions.sendWishToMaker(WISH)
    await actions.sendWishToMaker({ ...WISH, id: 'wish-2' })
    expect(confirm).toHaveBeenCalledTimes(1)
    expect(actions.sendingId.value).toBeNull() // not "sending" while the question is open
    answer.resolve(true)
    await vi.waitFor(() => expect(actions.sendingId.value).toBe('wish-1'))
    await actions.sendWishToMaker({ ...WISH, id: 'wish-3' })
    expect(send).toHaveBeenCalledTimes(1)
    sent.resolve({ status: 'success', result: 0 })
    await first
    expect(actions.sendingId.value).toBeNull()
  })
})
