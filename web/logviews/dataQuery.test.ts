import { beforeEach, describe, expect, it, vi } from 'vitest'
import type { LogPage, LogRow, OldFriend } from '../logstore/types'

const q = vi.hoisted(() => ({
  queryLogPage: vi.fn(),
  queryTop20: vi.fn(),
  queryOldFriends: vi.fn(),
  getCallsignRecords: vi.fn(),
}))
vi.mock('../logstore/logQueries', () => q)

import { createDataQuery } from './dataQuery'
import { createCallsignRecords } from './callsignRecords'
import { deferred } from '../frame/testing/deferred'

function rows(page: number, n: number): LogRow[] {
  return Array.from({ length: n }, (_, i) => ({ timestamp: 1_700_000_000 - (page * 100 + i), toCallsign: 'P' + page + 'R' + i, dailyIndex: i + 1 }))
}
function logPage(page: number, total: number): LogPage {
  const totalPages = Math.ceil(total / 20)
  const n = page <= totalPages ? Math.min(20, total - (page - 1) * 20) : 0
  return { data: rows(page, n), total, page, pageSize: 20, totalPages, columns: [] }
}
function friends(n: number): OldFriend[] {
  return Array.from({ length: n }, (_, i) => ({ toCallsign: 'F' + i, toGrid: 'OM89', count: n - i, firstTime: 1, latestTime: 2 }))
}

beforeEach(() => {
  for (const f of Object.values(q)) f.mockReset()
  q.queryLogPage.mockImplementation(async (page: number) => logPage(page, 55))
  q.queryTop20.mockResolvedValue({ toCallsign: [], toGrid: [], relayName: [] })
  q.queryOldFriends.mockResolvedValue(friends(60))
})

describe('executeQuery', () => {
  it.each([
    ['', true],
    ['BG5ZZZ', false],
  ])('own callsign %j, loaded %s: nothing changes, not even loading', async (own, loaded) => {
    const d = createDataQuery()
    const p = d.executeQuery(own, loaded)
    expect(d.loading).toBe(false)
    await p
    expect(q.queryLogPage).not.toHaveBeenCalled()
    expect(d.queryResult).toBeNull()
  })

  it('runs the query of the current type and clears the other two results', async () => {
    const d = createDataQuery()
    d.searchKeyword = '  ba1  '
    d.filterDate = '2024-05-01'
    const p = d.executeQuery('BG5ZZZ', true)
    expect(d.loading).toBe(true)
    await p
    expect(d.loading).toBe(false)
    expect(q.queryLogPage).toHaveBeenCalledWith(1, 20, 'ba1', 'BG5ZZZ', '2024-05-01')
    expect(d.totalPages).toBe(3)
    expect(d.totalRecords).toBe(55)

    d.currentQueryType = 'top20Summary'
    await d.executeQuery('BG5ZZZ', true)
    expect(d.top20Result).not.toBeNull()
    expect(d.queryResult).toBeNull()
    expect(d.totalPages).toBe(0)

    d.currentQueryType = 'oldFriends'
    d.oldFriendsSearchKeyword = '   '
    await d.executeQuery('BG5ZZZ', true)
    expect(q.queryOldFriends).toHaveBeenCalledWith('', 'BG5ZZZ')
    expect(d.top20Result).toBeNull()
    expect(d.oldFriendsResult).toMatchObject({ total: 60, page: 1, pageSize: 25, totalPages: 3 })
    expect(d.oldFriendsResult!.data).toHaveLength(25)
  })

  it('a failure leaves the error text and no result; the next success clears it', async () => {
    const d = createDataQuery()
    d.currentQueryType = 'oldFriends'
    await d.executeQuery('BG5ZZZ', true)
    q.queryOldFriends.mockRejectedValueOnce(new Error('Object store gone'))
    await d.executeQuery('BG5ZZZ', true)
    expect(d.error).toBe('查询失败: Object store gone')
    expect(d.oldFriendsResult).toBeNull()
    expect(d.oldFriendsAllData).toHaveLength(60)
    expect(d.loading).toBe(false)
    await d.executeQuery('BG5ZZZ', true)
    expect(d.error).toBeNull()
  })

  it('only the latest of overlapping queries sets the results', async () => {
    const d = createDataQuery()
    const slow = deferred<LogPage>()
    const fast = deferred<LogPage>()
    q.queryLogPage.mockReturnValueOnce(slow.promise).mockReturnValueOnce(fast.promise)
    d.searchKeyword = 'a'
    const first = d.executeQuery('BG5ZZZ', true)
    d.searchKeyword = 'ab'
    const second = d.executeQuery('BG5ZZZ', true)
    fast.resolve(logPage(1, 3))
    await second
    expect(d.loading).toBe(false)
    slow.resolve(logPage(1, 55))
    await first
    expect(d.totalRecords).toBe(3)
    // a stale failure does not overwrite either
    const late = deferred<LogPage>()
    q.queryLogPage.mockReturnValueOnce(late.promise).mockResolvedValueOnce(logPage(1, 7))
    const a = d.executeQuery('BG5ZZZ', true)
    await d.executeQuery('BG5ZZZ', true)
    late.reject(new Error('late'))
    await a
    expect(d.error).toBeNull()
    expect(d.totalRecords).toBe(7)
  })
})

describe('paging', () => {
  it('goToPage ignores 0 and pages past the end', async () => {
    const d = createDataQuery()
    d.goToPage(2)
    expect(d.currentPage).toBe(1)
    await d.executeQuery('BG5ZZZ', true)
    for (const p of [0, 4]) d.goToPage(p)
    expect(d.currentPage).toBe(1)
    d.goToPage(3)
    expect(d.currentPage).toBe(3)
  })

  it('loadMoreData appends pages 2 and 3 keeping page 1; a later query shows page 3 alone', async () => {
    const d = createDataQuery()
    await d.executeQuery('BG5ZZZ', true)
    await d.loadMoreData('BG5ZZZ', true)
    await d.loadMoreData('BG5ZZZ', true)
    expect(d.currentPage).toBe(3)
    expect(d.queryResult!.page).toBe(1)
    expect(d.queryResult!.data).toHaveLength(55)
    expect(d.queryResult!.data[20].toCallsign).toBe('P2R0')
    q.queryLogPage.mockClear()
    await d.loadMoreData('BG5ZZZ', true) // last page: nothing
    expect(q.queryLogPage).not.toHaveBeenCalled()
    await d.executeQuery('BG5ZZZ', true)
    expect(d.queryResult!.page).toBe(3)
    expect(d.queryResult!.data).toHaveLength(15)
  })

  it.each([
    ['a page chosen in the pager', (d: ReturnType<typeof createDataQuery>) => d.goToPage(2), 2, 20],
    ['a new search from page 1', (d: ReturnType<typeof createDataQuery>) => (d.currentPage = 1), 1, 20],
  ])('after load-more, %s shows that page alone', async (_label, move, page, rowsShown) => {
    const d = createDataQuery()
    await d.executeQuery('BG5ZZZ', true)
    await d.loadMoreData('BG5ZZZ', true)
    await d.loadMoreData('BG5ZZZ', true)
    move(d)
    await d.executeQuery('BG5ZZZ', true)
    expect(d.queryResult!.page).toBe(page)
    expect(d.queryResult!.data).toHaveLength(rowsShown)
  })

  it('a failing load-more only logs', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {})
    const d = createDataQuery()
    await d.executeQuery('BG5ZZZ', true)
    q.queryLogPage.mockRejectedValueOnce(new Error('x'))
    await d.loadMoreData('BG5ZZZ', true)
    expect(err).toHaveBeenCalledWith('加载更多数据失败:', expect.any(Error))
    expect(d.currentPage).toBe(1)
    expect(d.queryResult!.data).toHaveLength(20)
    expect(d.error).toBeNull()
  })
})

describe('old-friends window', () => {
  it('widens 25, 50, 60 and then stays', async () => {
    const d = createDataQuery()
    d.currentQueryType = 'oldFriends'
    await d.executeQuery('BG5ZZZ', true)
    const sizes = [d.oldFriendsResult!.data.length]
    for (let i = 0; i < 3; i++) {
      d.loadMoreOldFriends()
      sizes.push(d.oldFriendsResult!.data.length)
    }
    expect(sizes).toEqual([25, 50, 60, 60])
    expect(d.oldFriendsHasMore).toBe(false)
    expect(d.oldFriendsResult).toMatchObject({ total: 60, page: 1, pageSize: 25, totalPages: 3 })
    await d.executeQuery('BG5ZZZ', true)
    expect(d.oldFriendsDisplayCount).toBe(25)
    expect(d.oldFriendsHasMore).toBe(true)
  })
})

describe('callsignRecords', () => {
  it('opens with its rows, clears the highlight on close and reloads on demand', async () => {
    const list = { data: [{ timestamp: 5, toCallsign: 'BA1AA' }], total: 1, columns: [] }
    const gate = deferred<typeof list>()
    q.getCallsignRecords.mockReturnValueOnce(gate.promise)
    const c = createCallsignRecords()
    const opening = c.showCallsignRecordsModal('BA1AA', 'BG5ZZZ', 5)
    expect(c.showCallsignModal).toBe(false)
    gate.resolve(list)
    await opening
    expect(c.showCallsignModal).toBe(true)
    expect(c.highlightTimestamp).toBe(5)
    expect(q.getCallsignRecords).toHaveBeenCalledWith('BA1AA', 'BG5ZZZ')
    c.closeCallsignModal()
    expect(c.highlightTimestamp).toBeNull()
    expect(c.currentCallsign).toBe('BA1AA')
    q.getCallsignRecords.mockResolvedValue({ data: [], total: 0, columns: [] })
    await c.loadCallsignRecords('BG5ZZZ')
    expect(c.callsignRecords!.total).toBe(0)
    await c.showCallsignRecordsModal('BA1AA', 'BG5ZZZ')
    expect(c.highlightTimestamp).toBeNull()
  })

  it('a failing read passes the failure on and the dialog stays shut', async () => {
    q.getCallsignRecords.mockRejectedValueOnce(new Error('gone'))
    const c = createCallsignRecords()
    await expect(c.showCallsignRecordsModal('BA1AA', 'BG5ZZZ')).rejects.toThrow('gone')
    expect(c.showCallsignModal).toBe(false)
  })
})
