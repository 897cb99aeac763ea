import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { nextTick } from 'vue'
import RemoteControlView from './RemoteControlView.vue'
import type { AddressEntry } from '../live/types'
import type { ServerEntry } from '../station/apiClient'
import type { RelayClient } from './useRelayControl'

interface Call {
  url: string
  op: string
  args: unknown[]
  resolve: (v: unknown) => void
  reject: (e: Error) => void
}

/** A station client whose every request waits until the test answers it. */
class FakeStation {
  calls: Call[] = []
  clients: { url: string; closed: boolean }[] = []

  create = (url: string): RelayClient => {
    const record = { url, closed: false }
    this.clients.push(record)
    const ask = (op: string) => (...args: unknown[]) =>
      new Promise((resolve, reject) => this.calls.push({ url, op, args, resolve, reject }))
    return {
      close: () => {
        record.closed = true
      },
      getCurrentStation: ask('getCurrentStation'),
      prevStation: ask('prevStation'),
      nextStation: ask('nextStation'),
      setCurrentStation: ask('setCurrentStation'),
      getAllStations: ask('getAllStations'),
      getAllPinnedStations: ask('getAllPinnedStations'),
    } as unknown as RelayClient
  }

  pending(op?: string): Call[] {
    return this.calls.filter((c) => (!op || c.op === op) && !(c as { done?: boolean }).done)
  }

  answer(op: string, value: unknown): Call {
    const call = this.pending(op)[0]
    if (!call) throw new Error('no pending ' + op)
    ;(call as { done?: boolean }).done = true
    call.resolve(value)
    return call
  }

  fail(op: string, message: string): void {
    const call = this.pending(op)[0]
    if (!call) throw new Error('no pending ' + op)
    ;(call as { done?: boolean }).done = true
    call.reject(new Error(message))
  }
}

const RELAYS: ServerEntry[] = [
  { uid: 0, name: 'K-Relay' },
  { uid: 1, name: 'Relay-1' },
  { uid: 2, name: '' },
]

const ACTIVE: AddressEntry = { id: 'a1', name: '家里', host: '192.168.1.88:80', protocol: 'wss' }

let station: FakeStation
let wrapper: VueWrapper | null = null

async function settle(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms)
  await nextTick()
}

function mountPage(props: Record<string, unknown> = {}) {
  wrapper = mount(RemoteControlView, {
    props: { relayControlOptions: { createClient: station.create }, ...props },
    global: { plugins: [createPinia()], stubs: { AprsRemoteControl: true } },
  })
  return wrapper
}

const text = (w: VueWrapper, sel: string) => w.find(sel).text()
const actionButtons = (w: VueWrapper) => w.findAll('.actions .action').map((b) => (b.element as HTMLButtonElement).disabled)

beforeEach(() => {
  vi.useFakeTimers()
  localStorage.clear()
  station = new FakeStation()
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
})

describe('control address', () => {
  it('with an active address works on it whatever the row holds; changing the row still writes both keys', async () => {
    localStorage.setItem('yvo_control_host', '10.0.0.5:81')
    const w = mountPage({ activeAddressId: 'a1', addressList: [ACTIVE], yvoAddress: ACTIVE.host, protocol: 'wss' })
    await settle()
    expect(text(w, '[data-test=device-line]')).toBe('家里 · wss://192.168.1.88:80')
    expect(station.pending('getCurrentStation').map((c) => c.url)).toEqual(['wss://192.168.1.88:80'])
    expect((w.find('input.host').element as HTMLInputElement).value).toBe('10.0.0.5:81')

    station.answer('getCurrentStation', RELAYS[1])
    await settle()
    expect(text(w, '[data-test=current-relay]')).toBe('Relay-1')
    expect(text(w, '.current-uid')).toBe('#1')
    expect(text(w, '[data-test=relay-status]')).toBe('当前中继已更新')

    // (setValue commits the field as leaving it would.)
    await w.find('input.host').setValue('  10.0.0.6:82 ')
    expect(localStorage.getItem('yvo_control_host')).toBe('10.0.0.6:82')
    expect(localStorage.getItem('yvo_control_protocol')).toBe('wss')
    await settle()
    // Still the active address.
    expect(station.pending('getCurrentStation').map((c) => c.url)).toEqual(['wss://192.168.1.88:80'])
  })

  it('with no address, no stored host and no default shows the prompt and a disabled refresh', async () => {
    const w = mountPage()
    await settle()
    expect(text(w, '.need-address')).toBe('请输入 YVO 地址')
    expect(text(w, '[data-test=device-line]')).toBe('未选择 YVO 设备')
    expect((w.find('button.refresh').element as HTMLButtonElement).disabled).toBe(true)
    expect(w.find('.actions').exists()).toBe(false)
    expect(station.clients).toEqual([])
  })

  it('without an active address uses the typed host; the protocol list alone stores both keys and reads again', async () => {
    const w = mountPage()
    await w.find('input.host').setValue('10.0.0.7')
    await settle()
    expect(text(w, '[data-test=device-line]')).toBe('当前设备 · ws://10.0.0.7')
    expect(station.pending('getCurrentStation').map((c) => c.url)).toEqual(['ws://10.0.0.7'])
    station.answer('getCurrentStation', RELAYS[0])
    await settle()

    await w.find('select.protocol').setValue('wss')
    expect(localStorage.getItem('yvo_control_host')).toBe('10.0.0.7')
    expect(localStorage.getItem('yvo_control_protocol')).toBe('wss')
    await settle()
    expect(text(w, '[data-test=current-relay]')).toBe('读取中...')
    expect(station.pending('getCurrentStation').map((c) => c.url)).toEqual(['wss://10.0.0.7'])
  })

  it('an input change forgets the relay and reads the new station; a late answer from the old one is dropped', async () => {
    const w = mountPage({ activeAddressId: 'a1', addressList: [ACTIVE], yvoAddress: ACTIVE.host, protocol: 'wss' })
    await settle()
    const other: AddressEntry = { id: 'a2', name: 'B', host: '192.168.1.99', protocol: 'ws' }
    await w.setProps({ activeAddressId: 'a2', addressList: [ACTIVE, other], yvoAddress: other.host, protocol: 'ws' })
    await settle()
    station.answer('getCurrentStation', RELAYS[1])
    await settle()
    expect(text(w, '[data-test=current-relay]')).toBe('读取中...')
    station.answer('getCurrentStation', RELAYS[0])
    await settle()
    expect(text(w, '[data-test=current-relay]')).toBe('K-Relay')
    expect(station.clients.map((c) => [c.url, c.closed])).toEqual([
      ['wss://192.168.1.88:80', true],
      ['ws://192.168.1.99', true],
    ])
  })
})

describe('switching', () => {
  async function readyPage() {
    const w = mountPage({ activeAddressId: 'a1', addressList: [ACTIVE], yvoAddress: ACTIVE.host, protocol: 'wss' })
    await settle()
    station.answer('getCurrentStation', RELAYS[0])
    await settle()
    return w
  }

  it.each([
    ['.prev', 'prevStation', '已切换到上一中继'],
    ['.next', 'nextStation', '已切换到下一中继'],
  ])('%s with result 0 reads the relay back 700 ms later and says so', async (button, op, message) => {
    const w = await readyPage()
    await w.find('.actions ' + button).trigger('click')
    expect(actionButtons(w)).toEqual([true, true, true])
    station.answer(op, { result: 0 })
    await settle()
    expect(actionButtons(w)).toEqual([false, false, false])
    expect(w.find('button.refresh').text()).toBe('刷新中...')
    await settle(699)
    expect(station.pending('getCurrentStation')).toHaveLength(0)
    await settle(1)
    expect(station.pending('getCurrentStation')).toHaveLength(1)
    station.answer('getCurrentStation', RELAYS[1])
    await settle()
    expect(text(w, '[data-test=current-relay]')).toBe('Relay-1')
    expect(text(w, '[data-test=relay-status]')).toBe(message)
    expect(w.find('[data-test=relay-status]').classes()).not.toContain('error')
  })

  it.each([[{ result: 1 }], [{}], [null]])('a reply %j is not a switch: the failure shows and nothing is read back', async (reply) => {
    const w = await readyPage()
    await w.find('.actions .next').trigger('click')
    station.answer('nextStation', reply)
    await settle(1000)
    expect(text(w, '[data-test=relay-status]')).toBe('切换中继失败')
    expect(w.find('[data-test=relay-status]').classes()).toContain('error')
    expect(station.pending('getCurrentStation')).toHaveLength(0)
    expect(text(w, '[data-test=current-relay]')).toBe('K-Relay')
  })

  it('a failed request shows the error in the danger colour and keeps the relay', async () => {
    const w = await readyPage()
    await w.find('.actions .prev').trigger('click')
    station.fail('prevStation', 'Request timeout: station:prev')
    await settle()
    expect(text(w, '[data-test=relay-status]')).toBe('操作失败：Request timeout: station:prev')
    expect(w.find('[data-test=relay-status]').classes()).toContain('error')
    expect(text(w, '[data-test=current-relay]')).toBe('K-Relay')
  })

  it('the list loads once per visit, busy while it loads; a pick shows the relay at once and reads again 700 ms later', async () => {
    const w = await readyPage()
    await w.find('.actions .select').trigger('click')
    await settle()
    expect(w.find('.list-box').exists()).toBe(true)
    expect(actionButtons(w)).toEqual([true, true, true])
    expect(w.find('.list-body .empty').text()).toBe('加载中...')
    station.answer('getAllStations', RELAYS)
    station.answer('getAllPinnedStations', [RELAYS[1]])
    await settle()
    expect(actionButtons(w)).toEqual([false, false, false])
    expect(text(w, '[data-test=relay-status]')).toBe('已加载 3 个中继')
    expect(w.findAll('.tile .name').map((n) => n.text())).toEqual(['Relay-1', 'K-Relay', ''])

    await w.findAll('.tile')[2].trigger('click')
    expect(w.find('.list-box').exists()).toBe(false)
    expect(station.pending('setCurrentStation')[0].args).toEqual([2])
    station.answer('setCurrentStation', { result: 0 })
    await settle()
    expect(text(w, '[data-test=current-relay]')).toBe('读取中...')
    expect(text(w, '.current-uid')).toBe('#2')
    await settle(700)
    station.answer('getCurrentStation', { uid: 2, name: '' })
    await settle()
    expect(text(w, '[data-test=relay-status]')).toBe('已切换到：2')
    expect(text(w, '.current-uid')).toBe('#2')

    // Opened again: the list is kept; the dialog's refresh loads it again.
    await w.find('.actions .select').trigger('click')
    await settle()
    expect(station.pending('getAllStations')).toHaveLength(0)
    await w.find('.list-title .refresh').trigger('click')
    expect(station.pending('getAllStations')).toHaveLength(1)
    expect(station.clients.every((c) => c.closed || c === station.clients.at(-1))).toBe(true)
  })

  it('a picked relay with a name shows it at once, before the read-back', async () => {
    const w = await readyPage()
    await w.find('.actions .select').trigger('click')
    station.answer('getAllStations', RELAYS)
    station.answer('getAllPinnedStations', [])
    await settle()
    await w.findAll('.tile')[1].trigger('click')
    station.answer('setCurrentStation', { result: 0 })
    await settle()
    expect(text(w, '[data-test=current-relay]')).toBe('Relay-1')
    expect(text(w, '.current-uid')).toBe('#1')
    await settle(700)
    station.answer('getCurrentStation', RELAYS[1])
    await settle()
    expect(text(w, '[data-test=relay-status]')).toBe('已切换到：Relay-1')
  })
})
