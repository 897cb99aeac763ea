// The APRS control store against the simulator's control-server stand-in, in Node
// with the `ws` package as the WebSocket: a signed command is verified and answered,
// a replay of it is refused, and the fault modes end the command instead of leaving
// it waiting.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { WebSocket } from 'ws'
import { createPinia, setActivePinia } from 'pinia'
import { startSim, type Sim } from './support/sim'
import { useAprsStore } from '../../web/remote/aprsStore'
import { APRS_STORAGE_KEYS } from '../../web/remote/aprsStorage'
import { resetSecretStore } from '../../web/remote/secretStore'

// The station's callsign and the device secret set in its configuration.
const STATION = 'BG5ZZZ'
const SECRET = 'K7Q2M9X4P1LB'
// The APRS-IS passcode of BG5ZZZ, worked out by hand from the published hash.
const PASSCODE = '24229'
// Fixed minute so the counter is predictable: 2026-04-07T00:00:30Z.
const NOW = 29592000 * 60000 + 30_000

interface Received {
  mycall?: string
  passcode?: string
  tocall?: string
  rawPacket?: string
  verdict?: string
}

class MemoryStorage {
  private map = new Map<string, string>()
  get length() {
    return this.map.size
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null
  }
  getItem(k: string) {
    return this.map.has(k) ? (this.map.get(k) as string) : null
  }
  setItem(k: string, v: string) {
    this.map.set(k, String(v))
  }
  removeItem(k: string) {
    this.map.delete(k)
  }
  clear() {
    this.map.clear()
  }
}

let sim: Sim
const storage = new MemoryStorage()

async function received(): Promise<Received[]> {
  return (await sim.control<{ received: Received[] }>('GET', '/aprs/received')).received
}

function readyStore() {
  const store = useAprsStore()
  store.mycall = `${STATION}-7`
  store.tocall = `${STATION}-0`
  store.passcode = PASSCODE
  store.secret = SECRET
  return store
}

/** Polls until the store has finished the command (bounded; the store's own watchdog ends it at 30 s). */
async function settled(store: ReturnType<typeof useAprsStore>, ms = 35_000) {
  const end = Date.now() + ms
  while (store.sending && Date.now() < end) await new Promise((r) => setTimeout(r, 20))
}

beforeAll(async () => {
  vi.stubGlobal('WebSocket', WebSocket)
  vi.stubGlobal('localStorage', storage)
  sim = await startSim({ callsign: STATION, contacts: 0 })
  await sim.control('POST', '/aprs/config', { secret: SECRET })
})

afterAll(async () => {
  await sim?.stop()
  vi.unstubAllGlobals()
})

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW)
  storage.clear()
  const [host, port] = sim.stationUrl.split(':')
  storage.setItem('yvo_setting_defaultControlServer', `ws://${host}:${port}/api/ws`)
  resetSecretStore()
  setActivePinia(createPinia())
  await sim.control('DELETE', '/aprs/received')
  await sim.clearFaults()
  vi.spyOn(console, 'warn').mockImplementation(() => {}) // no keyring in Node: memory-only warning
})

afterEach(() => {
  useAprsStore().disconnectWebSocket()
  vi.useRealTimers()
})

describe('control server stand-in', () => {
  it('verifies and answers a signed NORMAL command, and refuses its replay', async () => {
    const store = readyStore()
    await store.sendCommand('NORMAL')
    await settled(store)
    expect(store.statusMessage).toBe('✅ 设备已确认 NORMAL 指令')
    expect(store.history[0]).toMatchObject({ operationType: 'success', success: true, type: 'ack' })

    const got = await received()
    expect(got).toHaveLength(1)
    expect(got[0]).toMatchObject({ mycall: 'BG5ZZZ-7', tocall: 'BG5ZZZ-0', passcode: '*****', verdict: 'ack' })
    expect(got[0].rawPacket).toMatch(/^BG5ZZZ-7>APYVO0,TCPIP\*::BG5ZZZ {3}:CONTROL,NORMAL,29592000,0,[0-9A-F]{16}$/)
    expect(JSON.stringify(await sim.log())).not.toContain(PASSCODE)

    // Play the same minute and counter again: the stored counter is put back as it was.
    storage.removeItem(APRS_STORAGE_KEYS.counter)
    await store.sendCommand('NORMAL')
    await settled(store)
    expect(store.history[0]).toMatchObject({ operationType: 'fail', success: false, type: 'replay' })
    expect(store.statusMessage.startsWith('❌ ')).toBe(true)
    expect((await received()).map((r) => r.verdict)).toEqual(['ack', 'replay'])

    // The next command of the minute takes the next counter and goes through.
    await store.sendCommand('STANDBY')
    await settled(store)
    expect(store.history[0].type).toBe('ack')
    expect((await received())[2].rawPacket).toContain(':CONTROL,STANDBY,29592000,1,')
  })

  it('refuses a command signed with another secret', async () => {
    const store = readyStore()
    store.secret = 'AAAAAAAAAAAA'
    await store.sendCommand('REBOOT')
    await settled(store)
    expect(store.history[0]).toMatchObject({ operationType: 'fail', type: 'signature' })
  })

  it('a non-JSON frame is dropped and the real result still lands', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    await sim.addFault({ kind: 'aprs:send', reply: 'garbage', times: 1 })
    const store = readyStore()
    await store.sendCommand('NORMAL')
    await settled(store)
    expect(error).toHaveBeenCalledWith('[APRS] 消息解析失败')
    expect(store.history[0].type).toBe('ack')
  })

  it('an early close ends the command as failed instead of leaving it waiting', async () => {
    await sim.addFault({ kind: 'aprs:send', close: true, times: 1 })
    const store = readyStore()
    await store.sendCommand('NORMAL')
    await settled(store, 5_000)
    expect(store.sending).toBe(false)
    expect(store.wsConnected).toBe(false)
    expect(store.history[0]).toMatchObject({ operationType: 'fail', type: 'error' })
  })

  it('a late result still arrives within the wait', async () => {
    await sim.addFault({ kind: 'aprs:send', delayMs: 1500, times: 1 })
    const store = readyStore()
    await store.sendCommand('NORMAL')
    expect(store.sending).toBe(true)
    await settled(store, 5_000)
    expect(store.history[0].type).toBe('ack')
  })

  it('a silent server: leaving the page ends the waiting command', async () => {
    await sim.addFault({ kind: 'aprs:send', noReply: true, times: 1 })
    const store = readyStore()
    await store.sendCommand('NORMAL')
    await new Promise((r) => setTimeout(r, 300))
    expect(store.sending).toBe(true)
    store.disconnectWebSocket()
    expect(store.sending).toBe(false)
    expect(store.history[0]).toMatchObject({ operationType: 'fail', type: 'error' })
    expect((await received())[0].verdict).toBe('ack')
  })
})
