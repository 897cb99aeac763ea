import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { findStationByName, resolveControlTarget, switchRelayByName } from './relaySwitch'
import { FakeWebSocket, flush, installFakeWebSocket, removeFakeWebSocket } from './testing/stationFakes'

const RELAYS = [
  { uid: 1, name: 'Alpha' },
  { uid: 2, name: ' K-Relay ' },
  { uid: '3', name: 'k-relay ' },
  { uid: 4, name: 'Beta' },
]

describe('findStationByName', () => {
  it.each([
    ['k-relay ', '3'], // exact (trimmed) match wins even though it comes later
    ['K-Relay', '2'],
    ['K-RELAY', '2'], // case-insensitive: the first one
    ['  beta', '4'],
    ['', null],
    ['   ', null],
    ['Gamma', null],
  ])('%j -> %s', (name, uid) => {
    const found = findStationByName(RELAYS, name)
    expect(found ? String(found.uid) : null).toBe(uid)
  })
})

describe('resolveControlTarget', () => {
  afterEach(() => localStorage.clear())

  it('takes the argument, then the saved control address, then the setting', () => {
    localStorage.setItem('yvo_setting_defaultControlAddress', 'ws://10.9.9.9/ws')
    expect(resolveControlTarget()).toEqual({ host: '10.9.9.9', protocol: 'ws' })
    localStorage.setItem('yvo_control_host', 'http://10.0.0.5:81/')
    expect(resolveControlTarget()).toEqual({ host: '10.0.0.5:81', protocol: 'ws' })
    expect(resolveControlTarget('10.0.0.7', 'wss')).toEqual({ host: '10.0.0.7', protocol: 'wss' })
  })

  it('uses the saved protocol only when the caller passes an empty one', () => {
    localStorage.setItem('yvo_control_protocol', 'wss')
    expect(resolveControlTarget('h').protocol).toBe('ws')
    expect(resolveControlTarget('h', '').protocol).toBe('wss')
    localStorage.removeItem('yvo_control_protocol')
    expect(resolveControlTarget('h', '').protocol).toBe('ws')
  })
})

describe('switchRelayByName', () => {
  beforeEach(() => {
    installFakeWebSocket()
  })
  afterEach(() => {
    removeFakeWebSocket()
    localStorage.clear()
  })

  it('fails before opening any socket when no host is known', async () => {
    await expect(switchRelayByName('Alpha')).rejects.toThrow('请先设置 YVO 控制地址')
    expect(FakeWebSocket.instances).toHaveLength(0)
  })

  async function drive(readBackUid: number | string) {
    const onSwitched = vi.fn()
    localStorage.setItem('yvo_control_host', '10.0.0.5')
    let outcome: { value?: unknown; error?: Error } = {}
    switchRelayByName('beta', '', 'ws', { onSwitched }).then(
      (v) => (outcome = { value: v }),
      (e) => (outcome = { error: e }),
    )
    await flush()
    const ws = FakeWebSocket.last()
    expect(ws.url).toBe('ws://10.0.0.5/ws')
    ws.open()
    await flush()
    ws.reply(0, { list: RELAYS }, 'getListResponse')
    await flush()
    const setReq = ws.sentEnvelopes().at(-1)!
    ws.reply(0, { result: 0 })
    await flush()
    expect(onSwitched).toHaveBeenCalledWith(RELAYS[3])
    await vi.advanceTimersByTimeAsync(699)
    expect(ws.sentEnvelopes().at(-1)!.subType).toBe('setCurrent')
    await vi.advanceTimersByTimeAsync(1)
    expect(ws.sentEnvelopes().at(-1)!.subType).toBe('getCurrent')
    ws.reply(0, { uid: readBackUid, name: 'x' })
    await flush()
    return { outcome, setReq, ws }
  }

  it('switches by uid, reads back after 700 ms and closes the client', async () => {
    const { outcome, setReq, ws } = await drive('4')
    expect(setReq).toEqual({ type: 'station', subType: 'setCurrent', data: { uid: 4 } })
    expect(outcome.value).toEqual({ station: RELAYS[3], current: { uid: '4', name: 'x' } })
    expect(ws.closeCalls).toBe(1)
  })

  it('fails with 切换中继失败 when the read-back relay is another one', async () => {
    const { outcome, ws } = await drive(1)
    expect(outcome.error?.message).toBe('切换中继失败')
    expect(ws.closeCalls).toBe(1)
  })

  it('fails with the name when the relay is not listed, and closes the client', async () => {
    const result = switchRelayByName('Nowhere', '10.0.0.5').catch((e: Error) => e)
    await flush()
    const ws = FakeWebSocket.last()
    ws.open()
    await flush()
    ws.reply(0, { list: RELAYS }, 'getListResponse')
    await flush()
    expect(((await result) as Error).message).toBe('未在中继列表中找到「Nowhere」')
    expect(ws.closeCalls).toBe(1)
  })
})
