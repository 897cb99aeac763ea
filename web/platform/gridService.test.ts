import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  GRID_DB_NAME,
  MIN_REQUEST_INTERVAL_MS,
  REQUEST_TIMEOUT_MS,
  WebGridService,
  normalizeGrid,
  validateGrid,
} from './gridService'

const BASE = 'http://127.0.0.1:9'

interface FakeReply {
  status?: number
  body?: string
}

function okBody(data: Record<string, unknown>, retcode = 0, retmsg = 'ok'): string {
  return JSON.stringify({ retcode, retmsg, data })
}

function place(province: string) {
  return { province, city: province + '市', district: province + '区' }
}

/** A fetch stand-in that records each call's URL, start time and signal. */
function installFetch(answer: (url: string, signal: AbortSignal) => Promise<FakeReply> | FakeReply) {
  const calls: { url: string; at: number; signal: AbortSignal; accept?: string }[] = []
  const fetchMock = vi.fn(async (url: string, init: RequestInit) => {
    const signal = init.signal as AbortSignal
    calls.push({ url, at: Date.now(), signal, accept: (init.headers as Record<string, string>).Accept })
    const reply = await answer(url, signal)
    const status = reply.status ?? 200
    return { status, ok: status >= 200 && status < 300, text: async () => reply.body ?? '' } as Response
  })
  vi.stubGlobal('fetch', fetchMock)
  return calls
}

function readRecord(grid: string): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open(GRID_DB_NAME, 1)
    open.onupgradeneeded = () => open.result.createObjectStore('gridCache', { keyPath: 'grid' })
    open.onerror = () => reject(open.error)
    open.onsuccess = () => {
      const db = open.result
      const get = db.transaction('gridCache', 'readonly').objectStore('gridCache').get(grid)
      get.onsuccess = () => {
        db.close()
        resolve(get.result)
      }
      get.onerror = () => reject(get.error)
    }
  })
}

function writeRecord(record: { grid: string; data: unknown; cachedAt: number }): Promise<void> {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open(GRID_DB_NAME, 1)
    open.onupgradeneeded = () => open.result.createObjectStore('gridCache', { keyPath: 'grid' })
    open.onerror = () => reject(open.error)
    open.onsuccess = () => {
      const db = open.result
      const tx = db.transaction('gridCache', 'readwrite')
      tx.objectStore('gridCache').put(record)
      tx.oncomplete = () => {
        db.close()
        resolve()
      }
      tx.onerror = () => reject(tx.error)
    }
  })
}

/** Lets IndexedDB work on real macrotasks until `done` holds, without moving the fake clock. */
async function until(done: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !done(); i++) await new Promise((resolve) => setImmediate(resolve))
  expect(done()).toBe(true)
}

beforeEach(() => {
  // IndexedDB runs on real macrotasks; only the clocks the service uses are faked.
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  vi.setSystemTime(new Date('2026-03-01T08:00:00Z'))
  globalThis.indexedDB = new IDBFactory()
  localStorage.setItem('yvo_setting_gridApiBase', BASE + '/')
})

afterEach(() => {
  vi.clearAllTimers()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  localStorage.clear()
})

describe('validateGrid', () => {
  it.each([
    ['om89ew', null],
    [' OM89 ', null],
    ['OM89EW12', null],
    ['', '缺少 grid 参数'],
    [undefined, '缺少 grid 参数'],
    ['OM8', 'grid 长度必须在 4-8 字符之间且为偶数长度'],
    ['OM89E', 'grid 长度必须在 4-8 字符之间且为偶数长度'],
    ['OM89EW12AB', 'grid 长度必须在 4-8 字符之间且为偶数长度'],
    ['SM89', 'grid 前两位必须是 A-R 之间的字母'],
    ['O189', 'grid 前两位必须是 A-R 之间的字母'],
    ['OMX9', 'grid 第3-4位必须是数字'],
    ['OM89YZ', 'grid 第5-6位必须是 A-X 之间的字母'],
    ['OM8912', 'grid 第5-6位必须是 A-X 之间的字母'],
    ['OM89EW1A', 'grid 第7-8位必须是数字'],
  ])('%j', (input, error) => {
    const result = validateGrid(input)
    if (error === null) expect(result).toEqual({ valid: true, grid: normalizeGrid(input) })
    else expect(result).toEqual({ valid: false, error })
  })
})

describe('WebGridService.gridToAddress', () => {
  it('looks a lower-case locator up once, under its normalised form, and answers the place', async () => {
    const calls = installFetch(() => ({ body: okBody(place('浙江省')) }))
    const service = new WebGridService()
    await expect(service.gridToAddress('om89ew')).resolves.toEqual({ grid: 'OM89EW', ...place('浙江省') })
    expect(calls.map((c) => c.url)).toEqual([BASE + '/api/grid2addr/OM89EW'])
    expect(calls[0].accept).toBe('application/json')
    expect(await readRecord('OM89EW')).toEqual({ grid: 'OM89EW', data: place('浙江省'), cachedAt: Date.now() })
  })

  it.each([[''], ['  ']])('asks nothing and knows no place while no service is set (%j), but still answers from the cache', async (base) => {
    localStorage.setItem('yvo_setting_gridApiBase', base)
    const calls = installFetch(() => ({ body: okBody(place('x')) }))
    const service = new WebGridService()
    await writeRecord({ grid: 'OM89EW', data: place('浙江省'), cachedAt: Date.now() })
    for (let i = 0; i < 5; i++) await expect(service.gridToAddress('PM01')).resolves.toBeNull()
    await expect(service.gridToAddress('om89ew')).resolves.toEqual({ grid: 'OM89EW', ...place('浙江省') })
    expect(calls).toHaveLength(0)
  })

  it('rejects an invalid locator without asking the service', async () => {
    const calls = installFetch(() => ({ body: okBody(place('x')) }))
    await expect(new WebGridService().gridToAddress('SM89')).rejects.toThrow(
      'grid 格式错误: grid 前两位必须是 A-R 之间的字母',
    )
    expect(calls).toHaveLength(0)
  })

  it('sends one request for ten concurrent lookups of one new locator', async () => {
    let answer!: (reply: FakeReply) => void
    const calls = installFetch(() => new Promise<FakeReply>((resolve) => (answer = resolve)))
    const service = new WebGridService()
    const lookups = Array.from({ length: 10 }, () => service.gridToAddress('PM01aa'))
    await until(() => calls.length === 1)
    answer({ body: okBody(place('北京市')) })
    const results = await Promise.all(lookups)
    expect(results.every((r) => r?.province === '北京市' && r?.grid === 'PM01AA')).toBe(true)
    expect(calls).toHaveLength(1)
  })

  it('starts requests for different locators at least 600 ms apart', async () => {
    const calls = installFetch(() => ({ body: okBody(place('p')) }))
    const service = new WebGridService()
    const all = Promise.all(['OM89', 'PM01', 'PN20'].map((g) => service.gridToAddress(g)))
    await until(() => calls.length === 1)
    await vi.advanceTimersByTimeAsync(MIN_REQUEST_INTERVAL_MS - 1)
    await until(() => false).catch(() => {}) // give the other lookups every chance to run
    expect(calls).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(1)
    await until(() => calls.length === 2)
    await vi.advanceTimersByTimeAsync(MIN_REQUEST_INTERVAL_MS)
    await all
    expect(calls).toHaveLength(3)
    expect(calls[1].at - calls[0].at).toBeGreaterThanOrEqual(MIN_REQUEST_INTERVAL_MS)
    expect(calls[2].at - calls[1].at).toBeGreaterThanOrEqual(MIN_REQUEST_INTERVAL_MS)
  })

  it('caches nothing after a 429 and asks again on the next lookup', async () => {
    const calls = installFetch(() => ({ status: 429, body: '{"retcode":429,"retmsg":"slow down"}' }))
    const service = new WebGridService()
    await expect(service.gridToAddress('OM89')).rejects.toThrow(/^请求过于频繁，请稍后再试$/)
    expect(await readRecord('OM89')).toBeUndefined()
    const again = service.gridToAddress('OM89')
    const outcome = expect(again).rejects.toThrow('请求过于频繁，请稍后再试')
    await vi.advanceTimersByTimeAsync(MIN_REQUEST_INTERVAL_MS)
    await outcome
    expect(calls).toHaveLength(2)
  })

  it.each([
    ['retcode other than 0 with retmsg', { body: okBody({}, 1, '无效的网格') }, '无效的网格'],
    ['retcode other than 0 without retmsg', { body: okBody({}, 2, '') }, 'grid 转换失败'],
    ['success without data', { body: '{"retcode":0,"retmsg":"ok"}' }, 'ok'],
    ['a 200 reply that is not JSON', { body: '<html>gateway</html>' }, 'grid 转换失败'],
    ['HTTP error with a JSON retmsg', { status: 503, body: '{"retmsg":"维护中"}' }, '调用 grid2addr API 失败: 维护中'],
    ['HTTP error without JSON', { status: 500, body: 'oops' }, '调用 grid2addr API 失败: HTTP 500'],
    ['HTTP error with an empty retmsg', { status: 404, body: '{"retmsg":""}' }, '调用 grid2addr API 失败: HTTP 404'],
  ])('fails on %s', async (_name, reply, message) => {
    installFetch(() => reply)
    const service = new WebGridService()
    const error = await service.gridToAddress('OM89').catch((e: Error) => e)
    expect(error).toBeInstanceOf(Error)
    expect((error as Error).message).toBe(message)
    expect(await readRecord('OM89')).toBeUndefined()
  })

  it('reports a network failure with its message', async () => {
    installFetch(() => Promise.reject(new TypeError('Failed to fetch')))
    await expect(new WebGridService().gridToAddress('OM89')).rejects.toThrow(
      'grid 转换失败: 网络请求异常 (Failed to fetch)',
    )
  })

  it('aborts a request that never answers after 10 s and frees the locator', async () => {
    const calls = installFetch((_url, signal) => new Promise<FakeReply>(() => void signal))
    const service = new WebGridService()
    const first = service.gridToAddress('OM89')
    const failed = expect(first).rejects.toThrow('grid 转换失败: 网络请求异常 (请求超时)')
    await until(() => calls.length === 1)
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 1)
    expect(calls[0].signal.aborted).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await failed
    expect(calls[0].signal.aborted).toBe(true)

    // The lock is released: the next lookup of the same locator asks again.
    const second = service.gridToAddress('OM89').catch(() => undefined)
    await until(() => calls.length === 2)
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS)
    await second
  })

  it('serves from IndexedDB, not the service, once the sweep has dropped a 31-minute-old entry', async () => {
    const calls = installFetch(() => ({ body: okBody(place('浙江省')) }))
    const service = new WebGridService()
    await service.gridToAddress('OM89EW')
    // Mark the persistent copy so its answer can be told apart from the memory one.
    await writeRecord({ grid: 'OM89EW', data: place('从本地缓存'), cachedAt: Date.now() })

    await vi.advanceTimersByTimeAsync(31 * 60 * 1000)
    expect((await service.gridToAddress('OM89EW'))?.province).toBe('浙江省') // still in memory

    await vi.advanceTimersByTimeAsync(4 * 60 * 1000) // the sweep at 35 min drops it
    expect((await service.gridToAddress('OM89EW'))?.province).toBe('从本地缓存')
    expect(calls).toHaveLength(1)
  })

  it('forgets a failed open of the persistent cache and opens it again on the next lookup', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    installFetch(() => ({ body: okBody(place('p')) }))
    const real = indexedDB
    let failures = 1
    vi.stubGlobal('indexedDB', {
      open: (name: string, version: number) => {
        if (failures-- > 0) throw new Error('storage off')
        return real.open(name, version)
      },
      deleteDatabase: (name: string) => real.deleteDatabase(name),
    })
    const service = new WebGridService()
    await service.gridToAddress('OM89')
    // The read hit the failed open; the write after the lookup opened the cache afresh.
    expect(warn.mock.calls.map((c) => c[0])).toEqual(['[WebGridService] 读取本地缓存失败:'])
    vi.stubGlobal('indexedDB', real)
    expect(await readRecord('OM89')).toMatchObject({ grid: 'OM89', data: place('p') })
  })

  it('reaches the service normally when IndexedDB is missing', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.stubGlobal('indexedDB', undefined)
    installFetch(() => ({ body: okBody(place('p')) }))
    await expect(new WebGridService().gridToAddress('OM89')).resolves.toMatchObject({ province: 'p' })
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      '[WebGridService] 读取本地缓存失败:',
      '[WebGridService] 保存本地缓存失败:',
    ])
  })
})

describe('WebGridService.clearCache', () => {
  it('empties both caches', async () => {
    const calls = installFetch(() => ({ body: okBody(place('p')) }))
    const service = new WebGridService()
    await service.gridToAddress('OM89')
    await service.clearCache()
    expect(await readRecord('OM89')).toBeUndefined()
    const again = service.gridToAddress('OM89')
    await vi.advanceTimersByTimeAsync(MIN_REQUEST_INTERVAL_MS)
    await again
    expect(calls).toHaveLength(2)
  })

  it('completes when another connection blocks the deletion, and empties the memory cache', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const calls = installFetch(() => ({ body: okBody(place('p')) }))
    const service = new WebGridService()
    await service.gridToAddress('OM89')
    const other = await new Promise<IDBDatabase>((resolve) => {
      const open = indexedDB.open(GRID_DB_NAME, 1)
      open.onsuccess = () => resolve(open.result)
    })
    await service.clearCache()
    expect(warn).toHaveBeenCalledWith('[WebGridService] 删除 Grid 缓存数据库被阻塞')
    other.close() // lets the pending deletion finish

    const again = service.gridToAddress('OM89')
    await vi.advanceTimersByTimeAsync(MIN_REQUEST_INTERVAL_MS)
    await again
    expect(calls).toHaveLength(2)
  })
})
