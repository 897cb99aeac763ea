import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  addRecords,
  clearLogDatabase,
  dropSummaryCache,
  getAllRecords,
  openLogDatabase,
  saveLogSummaries,
  utcDayKey,
} from './logDatabase'
import {
  countAllRecords,
  countTodayRecords,
  countUniqueCallsigns,
  formatDateTime,
  formatFrequencyMhz,
  getCallsignRecords,
  getContactCounts,
  getMonthStats,
  logColumnLabels,
  queryLogPage,
  queryOldFriends,
  queryTodayRecords,
  queryTop20,
} from './logQueries'
import {
  referenceCounts,
  referenceMonth,
  referenceOldFriends,
  referencePage,
  referenceTop20,
  referenceUnique,
} from './testing/logReference'
import type { QsoLog } from './types'

const OWN = 'BA1AA'
const utc = (y: number, m: number, d: number, h = 0, mi = 0, s = 0) => Date.UTC(y, m - 1, d, h, mi, s) / 1000

function qso(toCallsign: string | undefined, timestamp: number, over: Partial<QsoLog> = {}): QsoLog {
  return { timestamp, fromCallsign: OWN, toCallsign, toGrid: 'OM89', freqHz: 1455000, relayName: 'R', ...over }
}

beforeEach(async () => {
  await clearLogDatabase()
})

afterEach(() => {
  vi.useRealTimers()
})

describe('queryLogPage', () => {
  it('numbers a day by time and keeps the number under a filter', async () => {
    await addRecords([
      qso('BG2ZZ', utc(2025, 3, 7, 9)),
      qso('BD4AA', utc(2025, 3, 7, 10)),
      qso('BH3XY', utc(2025, 3, 7, 8)),
    ])
    const all = await queryLogPage(1, 20, '', OWN)
    expect(all.data.map((r) => [r.toCallsign, r.dailyIndex])).toEqual([
      ['BD4AA', 3],
      ['BG2ZZ', 2],
      ['BH3XY', 1],
    ])
    expect(all.columns).toEqual(['dailyIndex', 'timestamp', 'toCallsign', 'freqHz', 'toComment', 'mode', 'relayName'])
    expect(all.data[0]).not.toHaveProperty('dedupKey')
    expect(all.data[0]).not.toHaveProperty('utcDate')
    const one = await queryLogPage(1, 20, 'g2z', OWN)
    expect(one.data.map((r) => [r.toCallsign, r.dailyIndex])).toEqual([['BG2ZZ', 2]])
    expect(one.total).toBe(1)
  })

  it('pages 45 rows into 3 pages', async () => {
    const rows = Array.from({ length: 45 }, (_, i) => qso('C' + i, utc(2025, 1, 1 + (i % 9), i)))
    await addRecords(rows)
    const cases: [number, number][] = [
      [1, 20],
      [2, 20],
      [3, 5],
      [4, 0],
    ]
    for (const [page, length] of cases) {
      const p = await queryLogPage(page, 20, '', OWN)
      expect(p).toMatchObject({ total: 45, totalPages: 3, page, pageSize: 20 })
      expect(p.data).toHaveLength(length)
      expect(p.data).toEqual(referencePage(await getAllRecords(OWN), page, 20, '').data)
    }
  })

  it('matches the plain algorithm for filters, dates, pages and ties', async () => {
    // deterministic pseudo-random log with equal timestamps inside days
    let seed = 42
    const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648) % n)
    const calls = ['BA1X', 'BG2AB', 'bg2ab', 'BH3Q', 'BD4AB', 'BI5', undefined, '']
    const records: QsoLog[] = []
    for (let i = 0; i < 400; i++) {
      const day = utc(2025, 2, 20) + rnd(20) * 86400
      records.push(qso(calls[rnd(calls.length)], day + rnd(6) * 3600, { toComment: String(i) }))
    }
    await addRecords(records)
    const cases: [number, number, string, string | undefined][] = [
      [1, 20, '', undefined],
      [3, 20, '', undefined],
      [1, 7, 'ab', undefined],
      [4, 7, 'AB', undefined],
      [1, 20, '', '2025-03-01'],
      [2, 5, 'bg', '2025-03-05'],
      [1, 999999, '', undefined],
      [1, 100, 'b', undefined],
      [1, 20, 'nomatch', undefined],
      [1, 20, '', '2030-01-01'],
    ]
    for (const [page, size, filter, from] of cases) {
      const got = await queryLogPage(page, size, filter, OWN, from)
      const want = referencePage(await getAllRecords(OWN), page, size, filter, from)
      expect(got.total, `${page}/${size}/${filter}/${from}`).toBe(want.total)
      expect(got.totalPages).toBe(Math.ceil(want.total / size))
      expect(got.data, `${page}/${size}/${filter}/${from}`).toEqual(want.data)
    }
  })

  it('matches the plain algorithm when a loose filter matches hundreds of callsigns', async () => {
    const records = Array.from({ length: 700 }, (_, i) =>
      qso((i % 3 ? 'BQ' : 'BX') + (i % 350), utc(2025, 4, 1 + (i % 11), i % 24, i % 60)),
    )
    await addRecords(records)
    for (const [page, filter, from] of [
      [1, 'b', undefined],
      [5, 'q', undefined],
      [2, 'B', '2025-04-06'],
    ] as [number, string, string | undefined][]) {
      const got = await queryLogPage(page, 20, filter, OWN, from)
      const want = referencePage(await getAllRecords(OWN), page, 20, filter, from)
      expect(got.total).toBe(want.total)
      expect(got.data).toEqual(want.data)
    }
  })

  it('includes the from-date itself, by UTC date', async () => {
    await addRecords([
      qso('A', utc(2025, 2, 28, 23, 59, 59)),
      qso('B', utc(2025, 3, 1, 0, 0, 0)),
      qso('C', utc(2025, 3, 2, 12)),
    ])
    const p = await queryLogPage(1, 20, '', OWN, '2025-03-01')
    expect(p.data.map((r) => r.toCallsign)).toEqual(['C', 'B'])
  })

  it('gives the empty page for no own callsign or no store', async () => {
    await addRecords([qso('A', utc(2025, 1, 1))])
    const empty = { data: [], total: 0, totalPages: 0, page: 2, pageSize: 5 }
    expect(await queryLogPage(2, 5, '', '')).toMatchObject(empty)
    expect(await queryLogPage(2, 5, '', 'NOPE')).toMatchObject(empty)
  })
})

describe('queryTop20', () => {
  it('orders by count with ties by first appearance in key order and cuts at 20', async () => {
    const recs: QsoLog[] = [
      // day 1: ZZ before AA in time but AA first in key order
      qso('ZZ', utc(2025, 1, 1, 1), { toGrid: 'G2' }),
      qso('AA', utc(2025, 1, 2, 1), { toGrid: 'G1' }),
      qso('ZZ', utc(2025, 1, 3, 1), { toGrid: 'G1' }),
      qso('AA', utc(2025, 1, 4, 1), { toGrid: 'G2' }),
      qso('MM', utc(2025, 1, 4, 2), { toGrid: 'G3' }),
    ]
    for (let i = 0; i < 25; i++) recs.push(qso('X' + String(i).padStart(2, '0'), utc(2025, 2, 1, 0, i), { toGrid: undefined }))
    await addRecords(recs)
    const top = await queryTop20(OWN)
    expect(top.toCallsign.slice(0, 3)).toEqual([
      { toCallsign: 'ZZ', count: 2 },
      { toCallsign: 'AA', count: 2 },
      { toCallsign: 'MM', count: 1 },
    ])
    expect(top.toCallsign).toHaveLength(20)
    expect(top.toCallsign[19]).toEqual({ toCallsign: 'X16', count: 1 })
    expect(top.toGrid).toEqual([
      { toGrid: '', count: 25 },
      { toGrid: 'G2', count: 2 },
      { toGrid: 'G1', count: 2 },
      { toGrid: 'G3', count: 1 },
    ])
  })

  it('keeps relays with one name and different administrators apart', async () => {
    await addRecords([
      qso('A', utc(2025, 1, 1), { relayName: 'R1', relayAdmin: 'P' }),
      qso('B', utc(2025, 1, 1), { relayName: 'R1', relayAdmin: 'Q' }),
      qso('C', utc(2025, 1, 1), { relayName: 'R1', relayAdmin: 'Q' }),
      qso('D', utc(2025, 1, 1), { relayName: undefined, relayAdmin: undefined }),
    ])
    expect((await queryTop20(OWN)).relayName).toEqual([
      { relayName: 'R1', relayAdmin: 'Q', count: 2 },
      { relayName: 'R1', relayAdmin: 'P', count: 1 },
      { relayName: '', relayAdmin: '', count: 1 },
    ])
  })

  it('names a relay entry after the first record of its pair in key order, whatever the order of writing', async () => {
    // "a|b" + "c" and "a" + "b|c" join to the same pair text
    await addRecords([qso('B', utc(2025, 1, 2), { relayName: 'a|b', relayAdmin: 'c' })])
    await addRecords([
      qso('C', utc(2025, 1, 3), { relayName: 'R', relayAdmin: '' }),
      qso('A', utc(2025, 1, 1), { relayName: 'a', relayAdmin: 'b|c' }),
    ])
    expect((await queryTop20(OWN)).relayName).toEqual([
      { relayName: 'a', relayAdmin: 'b|c', count: 2 },
      { relayName: 'R', relayAdmin: '', count: 1 },
    ])
    // a rewrite of that first record moves it to the other relay, and the name moves on
    await addRecords([qso('A', utc(2025, 1, 1, 5), { relayName: 'R', relayAdmin: '' })])
    expect((await queryTop20(OWN)).relayName).toEqual([
      { relayName: 'R', relayAdmin: '', count: 2 },
      { relayName: 'a|b', relayAdmin: 'c', count: 1 },
    ])
  })

  it('gives three empty lists without a store', async () => {
    expect(await queryTop20('NOPE')).toEqual({ toCallsign: [], toGrid: [], relayName: [] })
  })
})

describe('queryOldFriends', () => {
  it('counts days, tracks first and latest contact, orders by count then latest', async () => {
    await addRecords([
      qso('BG2AA', utc(2025, 1, 5, 10), { toGrid: 'OLD' }),
      qso('BG2AA', utc(2025, 1, 9, 10), { toGrid: 'NEW' }),
      qso('BG2AA', utc(2025, 1, 1, 10), { toGrid: 'FIRST' }),
      qso('BD4BB', utc(2025, 1, 2, 10)),
      qso('BH4BB', utc(2025, 1, 3, 10)),
      qso('XX1', utc(2025, 1, 4, 10)),
    ])
    const friends = await queryOldFriends('', OWN)
    expect(friends.map((f) => f.toCallsign)).toEqual(['BG2AA', 'XX1', 'BH4BB', 'BD4BB'])
    expect(friends[0]).toEqual({
      toCallsign: 'BG2AA',
      toGrid: 'NEW',
      count: 3,
      firstTime: utc(2025, 1, 1, 10),
      latestTime: utc(2025, 1, 9, 10),
    })
    expect((await queryOldFriends('4bb', OWN)).map((f) => f.toCallsign)).toEqual(['BH4BB', 'BD4BB'])
    expect(await queryOldFriends('', 'NOPE')).toEqual([])
  })
})

describe('callsign records and counts', () => {
  beforeEach(async () => {
    await addRecords([
      qso('BG2AA', utc(2025, 1, 1, 8)),
      qso('BG2AA', utc(2025, 1, 3, 8)),
      qso('BG2AA', utc(2025, 1, 2, 8)),
      qso('bg2aa', utc(2025, 1, 2, 9)),
      qso('BD4', utc(2025, 1, 2, 9)),
      qso(undefined, utc(2025, 1, 2, 9)),
      qso('', utc(2025, 1, 3, 9)),
    ])
  })

  it('finds one callsign exactly, newest first', async () => {
    const list = await getCallsignRecords('BG2AA', OWN)
    expect(list.total).toBe(3)
    expect(list.data.map((r) => r.timestamp)).toEqual([utc(2025, 1, 3, 8), utc(2025, 1, 2, 8), utc(2025, 1, 1, 8)])
    expect(list.data[0]).not.toHaveProperty('dedupKey')
    expect(list.columns).toEqual(['timestamp', 'toCallsign', 'toGrid', 'freqHz', 'toComment', 'mode', 'relayName'])
    expect((await getCallsignRecords('bg2aa', OWN)).total).toBe(1)
    expect((await getCallsignRecords('bd4', OWN)).total).toBe(0)
    expect(await getCallsignRecords('BG2AA', 'NOPE')).toMatchObject({ data: [], total: 0 })
  })

  it('counts per callsign, all, distinct and today', async () => {
    expect(Object.fromEntries(await getContactCounts(OWN))).toEqual({ BG2AA: 3, bg2aa: 1, BD4: 1 })
    expect(await countAllRecords(OWN)).toBe(7)
    expect(await countUniqueCallsigns(OWN)).toBe(3)
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(utc(2025, 1, 2, 23, 59, 59) * 1000)
    expect(await countTodayRecords(OWN)).toBe(4)
    vi.setSystemTime(utc(2025, 1, 3, 0, 0, 0) * 1000)
    expect(await countTodayRecords(OWN)).toBe(2)
    for (const f of [countAllRecords, countTodayRecords, countUniqueCallsigns]) expect(await f('NOPE')).toBe(0)
    expect((await getContactCounts('NOPE')).size).toBe(0)
  })

  it('counts per callsign alike through keys and through the callsign index', async () => {
    // many days per callsign: the index counts are used
    const many = Array.from({ length: 90 }, (_, i) => qso(i % 3 ? 'BG2AA' : 'BD4', utc(2025, 2, 1) + i * 86400))
    await addRecords(many)
    expect(Object.fromEntries(await getContactCounts(OWN))).toEqual({ BG2AA: 3 + 60, bg2aa: 1, BD4: 1 + 30 })
  })

  it('reads of a missing store leave the version unchanged', async () => {
    const v = (await openLogDatabase()).version
    await Promise.all([queryLogPage(1, 20, '', 'NOPE'), queryTop20('NOPE'), getMonthStats('NOPE', 2025, 1)])
    expect((await openLogDatabase()).version).toBe(v)
  })
})

describe('getMonthStats', () => {
  it('counts the month per day and the year; an empty February is empty', async () => {
    await addRecords([
      qso('A', utc(2024, 12, 31, 23, 59, 59)),
      qso('A', utc(2025, 1, 1, 0, 0, 0)),
      qso('B', utc(2025, 1, 1, 5)),
      qso('A', utc(2025, 1, 31, 5)),
      qso('A', utc(2025, 3, 1, 5)),
      qso('A', utc(2025, 12, 31, 23, 59, 59)),
      qso('A', utc(2026, 1, 1, 0)),
    ])
    expect(await getMonthStats(OWN, 2025, 2)).toEqual({ dailyStats: {}, monthTotal: 0, yearTotal: 5 })
    expect(await getMonthStats(OWN, 2025, 1)).toEqual({
      dailyStats: { '2025-01-01': 2, '2025-01-31': 1 },
      monthTotal: 3,
      yearTotal: 5,
    })
    expect(await getMonthStats(OWN, 2025, 12)).toMatchObject({ dailyStats: { '2025-12-31': 1 }, monthTotal: 1 })
    expect(await getMonthStats('NOPE', 2025, 1)).toEqual({ dailyStats: {}, monthTotal: 0, yearTotal: 0 })
  })
})

describe('every query against the plain algorithms on a random log', () => {
  // Repeatable pseudo-random log over two years with rewrites of stored days, equal times
  // within days, case variants, missing and empty callsigns, grids and relays, and two
  // relay pairs whose joined text is the same.
  let seed = 7
  const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648) % n)
  const calls = ['BA1X', 'BG2AB', 'bg2ab', 'BH3Q', 'BD4AB', 'BI5', 'BG2ABC', undefined, '']
  const grids = ['OM89', 'PN11', 'om89', '', undefined, 'PM00mk']
  const relays: [string | undefined, string | undefined][] = [
    ['R1', 'P'],
    ['R1', 'Q'],
    ['a|b', 'c'],
    ['a', 'b|c'],
    [undefined, undefined],
    ['', 'X'],
  ]
  function randomRecord(): QsoLog {
    const day = utc(2024, 11, 25) + rnd(90) * 86400
    const [relayName, relayAdmin] = relays[rnd(relays.length)]
    return qso(calls[rnd(calls.length)], day + rnd(5) * 3600, { toGrid: grids[rnd(grids.length)], relayName, relayAdmin, toComment: String(rnd(1000)) })
  }

  async function expectAllQueriesMatch(label: string) {
    const rows = await getAllRecords(OWN)
    expect(await countAllRecords(OWN), label).toBe(rows.length)
    expect(await countUniqueCallsigns(OWN), label).toBe(referenceUnique(rows))
    expect(Object.fromEntries(await getContactCounts(OWN)), label).toEqual(referenceCounts(rows))
    expect(await queryTop20(OWN), label).toEqual(referenceTop20(rows))
    for (const filter of ['', 'bg2', 'X', 'nomatch']) {
      expect(await queryOldFriends(filter, OWN), label + ' friends ' + filter).toEqual(referenceOldFriends(rows, filter))
    }
    for (const [year, month] of [
      [2024, 12],
      [2025, 1],
      [2025, 2],
      [2025, 7],
    ]) {
      expect(await getMonthStats(OWN, year, month), `${label} ${year}-${month}`).toEqual(referenceMonth(rows, year, month))
    }
    for (const [page, size, filter, from] of [
      [1, 20, '', undefined],
      [4, 20, '', undefined],
      [2, 9, 'ab', undefined],
      [1, 20, 'BG2ABC', undefined],
      [1, 20, '', '2025-01-10'],
      [3, 6, 'b', '2025-02-01'],
      [1, 999999, '', undefined],
    ] as [number, number, string, string | undefined][]) {
      const got = await queryLogPage(page, size, filter, OWN, from)
      const want = referencePage(await getAllRecords(OWN), page, size, filter, from)
      expect(got.total, `${label} ${page}/${size}/${filter}/${from}`).toBe(want.total)
      expect(got.data, `${label} ${page}/${size}/${filter}/${from}`).toEqual(want.data)
    }
    vi.useFakeTimers({ toFake: ['Date'] })
    for (const day of [utc(2024, 12, 31, 12), utc(2025, 1, 1, 12), utc(2026, 1, 1)]) {
      vi.setSystemTime(day * 1000)
      const today = rows.filter((r) => utcDayKey(r.timestamp) === utcDayKey(day))
      expect(await countTodayRecords(OWN), label).toBe(today.length)
      expect(await queryTodayRecords(OWN), label).toEqual(today)
    }
    vi.useRealTimers()
  }

  it('holds while the log grows and stored days are rewritten, and after a reload', async () => {
    const written: QsoLog[] = []
    for (let batch = 0; batch < 8; batch++) {
      const records = Array.from({ length: 20 + rnd(60) }, randomRecord)
      // rewrite some stored days with other times, grids and relays
      for (let k = 0; k < 10 && written.length > 0; k++) {
        const old = written[rnd(written.length)]
        const dayStart = Math.floor(old.timestamp / 86400) * 86400
        records.push({ ...randomRecord(), toCallsign: old.toCallsign, timestamp: dayStart + rnd(86400) })
      }
      written.push(...records)
      await addRecords(records)
      if (batch % 3 === 0) await expectAllQueriesMatch('batch ' + batch)
    }
    await expectAllQueriesMatch('grown')
    // what a reload finds: the saved summary, read back
    await saveLogSummaries()
    dropSummaryCache()
    await expectAllQueriesMatch('saved')
  })
})

describe('formatters and labels', () => {
  const savedTz = process.env.TZ
  afterEach(() => {
    process.env.TZ = savedTz
  })

  it.each([
    [0, ''],
    [undefined, ''],
    [null, ''],
    [1455000, '145.5000'],
    [4386250, '438.6250'],
    [1, '0.0001'],
  ])('formatFrequencyMhz(%s) = %j', (value, text) => {
    expect(formatFrequencyMhz(value as number)).toBe(text)
  })

  it.each([
    ['UTC', '2025-03-07 23:59:59'],
    ['Asia/Shanghai', '2025-03-08 07:59:59'],
    ['America/Los_Angeles', '2025-03-07 15:59:59'],
  ])('formatDateTime in %s', (tz, text) => {
    process.env.TZ = tz
    expect(formatDateTime(utc(2025, 3, 7, 23, 59, 59))).toBe(text)
    expect(formatDateTime(0)).toBe('')
    expect(formatDateTime(undefined)).toBe('')
  })

  it('labels the log columns', () => {
    expect(logColumnLabels).toEqual({
      dailyIndex: '序号',
      timestamp: '日期',
      freqHz: '频率(MHz)',
      toCallsign: '对方呼号',
      toComment: '留言',
      mode: '模式',
      relayName: '中继',
    })
  })
})
