// @vitest-environment node
import 'fake-indexeddb/auto'
import { createRequire } from 'node:module'
import initSqlJs, { type SqlJsStatic } from 'sql.js'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'

const wasmPath = createRequire(import.meta.url).resolve('sql.js/dist/sql-wasm.wasm')
const engine = initSqlJs({ locateFile: () => wasmPath })
vi.mock('./sqlEngine', () => ({ loadSqlEngine: () => engine }))

const exportFile = vi.fn()
vi.mock('../platform/fileExchange', () => ({
  exportFile: (...args: unknown[]) => exportFile(...args),
}))

import { addRecords, clearLogDatabase } from './logDatabase'
import { buildBackupDatabase, buildRecordsDatabase, exportDatabaseFile, QSO_LOGS_SCHEMA } from './backupDatabase'

let SQL: SqlJsStatic
const DAY = 86400
const T0 = Date.UTC(2025, 2, 7, 9, 30, 0) / 1000

function rows(bytes: Uint8Array, sql: string): unknown[][] {
  const db = new SQL.Database(bytes)
  try {
    return db.exec(sql)[0]?.values ?? []
  } finally {
    db.close()
  }
}

beforeAll(async () => {
  SQL = await engine
})

beforeEach(() => {
  exportFile.mockReset()
  exportFile.mockResolvedValue({ platform: 'desktop', savedPath: '/x', displayPath: '/x' })
})

afterEach(async () => {
  await clearLogDatabase()
})

describe('buildBackupDatabase', () => {
  it('creates exactly the qso_logs table', async () => {
    const bytes = await buildBackupDatabase([{ timestamp: T0, toCallsign: 'K1' }])
    expect(rows(bytes, "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'")).toEqual([
      ['table', 'qso_logs', QSO_LOGS_SCHEMA],
    ])
    expect(rows(bytes, 'PRAGMA integrity_check')).toEqual([['ok']])
  })

  it('writes NULL for missing, empty, zero and not-a-number values and keeps the rest typed', async () => {
    const bytes = await buildBackupDatabase([
      {
        timestamp: T0,
        freqHz: 0,
        txFreqHz: NaN,
        fromCallsign: 'BG1ABC',
        fromGrid: '',
        toCallsign: 'K1',
        toComment: '',
        mode: 'FM',
        relayName: '中继',
      },
      {
        timestamp: T0 + 1,
        freqHz: 1455000,
        txFreqHz: 1455000,
        rxFreqHz: 1450000,
        fromCallsign: 'BG1ABC',
        fromGrid: 'OM89',
        toCallsign: 'K2',
        toGrid: 'PM01',
        toComment: '你好',
        mode: 'FM',
        relayName: 'R',
        relayAdmin: 'AB  ',
      },
    ])
    const columns = 'timestamp,freqHz,txFreqHz,rxFreqHz,fromCallsign,fromGrid,toCallsign,toGrid,toComment,mode,relayName,relayAdmin'
    const types = columns
      .split(',')
      .map((c) => `typeof(${c})`)
      .join(',')
    expect(rows(bytes, `SELECT logId, ${types} FROM qso_logs ORDER BY logId`)).toEqual([
      [1, 'integer', 'null', 'null', 'null', 'text', 'null', 'text', 'null', 'null', 'text', 'text', 'null'],
      [2, 'integer', 'integer', 'integer', 'integer', 'text', 'text', 'text', 'text', 'text', 'text', 'text', 'text'],
    ])
    expect(rows(bytes, `SELECT ${columns} FROM qso_logs WHERE logId = 2`)).toEqual([
      [T0 + 1, 1455000, 1455000, 1450000, 'BG1ABC', 'OM89', 'K2', 'PM01', '你好', 'FM', 'R', 'AB  '],
    ])
  })

  it('writes only values of the declared column types that a station can read', async () => {
    const bytes = await buildBackupDatabase([
      {
        timestamp: T0 + 0.5,
        freqHz: 1e300,
        txFreqHz: 1455000.5,
        rxFreqHz: -1,
        fromCallsign: 'BG1\u0000ABC',
        toCallsign: 'BA1\u202eXYZ',
        toComment: 'hi\u0007\nthere',
        relayName: '\u2067',
      },
      { timestamp: 1e300, freqHz: 3_000_000_001, toCallsign: 'K2X' },
    ])
    expect(
      rows(
        bytes,
        'SELECT typeof(timestamp), typeof(freqHz), typeof(txFreqHz), typeof(rxFreqHz), fromCallsign, toCallsign,' +
          ' toComment, typeof(relayName) FROM qso_logs ORDER BY logId',
      ),
    ).toEqual([
      ['null', 'null', 'null', 'null', 'BG1ABC', 'BA1XYZ', 'hi\nthere', 'null'],
      ['null', 'null', 'null', 'null', null, 'K2X', null, 'null'],
    ])
  })

  it('gives an empty table for no contacts', async () => {
    expect(rows(await buildBackupDatabase([]), 'SELECT count(*) FROM qso_logs')).toEqual([[0]])
  })
})

describe('buildRecordsDatabase and exportDatabaseFile', () => {
  it('numbers the records 1..n in key order: by UTC day, then contacted callsign', async () => {
    await addRecords([
      { fromCallsign: 'BG1ABC', toCallsign: 'ZZ1', timestamp: T0 },
      { fromCallsign: 'BG1ABC', toCallsign: 'AA1', timestamp: T0 + DAY },
      { fromCallsign: 'BG1ABC', toCallsign: 'AA1', timestamp: T0 + 60 },
      { fromCallsign: 'OTHER', toCallsign: 'XX', timestamp: T0 },
    ])
    const bytes = await buildRecordsDatabase('BG1ABC')
    expect(rows(bytes, 'SELECT logId, toCallsign, timestamp FROM qso_logs ORDER BY logId')).toEqual([
      [1, 'AA1', T0 + 60],
      [2, 'ZZ1', T0],
      [3, 'AA1', T0 + DAY],
    ])
  })

  it('fails without a callsign or data, before any save dialog', async () => {
    await expect(exportDatabaseFile('')).rejects.toThrow('必须指定呼号才能导出')
    await expect(exportDatabaseFile('NOBODY')).rejects.toThrow('没有数据可导出')
    expect(exportFile).not.toHaveBeenCalled()
  })

  it('saves the database bytes under the callsign name with the SQLite type', async () => {
    await addRecords([{ fromCallsign: 'BG1ABC/P', toCallsign: 'K1', timestamp: T0 }])
    const result = await exportDatabaseFile('BG1ABC/P')
    expect(result).toEqual({ platform: 'desktop', savedPath: '/x', displayPath: '/x' })
    const [name, data, type] = exportFile.mock.calls[0]
    expect(name).toMatch(/^BG1ABC_P-yvo-logs-\d+\.db$/)
    expect(type).toBe('application/x-sqlite3')
    expect(rows(data as Uint8Array, 'SELECT fromCallsign, toCallsign FROM qso_logs')).toEqual([['BG1ABC/P', 'K1']])
  })
})
