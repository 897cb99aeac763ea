// The sync passes in Node against the simulator: the real station client over the
// `ws` package and the real local log store on fake-indexeddb.
import 'fake-indexeddb/auto'
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { WebSocket as NodeWebSocket } from 'ws'
import { startSim, type Sim } from './support/sim'
import { StationApiClient } from '../../web/station/apiClient'
import { clearLogDatabase, getAllRecords, getCallsignList, utcDayKey } from '../../web/logstore/logDatabase'
import { syncFullScan, syncIncrementalScan, syncRecentDays, type SyncFailure } from '../../web/logstore/syncPasses'

;(globalThis as { WebSocket?: unknown }).WebSocket = NodeWebSocket

const NOW = Math.floor(Date.now() / 1000)
const OWN = 'BG5ZZZ'
let sim: Sim

interface Listed {
  logId: number
  timestamp: number
  toCallsign: string
  fromCallsign: string
}

async function stationList(client: StationApiClient, own: string): Promise<Listed[]> {
  const all: Listed[] = []
  for (let page = 0; page < 100; page++) {
    const { list } = await client.getQsoList(page, 500, own)
    all.push(...(list as unknown as Listed[]))
    if (list.length < 500) break
  }
  return all
}

/** Key -> timestamp of the contact a pass should keep (newest: keep the first met). */
function expected(list: Listed[], keep: 'newest' | 'oldest'): Map<string, number> {
  const out = new Map<string, number>()
  for (const c of list) {
    const key = c.fromCallsign + '|' + utcDayKey(c.timestamp) + '_' + c.toCallsign
    if (keep === 'oldest' || !out.has(key)) out.set(key, c.timestamp)
  }
  return out
}

async function localLog(): Promise<Map<string, number>> {
  const out = new Map<string, number>()
  for (const own of await getCallsignList())
    for (const r of await getAllRecords(own)) out.set(own + '|' + utcDayKey(r.timestamp) + '_' + r.toCallsign, r.timestamp)
  return out
}

beforeAll(async () => {
  sim = await startSim({ contacts: 530, callsign: [OWN, 'BH1XX'], now: NOW - 3600, seed: 8 })
})
afterAll(async () => {
  await sim?.stop()
})
beforeEach(async () => {
  vi.spyOn(console, 'info').mockImplementation(() => {})
  await clearLogDatabase()
  await sim.clearLog()
})

describe('against the simulator', () => {
  it('a full pass over 400+ contacts reconnects after page 8 and stores what the station holds', async () => {
    // Same callsign twice on one UTC day, and contacts either side of a UTC midnight.
    const midnight = Math.floor(NOW / 86400) * 86400 - 86400
    await sim.addContacts({
      contacts: [
        { fromCallsign: OWN, toCallsign: 'BA7DUP', timestamp: midnight + 7200, toComment: 'later' },
        { fromCallsign: OWN, toCallsign: 'BA7DUP', timestamp: midnight + 3600, toComment: 'earlier' },
        { fromCallsign: OWN, toCallsign: 'BA7MID', timestamp: midnight - 1 },
        { fromCallsign: OWN, toCallsign: 'BA7MID', timestamp: midnight },
      ],
    })
    const client = new StationApiClient('ws://' + sim.stationUrl)
    const list = await stationList(client, OWN)
    client.close()
    expect(list.length).toBeGreaterThanOrEqual(400)
    expect(list.length).toBeLessThan(800)
    await sim.clearLog()

    const pass = new StationApiClient('ws://' + sim.stationUrl)
    const texts: string[] = []
    const failures: SyncFailure[] = []
    const r = await syncFullScan(pass, {
      currentFromCallsign: OWN,
      statusCallback: (t) => texts.push(t),
      onFailed: (f) => failures.push(f),
    })
    pass.close()
    expect(failures).toEqual([])
    expect(r.totalProcessed).toBe(list.length)
    expect(texts.filter((t) => t.includes('重建连接'))).toEqual(['已完成 8 页，正在重建连接...'])

    const log = await sim.log()
    const ws = log.connections.filter((c) => c.path === '/ws')
    expect(ws).toHaveLength(2)
    const lists = log.requests.filter((q) => q.kind === 'qso:getList')
    expect(lists.map((q) => q.data.page)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8])
    expect(lists.every((q) => q.data.pageSize === 50 && q.data.fromCallsign === OWN)).toBe(true)
    expect(lists.slice(0, 8).every((q) => q.connection === ws[0].id)).toBe(true)
    expect(lists[8].connection).toBe(ws[1].id)
    expect(ws[0].closedAtMs).not.toBeNull()

    const want = expected(list, 'oldest')
    expect(await localLog()).toEqual(want)
    expect(r.totalSynced).toBe(list.length)
    const dup = (await getAllRecords(OWN)).filter((x) => x.toCallsign === 'BA7DUP')
    expect(dup.map((x) => x.toComment)).toEqual(['earlier'])
    expect((await getAllRecords(OWN)).filter((x) => x.toCallsign === 'BA7MID')).toHaveLength(2)
  }, 120_000)

  it('incremental without an own callsign fills both own callsigns and keeps the newer contact of a day', async () => {
    const day = Math.floor(NOW / 86400) * 86400 - 2 * 86400
    await sim.addContacts({
      contacts: [
        { fromCallsign: 'BH1XX', toCallsign: 'BA8DUP', timestamp: day + 7200, toComment: 'later' },
        { fromCallsign: 'BH1XX', toCallsign: 'BA8DUP', timestamp: day + 3600, toComment: 'earlier' },
      ],
    })
    const client = new StationApiClient('ws://' + sim.stationUrl)
    const list = await stationList(client, '')
    await sim.clearLog()
    // The newest contacts are enough: the pass is stopped after about 120 entries.
    let polls = 0
    const r = await syncIncrementalScan(client, { isAborted: () => ++polls > 130 })
    expect(r.totalProcessed).toBeGreaterThan(0)
    client.close()
    const local = await localLog()
    expect(await getCallsignList()).toEqual(['BG5ZZZ', 'BH1XX'])
    const want = expected(list, 'newest')
    for (const [k, ts] of local) expect(want.get(k)).toBe(ts)
    const dup = (await getAllRecords('BH1XX')).filter((x) => x.toCallsign === 'BA8DUP')
    expect(dup.map((x) => x.toComment)).toEqual(['later'])
  }, 120_000)

  it('recent days reads only today and a contact added meanwhile is picked up by the next pass', async () => {
    const client = new StationApiClient('ws://' + sim.stationUrl)
    // "Today" as the pass sees it: the clock may have crossed midnight since the file began.
    const now = Math.floor(Date.now() / 1000)
    const today = Math.floor(now / 86400) * 86400
    const n = await syncRecentDays(client, 1, {
      currentFromCallsign: OWN,
      statusCallback: (t) => {
        if (t === '获取第 1 页列表...') void sim.addContacts({ contacts: [{ fromCallsign: OWN, toCallsign: 'BA9NEW', timestamp: now - 5 }] })
      },
    })
    const again = await syncRecentDays(client, 1, { currentFromCallsign: OWN })
    const list = (await stationList(client, OWN)).filter((c) => c.timestamp >= today)
    client.close()
    expect(await localLog()).toEqual(expected(list, 'newest'))
    expect((await getAllRecords(OWN)).some((x) => x.toCallsign === 'BA9NEW')).toBe(true)
    expect(n + again).toBe(expected(list, 'newest').size)
  }, 60_000)

  it('a station that caps the page size ends the full pass at its first short page', async () => {
    await sim.control('POST', '/qso/page-cap', { max: 20 })
    try {
      const client = new StationApiClient('ws://' + sim.stationUrl)
      const r = await syncFullScan(client, { currentFromCallsign: OWN })
      client.close()
      expect(r).toEqual({ totalSynced: 20, totalProcessed: 20 })
      const lists = (await sim.log()).requests.filter((q) => q.kind === 'qso:getList')
      expect(lists.map((q) => [q.data.page, q.data.pageSize])).toEqual([[0, 50]])
    } finally {
      await sim.control('POST', '/qso/page-cap', { max: 0 })
    }
  }, 60_000)
})
