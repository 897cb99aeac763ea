import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { FakeStation, MemoryLog, makeContacts, settle, type FakeContact } from './testing/syncSupport'

const memory = vi.hoisted(() => ({ log: null as unknown as MemoryLog }))
vi.mock('./logDatabase', async (importOriginal) => {
  const real = await importOriginal<typeof import('./logDatabase')>()
  return {
    ...real,
    recordExists: (...a: Parameters<typeof real.recordExists>) => memory.log.module().recordExists(...a),
    addRecord: (...a: Parameters<typeof real.addRecord>) => memory.log.module().addRecord(...a),
    addRecords: (...a: Parameters<typeof real.addRecords>) => memory.log.module().addRecords(...a),
  }
})

import {
  dayStartUtc,
  fetchAndStoreRecord,
  syncFullScan,
  syncIncrementalScan,
  syncRecentDays,
  type SyncFailure,
} from './syncPasses'

// 2026-03-10 12:00:00 UTC
const NOW = Date.UTC(2026, 2, 10, 12, 0, 0)
const NOW_S = NOW / 1000
const TODAY = Date.UTC(2026, 2, 10) / 1000
const run = <T>(p: Promise<T>) => settle(p, (ms) => vi.advanceTimersByTimeAsync(ms))

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(NOW)
  memory.log = new MemoryLog()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
})

describe('dayStartUtc', () => {
  it.each([
    [1, TODAY],
    [3, TODAY - 2 * 86400],
  ])('days %i', (days, expected) => {
    expect(dayStartUtc(days)).toBe(expected)
  })
})

describe('syncRecentDays', () => {
  it('stops after the page holding the first entry from before the cut-off', async () => {
    const station = new FakeStation(makeContacts(25, TODAY + 120, 'BG5ZZZ'))
    // third entry lies in yesterday
    station.contacts[2].timestamp = TODAY - 10
    for (let i = 3; i < 25; i++) station.contacts[i].timestamp = TODAY - 100 - i
    const texts: string[] = []
    const n = await run(syncRecentDays(station, 1, { currentFromCallsign: 'BG5ZZZ', statusCallback: (t) => texts.push(t) }))
    expect(n).toBe(2)
    expect(station.listCalls).toEqual([{ page: 0, pageSize: 20, fromCallsign: 'BG5ZZZ' }])
    expect(station.detailCalls).toEqual([1, 2])
    expect(texts).toEqual(['获取第 1 页列表...', '保存记录: BA0000...', '保存记录: BA0001...'])
  })

  it('waits 100 ms before each detail request', async () => {
    const station = new FakeStation(makeContacts(1, NOW_S - 5))
    const p = syncRecentDays(station, 1, { currentFromCallsign: 'BG5ZZZ' })
    await vi.advanceTimersByTimeAsync(99)
    expect(station.detailCalls).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(station.detailCalls).toEqual([1])
    expect(await run(p)).toBe(1)
  })

  it('does not count a record whose write did not land', async () => {
    const station = new FakeStation(makeContacts(2, NOW_S - 5))
    const c = station.contacts[0]
    memory.log.dropWrites.add(MemoryLog.key(c.fromCallsign, c.timestamp, c.toCallsign))
    const texts: string[] = []
    const n = await run(syncRecentDays(station, 1, { currentFromCallsign: 'BG5ZZZ', statusCallback: (t) => texts.push(t) }))
    expect(n).toBe(1)
    expect(texts).not.toContain('保存记录: BA0000...')
  })

  it('passes a list failure on unchanged', async () => {
    const station = new FakeStation()
    station.listError = new Error('WebSocket connection failed: ws://x/ws')
    await expect(run(syncRecentDays(station, 1))).rejects.toThrow(/^WebSocket connection failed: ws:\/\/x\/ws$/)
  })
})

describe('fetchAndStoreRecord', () => {
  it('asks nothing for an old or already stored entry, and drops another own callsign quietly', async () => {
    const station = new FakeStation([
      { logId: 1, timestamp: NOW_S - 10, toCallsign: 'BA1AA', fromCallsign: 'BG5ZZZ' },
      { logId: 2, timestamp: NOW_S - 20, toCallsign: 'BA1AB', fromCallsign: 'BH1XX' },
    ])
    memory.log.put(station.contacts[0])
    const failures: SyncFailure[] = []
    const o = { currentFromCallsign: 'BG5ZZZ', onFailed: (f: SyncFailure) => failures.push(f) }
    expect(await run(fetchAndStoreRecord({ logId: 9, timestamp: TODAY - 1, toCallsign: 'X' }, TODAY, station, o))).toBeNull()
    expect(await run(fetchAndStoreRecord(station.contacts[0], TODAY, station, o))).toBeNull()
    expect(station.detailCalls).toEqual([])
    expect(await run(fetchAndStoreRecord(station.contacts[1], TODAY, station, o))).toBeNull()
    expect(station.detailCalls).toEqual([2])
    expect(failures).toEqual([])
    expect(memory.log.records.size).toBe(1)
  })
})

describe('syncIncrementalScan', () => {
  it('reads pages 0, 1 and 2 of a 40-entry list and reports 40 processed', async () => {
    const station = new FakeStation(makeContacts(40, NOW_S))
    const texts: string[] = []
    const r = await run(syncIncrementalScan(station, { currentFromCallsign: 'BG5ZZZ', statusCallback: (t) => texts.push(t) }))
    expect(r).toEqual({ totalSynced: 40, totalProcessed: 40 })
    expect(station.listCalls.map((c) => c.page)).toEqual([0, 1, 2])
    expect(texts.filter((t) => t.startsWith('正在获取'))).toEqual(['正在获取第 1 页数据...', '正在获取第 2 页数据...', '正在获取第 3 页数据...'])
    expect(texts).toContain('已处理 20 条，新增 20 条')
    expect(texts.at(-2)).toBe('已处理 40 条，新增 40 条')
  })

  it('over an already synced log asks only for list pages', async () => {
    const station = new FakeStation(makeContacts(30, NOW_S))
    for (const c of station.contacts) memory.log.put(c)
    const r = await run(syncIncrementalScan(station, { currentFromCallsign: 'BG5ZZZ' }))
    expect(r).toEqual({ totalSynced: 0, totalProcessed: 30 })
    expect(station.detailCalls).toEqual([])
  })

  it('turns one timed-out detail into exactly one failure and goes on', async () => {
    const station = new FakeStation(makeContacts(5, NOW_S))
    station.failingDetails.add(3)
    const failures: SyncFailure[] = []
    const r = await run(syncIncrementalScan(station, { currentFromCallsign: 'BG5ZZZ', onFailed: (f) => failures.push(f) }))
    expect(failures).toEqual([
      { logId: 3, toCallsign: 'BA0002', timestamp: station.contacts[2].timestamp, error: 'Request timeout: qso:getDetail' },
    ])
    expect(r.totalSynced).toBe(4)
    expect(station.detailCalls).toEqual([1, 2, 3, 4, 5])
  })

  it('fails a list failure with its prefix, keeping what was stored', async () => {
    const station = new FakeStation(makeContacts(25, NOW_S))
    const real = station.getQsoList.bind(station)
    station.getQsoList = async (page, size, own) => {
      if (page === 1) throw new Error('Request timeout: qso:getList')
      return real(page, size, own)
    }
    await expect(run(syncIncrementalScan(station, { currentFromCallsign: 'BG5ZZZ' }))).rejects.toThrow(
      '获取日志列表失败: Request timeout: qso:getList',
    )
    expect(memory.log.records.size).toBe(20)
  })
})

describe('syncFullScan', () => {
  it('over 400 to 799 entries closes the client once, after page 8, and stores everything', async () => {
    const station = new FakeStation(makeContacts(420, NOW_S))
    const texts: string[] = []
    const r = await run(syncFullScan(station, { currentFromCallsign: 'BG5ZZZ', statusCallback: (t) => texts.push(t) }))
    expect(r).toEqual({ totalSynced: 420, totalProcessed: 420 })
    expect(station.closeCalls).toBe(1)
    expect(station.listCalls.map((c) => c.pageSize)).toEqual(Array(9).fill(50))
    expect(texts.filter((t) => t.includes('重建连接'))).toEqual(['已完成 8 页，正在重建连接...'])
    expect(texts).toContain('第 1 页 50/50，待保存 50 条')
    expect(texts.at(-1)).toBe('已处理 420 条，已同步 420 条')
    expect(memory.log.addRecordsCalls).toBe(9)
    expect(memory.log.records.size).toBe(420)
  })

  it('an abort in the middle of a page saves nothing of that page', async () => {
    const station = new FakeStation(makeContacts(50, NOW_S))
    let aborted = false
    station.onDetail = (id) => {
      if (id === 10) aborted = true
    }
    const r = await run(syncFullScan(station, { isAborted: () => aborted }))
    expect(station.detailCalls).toHaveLength(10)
    expect(memory.log.addRecordsCalls).toBe(0)
    expect(memory.log.records.size).toBe(0)
    expect(r).toEqual({ totalSynced: 0, totalProcessed: 50 })
  })

  it('keeps no detail of another own callsign and counts no failure for it', async () => {
    const station = new FakeStation([
      ...makeContacts(3, NOW_S, 'BG5ZZZ'),
      ...makeContacts(2, NOW_S - 30, 'BH1XX', 100),
    ])
    const failures: SyncFailure[] = []
    const r = await run(syncFullScan(station, { currentFromCallsign: '', onFailed: (f) => failures.push(f) }))
    expect(r.totalSynced).toBe(5)
    memory.log = new MemoryLog()
    const r2 = await run(
      syncFullScan(
        { ...station, getQsoList: (p: number, s: number) => station.getQsoList(p, s, ''), getQsoDetail: (id: number) => station.getQsoDetail(id), close: () => {} },
        { currentFromCallsign: 'BG5ZZZ', onFailed: (f) => failures.push(f) },
      ),
    )
    expect(r2).toEqual({ totalSynced: 3, totalProcessed: 5 })
    expect(failures).toEqual([])
  })
})

describe('which contact of a day survives', () => {
  const sameDay: FakeContact[] = [
    { logId: 2, timestamp: TODAY + 7200, toCallsign: 'BA1AA', fromCallsign: 'BG5ZZZ', toComment: 'newer' },
    { logId: 1, timestamp: TODAY + 3600, toCallsign: 'BA1AA', fromCallsign: 'BG5ZZZ', toComment: 'older' },
  ]
  it.each([
    ['incremental', 'newer', (s: FakeStation) => syncIncrementalScan(s, { currentFromCallsign: 'BG5ZZZ' })],
    ['incremental without own callsign', 'newer', (s: FakeStation) => syncIncrementalScan(s)],
    ['full', 'older', (s: FakeStation) => syncFullScan(s, { currentFromCallsign: 'BG5ZZZ' })],
  ])('%s keeps the %s contact', async (_name, kept, pass) => {
    const station = new FakeStation(sameDay.map((c) => ({ ...c })))
    await run(pass(station))
    expect(memory.log.records.size).toBe(1)
    expect(memory.log.get('BG5ZZZ', TODAY, 'BA1AA')?.toComment).toBe(kept)
  })
})

describe('station answers of the wrong shape', () => {
  type Pass = (s: FakeStation, o: { currentFromCallsign: string; onFailed: (f: SyncFailure) => void }) => Promise<unknown>
  const passes: [string, Pass, string][] = [
    ['recent days', (s, o) => syncRecentDays(s, 1, o), '日志列表数据无效'],
    ['incremental', (s, o) => syncIncrementalScan(s, o), '获取日志列表失败: 日志列表数据无效'],
    ['full', (s, o) => syncFullScan(s, o), '获取日志列表失败: 日志列表数据无效'],
  ]
  const badPages: [string, unknown][] = [
    ['{}', {}],
    ['list null', { list: null }],
    ['list a text', { list: 'BA0001' }],
    ['list an object', { list: { 0: { logId: 1 } } }],
    ['no data', undefined],
  ]

  describe.each(passes)('%s', (_name, pass, listError) => {
    it.each(badPages)('a second page with %s fails the pass and keeps the first page stored', async (_n, reply) => {
      // 80 contacts today: more than one page for every pass.
      const station = new FakeStation(makeContacts(80, NOW_S, 'BG5ZZZ'))
      for (const c of station.contacts) c.timestamp = NOW_S - (c.logId % 80) * 5
      station.listReplies.set(1, reply)
      const failures: SyncFailure[] = []
      await expect(run(pass(station, { currentFromCallsign: 'BG5ZZZ', onFailed: (f) => failures.push(f) }))).rejects.toThrow(
        new RegExp('^' + listError + '$'),
      )
      const firstPage = station.listCalls[0].pageSize
      expect(memory.log.records.size).toBe(firstPage)
      expect(failures).toEqual([])
    })

    it('a short page of real entries still ends the pass', async () => {
      const station = new FakeStation(makeContacts(3, NOW_S))
      await run(pass(station, { currentFromCallsign: 'BG5ZZZ', onFailed: () => {} }))
      expect(station.listCalls).toHaveLength(1)
      expect(memory.log.records.size).toBe(3)
    })

    it('skips and counts list entries that are not usable, and stores the others', async () => {
      const station = new FakeStation(makeContacts(2, NOW_S))
      const real = (await station.getQsoList(0, 20, 'BG5ZZZ')).list as unknown[]
      station.listCalls = []
      const junk = [null, 7, 'BA0001', [1, 2], { logId: '3', timestamp: NOW_S, toCallsign: 'X' }, { logId: 4, timestamp: 'soon' }]
      station.listReplies.set(0, { list: [junk[0], real[0], ...junk.slice(1), real[1]] })
      const failures: SyncFailure[] = []
      await run(pass(station, { currentFromCallsign: 'BG5ZZZ', onFailed: (f) => failures.push(f) }))
      expect(failures).toHaveLength(junk.length)
      expect(failures.every((f) => f.error === '列表条目无效')).toBe(true)
      expect(failures.map((f) => f.logId)).toEqual([0, 0, 0, 0, 0, 4])
      expect(memory.log.records.size).toBe(2)
      expect(station.detailCalls).toEqual([1, 2])
    })

    it('checks each detail before it is stored', async () => {
      const station = new FakeStation(makeContacts(17, NOW_S))
      const [, a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p] = station.contacts
      const good = (x: FakeContact, extra: Record<string, unknown>) => ({ log: { ...x, ...extra } })
      station.detailReplies.set(a.logId, good(a, { toCallsign: 12345 }))
      station.detailReplies.set(b.logId, good(b, { toCallsign: { x: 1 } }))
      station.detailReplies.set(c.logId, good(c, { fromCallsign: { x: 1 } }))
      station.detailReplies.set(d.logId, good(d, { timestamp: -1 }))
      station.detailReplies.set(e.logId, { log: 'BA0004' })
      // stored, with the field of the wrong type left empty and the long text cut
      station.detailReplies.set(f.logId, good(f, { freqHz: 'high', toGrid: 42, toComment: '长'.repeat(100_000) }))
      station.detailReplies.set(g.logId, {}) // no log: skipped, no failure
      const { toCallsign: _drop, ...noCallsign } = h
      station.detailReplies.set(h.logId, { log: noCallsign })
      station.detailReplies.set(i.logId, good(i, { timestamp: i.timestamp + 0.5 }))
      station.detailReplies.set(j.logId, good(j, { timestamp: 1e300 }))
      station.detailReplies.set(k.logId, good(k, { toCallsign: 'BG1\u0000ABC' }))
      station.detailReplies.set(l.logId, good(l, { toCallsign: 'BG1\u202eCBA' }))
      station.detailReplies.set(m.logId, good(m, { fromCallsign: 'BG5ZZZ\u2067' }))
      // stored, with frequencies no radio uses left empty and control characters taken out
      station.detailReplies.set(
        n.logId,
        good(n, { freqHz: 1e300, txFreqHz: -1455000, rxFreqHz: 1455000.5, toGrid: 'OM\u202e89', relayName: 'K\u0000-Relay' }),
      )
      station.detailReplies.set(o.logId, good(o, { freqHz: 1455000, txFreqHz: 0, toComment: 'line\nnext\u0007\u202e' }))
      const failures: SyncFailure[] = []
      await run(pass(station, { currentFromCallsign: 'BG5ZZZ', onFailed: (x) => failures.push(x) }))
      expect(failures.map((x) => [x.logId, x.error])).toEqual([
        [a.logId, '通联详情无效: toCallsign'],
        [b.logId, '通联详情无效: toCallsign'],
        [c.logId, '通联详情无效: fromCallsign'],
        [d.logId, '通联详情无效: timestamp'],
        [e.logId, '通联详情无效: log'],
        [h.logId, '通联详情无效: toCallsign'],
        [i.logId, '通联详情无效: timestamp'],
        [j.logId, '通联详情无效: timestamp'],
        [k.logId, '通联详情无效: toCallsign'],
        [l.logId, '通联详情无效: toCallsign'],
        [m.logId, '通联详情无效: fromCallsign'],
      ])
      expect(memory.log.callsigns()).toEqual(['BG5ZZZ'])
      expect(memory.log.records.size).toBe(5)
      const cleaned = memory.log.get('BG5ZZZ', n.timestamp, n.toCallsign)!
      expect([cleaned.freqHz, cleaned.txFreqHz, cleaned.rxFreqHz]).toEqual([undefined, undefined, undefined])
      expect([cleaned.toGrid, cleaned.relayName]).toEqual(['OM89', 'K-Relay'])
      const sane = memory.log.get('BG5ZZZ', o.timestamp, o.toCallsign)!
      expect([sane.freqHz, sane.txFreqHz, sane.toComment]).toEqual([1455000, 0, 'line\nnext'])
      expect(memory.log.get('BG5ZZZ', p.timestamp, p.toCallsign)).toBeDefined()
      const kept = memory.log.get('BG5ZZZ', f.timestamp, f.toCallsign)!
      expect(kept.freqHz).toBeUndefined()
      expect(kept.toGrid).toBeUndefined()
      expect(kept.toComment).toHaveLength(4096)
    })
  })

  it('fetchAndStoreRecord counts a null entry as a failure instead of throwing', async () => {
    const station = new FakeStation()
    const failures: SyncFailure[] = []
    expect(await run(fetchAndStoreRecord(null, TODAY, station, { onFailed: (f) => failures.push(f) }))).toBeNull()
    expect(failures).toEqual([{ logId: 0, toCallsign: '', timestamp: 0, error: '列表条目无效' }])
    expect(station.detailCalls).toEqual([])
  })
})
