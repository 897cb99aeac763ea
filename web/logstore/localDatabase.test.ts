import 'fake-indexeddb/auto'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createLocalDatabase } from './localDatabase'

// The three counts pass through to the real queries unless a test holds them.
vi.mock('./logQueries', async (importOriginal) => {
  const real = await importOriginal<typeof import('./logQueries')>()
  return {
    ...real,
    countAllRecords: vi.fn(real.countAllRecords),
    countTodayRecords: vi.fn(real.countTodayRecords),
    countUniqueCallsigns: vi.fn(real.countUniqueCallsigns),
  }
})
import { addRecords, clearLogDatabase } from './logDatabase'
import { getMonthStats, queryLogPage, queryOldFriends, queryTop20 } from './logQueries'
import * as logQueries from './logQueries'
import type { QsoLog } from './types'

const now = Date.UTC(2025, 2, 7, 12) / 1000

function qso(fromCallsign: string, toCallsign: string, timestamp: number): QsoLog {
  return { fromCallsign, toCallsign, timestamp }
}

beforeEach(async () => {
  vi.restoreAllMocks()
  vi.useRealTimers()
  await clearLogDatabase()
})

describe('localDatabase', () => {
  it('starts empty and finds nothing to restore in a fresh profile', async () => {
    const db = createLocalDatabase()
    expect(db).toMatchObject({
      dbLoaded: false,
      availableFromCallsigns: [],
      selectedFromCallsign: '',
      loading: false,
      totalLogs: 0,
      todayLogs: 0,
      uniqueCallsigns: 0,
    })
    expect(await db.tryRestoreDirectory()).toBe(false)
    expect(db.dbLoaded).toBe(false)
  })

  it('restores the stored own callsigns, selects the first and counts its log', async () => {
    await addRecords([
      qso('BG2B', 'X', now),
      qso('BA1A', 'X', now),
      qso('BA1A', 'Y', now),
      qso('BA1A', 'Y', now - 86400),
      qso('BA1A', '', now - 86400),
    ])
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(now * 1000)
    const db = createLocalDatabase()
    expect(await db.tryRestoreDirectory()).toBe(true)
    expect(db).toMatchObject({
      dbLoaded: true,
      availableFromCallsigns: ['BA1A', 'BG2B'],
      selectedFromCallsign: 'BA1A',
      totalLogs: 4,
      todayLogs: 2,
      uniqueCallsigns: 2,
    })
    db.selectedFromCallsign = 'BG2B'
    await db.updateStats()
    expect([db.totalLogs, db.todayLogs, db.uniqueCallsigns]).toEqual([1, 1, 1])
  })

  it('updateStats asks the three counts at once and sets them in order: total, today, distinct callsigns', async () => {
    const answers = [0, 1, 2].map(() => {
      let answer!: (n: number) => void
      const promise = new Promise<number>((resolve) => (answer = resolve))
      return { promise, answer }
    })
    vi.mocked(logQueries.countAllRecords).mockReturnValueOnce(answers[0].promise)
    vi.mocked(logQueries.countTodayRecords).mockReturnValueOnce(answers[1].promise)
    vi.mocked(logQueries.countUniqueCallsigns).mockReturnValueOnce(answers[2].promise)
    const db = createLocalDatabase()
    db.selectedFromCallsign = 'BA1A'
    const shown = () => [db.totalLogs, db.todayLogs, db.uniqueCallsigns]
    const done = db.updateStats()
    expect(vi.mocked(logQueries.countUniqueCallsigns)).toHaveBeenCalledWith('BA1A')
    const turn = () => new Promise((resolve) => setTimeout(resolve, 0))
    answers[2].answer(3)
    await turn()
    expect(shown()).toEqual([0, 0, 0])
    answers[0].answer(9)
    await turn()
    expect(shown()).toEqual([9, 0, 0])
    answers[1].answer(2)
    await done
    expect(shown()).toEqual([9, 2, 3])
  })

  it.each(['a later refresh', 'a clear'])('a count refresh overtaken by %s sets none of its figures', async (by) => {
    await addRecords([qso('BA1A', 'X', now), qso('BA1A', 'Y', now)])
    let answer!: (n: number) => void
    vi.mocked(logQueries.countAllRecords).mockReturnValueOnce(new Promise<number>((resolve) => (answer = resolve)))
    const db = createLocalDatabase()
    db.selectedFromCallsign = 'BA1A'
    const held = db.updateStats()
    if (by === 'a clear') {
      await db.clearAllData()
    } else {
      await clearLogDatabase()
      await db.updateStats()
    }
    expect([db.totalLogs, db.todayLogs, db.uniqueCallsigns]).toEqual([0, 0, 0])
    answer(2)
    await held
    expect([db.totalLogs, db.todayLogs, db.uniqueCallsigns]).toEqual([0, 0, 0])
  })

  it('updateStats does nothing without a selected callsign', async () => {
    await addRecords([qso('BA1A', 'X', now)])
    const db = createLocalDatabase()
    db.totalLogs = 9
    await db.updateStats()
    expect(db.totalLogs).toBe(9)
  })

  it('answers false and clears loading when the list cannot be read', async () => {
    await addRecords([qso('BA1A', 'X', now)])
    vi.spyOn(IDBObjectStore.prototype, 'get').mockImplementation(() => {
      throw new DOMException('broken', 'UnknownError')
    })
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const db = createLocalDatabase()
    db.loading = true
    expect(await db.tryRestoreDirectory()).toBe(false)
    expect(db.loading).toBe(false)
    expect(db.dbLoaded).toBe(false)
    expect(error).toHaveBeenCalled()
  })

  it('clearAllData empties the state and every query of the former callsign', async () => {
    await addRecords([qso('BA1A', 'X', now)])
    const db = createLocalDatabase()
    await db.tryRestoreDirectory()
    await db.clearAllData()
    expect(db).toMatchObject({
      dbLoaded: false,
      availableFromCallsigns: [],
      selectedFromCallsign: '',
      totalLogs: 0,
      todayLogs: 0,
      uniqueCallsigns: 0,
    })
    expect((await queryLogPage(1, 20, '', 'BA1A')).total).toBe(0)
    expect(await queryTop20('BA1A')).toEqual({ toCallsign: [], toGrid: [], relayName: [] })
    expect(await queryOldFriends('', 'BA1A')).toEqual([])
    expect((await getMonthStats('BA1A', 2025, 3)).yearTotal).toBe(0)
    expect(await db.tryRestoreDirectory()).toBe(false)
  })
})
