import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  addRecord,
  addRecords,
  clearLogDatabase,
  getAllRecords,
  getCallsignList,
  openLogDatabase,
  putRecords,
  recordExists,
  saveCallsignList,
  stripStoreKeys,
  utcDayKey,
} from './logDatabase'
import type { QsoLog } from './types'

const T0 = Date.UTC(2025, 2, 7, 12, 0, 0) / 1000 // 2025-03-07 12:00 UTC

function qso(over: Partial<QsoLog> = {}): QsoLog {
  return {
    logId: 7,
    timestamp: T0,
    freqHz: 1455000,
    txFreqHz: 1455000,
    rxFreqHz: 1450000,
    fromCallsign: 'BA1AA',
    fromGrid: 'OM89',
    toCallsign: 'BG2BB',
    toGrid: 'PN11',
    toComment: 'hi',
    mode: 'FM',
    relayName: 'R1',
    relayAdmin: 'ADM',
    ...over,
  }
}

async function version(): Promise<number> {
  return (await openLogDatabase()).version
}

async function rawRecords(callsign: string): Promise<Record<string, unknown>[]> {
  const db = await openLogDatabase()
  return new Promise((resolve, reject) => {
    const req = db.transaction('logs_from_' + callsign).objectStore('logs_from_' + callsign).getAll()
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => reject(req.error)
  })
}

function rawOpen(v?: number): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = v === undefined ? indexedDB.open('YvoLogsData') : indexedDB.open('YvoLogsData', v)
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => reject(req.error)
  })
}

beforeEach(async () => {
  await clearLogDatabase()
})

afterEach(() => {
  vi.restoreAllMocks()
})

describe('schema growth', () => {
  it('reaches version 2, 3, 4 and lists own callsigns in code-unit order', async () => {
    expect(await getCallsignList()).toEqual([])
    const db2 = await openLogDatabase()
    expect(db2.version).toBe(2)
    expect(Array.from(db2.objectStoreNames)).toEqual(['meta'])

    expect(await addRecord(qso({ fromCallsign: 'BG2XX' }))).toBe(1)
    expect(await version()).toBe(3)
    expect(await addRecord(qso({ fromCallsign: 'BA1AA' }))).toBe(1)
    expect(await version()).toBe(4)
    expect(await getCallsignList()).toEqual(['BA1AA', 'BG2XX'])

    // a further write for a known callsign changes nothing
    await addRecord(qso({ fromCallsign: 'BG2XX', toCallsign: 'X' }))
    expect(await version()).toBe(4)

    const db = await openLogDatabase()
    const tx = db.transaction('logs_from_BA1AA')
    const store = tx.objectStore('logs_from_BA1AA')
    expect(store.keyPath).toBe('dedupKey')
    expect(Array.from(store.indexNames).sort()).toEqual(['relayName', 'timestamp', 'toCallsign', 'toGrid', 'utcDate'])
    for (const name of Array.from(store.indexNames)) {
      expect(store.index(name).keyPath).toBe(name)
      expect(store.index(name).unique).toBe(false)
    }
  })

  it('keeps callsign text as received and sorts by code unit', async () => {
    await addRecords([qso({ fromCallsign: 'bd4a' }), qso({ fromCallsign: 'Z9Z' }), qso({ fromCallsign: 'BD4A' })])
    expect(await getCallsignList()).toEqual(['BD4A', 'Z9Z', 'bd4a'])
  })

  it('reads of an unknown own callsign create nothing', async () => {
    await addRecord(qso())
    const v = await version()
    expect(await getAllRecords('NOPE')).toEqual([])
    expect(await recordExists('NOPE', T0, 'BG2BB')).toBe(false)
    expect(await version()).toBe(v)
    expect(Array.from((await openLogDatabase()).objectStoreNames)).not.toContain('logs_from_NOPE')
  })

  it('shares one pending opening between callers', async () => {
    const dbs = await Promise.all([openLogDatabase(), openLogDatabase(), openLogDatabase()])
    expect(new Set(dbs).size).toBe(1)
    expect(dbs[0].version).toBe(2)
  })

  it('reopens after another connection upgrades the database', async () => {
    await addRecord(qso({ fromCallsign: 'A' }))
    const v = await version()
    const other = await rawOpen(v + 1) // our connection must step aside, or this blocks
    other.close()
    expect(await addRecord(qso({ fromCallsign: 'B' }))).toBe(1)
    expect(await version()).toBe(v + 2)
    expect(await getCallsignList()).toEqual(['A', 'B'])
  })
})

describe('concurrent writers', () => {
  it('first writes for two own callsigns at once both land and both stay listed', async () => {
    const counts = await Promise.all([
      addRecord(qso({ fromCallsign: 'A' })),
      addRecord(qso({ fromCallsign: 'B' })),
      addRecords([qso({ fromCallsign: 'C' }), qso({ fromCallsign: 'C', toCallsign: 'Y' })]),
    ])
    expect(counts).toEqual([1, 1, 2])
    expect(await getCallsignList()).toEqual(['A', 'B', 'C'])
    expect(await getAllRecords('A')).toHaveLength(1)
    expect(await getAllRecords('B')).toHaveLength(1)
    expect(await getAllRecords('C')).toHaveLength(2)
  })

  it('a read that meets the schema growth for a new own callsign still answers', async () => {
    await addRecords([qso({ fromCallsign: 'A' }), qso({ fromCallsign: 'A', toCallsign: 'Q' })])
    const [read, exists, written] = await Promise.all([
      getAllRecords('A'),
      recordExists('A', T0, 'Q'),
      addRecord(qso({ fromCallsign: 'B' })),
    ])
    expect(read).toHaveLength(2)
    expect(exists).toBe(true)
    expect(written).toBe(1)
  })

  it('merges concurrent list saves', async () => {
    await Promise.all([saveCallsignList(['B']), saveCallsignList(['A']), saveCallsignList(['C', 'A'])])
    expect(await getCallsignList()).toEqual(['A', 'B', 'C'])
  })
})

describe('stored records', () => {
  it('holds the keys first, then the twelve contact fields; drops logId and extras', async () => {
    await addRecord({ ...qso(), extra: 1 } as QsoLog)
    const [raw] = await rawRecords('BA1AA')
    expect(Object.keys(raw)).toEqual([
      'dedupKey',
      'utcDate',
      'timestamp',
      'freqHz',
      'txFreqHz',
      'rxFreqHz',
      'fromCallsign',
      'fromGrid',
      'toCallsign',
      'toGrid',
      'toComment',
      'mode',
      'relayName',
      'relayAdmin',
    ])
    expect(raw.dedupKey).toBe('2025-03-07_BG2BB')
    expect(raw.utcDate).toBe('2025-03-07')
    const { logId: _id, ...expected } = qso()
    expect(await getAllRecords('BA1AA')).toEqual([expected])
  })

  it('leaves absent fields absent and keys a missing contacted callsign as date + "_"', async () => {
    await addRecord({ timestamp: T0, fromCallsign: 'BA1AA' })
    const [raw] = await rawRecords('BA1AA')
    expect(raw).toEqual({ dedupKey: '2025-03-07_', utcDate: '2025-03-07', timestamp: T0, fromCallsign: 'BA1AA' })
    expect(await recordExists('BA1AA', T0)).toBe(true)
    expect(await recordExists('BA1AA', T0, '')).toBe(true)
  })

  it('keeps the last write of a day for one contacted callsign', async () => {
    await addRecord(qso({ timestamp: T0, toComment: 'first' }))
    await addRecords([qso({ timestamp: T0 + 60, toComment: 'second' }), qso({ timestamp: T0 - 60, toComment: 'third' })])
    const rows = await getAllRecords('BA1AA')
    expect(rows).toHaveLength(1)
    expect(rows[0].toComment).toBe('third')
  })

  it('reads back in key order without key fields', async () => {
    await addRecords([
      qso({ toCallsign: 'Z', timestamp: T0 }),
      qso({ toCallsign: 'A', timestamp: T0 + 86400 }),
      qso({ toCallsign: 'M', timestamp: T0 }),
    ])
    const rows = await getAllRecords('BA1AA')
    expect(rows.map((r) => r.toCallsign)).toEqual(['M', 'Z', 'A'])
    for (const r of rows) expect(r).not.toHaveProperty('dedupKey')
    expect(stripStoreKeys({ dedupKey: 'k', utcDate: 'd', timestamp: 1 })).toEqual({ timestamp: 1 })
  })

  it('drops records without an own callsign or a usable timestamp and does not count them', async () => {
    expect(await addRecord(qso({ fromCallsign: '' }))).toBe(0)
    expect(await addRecord(qso({ timestamp: Number.NaN }))).toBe(0)
    const n = await addRecords([
      qso({ toCallsign: 'OK' }),
      qso({ fromCallsign: undefined }),
      qso({ toCallsign: 'U', timestamp: undefined as unknown as number }),
      qso({ toCallsign: 'S', timestamp: '1700000000' as unknown as number }),
      qso({ toCallsign: 'I', timestamp: Infinity }),
      qso({ toCallsign: 'H', timestamp: 1e300 }),
    ])
    expect(n).toBe(1)
    expect((await getAllRecords('BA1AA')).map((r) => r.toCallsign)).toEqual(['OK'])
  })

  it('returns 50 for a page of a listed callsign without rewriting the list', async () => {
    await addRecord(qso())
    const put = vi.spyOn(IDBObjectStore.prototype, 'put')
    const page = Array.from({ length: 50 }, (_, i) => qso({ toCallsign: 'C' + i }))
    expect(await addRecords(page)).toBe(50)
    const listWrites = put.mock.calls.filter((args, i) => (put.mock.contexts[i] as IDBObjectStore).name === 'meta' && args[1] === 'callsignList')
    expect(listWrites).toHaveLength(0)
  })

  it('reads the list once for a run of batches, and lists the callsign again after a clear', async () => {
    const get = vi.spyOn(IDBObjectStore.prototype, 'get')
    const listReads = () => get.mock.calls.filter((args, i) => (get.mock.contexts[i] as IDBObjectStore).name === 'meta' && args[0] === 'callsignList').length
    for (let i = 0; i < 5; i++) await addRecords([qso({ toCallsign: 'C' + i }), qso({ fromCallsign: 'BG2XX', toCallsign: 'C' + i })])
    expect(listReads()).toBe(2)
    expect(await getCallsignList()).toEqual(['BA1AA', 'BG2XX'])
    await clearLogDatabase()
    await addRecords([qso({ toCallsign: 'D' })])
    expect(await getCallsignList()).toEqual(['BA1AA'])
    expect((await getAllRecords('BA1AA')).map((r) => r.toCallsign)).toEqual(['D'])
  })

  it('fails on an unknown store name', async () => {
    await expect(putRecords('other', [qso()])).rejects.toThrow('Object store other not found')
    expect(await putRecords('logs_from_BA1AA', [])).toBe(0)
  })
})

describe('write accounting', () => {
  it('a failing put lowers the count but the others land', async () => {
    await addRecord(qso({ toCallsign: 'DUP' }))
    const origPut = IDBObjectStore.prototype.put
    const origAdd = IDBObjectStore.prototype.add
    vi.spyOn(IDBObjectStore.prototype, 'put').mockImplementation(function (this: IDBObjectStore, value, key) {
      // an add of an existing key fails asynchronously with a ConstraintError
      if ((value as QsoLog).toCallsign === 'DUP') return origAdd.call(this, value, key)
      return origPut.call(this, value, key)
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const n = await putRecords('logs_from_BA1AA', [
      qso({ toCallsign: 'A1' }),
      qso({ toCallsign: 'DUP', toComment: 'new' }),
      qso({ toCallsign: 'A2', toComment: (() => 1) as unknown as string }), // cannot be cloned
      qso({ toCallsign: 'A3' }),
    ])
    expect(n).toBe(2)
    expect(warn).toHaveBeenCalled()
    vi.restoreAllMocks()
    const rows = await getAllRecords('BA1AA')
    expect(rows.map((r) => r.toCallsign)).toEqual(['A1', 'A3', 'DUP'])
    expect(rows.find((r) => r.toCallsign === 'DUP')!.toComment).toBe('hi')
  })

  it('counts nothing when the transaction aborts after the puts answered', async () => {
    await addRecord(qso({ toCallsign: 'KEEP' }))
    const origPut = IDBObjectStore.prototype.put
    vi.spyOn(IDBObjectStore.prototype, 'put').mockImplementation(function (this: IDBObjectStore, value, key) {
      const req = origPut.call(this, value, key)
      if ((value as QsoLog).toCallsign === 'LAST') req.addEventListener('success', () => this.transaction.abort())
      return req
    })
    await expect(
      addRecords([qso({ toCallsign: 'X1' }), qso({ toCallsign: 'LAST' })]),
    ).rejects.toBeTruthy()
    vi.restoreAllMocks()
    expect((await getAllRecords('BA1AA')).map((r) => r.toCallsign)).toEqual(['KEEP'])
  })

  it('a failing group still leaves the landed group listed', async () => {
    const origPut = IDBObjectStore.prototype.put
    vi.spyOn(IDBObjectStore.prototype, 'put').mockImplementation(function (this: IDBObjectStore, value, key) {
      const req = origPut.call(this, value, key)
      if ((value as QsoLog).fromCallsign === 'B') req.addEventListener('success', () => this.transaction.abort())
      return req
    })
    await expect(addRecords([qso({ fromCallsign: 'A' }), qso({ fromCallsign: 'B' })])).rejects.toBeTruthy()
    vi.restoreAllMocks()
    expect(await getAllRecords('A')).toHaveLength(1)
    expect(await getCallsignList()).toContain('A')
  })
})

describe('UTC day keys', () => {
  const zones = ['UTC', 'Asia/Shanghai', 'America/Los_Angeles', 'Pacific/Kiritimati', 'Pacific/Pago_Pago']
  const savedTz = process.env.TZ
  afterEach(() => {
    process.env.TZ = savedTz
  })

  it.each(zones)('splits 23:59:59 and 00:00:00 UTC into two days under TZ=%s', async (tz) => {
    process.env.TZ = tz
    const late = Date.UTC(2025, 2, 7, 23, 59, 59) / 1000
    const early = late + 1
    expect(utcDayKey(late)).toBe('2025-03-07')
    expect(utcDayKey(early)).toBe('2025-03-08')
    await addRecords([qso({ timestamp: late }), qso({ timestamp: early })])
    const keys = (await rawRecords('BA1AA')).map((r) => r.dedupKey)
    expect(keys).toEqual(['2025-03-07_BG2BB', '2025-03-08_BG2BB'])
    expect(await recordExists('BA1AA', late - 3600, 'BG2BB')).toBe(true)
    expect(await recordExists('BA1AA', early + 3600, 'BG2BB')).toBe(true)
  })

  it('puts 01:00 in UTC+8 on the previous UTC day', () => {
    process.env.TZ = 'Asia/Shanghai'
    const t = new Date(2025, 2, 8, 1, 0, 0).getTime() / 1000 // local time
    expect(new Date(t * 1000).getDate()).toBe(8)
    expect(utcDayKey(t)).toBe('2025-03-07')
  })
})

describe('clearing', () => {
  it('deletes everything and starts over at version 2', async () => {
    await addRecords([qso({ fromCallsign: 'A' }), qso({ fromCallsign: 'B' })])
    await clearLogDatabase()
    expect(await getCallsignList()).toEqual([])
    expect(await getAllRecords('A')).toEqual([])
    expect(await version()).toBe(2)
  })

  it('warns and resolves when another connection keeps the database open', async () => {
    await addRecord(qso())
    const other = await rawOpen()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    await clearLogDatabase()
    expect(warn).toHaveBeenCalledWith('IndexedDB删除被阻塞，可能有其他连接')
    other.close()
  })
})
