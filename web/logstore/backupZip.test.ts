// @vitest-environment node
import 'fake-indexeddb/auto'
import { createRequire } from 'node:module'
import initSqlJs, { type SqlJsStatic } from 'sql.js'
import { unzipSync } from 'fflate'
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import type { PickedFile } from '../platform/fileExchange'

const wasmPath = createRequire(import.meta.url).resolve('sql.js/dist/sql-wasm.wasm')
const engine = initSqlJs({ locateFile: () => wasmPath })
vi.mock('./sqlEngine', () => ({ loadSqlEngine: () => engine }))

const exportFile = vi.fn()
vi.mock('../platform/fileExchange', () => ({
  exportFile: (...args: unknown[]) => exportFile(...args),
}))

import { addRecords, clearLogDatabase } from './logDatabase'
import { BACKUP_ENTRY_NAME, convertAdifToBackupZip, exportBackupZip, zipBackupDatabase } from './backupZip'

let SQL: SqlJsStatic
const T0 = Date.UTC(2025, 2, 7, 9, 30, 0) / 1000

function picked(name: string, text: string): PickedFile {
  const bytes = new TextEncoder().encode(text)
  return { name, path: '/picked/' + name, arrayBuffer: async () => bytes.slice().buffer }
}

function savedZip(): { name: string; type: string; db: unknown[][] } {
  const [name, data, type] = exportFile.mock.calls[0] as [string, Uint8Array, string]
  const entries = unzipSync(data)
  expect(Object.keys(entries)).toEqual([BACKUP_ENTRY_NAME])
  const db = new SQL.Database(entries[BACKUP_ENTRY_NAME])
  try {
    return { name, type, db: db.exec('SELECT logId, fromCallsign, toCallsign FROM qso_logs ORDER BY logId')[0].values }
  } finally {
    db.close()
  }
}

beforeAll(async () => {
  SQL = await engine
})

beforeEach(() => {
  exportFile.mockReset()
  exportFile.mockResolvedValue({ platform: 'web', filename: 'f', displayPath: 'f' })
})

afterEach(async () => {
  await clearLogDatabase()
})

describe('zipBackupDatabase', () => {
  it('writes one deflated entry at the root holding the bytes unchanged', async () => {
    const bytes = new Uint8Array(4096).map((_, i) => i % 7)
    const zip = await zipBackupDatabase(bytes)
    const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength)
    expect(view.getUint32(0, true)).toBe(0x04034b50) // local file header
    expect(view.getUint16(8, true)).toBe(8) // deflate
    const nameLength = view.getUint16(26, true)
    expect(new TextDecoder().decode(zip.subarray(30, 30 + nameLength))).toBe(BACKUP_ENTRY_NAME)
    const entries = unzipSync(zip)
    expect(Object.keys(entries)).toEqual([BACKUP_ENTRY_NAME])
    expect(entries[BACKUP_ENTRY_NAME]).toEqual(bytes)
    // The end-of-central-directory record counts a single entry.
    const eocd = zip.byteLength - 22
    expect(view.getUint32(eocd, true)).toBe(0x06054b50)
    expect(view.getUint16(eocd + 10, true)).toBe(1)
  })
})

describe('exportBackupZip', () => {
  it('saves the local log of the callsign as a backup ZIP', async () => {
    await addRecords([
      { fromCallsign: 'BG1ABC', toCallsign: 'K2', timestamp: T0 },
      { fromCallsign: 'BG1ABC', toCallsign: 'K1', timestamp: T0 },
    ])
    await exportBackupZip('BG1ABC')
    const saved = savedZip()
    expect(saved.name).toMatch(/^BG1ABC-yvo-backup-\d+\.zip$/)
    expect(saved.type).toBe('application/zip')
    expect(saved.db).toEqual([
      [1, 'BG1ABC', 'K1'],
      [2, 'BG1ABC', 'K2'],
    ])
  })

  it('fails without a callsign before any save dialog', async () => {
    await expect(exportBackupZip('')).rejects.toThrow('必须指定呼号才能导出')
    expect(exportFile).not.toHaveBeenCalled()
  })
})

describe('convertAdifToBackupZip', () => {
  const noStation = picked('a.adi', '<CALL:2>K1<QSO_DATE:8>20250307<TIME_ON:4>0930<EOR>\n<COMMENT:4>none<EOR>')
  const portable = picked(
    'b.adi',
    'log\n<EOH>\n<CALL:2>K2<STATION_CALLSIGN:8>BG1ABC/P<EOR><CALL:2>K2<STATION_CALLSIGN:8>BG1ABC/P<EOR>',
  )

  it('keeps every usable record once in file order and names the file after the first station callsign', async () => {
    await convertAdifToBackupZip([noStation, portable])
    const saved = savedZip()
    expect(saved.name).toMatch(/^BG1ABC_P-adif-to-yvo-backup-\d+\.zip$/)
    expect(saved.type).toBe('application/zip')
    expect(saved.db).toEqual([
      [1, null, 'K1'],
      [2, 'BG1ABC/P', 'K2'],
      [3, 'BG1ABC/P', 'K2'],
    ])
  })

  it.each([
    ['FALL/BACK', /^FALL_BACK-adif-to-yvo-backup-\d+\.zip$/],
    ['', /^yvo-adif-to-yvo-backup-\d+\.zip$/],
  ])('without a station callsign uses the fallback %j', async (fallback, pattern) => {
    await convertAdifToBackupZip([noStation], fallback)
    expect(exportFile.mock.calls[0][0]).toMatch(pattern)
  })

  it('fails and saves nothing when no record is usable', async () => {
    await expect(convertAdifToBackupZip([picked('e.adi', '<COMMENT:1>x<EOR><EOR>')])).rejects.toThrow(
      'ADIF文件中没有可转换的通联记录',
    )
    expect(exportFile).not.toHaveBeenCalled()
  })

  it('passes on the read error of a broken file', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    await expect(convertAdifToBackupZip([noStation, picked('x.adi', '<FREQ:z>1')])).rejects.toThrow(
      '解析ADIF文件 x.adi 失败: Invalid field width near byte 0: FREQ:z',
    )
    expect(exportFile).not.toHaveBeenCalled()
  })
})
