// Exposes the log store's file formats to a driving test or benchmark as
// window.formats; every call answers plain data that survives page.evaluate.
import { addRecords, clearLogDatabase, getAllRecords } from '@/logstore/logDatabase'
import { buildAdifExport, readAdifContacts } from '@/logstore/adifExport'
import { buildBackupDatabase, buildRecordsDatabase } from '@/logstore/backupDatabase'
import { zipBackupDatabase } from '@/logstore/backupZip'
import { loadSqlEngine } from '@/logstore/sqlEngine'
import type { QsoLog } from '@/logstore/types'
import type { FormatsApi } from './api'

let lastAdif: Uint8Array | null = null
let prepared: QsoLog[] = []
let lastZip: Uint8Array | null = null

/** n contacts with distinct keys: 100 callsigns a day over consecutive UTC days. */
function syntheticContacts(n: number, own: string): QsoLog[] {
  const start = Date.UTC(2022, 0, 1) / 1000
  const out: QsoLog[] = []
  for (let i = 0; i < n; i++) {
    out.push({
      timestamp: start + Math.floor(i / 100) * 86400 + (i % 100) * 600,
      freqHz: 1440000 + (i % 400) * 100,
      txFreqHz: 1440000 + (i % 400) * 100,
      rxFreqHz: 0,
      fromCallsign: own,
      fromGrid: 'OM89ej',
      toCallsign: 'B' + String.fromCharCode(65 + (i % 26)) + (i % 100).toString().padStart(2, '0') + 'XYZ',
      toGrid: i % 3 === 0 ? '' : 'PM01ab',
      toComment: i % 2 === 0 ? '73，谢谢 QSO' : '',
      mode: 'FM',
      relayName: '中继' + (i % 50),
      relayAdmin: i % 5 === 0 ? 'BG1AD ' : '',
    })
  }
  return out
}

function toBase64(bytes: Uint8Array): string {
  let s = ''
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000))
  return btoa(s)
}

const formats: FormatsApi = {
  async seedSynthetic(n: number, own: string): Promise<number> {
    return addRecords(syntheticContacts(n, own))
  },
  async seed(records: QsoLog[]): Promise<number> {
    return addRecords(records)
  },
  async clear(): Promise<void> {
    await clearLogDatabase()
  },
  async startEngine(): Promise<boolean> {
    const SQL = await loadSqlEngine()
    const db = new SQL.Database()
    const ok = db.exec('SELECT 1')[0].values[0][0] === 1
    db.close()
    return ok
  },
  async prepare(n: number, own: string): Promise<number> {
    prepared = syntheticContacts(n, own)
    return prepared.length
  },
  async adifFormatPrepared(): Promise<number> {
    lastAdif = new TextEncoder().encode(buildAdifExport(prepared, '2.0.3', new Date()))
    return lastAdif.length
  },
  async databasePrepared(): Promise<number> {
    return (await buildBackupDatabase(prepared)).length
  },
  async zipPrepared(): Promise<number> {
    lastZip = await zipBackupDatabase(await buildBackupDatabase(prepared))
    return lastZip.length
  },
  async readLog(own: string): Promise<number> {
    return (await getAllRecords(own)).length
  },
  async adifExport(own: string): Promise<number> {
    const text = buildAdifExport(await getAllRecords(own), '2.0.3', new Date())
    lastAdif = new TextEncoder().encode(text)
    return lastAdif.length
  },
  async adifRead(): Promise<number> {
    const bytes = lastAdif ?? new Uint8Array()
    const file = { name: 'bench.adi', path: 'bench.adi', arrayBuffer: async () => bytes.slice().buffer }
    return (await readAdifContacts([file])).length
  },
  async databaseExport(own: string): Promise<number> {
    return (await buildRecordsDatabase(own)).length
  },
  async zipExport(own: string): Promise<number> {
    lastZip = await zipBackupDatabase(await buildRecordsDatabase(own))
    return lastZip.length
  },
  lastZipBase64(): string {
    return lastZip ? toBase64(lastZip) : ''
  },
  async postLastZip(url: string): Promise<{ status: number; body: string }> {
    const form = new FormData()
    form.append('file', new Blob([lastZip ?? new Uint8Array()], { type: 'application/zip' }), 'yvo-backup.zip')
    const res = await fetch(url, { method: 'POST', body: form })
    return { status: res.status, body: await res.text() }
  },
}

window.formats = formats
