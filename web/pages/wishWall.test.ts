import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { getPlatformServices } from '../platform/services'
import { WISH_STORAGE_KEY, type WishRecord } from './wishTypes'
import { newWishId, normalizeWish, sortWishes, useWishWallStore } from './wishWall'

const NOW = Date.UTC(2026, 2, 1, 10, 0, 0)

function record(fields: Partial<WishRecord>): WishRecord {
  return { id: 'w', title: 't', detail: '', author: '', status: 'pending', votes: 1, createdAt: NOW, updatedAt: NOW, ...fields }
}

const stored = (): WishRecord[] => JSON.parse(localStorage.getItem(WISH_STORAGE_KEY) ?? 'null')

beforeEach(() => {
  setActivePinia(createPinia())
  localStorage.clear()
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW)
})
afterEach(() => {
  vi.useRealTimers()
})

describe('normalizeWish', () => {
  it.each([
    [{ title: '  夜间模式 ', detail: ' d ', author: ' a ', status: 'done', votes: 3, id: 'x', createdAt: 5, updatedAt: 6 },
      { id: 'x', title: '夜间模式', detail: 'd', author: 'a', status: 'done', votes: 3, createdAt: 5, updatedAt: 6 }],
    [{ title: 't', id: 'x', status: 'maybe', votes: -4, createdAt: 5 },
      { id: 'x', title: 't', detail: '', author: '', status: 'pending', votes: 0, createdAt: 5, updatedAt: 5 }],
    [{ title: 't', id: 'x', votes: '7' }, { id: 'x', title: 't', detail: '', author: '', status: 'pending', votes: 0, createdAt: NOW, updatedAt: NOW }],
  ])('%j', (raw, expected) => {
    expect(normalizeWish(raw, NOW)).toEqual(expected)
  })

  it.each([[{ title: '   ' }], [{ detail: 'no title' }], [null], ['text'], [42]])('drops %j', (raw) => {
    expect(normalizeWish(raw, NOW)).toBeNull()
  })

  it('gives a missing id a new one: creation time and six base-36 characters', () => {
    expect(normalizeWish({ title: 't' }, NOW)!.id).toMatch(new RegExp('^wish-' + NOW + '-[0-9a-z]{6}$'))
    expect(newWishId(NOW, () => 0.5)).toBe('wish-' + NOW + '-i00000')
  })
})

describe('sorting', () => {
  it('orders by status, then votes, then newest first', () => {
    const list = [
      record({ id: 'done-many', status: 'done', votes: 99 }),
      record({ id: 'planned', status: 'planned', votes: 1 }),
      record({ id: 'old-new', votes: 1, createdAt: NOW - 1000 }),
      record({ id: 'fresh', votes: 1, createdAt: NOW }),
      record({ id: 'voted', votes: 2, createdAt: NOW - 5000 }),
    ]
    expect(sortWishes(list).map((w) => w.id)).toEqual(['voted', 'fresh', 'old-new', 'planned', 'done-many'])
    expect(list[0].id).toBe('done-many') // a copy; the list itself stays in its order
  })
})

describe('wishWall store', () => {
  it('reads once, keeps list order in storage and counts by state', async () => {
    localStorage.setItem(
      WISH_STORAGE_KEY,
      JSON.stringify([
        { id: 'a', title: 'A', status: 'planned', votes: 2, createdAt: 1 },
        { id: 'b', title: '', votes: 9 },
        { id: 'c', title: 'C', status: 'done', createdAt: 2 },
        { id: 'd', title: 'D', status: 'weird', votes: -3, createdAt: 3 },
      ]),
    )
    const store = useWishWallStore()
    expect(store.loaded).toBe(false)
    await store.loadWishes()
    expect(store.loaded).toBe(true)
    expect(store.wishes.map((w) => [w.id, w.status, w.votes])).toEqual([
      ['a', 'planned', 2],
      ['c', 'done', 0],
      ['d', 'pending', 0],
    ])
    expect(store.stats).toEqual({ total: 3, planned: 1, done: 1 })

    localStorage.setItem(WISH_STORAGE_KEY, '[]')
    await store.loadWishes()
    expect(store.wishes).toHaveLength(3) // the list in memory, not a second read

    const added = await store.addWish({ title: ' 新 ', detail: '', author: '' })
    expect(added).toMatchObject({ title: '新', status: 'pending', votes: 1, createdAt: NOW, updatedAt: NOW })
    expect(stored().map((w) => w.id)).toEqual([added!.id, 'a', 'c', 'd'])
    expect(store.sortedWishes.map((w) => w.id)).toEqual([added!.id, 'd', 'a', 'c'])
  })

  it('shows an empty wall for a stored text that is not JSON, with a warning, and replaces it on the next change', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    localStorage.setItem(WISH_STORAGE_KEY, '{garbled')
    const store = useWishWallStore()
    await store.loadWishes()
    expect(store.wishes).toEqual([])
    expect(store.loaded).toBe(true)
    expect(warn).toHaveBeenCalledWith('[WishWall] load failed:', expect.any(SyntaxError))
    await store.addWish({ title: 'x' })
    expect(stored().map((w) => w.title)).toEqual(['x'])
  })

  it('reads JSON that is not a list as an empty wall without a warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    localStorage.setItem(WISH_STORAGE_KEY, '{"title":"x"}')
    const store = useWishWallStore()
    await store.loadWishes()
    expect(store.wishes).toEqual([])
    expect(warn).not.toHaveBeenCalled()
  })

  it.each([['{"title":"x"}'], ['null']])('a stored %s leaves the wall open: the next post replaces it with a list of that wish', async (text) => {
    localStorage.setItem(WISH_STORAGE_KEY, text)
    const store = useWishWallStore()
    await store.loadWishes()
    expect(store.loaded).toBe(true)
    expect(store.loadError).toBe('')
    const added = await store.addWish({ title: 'x' })
    expect(stored()).toEqual([added])
  })

  it('a post made while the first read runs waits for it and keeps the stored wishes', async () => {
    localStorage.setItem(WISH_STORAGE_KEY, JSON.stringify([{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }]))
    const storage = getPlatformServices().storage
    const realRead = storage.read.bind(storage)
    let release!: () => void
    const gate = new Promise<void>((r) => (release = r))
    const get = vi.spyOn(storage, 'read').mockImplementationOnce(async (key) => {
      await gate
      return realRead(key)
    })
    const store = useWishWallStore()
    const loading = store.loadWishes()
    const posting = store.addWish({ title: 'early' })
    const voting = store.voteWish('a')
    await Promise.resolve()
    expect(JSON.parse(localStorage.getItem(WISH_STORAGE_KEY)!)).toHaveLength(2) // nothing written yet
    release()
    await Promise.all([loading, posting, voting])
    expect(stored().map((w) => [w.title, w.votes])).toEqual([
      ['early', 1],
      ['A', 1],
      ['B', 0],
    ])
    expect(get).toHaveBeenCalled()
  })

  it('a failed first read keeps the stored wishes: changes are refused until a read succeeds', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const before = JSON.stringify([{ id: 'a', title: 'A' }, { id: 'b', title: 'B' }])
    localStorage.setItem(WISH_STORAGE_KEY, before)
    const getItem = vi.spyOn(Storage.prototype, 'getItem').mockImplementationOnce(() => {
      throw new DOMException('denied', 'SecurityError')
    })
    const store = useWishWallStore()
    await store.loadWishes()
    expect(store.loaded).toBe(false)
    expect(store.loadError).toContain('未能读取本机存储中的愿望')
    expect(warn).toHaveBeenCalledWith('[WishWall] load failed:', expect.any(DOMException))

    getItem.mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError')
    })
    expect(await store.addWish({ title: 'lost?' })).toBeNull()
    await store.voteWish('a')
    await store.removeWish('b')
    getItem.mockRestore()
    expect(localStorage.getItem(WISH_STORAGE_KEY)).toBe(before)

    // Once the storage answers again, the next change reads it first and keeps both.
    const added = await store.addWish({ title: 'new' })
    expect(store.loaded).toBe(true)
    expect(store.loadError).toBe('')
    expect(stored().map((w) => w.id)).toEqual([added!.id, 'a', 'b'])
  })

  it('a change before any read triggers the read first', async () => {
    localStorage.setItem(WISH_STORAGE_KEY, JSON.stringify([{ id: 'a', title: 'A' }]))
    const store = useWishWallStore()
    await store.removeWish('missing')
    expect(stored().map((w) => w.id)).toEqual(['a'])
    expect(store.loaded).toBe(true)
  })

  it('votes and status changes stamp updatedAt; a vote on a done wish never lifts it above open ones', async () => {
    localStorage.setItem(
      WISH_STORAGE_KEY,
      JSON.stringify([
        { id: 'd', title: 'D', status: 'done', votes: 5, createdAt: 1, updatedAt: 1 },
        { id: 'p', title: 'P', status: 'planned', votes: 0, createdAt: 1, updatedAt: 1 },
      ]),
    )
    const store = useWishWallStore()
    await store.loadWishes()
    vi.setSystemTime(NOW + 1000)
    await store.voteWish('d')
    expect(store.wishes[0]).toMatchObject({ votes: 6, updatedAt: NOW + 1000 })
    expect(store.sortedWishes.map((w) => w.id)).toEqual(['p', 'd'])
    vi.setSystemTime(NOW + 2000)
    await store.setWishStatus('p', 'done')
    expect(stored()[1]).toMatchObject({ status: 'done', updatedAt: NOW + 2000 })
    expect(store.stats).toEqual({ total: 2, planned: 0, done: 2 })
  })

  it('an unknown id changes nothing, but removing it still stores the list', async () => {
    const store = useWishWallStore()
    await store.loadWishes()
    const set = vi.spyOn(getPlatformServices().storage, 'set')
    await store.voteWish('nope')
    await store.setWishStatus('nope', 'done')
    expect(set).not.toHaveBeenCalled()
    await store.removeWish('nope')
    expect(set).toHaveBeenCalledWith(WISH_STORAGE_KEY, '[]')
  })

  it('a refused write is reported, the wish stays in memory, and the next good write clears the report', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const store = useWishWallStore()
    await store.loadWishes()
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError')
    })
    const added = await store.addWish({ title: 'kept' })
    expect(added).not.toBeNull()
    expect(store.wishes.map((w) => w.title)).toEqual(['kept'])
    expect(store.saveError).toContain('未能写入本机存储')
    expect(warn).toHaveBeenCalledWith('[WishWall] save failed:', expect.any(Error))
    setItem.mockRestore()
    await store.voteWish(added!.id)
    expect(store.saveError).toBe('')
    expect(stored()).toHaveLength(1)
  })

  it('writes land in the order of the changes', async () => {
    const store = useWishWallStore()
    await store.loadWishes()
    const storage = getPlatformServices().storage
    const realSet = storage.set.bind(storage)
    const writes: number[] = []
    vi.spyOn(storage, 'set').mockImplementation(async (key, value) => {
      const n = JSON.parse(value).length
      // The first write is the slowest; it must still land first.
      if (n === 1) await new Promise((r) => setTimeout(r, 0))
      writes.push(n)
      return realSet(key, value)
    })
    vi.useRealTimers()
    await Promise.all([store.addWish({ title: 'one' }), store.addWish({ title: 'two' })])
    expect(writes).toEqual([1, 2])
    expect(stored().map((w) => w.title)).toEqual(['two', 'one'])
  })
})
