// Station replies of the wrong shape and cut sockets, played by the simulator's faults
// against the real request client and the three sync passes (in Node, over the `ws`
// package, into the real local log store on fake-indexeddb).
import 'fake-indexeddb/auto'
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { WebSocket as NodeWebSocket } from 'ws'
import { startSim, type Sim, type SimFault } from './support/sim'
import { StationApiClient } from '../../web/station/apiClient'
import { clearLogDatabase, getAllRecords, getCallsignList } from '../../web/logstore/logDatabase'
import {
  syncFullScan,
  syncIncrementalScan,
  syncRecentDays,
  type SyncFailure,
  type SyncOptions,
} from '../../web/logstore/syncPasses'

;(globalThis as { WebSocket?: unknown }).WebSocket = NodeWebSocket

const OWN = 'BG5ZZZ'
// The passes read "today" from the clock; it is fixed (only Date is faked, timers run).
const NOW = Date.UTC(2026, 2, 10, 12, 0, 0) / 1000
const CONTACTS = 21 // one full page of 20 and a short one for the recent-days and incremental passes
let sim: Sim
let logIds: number[] = []

const client = () => new StationApiClient('ws://' + sim.stationUrl)

interface PassRun {
  error: string | null
  failures: SyncFailure[]
  stored: number
}

type Pass = (c: StationApiClient, o: SyncOptions) => Promise<unknown>
const PASSES: [string, Pass, string][] = [
  ['recent days', (c, o) => syncRecentDays(c, 1, o), ''],
  ['incremental', (c, o) => syncIncrementalScan(c, o), '获取日志列表失败: '],
  ['full', (c, o) => syncFullScan(c, o), '获取日志列表失败: '],
]

async function runPass(pass: Pass): Promise<PassRun> {
  const c = client()
  const failures: SyncFailure[] = []
  let error: string | null = null
  try {
    await pass(c, { currentFromCallsign: OWN, onFailed: (f) => failures.push(f) })
  } catch (e) {
    error = (e as Error).message
  } finally {
    c.close()
  }
  const stored = (await getCallsignList()).includes(OWN) ? (await getAllRecords(OWN)).length : 0
  return { error, failures, stored }
}

async function countRequests(kind: string): Promise<number> {
  return (await sim.log()).requests.filter((r) => r.kind === kind).length
}

beforeAll(async () => {
  sim = await startSim({ contacts: 0, callsign: OWN, now: NOW })
})
afterAll(async () => {
  await sim?.stop()
})
beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW * 1000)
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  await sim.reset()
  const added = await sim.addContacts({
    contacts: Array.from({ length: CONTACTS }, (_, i) => ({
      fromCallsign: OWN,
      toCallsign: 'BA' + String(i).padStart(4, '0'),
      timestamp: NOW - 600 * (i + 1),
    })),
  })
  logIds = added.logIds
  await clearLogDatabase()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('the request client', () => {
  it.each<[string, unknown]>([
    ['{}', {}],
    ['list null', { list: null }],
    ['list a text', { list: 'BA0001' }],
  ])('a qso list page with %s is a failed attempt: three asks, then the failure', async (_name, reply) => {
    await sim.addFault({ kind: 'qso:getList', reply })
    const c = client()
    await expect(c.getQsoList(0, 20, OWN)).rejects.toThrow('YVO API Error: invalid data (qso:getList)')
    c.close()
    expect(await countRequests('qso:getList')).toBe(3)
  })

  it('a socket cut while a request waits fails it at once, not at its time-out', async () => {
    await sim.addFault({ kind: 'user:getInfo', close: true })
    const c = client()
    // getUserInfo waits 15 s for a reply and has no retry; the cut must end it long before.
    const outcome = await Promise.race([
      c.getUserInfo().then(
        () => 'answered',
        (e: Error) => e.message,
      ),
      new Promise<string>((resolve) => setTimeout(() => resolve('still waiting'), 5000)),
    ])
    c.close()
    expect(outcome).toBe('WebSocket 断开')
  })
})

describe('the three passes against hostile replies', () => {
  interface Row {
    name: string
    faults: () => SimFault[]
    /** Expected outcome per pass; `error` without the pass's own prefix. */
    expect: { error: string | null; failures: number; stored: number }
  }
  const junkEntries = () => [null, 7, 'BA0001', { logId: logIds[0] }]
  const rows: Row[] = [
    {
      name: 'a list page without a list, three times',
      faults: () => [{ kind: 'qso:getList', reply: {}, times: 3 }],
      expect: { error: 'YVO API Error: invalid data (qso:getList)', failures: 0, stored: 0 },
    },
    {
      name: 'a list page with list null, twice, then real pages',
      faults: () => [{ kind: 'qso:getList', reply: { list: null }, times: 2 }],
      expect: { error: null, failures: 0, stored: CONTACTS },
    },
    {
      name: 'a short page of junk and two real entries',
      faults: () => [
        {
          kind: 'qso:getList',
          reply: { list: [...junkEntries(), { logId: logIds[0], timestamp: NOW - 600, toCallsign: 'BA0000' }, { logId: logIds[1], timestamp: NOW - 1200, toCallsign: 'BA0001' }] },
          times: 1,
        },
      ],
      expect: { error: null, failures: 4, stored: 2 },
    },
    {
      name: 'details of the wrong shape',
      faults: () => [
        { kind: 'qso:getDetail', reply: { log: { fromCallsign: OWN, toCallsign: 12345, timestamp: NOW - 600 } }, times: 1 },
        { kind: 'qso:getDetail', reply: { log: { fromCallsign: { x: 1 }, toCallsign: 'BA0001', timestamp: NOW - 1200 } }, times: 1 },
        {
          kind: 'qso:getDetail',
          reply: { log: { fromCallsign: OWN, toCallsign: 'BA9BIG', timestamp: NOW - 1800, freqHz: 'high', toComment: 'x'.repeat(100_000) } },
          times: 1,
        },
      ],
      expect: { error: null, failures: 2, stored: CONTACTS - 2 },
    },
    {
      name: 'a detail whose socket is cut on every attempt',
      faults: () => [{ kind: 'qso:getDetail', close: true, times: 3 }],
      expect: { error: null, failures: 1, stored: CONTACTS - 1 },
    },
  ]

  describe.each(rows)('$name', (row) => {
    it.each(PASSES)('%s', async (_pass, pass, prefix) => {
      await sim.addFault(row.faults())
      const r = await runPass(pass)
      expect(r.error).toBe(row.expect.error === null ? null : prefix + row.expect.error)
      expect(r.failures).toHaveLength(row.expect.failures)
      expect(r.stored).toBe(row.expect.stored)
      // Nothing but the own callsign ever names a store.
      expect(await getCallsignList()).toEqual(row.expect.stored > 0 ? [OWN] : [])
      if (row.name.startsWith('details')) {
        expect(r.failures.map((f) => f.error)).toEqual(['通联详情无效: toCallsign', '通联详情无效: fromCallsign'])
        const big = (await getAllRecords(OWN)).find((x) => x.toCallsign === 'BA9BIG')!
        expect(big.freqHz).toBeUndefined()
        expect(big.toComment).toHaveLength(4096)
      }
      if (row.name.startsWith('a detail whose socket')) {
        expect(r.failures[0]).toMatchObject({ logId: logIds[0], error: 'WebSocket 断开' })
      }
    })
  })
})
