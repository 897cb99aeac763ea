import 'fake-indexeddb/auto'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { ConfirmService } from '../frame/confirmService'
import { closeTopmostModal, openModalCount, resetModalBackStackForTests } from '../frame/modalBackStack'
import { setLocale } from '../frame/locale'
import * as navigation from '../frame/navigation'
import type { AddressEntry } from '../live/types'
import SettingsView from './SettingsView.vue'

const a: AddressEntry = {
  id: 'a',
  numId: 1,
  name: '家里',
  host: '192.168.1.5',
  protocol: 'ws',
  userInfo: { callsign: 'BG5ZZZ', uid: 10086, wlanIP: '' },
}
const b: AddressEntry = { id: 'b', numId: 2, name: '远程', host: 'myname.ddns.net:40088', protocol: 'wss' }

let wrapper: VueWrapper | null = null

function mountPage(props: Record<string, unknown> = {}) {
  wrapper = mount(SettingsView, { props, attachTo: document.body })
  return wrapper
}

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  ConfirmService.cancel()
  resetModalBackStackForTests()
  localStorage.clear()
  vi.useRealTimers()
})

describe('SettingsView', () => {
  it('the multi-address switch always shows the layout\'s state', async () => {
    const w = mountPage({ addressList: [a, b], activeAddressId: 'a', multiSelectMode: false })
    const input = () => w.find('.multi-switch input').element as HTMLInputElement
    await w.find('.multi-switch input').setValue(true)
    expect(w.emitted('update:multiSelectMode')).toEqual([[true]])
    expect(input().checked).toBe(false) // the layout did not take it
    await w.setProps({ multiSelectMode: true })
    expect(input().checked).toBe(true)
    await w.find('.multi-switch input').setValue(false)
    expect(input().checked).toBe(true)
    await w.setProps({ multiSelectMode: false })
    expect(input().checked).toBe(false)
  })

  it('an empty book says how to add the first station and shows no sync controls', () => {
    const w = mountPage()
    expect(w.find('.empty-text').text()).toBe('暂无YVO地址，点击上方"添加地址"按钮添加')
    expect(w.find('.sync-controls').exists()).toBe(false)
    expect(w.find('.multi-switch').exists()).toBe(false)
    expect(w.find('.clear-addresses').exists()).toBe(false)
    expect(w.find('.add-address').exists()).toBe(true)
  })

  it('the empty book has its own button for the first station', async () => {
    const w = mountPage()
    await w.find('.empty-add').trigger('click')
    expect(w.find('.address-dialog .dialog-title').text()).toBe('添加地址')
    await w.setProps({ addressList: [a] })
    expect(w.find('.empty-add').exists()).toBe(false)
  })

  it('adds an address through the dialog, showing errors until it is right', async () => {
    const w = mountPage()
    await w.find('.add-address').trigger('click')
    expect(w.find('.dialog-title').text()).toBe('添加地址')
    await w.find('.dialog-confirm').trigger('click')
    expect(w.find('.field-error').text()).toBe('请输入地址')
    await w.find('.address-host').setValue('not valid!')
    await w.find('.address-host').trigger('keydown', { key: 'Enter' })
    expect(w.find('.field-error').text()).toBe('请输入有效的IP地址或域名')
    await w.find('.address-host').setValue('wss://10.0.0.2:8443/ws/')
    await w.find('.address-name').setValue('  站A ')
    await w.find('.address-name').trigger('keydown', { key: 'Enter' })
    expect(w.emitted('add-address')).toEqual([[{ name: '站A', host: '10.0.0.2:8443', protocol: 'wss' }]])
    expect(w.find('.address-dialog').exists()).toBe(false)
  })

  it('edits an entry with its fields and the type its host implies', async () => {
    const w = mountPage({ addressList: [a, b], activeAddressId: 'a', selectedAddressIds: ['a'], yvoAddress: a.host })
    await w.findAll('.edit-address')[1].trigger('click')
    expect(w.find('.dialog-title').text()).toBe('编辑地址')
    expect((w.find('.address-host').element as HTMLInputElement).value).toBe('myname.ddns.net:40088')
    expect((w.find('input[value="ddns"]').element as HTMLInputElement).checked).toBe(true)
    await w.find('.address-host').setValue('myname.ddns.net:40089')
    await w.find('.dialog-confirm').trigger('click')
    expect(w.emitted('update-address')).toEqual([[{ id: 'b', name: '远程', host: 'myname.ddns.net:40089', protocol: 'wss' }]])
  })

  it('draws the cards: number, name, address, user information and the primary badge', async () => {
    const w = mountPage({ addressList: [a, b], activeAddressId: 'a', selectedAddressIds: ['a'], yvoAddress: a.host })
    const cards = w.findAll('.address-card')
    expect(cards.map((c) => c.find('.num-tag').text())).toEqual(['1', '2'])
    expect(cards[0].classes()).toContain('active')
    expect(cards[0].find('.card-url').text()).toBe('ws://192.168.1.5')
    expect(cards[0].find('.card-user').text()).toBe('BG5ZZZUID: 10086')
    expect(cards[1].find('.card-user').exists()).toBe(false)
    expect(cards[0].find('.refresh-user').exists()).toBe(true)
    expect(cards[1].find('.refresh-user').exists()).toBe(false)
    expect(w.find('.primary-badge').exists()).toBe(false)
    await w.setProps({ multiSelectMode: true, selectedAddressIds: ['a', 'b'] })
    expect(w.findAll('.address-card')[0].find('.primary-badge').text()).toBe('主服务器')
    expect(w.findAll('.set-primary')).toHaveLength(1)
  })

  it.each([
    ['zh-CN', '无法连接：连接超时，YVO 无应答'],
    ['en', 'Unreachable：Timed out, no answer from YVO'],
  ])('in %s the card of a station that never answered reads %j', async (locale, text) => {
    setLocale(locale)
    try {
      const w = mountPage({
        addressList: [a, b],
        activeAddressId: 'a',
        addressLinks: { a: { state: 'unreachable', reason: '连接超时，YVO 无应答' } },
      })
      expect(w.findAll('[data-test=card-link]').map((l) => l.text())).toEqual([text])
    } finally {
      setLocale('zh-CN')
    }
  })

  it('card buttons do not count as a card click', async () => {
    const w = mountPage({ addressList: [a, b], activeAddressId: 'a', selectedAddressIds: ['a'], yvoAddress: a.host })
    await w.findAll('.edit-address')[1].trigger('click')
    expect(w.emitted('select-address')).toBeUndefined()
    await w.findAll('.address-card')[1].trigger('click')
    expect(w.emitted('select-address')).toEqual([['b']])
    expect(w.findAll('.status-dot')[1].classes()).toContain('connecting')
  })

  it('sync: the days button sends at once, the others after their question', async () => {
    const w = mountPage({ addressList: [a], activeAddressId: 'a', selectedAddressIds: ['a'], yvoAddress: a.host })
    expect(w.find('.sync-days').text()).toBe('同步今日通联')
    await w.find('.sync-days-select').setValue('7')
    expect(w.find('.sync-days').text()).toBe('同步7天通联')
    await w.find('.sync-days').trigger('click')
    expect(w.emitted('sync-days')).toEqual([[7]])
    await w.find('.sync-full').trigger('click')
    expect(ConfirmService.message).toBe('确定要执行全量同步吗？将用YVO服务器的数据完全替换本地数据库中的所有记录。')
    ConfirmService.confirm()
    await flushPromises()
    expect(w.emitted('sync-full')).toEqual([[]])
    await w.setProps({ syncing: true, syncStatus: '连接 YVO...' })
    expect(w.find('.sync-days').attributes('disabled')).toBeDefined()
    expect(w.find('.sync-status').text()).toBe('连接 YVO...')
  })

  it('the export buttons wait for the local log; restore, conversion and clearing never do', async () => {
    const w = mountPage()
    const disabled = (cls: string) => w.find(cls).attributes('disabled') !== undefined
    expect(['.export-db', '.export-adif', '.export-backup'].map(disabled)).toEqual([true, true, true])
    expect(['.import-backup', '.convert-adif', '.clear-logs'].map(disabled)).toEqual([false, false, false])
    await w.setProps({ dbLoaded: true })
    expect(['.export-db', '.export-adif', '.export-backup'].map(disabled)).toEqual([false, false, false])
    for (const [cls, event] of [
      ['.export-db', 'export-data'],
      ['.export-adif', 'export-adif'],
      ['.export-backup', 'export-yvo-backup'],
      ['.import-backup', 'select-files'],
      ['.convert-adif', 'convert-adif-to-yvo'],
      ['.clear-logs', 'clear-all-data'],
    ]) {
      await w.find(cls).trigger('click')
      expect(w.emitted(event)).toEqual([[]])
    }
  })

  it('the volume slider sends every step and fills its track to half the value', async () => {
    const w = mountPage({ audioVolume: 150 })
    const slider = w.find('.volume-slider')
    expect(w.find('.volume-value').text()).toBe('150%')
    expect((slider.element as HTMLInputElement).style.background).toContain('75%')
    await slider.setValue('40')
    expect(w.emitted('update-audio-volume')).toEqual([[40]])
  })

  it('clears the locator cache after its question and tells the outcome in the dialog', async () => {
    const clear = vi.spyOn(navigation, 'clearGridCache').mockResolvedValueOnce().mockRejectedValueOnce(new Error('blocked'))
    const w = mountPage()
    await w.find('.clear-grid-cache').trigger('click')
    expect(ConfirmService.message).toBe('确定要清理网格地址本地缓存吗？')
    ConfirmService.confirm()
    await flushPromises()
    expect(clear).toHaveBeenCalledTimes(1)
    expect(ConfirmService.message).toBe('地址缓存已清理')
    ConfirmService.confirm()
    await w.find('.clear-grid-cache').trigger('click')
    ConfirmService.confirm()
    await flushPromises()
    expect(ConfirmService.message).toBe('清理失败: blocked')
  })

  it('previews a station in a new sandboxed frame without referrer; Back closes the dialogs', async () => {
    const w = mountPage({ addressList: [a, b], activeAddressId: 'a', selectedAddressIds: ['a'], yvoAddress: a.host })
    await w.findAll('.open-yvo')[1].trigger('click')
    const frame = w.find('iframe.preview-frame')
    expect(frame.attributes('src')).toMatch(/^https:\/\/myname\.ddns\.net:40088\?_t=\d+$/)
    expect(frame.attributes('referrerpolicy')).toBe('no-referrer')
    expect(frame.attributes('sandbox')).toBe('allow-scripts allow-forms allow-same-origin allow-popups')
    const firstFrame = frame.element
    expect(openModalCount()).toBe(1)
    closeTopmostModal()
    await flushPromises()
    expect(w.find('.preview-dialog').exists()).toBe(false)
    await w.findAll('.open-yvo')[1].trigger('click')
    expect(w.find('iframe.preview-frame').element).not.toBe(firstFrame)
    await w.find('.preview-close').trigger('click')

    await w.find('.add-address').trigger('click')
    await w.find('.address-host').setValue('10.0.0.9')
    closeTopmostModal()
    await flushPromises()
    expect(w.find('.address-dialog').exists()).toBe(false)
    await w.find('.add-address').trigger('click')
    expect((w.find('.address-host').element as HTMLInputElement).value).toBe('')
  })

  it('runs the voice test from Enter in the field', async () => {
    const w = mountPage()
    const field = w.find('.voice-callsign')
    expect((field.element as HTMLInputElement).value).toBe('TAVLOX')
    await field.setValue('   ')
    await field.trigger('keydown', { key: 'Enter' })
    expect(w.find('.voice-status').text()).toBe('请先输入一个呼号')
  })
})
