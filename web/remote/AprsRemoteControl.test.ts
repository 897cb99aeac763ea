import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import { defineComponent, h, nextTick } from 'vue'
import { createMemoryHistory, createRouter, RouterView } from 'vue-router'
import AprsRemoteControl from './AprsRemoteControl.vue'
import FrameDialogs from '../frame/FrameDialogs.vue'
import { ConfirmService } from '../frame/confirmService'
import { resetModalBackStackForTests } from '../frame/modalBackStack'
import { setLocale } from '../frame/locale'
import type { AddressEntry } from '../live/types'
import { APRS_STORAGE_KEYS } from './aprsStorage'
import { useAprsStore } from './aprsStore'
import { resetSecretStore } from './secretStore'
import { FakeWebSocket, installFakeWebSocket, removeFakeWebSocket } from '../station/testing/stationFakes'

const platform = vi.hoisted(() => ({
  capabilities: { hasNativeEvents: false, hasNativeAudio: false, hasNativeAprs: false, hasNativeLocation: false },
  aprs: { isAvailable: () => false, sendCommand: async () => ({}) },
}))
vi.mock('@/platform/services', () => ({ getPlatformServices: () => platform }))

const SERVER = 'ws://127.0.0.1:9/api/ws'
// BG7ABC's APRS-IS passcode and a device secret of the right form.
const PASSCODE = '17575'
const SECRET = 'ABCDEF123456'

function book(callsign = 'BG7ABC'): { activeAddressId: string; addressList: AddressEntry[] } {
  return {
    activeAddressId: 'a1',
    addressList: [{ id: 'a1', name: 'sim', host: '127.0.0.1:1', protocol: 'ws', userInfo: { callsign, uid: 1, wlanIP: '' } }],
  }
}

let pinia: Pinia
let wrapper: VueWrapper | null = null

async function settle(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms)
  await nextTick()
}

async function mountPanel(props: Record<string, unknown> = {}) {
  wrapper = mount(AprsRemoteControl, { props, global: { plugins: [pinia] }, attachTo: document.body })
  await settle()
  return wrapper
}

function buttons(w: VueWrapper) {
  return ['normal', 'standby', 'reboot'].map((c) => w.find('.command.' + c).element as HTMLButtonElement)
}

function storedParams() {
  return JSON.parse(localStorage.getItem(APRS_STORAGE_KEYS.params) ?? 'null')
}

async function typeSecrets(w: VueWrapper, passcode = PASSCODE, secret = SECRET) {
  await w.find('input.passcode').setValue(passcode)
  await w.find('input.device-secret').setValue(secret)
}

/** Sends of every socket the panel opened, as parsed requests. */
function requests(): { rawPacket: string }[] {
  return FakeWebSocket.instances.flatMap((ws) => ws.sent.map((s) => JSON.parse(s)))
}

beforeEach(() => {
  installFakeWebSocket()
  localStorage.clear()
  localStorage.setItem('yvo_setting_defaultControlServer', SERVER)
  resetSecretStore()
  resetModalBackStackForTests()
  pinia = createPinia()
  setActivePinia(pinia)
  platform.capabilities.hasNativeAprs = false
  setLocale('zh-CN')
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  ConfirmService.cancel()
  removeFakeWebSocket()
  document.body.innerHTML = ''
})

describe('identities', () => {
  it('opens with the active callsign as base, control SSID 7 and station SSID 0, composed and stored', async () => {
    const w = await mountPanel(book())
    const store = useAprsStore()
    expect((w.find('input.base-callsign').element as HTMLInputElement).value).toBe('BG7ABC')
    expect((w.find('select.control-ssid').element as HTMLSelectElement).value).toBe('7')
    expect((w.find('select.station-ssid').element as HTMLSelectElement).value).toBe('0')
    expect([store.mycall, store.tocall]).toEqual(['BG7ABC-7', 'BG7ABC-0'])
    expect(storedParams()).toEqual({ mycall: 'BG7ABC-7', tocall: 'BG7ABC-0' })
  })

  it('keeps the control SSID of the last command when the active callsign has none', async () => {
    localStorage.setItem(APRS_STORAGE_KEYS.params, JSON.stringify({ mycall: 'BG7ABC-9', tocall: 'BG7ABC-3' }))
    await mountPanel(book())
    expect([useAprsStore().mycall, useAprsStore().tocall]).toEqual(['BG7ABC-9', 'BG7ABC-3'])
  })

  it('without an active callsign brings the stored identities back, a different station callsign with advanced on', async () => {
    localStorage.setItem(APRS_STORAGE_KEYS.params, JSON.stringify({ mycall: 'BG7ABC-5', tocall: 'BH4XYZ-2' }))
    const w = await mountPanel()
    expect((w.find('input.base-callsign').element as HTMLInputElement).value).toBe('BG7ABC')
    expect((w.find('input.advanced').element as HTMLInputElement).checked).toBe(true)
    expect((w.find('input.station-callsign').element as HTMLInputElement).value).toBe('BH4XYZ')
    expect((w.find('select.control-ssid').element as HTMLSelectElement).value).toBe('5')
    expect((w.find('select.station-ssid').element as HTMLSelectElement).value).toBe('2')
    expect([useAprsStore().mycall, useAprsStore().tocall]).toEqual(['BG7ABC-5', 'BH4XYZ-2'])
  })

  it.each([
    [7, 7, 0],
    [0, 0, 1],
    [3, 7, 7],
  ])('station SSID %i with control SSID %i leaves the control SSID at %i and never offers the station SSID', async (station, control, expected) => {
    const w = await mountPanel(book())
    await w.find('select.control-ssid').setValue(String(control))
    await w.find('select.station-ssid').setValue(String(station))
    const store = useAprsStore()
    expect([store.mycall, store.tocall]).toEqual([`BG7ABC-${expected}`, `BG7ABC-${station}`])
    const offered = w.findAll('select.control-ssid option').filter((o) => !(o.element as HTMLOptionElement).disabled)
    expect(offered.map((o) => Number((o.element as HTMLOptionElement).value))).not.toContain(station)
    expect(offered).toHaveLength(15)
  })

  it('an emptied base callsign clears both identities and disables the commands', async () => {
    const w = await mountPanel(book())
    await typeSecrets(w)
    expect(buttons(w).map((b) => b.disabled)).toEqual([false, false, false])
    await w.find('input.base-callsign').setValue('')
    expect([useAprsStore().mycall, useAprsStore().tocall]).toEqual(['', ''])
    expect(buttons(w).map((b) => b.disabled)).toEqual([true, true, true])
  })

  it('a lower-case device secret keeps the commands disabled; the field does not change case', async () => {
    const w = await mountPanel(book())
    await typeSecrets(w, PASSCODE, SECRET.toLowerCase())
    expect((w.find('input.device-secret').element as HTMLInputElement).value).toBe(SECRET.toLowerCase())
    expect(buttons(w).every((b) => b.disabled)).toBe(true)
    await w.find('input.device-secret').setValue(SECRET)
    expect(buttons(w).every((b) => !b.disabled)).toBe(true)
  })

  it('keeps the passcode and secret out of local storage, in password fields', async () => {
    const w = await mountPanel(book())
    await typeSecrets(w)
    for (const sel of ['input.passcode', 'input.device-secret']) expect(w.find(sel).attributes('type')).toBe('password')
    const all = Object.keys(localStorage).map((k) => localStorage.getItem(k)).join('\n')
    expect(all).not.toContain(PASSCODE)
    expect(all).not.toContain(SECRET)
  })

  it.each([
    ['leaving the page', true],
    ['staying on it', false],
  ])('the stored passcode and secret survive an address book that arrives while they are being read, %s', async (_label, leave) => {
    localStorage.setItem(APRS_STORAGE_KEYS.params, JSON.stringify({ mycall: 'BG7ABC-7', tocall: 'BG7ABC-0' }))
    const keyring = new Map([
      ['aprs_passcode', PASSCODE],
      ['aprs_device_secret', SECRET],
    ])
    let release!: () => void
    const held = new Promise<void>((r) => (release = r))
    const bridge = {
      async invoke(command: string, args?: Record<string, unknown>) {
        const name = String(args?.name)
        if (command === 'secret_get') {
          await held
          return { value: keyring.get(name) ?? null }
        }
        if (command === 'secret_set') keyring.set(name, String(args?.value))
        if (command === 'secret_delete') keyring.delete(name)
        return {}
      },
    }
    resetSecretStore(() => bridge)
    const w = await mountPanel({ activeAddressId: '', addressList: [] })
    await w.setProps(book('BG7ABC-9'))
    await settle()
    if (leave) {
      w.unmount()
      wrapper = null
    }
    release()
    await settle()
    await settle()
    expect(Object.fromEntries(keyring)).toEqual({ aprs_passcode: PASSCODE, aprs_device_secret: SECRET })
    if (!leave) {
      expect((w.find('input.passcode').element as HTMLInputElement).value).toBe(PASSCODE)
      expect(useAprsStore().mycall).toBe('BG7ABC-9')
    }
  })

  it('never reveals a stored secret; text typed into an emptied field can be shown', async () => {
    const first = await mountPanel(book())
    await typeSecrets(first)
    first.unmount()
    wrapper = null
    const w = await mountPanel(book())
    const field = () => w.find('input.passcode')
    const eye = () => field().element.parentElement!.querySelector('button.eye') as HTMLButtonElement
    expect((field().element as HTMLInputElement).value).toBe(PASSCODE)
    expect(eye().disabled).toBe(true)
    eye().click()
    await nextTick()
    expect(field().attributes('type')).toBe('password')
    await field().setValue('')
    await field().setValue('12')
    eye().click()
    await nextTick()
    expect(field().attributes('type')).toBe('text')
  })
})

describe('commands', () => {
  async function readyPanel() {
    const w = await mountPanel(book())
    await typeSecrets(w)
    // The server test of the mount: open it and let it close.
    await settle(100)
    FakeWebSocket.last().open()
    await settle(600)
    return w
  }

  it('tests the chosen server 100 ms after mount, and leaving the page closes the socket', async () => {
    const w = await mountPanel(book())
    await settle(99)
    expect(FakeWebSocket.instances).toHaveLength(0)
    await settle(1)
    expect(FakeWebSocket.instances.map((s) => s.url)).toEqual([SERVER])
    expect(w.find('[data-test=server-dot]').attributes('title')).toBe('正在连接...')
    const socket = FakeWebSocket.last()
    socket.open()
    await nextTick()
    expect(w.find('[data-test=server-dot]').classes()).toContain('connected')
    // A command sent while the test socket is still open goes out on it.
    await typeSecrets(w)
    await w.find('.command.normal').trigger('click')
    await settle()
    expect(FakeWebSocket.instances).toHaveLength(1)
    expect(socket.sent).toHaveLength(1)
    w.unmount()
    wrapper = null
    expect(socket.closeCalls).toBe(1)
  })

  it('NORMAL sends at once and the history shows the send and the result with their colours', async () => {
    const w = await readyPanel()
    await w.find('.command.normal').trigger('click')
    await settle()
    const socket = FakeWebSocket.last()
    socket.open()
    await settle()
    expect(requests().map((r) => r.rawPacket)).toEqual([expect.stringContaining(':CONTROL,NORMAL,')])
    socket.receive({ success: true, type: 'ack', message: '设备已确认 NORMAL 指令' })
    await nextTick()
    const items = w.findAll('.timeline .item')
    expect(items.map((i) => i.classes().filter((c) => c !== 'item'))).toEqual([['success'], ['send']])
    expect(items[0].find('.message').text()).toBe('设备已确认 普通模式 指令')
    expect(items[1].find('.message').text()).toBe('BG7ABC-7 -> BG7ABC-0 发送「普通模式」控制指令')
    expect(items[0].find('.time').text()).toMatch(/^\d\d\/\d\d \d\d:\d\d:\d\d$/)
    await w.find('.clear-history').trigger('click')
    expect(w.find('.timeline').exists()).toBe(false)
  })

  it('in English the history keeps the message as stored', async () => {
    localStorage.setItem(
      APRS_STORAGE_KEYS.history,
      JSON.stringify([{ operationType: 'fail', success: false, type: 'x', message: 'REBOOT (STANDBY)', raw: '', timestamp: '' }]),
    )
    setLocale('en')
    const w = await mountPanel(book())
    expect(w.find('.timeline .message').text()).toBe('REBOOT (STANDBY)')
    expect(w.find('.timeline .time').text()).toBe('')
    setLocale('zh-CN')
    await nextTick()
    expect(w.find('.timeline .message').text()).toBe('软重启 (待机模式)')
  })

  it('soft reboot asks first; cancelled by Back it sends nothing, confirmed it sends REBOOT', async () => {
    // The real frame dialogs: the confirmation sits on the back stack as they put it there.
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [{ path: '/', component: defineComponent({ render: () => h(AprsRemoteControl, book()) }) }],
    })
    await router.push('/')
    const Root = defineComponent({ render: () => [h(RouterView), h(FrameDialogs)] })
    wrapper = mount(Root, { global: { plugins: [pinia, router] }, attachTo: document.body })
    await settle()
    await typeSecrets(wrapper)
    await settle(100)
    FakeWebSocket.last().open()
    await settle(600)
    const sockets = FakeWebSocket.instances.length

    await wrapper.find('.command.reboot').trigger('click')
    await nextTick()
    expect(ConfirmService.visible).toBe(true)
    expect(ConfirmService.title).toBe('确认软重启')
    expect(ConfirmService.message).toBe('确定要执行软重启操作吗？\n\n此操作将重启设备，可能会中断当前的通信。')
    window.dispatchEvent(new PopStateEvent('popstate'))
    await settle(1000)
    expect(ConfirmService.visible).toBe(false)
    expect(FakeWebSocket.instances).toHaveLength(sockets)
    expect(requests()).toEqual([])
    expect(useAprsStore().history).toEqual([])

    await wrapper.find('.command.reboot').trigger('click')
    await nextTick()
    ConfirmService.confirm()
    await settle()
    FakeWebSocket.last().open()
    await settle()
    expect(requests().map((r) => r.rawPacket)).toEqual([expect.stringContaining(':CONTROL,REBOOT,')])
  })
})

describe('control servers', () => {
  async function openAdd(w: VueWrapper) {
    await w.find('.add-server').trigger('click')
    expect(w.find('.dialog-title').text()).toBe('添加服务器')
  }

  it.each([
    ['', '请输入服务器地址'],
    ['   ', '请输入服务器地址'],
    [' ws://10.0.0.2:8090/api/ws', '服务器地址必须以 ws:// 或 wss:// 开头'],
    ['http://10.0.0.2:8090/api/ws', '服务器地址必须以 ws:// 或 wss:// 开头'],
    ['WS://10.0.0.2:8090/api/ws', '服务器地址必须以 ws:// 或 wss:// 开头'],
  ])('refuses %j with %s and stays open', async (url, error) => {
    const w = await mountPanel(book())
    await openAdd(w)
    await w.find('input.server-url').setValue(url)
    await w.find('form.dialog-body').trigger('submit')
    expect(w.find('.dialog-error').text()).toBe(error)
    expect(w.find('.dialog').exists()).toBe(true)
    expect(useAprsStore().serverList).toHaveLength(1)
  })

  it('a new wss:// server is chosen and tested at once; an edited one keeps its place and id', async () => {
    const w = await mountPanel(book())
    await settle(100)
    await openAdd(w)
    await w.find('input.server-url').setValue('wss://ctl.example.org/api/ws ')
    await w.find('form.dialog-body').trigger('submit')
    const store = useAprsStore()
    expect(w.find('.dialog').exists()).toBe(false)
    expect(store.serverList.map((s) => s.url)).toEqual([SERVER, 'wss://ctl.example.org/api/ws'])
    const id = store.serverList[1].id
    expect(store.activeServerId).toBe(id)
    expect(FakeWebSocket.last().url).toBe('wss://ctl.example.org/api/ws')
    expect((w.find('select.server-select').element as HTMLSelectElement).value).toBe(id)

    await w.find('.edit-server').trigger('click')
    expect(w.find('.dialog-title').text()).toBe('编辑服务器')
    expect((w.find('input.server-url').element as HTMLInputElement).value).toBe('wss://ctl.example.org/api/ws')
    await w.find('input.server-url').setValue('wss://ctl2.example.org/api/ws')
    await w.find('form.dialog-body').trigger('submit')
    expect(store.serverList.map((s) => [s.id, s.url])).toEqual([
      ['default', SERVER],
      [id, 'wss://ctl2.example.org/api/ws'],
    ])

    // Deleting asks first and falls back to the built-in entry.
    await w.find('.delete-server').trigger('click')
    expect(ConfirmService.message).toBe('确定要删除服务器"wss://ctl2.example.org/api/ws"吗？')
    ConfirmService.confirm()
    await settle()
    expect(store.serverList.map((s) => s.id)).toEqual(['default'])
    expect(store.activeServerId).toBe('default')
    expect(w.find('.edit-server').exists()).toBe(false)
  })

  it('Back, the cross and the backdrop close the dialog without saving', async () => {
    const w = await mountPanel(book())
    for (const close of [
      () => window.dispatchEvent(new PopStateEvent('popstate')),
      () => w.find('.dialog-head .close-btn').trigger('click'),
      () => w.find('.dialog-overlay').trigger('click'),
      () => w.find('.dialog-cancel').trigger('click'),
    ]) {
      await openAdd(w)
      await w.find('input.server-url').setValue('wss://x.example.org/api/ws')
      // Back reaches the dialog through the back stack's listener, which the frame installs.
      await close()
      await nextTick()
      expect(w.find('.dialog').exists()).toBe(false)
    }
    expect(useAprsStore().serverList).toHaveLength(1)
  })

  it.each([
    ['ws://203.0.113.7:8090/api/ws', true],
    ['ws://ctl.example.org/api/ws', true],
    ['ws://192.168.1.20:8090/api/ws', false],
    ['ws://127.0.0.1:8090/api/ws', false],
    ['ws://yvo.local/api/ws', false],
    ['wss://203.0.113.7/api/ws', false],
  ])('a control server at %s is flagged as crossing the internet in clear: %s', async (url, flagged) => {
    localStorage.setItem(APRS_STORAGE_KEYS.serverList, JSON.stringify([{ id: '1', url, isDefault: false }]))
    localStorage.setItem(APRS_STORAGE_KEYS.activeServerId, '1')
    const w = await mountPanel(book())
    expect(w.find('[data-test=insecure-server]').exists()).toBe(flagged)
  })

  it('in the Android host with the native member the server section is absent', async () => {
    platform.capabilities.hasNativeAprs = true
    const w = await mountPanel(book())
    expect(w.find('.server-section').exists()).toBe(false)
  })
})
