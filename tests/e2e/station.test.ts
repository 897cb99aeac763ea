// The real station client and push-event service against the real simulator, in Node
// with the ws package standing in for the browser's WebSocket.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import WebSocket from 'ws'
import { StationApiClient } from '../../web/station/apiClient'
import { WebEventsService } from '../../web/station/eventsService'
import { switchRelayByName } from '../../web/station/relaySwitch'
import type { EventsStatus } from '../../web/platform/types'
import { startSim, type Sim } from './support/sim'
import { until } from './support/wait'

const g = globalThis as { WebSocket?: unknown }
const originalWebSocket = g.WebSocket
let sim: Sim

beforeAll(async () => {
  g.WebSocket = WebSocket
  sim = await startSim({ relays: 40, pinned: 12, contacts: 300, now: 1765000000, callsign: ['BG5AAA', 'BH4BBB'] })
})

afterAll(async () => {
  await sim?.stop()
  g.WebSocket = originalWebSocket
})

afterEach(async () => {
  await sim.reset()
})


describe('StationApiClient against the simulator', () => {
  it('retries a code 1 reply on a new socket each time, 450 ms then 900 ms apart', async () => {
    await sim.addFault({ kind: 'qso:getList', code: 1, times: 2 })
    const client = new StationApiClient('ws://' + sim.stationUrl)
    try {
      const page = await client.getQsoList(0, 5)
      expect(page.list).toHaveLength(5)
    } finally {
      client.close()
    }
    const log = await sim.log()
    const reqs = log.requests.filter((r) => r.kind === 'qso:getList')
    expect(reqs).toHaveLength(3)
    expect(new Set(reqs.map((r) => r.connection)).size).toBe(3)
    expect(log.connections.filter((c) => c.path === '/ws')).toHaveLength(3)
    expect(reqs[1].atMs - reqs[0].atMs).toBeGreaterThanOrEqual(440)
    expect(reqs[2].atMs - reqs[1].atMs).toBeGreaterThanOrEqual(890)
  })

  it('fails with the code after the last retry', async () => {
    await sim.addFault({ kind: 'qso:getDetail', code: 1 })
    const client = new StationApiClient('ws://' + sim.stationUrl)
    await expect(client.getQsoDetail(1)).rejects.toThrow('YVO API Error: code 1')
    client.close()
    expect((await sim.log()).requests.filter((r) => r.kind === 'qso:getDetail')).toHaveLength(3)
  })

  it('reads 40 relays in three page requests and 12 favourites in two', async () => {
    const client = new StationApiClient('ws://' + sim.stationUrl)
    try {
      const all = await client.getAllStations()
      const pinned = await client.getAllPinnedStations()
      expect(all).toHaveLength(40)
      expect(new Set(all.map((r) => String(r.uid))).size).toBe(40)
      expect(pinned).toHaveLength(12)
    } finally {
      client.close()
    }
    const reqs = (await sim.log()).requests
    expect(reqs.filter((r) => r.kind === 'station:getListRange').map((r) => r.data)).toEqual([
      { start: 0, count: 20 },
      { start: 20, count: 20 },
      { start: 40, count: 20 },
    ])
    expect(reqs.filter((r) => r.kind === 'station:getPinnedList').map((r) => r.data.start)).toEqual([0, 10])
    // One operation, one socket.
    expect(new Set(reqs.map((r) => r.connection)).size).toBe(1)
  })

  it('pages contacts newest first, by own callsign, empty past the end', async () => {
    const client = new StationApiClient('ws://' + sim.stationUrl)
    try {
      const first = await client.getQsoList(0, 20, 'BG5AAA')
      const times = first.list.map((e) => e.timestamp)
      expect([...times].sort((a, b) => b - a)).toEqual(times)
      expect(first.list.every((e) => e.fromCallsign === 'BG5AAA')).toBe(true)
      const detail = await client.getQsoDetail(first.list[0].logId)
      expect(detail.log.toCallsign).toBe(first.list[0].toCallsign)
      expect((await client.getQsoList(1000, 20)).list).toEqual([])
      const [info, coord] = await Promise.all([client.getUserInfo(), client.getCoordinate()])
      expect(info.callsign).toBe('BG5AAA')
      expect(typeof coord.latitude).toBe('number')
    } finally {
      client.close()
    }
  })
})

describe('switchRelayByName against the simulator', () => {
  it('sends setCurrent with the uid of the named relay and reads it back', async () => {
    const state = (await sim.state()) as { currentRelay: { name: string } }
    expect(state.currentRelay.name).toBe('K-Relay')
    const switched: string[] = []
    const result = await switchRelayByName('echo test ', sim.stationUrl, 'ws', {
      onSwitched: (s) => switched.push(s.name),
    })
    expect(result.station.name).toBe('Echo Test')
    expect(result.current.uid).toEqual(result.station.uid)
    expect(switched).toEqual(['Echo Test'])
    const reqs = (await sim.log()).requests
    const set = reqs.find((r) => r.kind === 'station:setCurrent')!
    expect(set.data).toEqual({ uid: result.station.uid })
    const readBack = reqs.find((r) => r.kind === 'station:getCurrent')!
    expect(readBack.atMs - set.atMs).toBeGreaterThanOrEqual(690)
    expect(((await sim.state()) as { currentRelay: { name: string } }).currentRelay.name).toBe('Echo Test')
  })

  it('fails with 切换中继失败 when the station keeps the old relay', async () => {
    await sim.addFault({ kind: 'station:setCurrent', reply: { result: 1 } })
    await expect(switchRelayByName('Echo Test', sim.stationUrl)).rejects.toThrow('切换中继失败')
    expect(((await sim.state()) as { currentRelay: { name: string } }).currentRelay.name).toBe('K-Relay')
  })
})

describe('WebEventsService against the simulator', () => {
  it('delivers pushed frames, polls the relay, and reconnects after the simulator drops the socket', async () => {
    const service = new WebEventsService()
    const statuses: EventsStatus[] = []
    const frames: string[] = []
    const infos: string[] = []
    service.onStatus((_id, s) => statuses.push(s))
    service.onMessage((id, f) => id === 'single' && frames.push(f))
    service.onServerInfo((_id, s) => infos.push(s.name))
    try {
      await service.connect({
        addressId: 'single',
        url: `ws://${sim.stationUrl}/events`,
        apiUrl: `ws://${sim.stationUrl}/ws`,
      })
      await until(() => statuses.includes('connected'), 'connected')
      await until(() => infos.length > 0, 'the station info')
      expect(infos[0]).toBe('K-Relay')

      const pushed = await sim.pushEvents([
        { callsign: 'BG1ABC', isSpeaking: true, grid: 'OM89' },
        { callsign: 'BG1ABC', isSpeaking: false, grid: 'OM89' },
      ])
      expect(pushed.sent).toBe(1)
      await until(() => frames.length > 0, 'a frame')
      expect(frames[0]).toBe(pushed.frame)
      expect(frames[0]).toContain('}{')

      const dropped = await sim.drop('/events')
      expect(dropped).toBe(1)
      await until(() => statuses.includes('reconnecting'), 'reconnecting')
      const droppedAt = Date.now()
      await until(() => statuses.filter((s) => s === 'connected').length === 2, 'connected again', 10000)
      expect(Date.now() - droppedAt).toBeGreaterThanOrEqual(2000)
      const events = (await sim.log()).connections.filter((c) => c.path === '/events')
      expect(events).toHaveLength(2)
      expect(events[0].closedAtMs).not.toBeNull()
    } finally {
      await service.disconnectAll()
    }
    await until(() => statuses.at(-1) === 'disconnected', 'disconnected')
  })
})
