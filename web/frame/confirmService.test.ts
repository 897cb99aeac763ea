import { describe, expect, it } from 'vitest'
import { createConfirmService } from './confirmService'

function texts(c: ReturnType<typeof createConfirmService>) {
  return { title: c.title, message: c.message, confirmText: c.confirmText, cancelText: c.cancelText }
}

describe('ConfirmService', () => {
  it('starts idle with the Chinese button defaults', () => {
    const c = createConfirmService()
    expect(c.visible).toBe(false)
    expect(texts(c)).toEqual({ title: '', message: '', confirmText: '确定', cancelText: '取消' })
  })

  it('a plain-text request after a custom one shows the defaults again', async () => {
    const c = createConfirmService()
    const first = c.show({ title: '发送愿望给作者', message: 'm1', confirmText: '确认发送', cancelText: '算了' })
    expect(texts(c)).toEqual({ title: '发送愿望给作者', message: 'm1', confirmText: '确认发送', cancelText: '算了' })
    c.confirm()
    expect(await first).toBe(true)
    const second = c.show('删除这条消息？')
    expect(c.visible).toBe(true)
    expect(texts(c)).toEqual({ title: '确认', message: '删除这条消息？', confirmText: '确定', cancelText: '取消' })
    c.cancel()
    expect(await second).toBe(false)
    expect(c.visible).toBe(false)
  })

  it.each([
    [{ message: 'only' }, { title: '确认', message: 'only', confirmText: '确定', cancelText: '取消' }],
    [{ title: '', message: '', confirmText: '', cancelText: '' }, { title: '确认', message: '', confirmText: '确定', cancelText: '取消' }],
    [{}, { title: '确认', message: '', confirmText: '确定', cancelText: '取消' }],
  ])('options %j fill their defaults', (options, expected) => {
    const c = createConfirmService()
    void c.show(options)
    expect(texts(c)).toEqual(expected)
  })

  it('a second request while one is pending answers the first with false', async () => {
    const c = createConfirmService()
    const first = c.show('一')
    const second = c.show({ message: '二', confirmText: '好' })
    expect(await first).toBe(false)
    expect(c.visible).toBe(true)
    expect(texts(c)).toMatchObject({ message: '二', confirmText: '好' })
    c.confirm()
    expect(await second).toBe(true)
  })

  it('confirm or cancel with nothing pending only hides', () => {
    const c = createConfirmService()
    expect(() => {
      c.confirm()
      c.cancel()
    }).not.toThrow()
    expect(c.visible).toBe(false)
  })
})
