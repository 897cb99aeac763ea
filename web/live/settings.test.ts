import 'fake-indexeddb/auto'
import { IDBFactory } from 'fake-indexeddb'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import type { QsoLog } from '../logstore/types'
import type { AddressEntry } from './types'

type Answer = { resolve: (v: unknown) => void; reject: (e: unknown) => void }

const mock = vi.hoisted(() => ({
  storage: new Map<string, string>(),
  /** Pending user-information requests, by the client's base URL, in order. */
  requests: [] as { baseUrl: string; answer: Answer }[],
  closed: [] as string[],
  todayRecords: null as null | (() => Promise<QsoLog[]>),
  counts: null as null | ((own: string) => Promise<Map<string, number>>),
}))

vi.mock('../platform/services', () => ({
  getPlatformServices: () => ({
    storage: {
      get: async (k: string) => mock.storage.get(k) ?? null,
      set: async (k: string, v: string) => void mock.storage.set(k, v),
    },
  }),
}))

vi.mock('../station/apiClient', () => ({
  StationApiClient: class {
    constructor(readonly baseUrl: string) {}
    getUserInfo() {
      return new Promise((resolve, reject) => mock.requests.push({ baseUrl: this.baseUrl, answer: { resolve, reject } }))
    }
    close() {
      mock.closed.push(this.baseUrl)
    }
  },
}))

vi.mock('../logstore/logQueries', () => ({
  queryTodayRecords: (..._args: unknown[]) => mock.todayRecords!(),
  getContactCounts: (own: string) => mock.counts!(own),
}))

const tick = () => new Promise<void>((r) => setTimeout(r, 0))
/** Waits until n user-information requests are pending. */
async function requestsPending(n: number) {
  for (let i = 0; i < 200 && mock.requests.length < n; i++) await tick()
  expect(mock.requests.length).toBeGreaterThanOrEqual(n)
}
function answerAll(info: unknown = { callsign: 'BG1OWN', uid: 9, wlanIP: '192.168.1.9' }) {
  for (const r of mock.requests.splice(0)) r.answer.resolve(info)
}
function failAll() {
  for (const r of mock.requests.splice(0)) r.answer.reject(new Error('Request timeout: user:getInfo'))
}

async function readRecord(): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open('YvoLogsStorage', 1)
    open.onupgradeneeded = () => open.result.createObjectStore('dirHandles')
    open.onsuccess = () => {
      const db = open.result
      const get = db.transaction('dirHandles').objectStore('dirHandles').get('yvoAddress')
      get.onsuccess = () => {
        db.close()
        resolve(get.result)
      }
      get.onerror = () => reject(get.error)
    }
  })
}

async function writeRecord(value: unknown): Promise<void> {
  return new Promise((resolve) => {
    const open = indexedDB.open('YvoLogsStorage', 1)
    open.onupgradeneeded = () => open.result.createObjectStore('dirHandles')
    open.onsuccess = () => {
      const db = open.result
      const tx = db.transaction('dirHandles', 'readwrite')
      tx.objectStore('dirHandles').put(value, 'yvoAddress')
      tx.oncomplete = () => {
        db.close()
        resolve()
      }
    }
  })
}

async function freshStore() {
  vi.resetModules()
  const mod = await import('./settings')
  const book = await import('./addressBook')
  setActivePinia(createPinia())
  return { store: mod.useSettingsStore(), book }
}

/** Waits until the condition holds (the store's background work landed). */
async function until(condition: () => boolean) {
  for (let i = 0; i < 200 && !condition(); i++) await tick()
  expect(condition()).toBe(true)
}

/** A store with addresses added (stations answering), numbered in order. */
async function storeWith(hosts: string[]) {
  const ctx = await freshStore()
  for (const h of hosts) {
    expect((await ctx.store.addYvoAddress('', h, 'ws')).success).toBe(true)
    await requestsPending(1)
    answerAll()
    await until(() => !!ctx.store.activeAddress?.userInfo)
  }
  return ctx
}

beforeEach(() => {
  globalThis.indexedDB = new IDBFactory()
  mock.storage.clear()
  mock.requests.length = 0
  mock.closed.length = 0
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
})

describe('stored book', () => {
  it('a first start with nothing stored answers false and writes nothing', async () => {
    const { store } = await freshStore()
    expect(await store.initYvoAddress()).toBe(false)
    expect(await readRecord()).toBeUndefined()
    expect(store.audioVolume).toBe(100)
    expect(store.prioritizeToday).toBe(false)
  })

  it.each([
    ['wss://10.0.0.2:8443', '10.0.0.2:8443', 'wss'],
    ['ws://station.lan/ws/', 'station.lan', 'ws'],
    ['192.168.1.5', '192.168.1.5', 'ws'],
  ])('migrates the old single-address text %s', async (legacy, host, protocol) => {
    await writeRecord(legacy)
    const { store } = await freshStore()
    const init = store.initYvoAddress()
    await requestsPending(1)
    expect(mock.requests[0].baseUrl).toBe(`${protocol}://${host}`)
    failAll()
    expect(await init).toBe(true)
    const [entry] = store.addressList
    expect(entry).toMatchObject({ host, name: host, protocol })
    expect(entry.numId).toBeUndefined()
    expect(store.activeAddressId).toBe(entry.id)
    expect(store.selectedAddressIds).toEqual([entry.id])
    const stored = await readRecord()
    expect(typeof stored).toBe('string')
    expect(JSON.parse(stored as string)).toEqual({
      addresses: [entry],
      activeId: entry.id,
      selectedIds: [entry.id],
      multiSelectMode: false,
    })
    expect(mock.closed).toEqual([`${protocol}://${host}`])
  })

  it('normalises a stored book without selection and starts with an empty book when the record is unusable', async () => {
    await writeRecord(JSON.stringify({ addresses: [{ id: 'a', name: 'A', host: 'h', protocol: 'ws', userInfo: { callsign: 'X', uid: 1, wlanIP: '' } }], activeId: 'a', multiSelectMode: 'yes' }))
    let { store } = await freshStore()
    expect(await store.initYvoAddress()).toBe(true)
    expect(store.selectedAddressIds).toEqual(['a'])
    expect(store.multiSelectMode).toBe(false)
    expect(mock.requests).toHaveLength(0) // user information already known

    await writeRecord({ structured: true })
    ;({ store } = await freshStore())
    expect(await store.initYvoAddress()).toBe(false)
  })

  it('an address added before the start-up read joins the stored entries, and the read does not undo it', async () => {
    const stored = { id: 'a', numId: 1, name: 'A', host: '10.0.0.1', protocol: 'ws', userInfo: { callsign: 'X', uid: 1, wlanIP: '' } }
    await writeRecord(JSON.stringify({ addresses: [stored], activeId: 'a', selectedIds: ['a'], multiSelectMode: false }))
    const { store } = await freshStore()
    const added = store.addYvoAddress('B', '10.0.0.2', 'ws')
    const init = store.initYvoAddress()
    expect(await added).toMatchObject({ success: true })
    // the added entry is the active one, still without user information, so the start asks too
    await requestsPending(2)
    answerAll()
    expect(await init).toBe(true)
    expect(store.addressList.map((e) => [e.host, e.numId])).toEqual([
      ['10.0.0.1', 1],
      ['10.0.0.2', 2],
    ])
    const book = JSON.parse((await readRecord()) as string)
    expect(book.addresses.map((e: { host: string }) => e.host)).toEqual(['10.0.0.1', '10.0.0.2'])
  })

  it('the start answers before the active station does; its answer fills in the user information later', async () => {
    await writeRecord(JSON.stringify({ addresses: [{ id: 'a', numId: 1, name: 'A', host: '10.0.0.3', protocol: 'ws' }], activeId: 'a' }))
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const { store } = await freshStore()
    const startedAt = Date.now()
    expect(await store.initYvoAddress()).toBe(true)
    expect(Date.now()).toBe(startedAt)
    expect(store.activeAddress!.userInfo).toBeUndefined()
    expect(mock.requests.map((r) => r.baseUrl)).toEqual(['ws://10.0.0.3'])
    setTimeout(() => answerAll({ callsign: 'BG6START', uid: 3 }), 4000)
    await vi.advanceTimersByTimeAsync(4000)
    for (let i = 0; i < 20 && mock.closed.length === 0; i++) await new Promise((r) => setImmediate(r))
    expect(store.activeAddress!.userInfo).toEqual({ callsign: 'BG6START', uid: 3, wlanIP: '' })
    expect(JSON.parse((await readRecord()) as string).addresses[0].userInfo.callsign).toBe('BG6START')
  })

  it('loads the preferences', async () => {
    for (const [text, volume] of [
      ['150', 150],
      ['300', 100],
      ['abc', 100],
      ['', 100],
      ['0', 0],
    ] as const) {
      mock.storage.set('yvo_audio_volume', text)
      mock.storage.set('yvo_prioritize_today', 'true')
      const { store } = await freshStore()
      await store.initYvoAddress()
      expect([text, store.audioVolume]).toEqual([text, volume])
      expect(store.prioritizeToday).toBe(true)
    }
  })
})

describe('address operations', () => {
  it('stores the bare host of a typed URL; the same host and protocol is a duplicate, the other protocol is not', async () => {
    const { store } = await freshStore()
    const first = await store.addYvoAddress('', 'http://10.0.0.2:8080/ws', 'ws')
    expect(first).toMatchObject({ success: true, message: '地址已添加', reconnect: true })
    expect(store.activeAddress).toMatchObject({ host: '10.0.0.2:8080', name: '10.0.0.2:8080', numId: 1 })
    expect(store.yvoAddress).toBe('10.0.0.2:8080')
    // The station's answer fills in the entry's user information afterwards.
    await requestsPending(1)
    expect(mock.requests[0].baseUrl).toBe('ws://10.0.0.2:8080')
    answerAll()
    await until(() => !!store.activeAddress?.userInfo)
    expect(store.activeAddress!.userInfo).toEqual({ callsign: 'BG1OWN', uid: 9, wlanIP: '192.168.1.9' })
    await until(() => mock.closed.length === 1)

    expect(await store.addYvoAddress('x', '10.0.0.2:8080', 'ws')).toEqual({ success: false, message: '该地址已存在' })
    const secure = store.addYvoAddress('secure', '10.0.0.2:8080', 'wss')
    await requestsPending(1)
    failAll() // a silent station never fails the add
    expect((await secure).success).toBe(true)
    await until(() => mock.closed.length === 2)
    expect(store.addressList).toHaveLength(2)
    expect(store.activeAddress).toMatchObject({ name: 'secure', protocol: 'wss', numId: 2 })
    expect(store.activeAddress!.userInfo).toBeUndefined()
    expect(store.protocol).toBe('wss')
  })

  it('rejects an invalid address and changes nothing', async () => {
    const { store } = await freshStore()
    expect(await store.addYvoAddress('', 'bad host!', 'ws')).toEqual({ success: false, message: '请输入有效的IP地址或域名' })
    expect(await readRecord()).toBeUndefined()
  })

  it('two overlapping adds of one host store it once', async () => {
    const { store } = await freshStore()
    const a = store.addYvoAddress('', '10.0.0.7', 'ws')
    const b = store.addYvoAddress('', '10.0.0.7', 'ws')
    const results = await Promise.all([a, b])
    await requestsPending(1)
    answerAll()
    expect(results.map((r) => r.success).sort()).toEqual([false, true])
    expect(results.find((r) => !r.success)!.message).toBe('该地址已存在')
    expect(JSON.parse((await readRecord()) as string).addresses).toHaveLength(1)
  })

  it('two overlapping adds of different hosts get different numbers; each keeps its own station\'s answer', async () => {
    const { store } = await freshStore()
    const a = store.addYvoAddress('', '10.0.0.7', 'ws')
    const b = store.addYvoAddress('', '10.0.0.8', 'ws')
    await Promise.all([a, b])
    await requestsPending(2)
    // The second station answers first.
    mock.requests.find((r) => r.baseUrl === 'ws://10.0.0.8')!.answer.resolve({ callsign: 'B' })
    await tick()
    mock.requests.find((r) => r.baseUrl === 'ws://10.0.0.7')!.answer.resolve({ callsign: 'A' })
    mock.requests.length = 0
    await until(() => store.addressList.every((e) => !!e.userInfo))
    await until(() => mock.closed.length === 2)
    const stored = JSON.parse((await readRecord()) as string)
    expect(
      stored.addresses.map((e: AddressEntry) => [e.host, e.numId, e.userInfo?.callsign]).sort(),
    ).toEqual([
      ['10.0.0.7', 1, 'A'],
      ['10.0.0.8', 2, 'B'],
    ])
  })

  it.each([
    ['answers after 3 s', 3_000, { callsign: 'BG5LATE' }],
    ['stays silent until the client gives up after 10 s', 10_000, null],
  ])('a station that %s: the entry is added, active and stored before it answers', async (_name, after, answer) => {
    // Only the clock and timers are fake; the stored book keeps its own scheduling.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] })
    const { store } = await freshStore()
    const startedAt = Date.now()
    const result = await store.addYvoAddress('late', '10.0.0.9', 'ws')
    expect(result).toMatchObject({ success: true, reconnect: true })
    expect(Date.now()).toBe(startedAt) // no time passed: the add did not wait for the station
    expect(store.activeAddress).toMatchObject({ name: 'late', host: '10.0.0.9', numId: 1 })
    expect(JSON.parse((await readRecord()) as string)).toMatchObject({ activeId: result.id, addresses: [{ host: '10.0.0.9' }] })

    const request = mock.requests.splice(0)[0]
    expect(request.baseUrl).toBe('ws://10.0.0.9')
    setTimeout(() => (answer ? request.answer.resolve(answer) : request.answer.reject(new Error('WebSocket connection failed'))), after)
    await vi.advanceTimersByTimeAsync(after)
    for (let i = 0; i < 20 && mock.closed.length === 0; i++) await new Promise((r) => setImmediate(r))
    expect(mock.closed).toEqual(['ws://10.0.0.9'])
    const stored = JSON.parse((await readRecord()) as string).addresses[0]
    if (answer) {
      expect(store.activeAddress!.userInfo).toEqual({ callsign: 'BG5LATE', uid: null, wlanIP: '' })
      expect(stored.userInfo.callsign).toBe('BG5LATE')
    } else {
      expect(store.activeAddress!.userInfo).toBeUndefined()
      expect(stored.userInfo).toBeUndefined()
      expect(console.error).toHaveBeenCalledWith('获取用户信息失败:', expect.any(Error))
    }
    expect(store.addressList).toHaveLength(1)
  })

  it('an entry deleted before its station answers is not brought back by the answer', async () => {
    const { store } = await freshStore()
    const { id } = await store.addYvoAddress('', '10.0.0.5', 'ws')
    await requestsPending(1)
    await store.deleteYvoAddress(id!)
    answerAll()
    await until(() => mock.closed.length === 1)
    expect(store.addressList).toHaveLength(0)
    expect(JSON.parse((await readRecord()) as string).addresses).toEqual([])
  })

  it('reuses the smallest free number after a delete', async () => {
    const { store } = await storeWith(['h1', 'h2', 'h3'])
    const two = store.addressList.find((a) => a.numId === 2)!
    await store.deleteYvoAddress(two.id)
    await store.addYvoAddress('', 'h4', 'ws')
    expect(store.addressList.map((a) => [a.host, a.numId])).toEqual([
      ['h1', 1],
      ['h3', 3],
      ['h4', 2],
    ])
  })

  it('deleting the active entry activates the first remaining one and asks for a reconnect', async () => {
    const { store } = await storeWith(['h1', 'h2', 'h3'])
    const [h1, h2, h3] = store.addressList.map((a) => a.id)
    await store.toggleAddressSelection(h1)
    await store.toggleAddressSelection(h3)
    expect(store.activeAddressId).toBe(h3)
    expect(await store.deleteYvoAddress(h3)).toEqual({ success: true, message: '地址已删除', reconnect: true })
    expect(store.activeAddressId).toBe(h1)
    expect(store.selectedAddressIds).toEqual([h1])
    expect(await store.deleteYvoAddress(h2)).toEqual({ success: true, message: '地址已删除', reconnect: false })
    expect(await store.deleteYvoAddress('nope')).toEqual({ success: false, message: '地址不存在' })
  })

  it('editing only the name keeps the user information and asks for no reconnect', async () => {
    const { store } = await storeWith(['h1'])
    const id = store.activeAddressId!
    expect(await store.updateYvoAddress(id, '', 'h1', 'ws')).toEqual({ success: true, message: '地址已更新' })
    expect(store.activeAddress!.userInfo!.callsign).toBe('BG1OWN')
    expect(store.activeAddress!.name).toBe('h1')
  })

  it('editing the host of the active entry drops the old station’s user information, refetches it and asks for a reconnect', async () => {
    const { store } = await storeWith(['h1', 'h2'])
    const [h1, h2] = store.addressList.map((a) => a.id)
    // A refresh of the old station is still under way while the host is edited.
    const oldRefresh = store.refreshUserInfo(h2)
    await requestsPending(1)
    const update = store.updateYvoAddress(h2, 'new', 'ws://h9/ws', 'ws')
    await requestsPending(2)
    expect(store.activeAddress!.userInfo).toBeUndefined()
    expect(mock.requests[1].baseUrl).toBe('ws://h9')
    mock.requests[0].answer.resolve({ callsign: 'OLD' })
    expect(await oldRefresh).toEqual({ success: false, message: '获取用户信息失败' })
    mock.requests[1].answer.resolve({ callsign: 'NEW' })
    mock.requests.length = 0
    expect(await update).toEqual({ success: true, message: '地址已更新', reconnect: true })
    expect(store.activeAddress).toMatchObject({ host: 'h9', name: 'new', userInfo: { callsign: 'NEW' } })

    // The same edit on an inactive entry needs no reconnect; a duplicate is refused.
    const other = store.updateYvoAddress(h1, '', 'h1', 'wss')
    await requestsPending(1)
    failAll()
    expect(await other).toEqual({ success: true, message: '地址已更新', reconnect: false })
    expect(await store.updateYvoAddress(h1, '', 'h9', 'ws')).toEqual({ success: false, message: '该地址已存在' })
  })

  it('select switches before the station answers, and even when it is silent; refresh reports a failure', async () => {
    const { store } = await storeWith(['h1', 'h2'])
    const h1 = store.addressList[0].id
    expect(await store.selectYvoAddress(h1)).toEqual({ success: true, message: '已切换到: h1', reconnect: true })
    expect(store.activeAddressId).toBe(h1)
    expect(JSON.parse((await readRecord()) as string).activeId).toBe(h1)
    await requestsPending(1)
    expect(mock.requests[0].baseUrl).toBe('ws://h1')
    failAll()
    await until(() => mock.closed.includes('ws://h1'))
    expect(store.activeAddress!.userInfo!.callsign).toBe('BG1OWN') // the older answer stays
    const ref = store.refreshUserInfo(h1)
    await requestsPending(1)
    failAll()
    expect(await ref).toEqual({ success: false, message: '获取用户信息失败' })
    const ok = store.refreshUserInfo(h1)
    await requestsPending(1)
    answerAll({ callsign: 'BG2X' })
    expect(await ok).toEqual({ success: true, message: '用户信息已更新' })
    expect(store.activeAddress!.userInfo).toEqual({ callsign: 'BG2X', uid: null, wlanIP: '' })

    // A station that answers the switch later fills in its user information and the book.
    await store.selectYvoAddress(store.addressList[1].id)
    await requestsPending(1)
    answerAll({ callsign: 'BG2NEW' })
    await until(() => store.activeAddress!.userInfo?.callsign === 'BG2NEW')
    await until(() => mock.closed.length === 6)
    expect(JSON.parse((await readRecord()) as string).addresses[1].userInfo.callsign).toBe('BG2NEW')
  })

  it('clearAllAddresses empties the book and asks for a reconnect only when it held any', async () => {
    const { store } = await storeWith(['h1'])
    expect(await store.clearAllAddresses()).toEqual({ success: true, reconnect: true })
    expect(store.activeAddress).toBeNull()
    expect(store.yvoAddress).toBe('')
    expect(store.protocol).toBe('ws')
    expect(await store.clearAllAddresses()).toEqual({ success: true, reconnect: false })
  })
})

describe('preferences', () => {
  it.each([
    ['abc', 100],
    [250, 200],
    [-5, 0],
    ['75', 75],
  ])('setAudioVolume(%s) stores %d', async (value, stored) => {
    const { store } = await freshStore()
    await store.setAudioVolume(value)
    expect(store.audioVolume).toBe(stored)
    expect(mock.storage.get('yvo_audio_volume')).toBe(String(stored))
  })

  it('stores the prioritise-today flag as text', async () => {
    const { store } = await freshStore()
    await store.setPrioritizeToday(true)
    expect(mock.storage.get('yvo_prioritize_today')).toBe('true')
    await store.setPrioritizeToday(false)
    expect(mock.storage.get('yvo_prioritize_today')).toBe('false')
  })
})

describe('derived values from the local log', () => {
  it.each(['UTC', 'Asia/Shanghai', 'America/Los_Angeles'])(
    'today is the UTC date whatever the time zone (%s)',
    async (tz) => {
      const saved = process.env.TZ
      process.env.TZ = tz
      try {
        vi.useFakeTimers({ toFake: ['Date'] })
        vi.setSystemTime(new Date('2026-03-02T00:30:00Z'))
        const today = Date.UTC(2026, 2, 2, 0, 5) / 1000
        const lastNight = Date.UTC(2026, 2, 1, 23, 59) / 1000
        mock.todayRecords = async () => [
          { timestamp: today, toCallsign: 'TODAY' },
          { timestamp: lastNight, toCallsign: 'YESTERDAY' },
          { timestamp: today, toCallsign: '' },
        ]
        const { store } = await freshStore()
        await store.loadTodayContactedCallsigns('BG1OWN')
        expect([...store.todayContactedCallsigns]).toEqual(['TODAY'])
      } finally {
        process.env.TZ = saved
      }
    },
  )

  it('an older load that finishes last does not replace the newer one', async () => {
    const answers: ((m: Map<string, number>) => void)[] = []
    mock.counts = () => new Promise((r) => answers.push(r))
    const { store } = await freshStore()
    const first = store.loadContactCounts('OLD')
    const second = store.loadContactCounts('NEW')
    answers[1](new Map([['N', 1]]))
    await second
    answers[0](new Map([['O', 5]]))
    await first
    expect([...store.contactCounts]).toEqual([['N', 1]])
  })

  it('a failed load logs and leaves empty values; no callsign gives empty values', async () => {
    mock.counts = async () => {
      throw new Error('db')
    }
    mock.todayRecords = async () => {
      throw new Error('db')
    }
    const { store } = await freshStore()
    await store.loadContactCounts('X')
    await store.loadTodayContactedCallsigns('X')
    expect(store.contactCounts.size).toBe(0)
    expect(store.todayContactedCallsigns.size).toBe(0)
    expect(console.error).toHaveBeenCalledWith('加载通联次数失败:', expect.any(Error))
    expect(console.error).toHaveBeenCalledWith('查询今日通联呼号失败:', expect.any(Error))
  })
})

describe('validateConnection', () => {
  class Sock {
    static last: Sock
    onopen: (() => void) | null = null
    onerror: (() => void) | null = null
    onclose: (() => void) | null = null
    closed = 0
    constructor(readonly url: string) {
      Sock.last = this
    }
    close() {
      this.closed++
    }
  }
  const make = (u: string) => new Sock(u) as unknown as WebSocket

  it('answers true on open, false on error or an early close, and false after 8000 ms of silence', async () => {
    vi.useFakeTimers()
    const { book } = await freshStore()
    const opened = book.validateConnection('https://10.0.0.2:8443/ws', 'wss', { createWebSocket: make })
    expect(Sock.last.url).toBe('wss://10.0.0.2:8443/ws')
    Sock.last.onopen!()
    Sock.last.onerror!() // only the first answer counts
    expect(await opened).toBe(true)
    expect(Sock.last.closed).toBeGreaterThan(0)

    const failed = book.validateConnection('h', 'ws', { createWebSocket: make })
    Sock.last.onclose!()
    expect(await failed).toBe(false)

    const silent = book.validateConnection('h', 'ws', { createWebSocket: make })
    const s = Sock.last
    let settled: boolean | null = null
    void silent.then((v) => (settled = v))
    await vi.advanceTimersByTimeAsync(7999)
    expect(settled).toBeNull()
    await vi.advanceTimersByTimeAsync(1)
    expect(settled).toBe(false)
    expect(s.closed).toBe(1)

    const thrown = book.validateConnection('h', 'ws', {
      createWebSocket: () => {
        throw new SyntaxError('bad')
      },
    })
    expect(await thrown).toBe(false)
  })
})
