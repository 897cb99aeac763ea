// A station backup ZIP built as the station expects it, for tests that restore one,
// and the reverse: the contacts of a backup ZIP the program wrote.
import initSqlJs from 'sql.js'
import { unzipSync, zipSync } from 'fflate'

const BACKUP_ENTRY = 'logBook_v1_active.db'

/** The contacts of the archive's log, all logged by BG2XYZ on 438.5 MHz FM. */
export async function backupZip(contacts: { toCallsign: string; timestamp: number }[]): Promise<Buffer> {
  const SQL = await initSqlJs()
  const db = new SQL.Database()
  db.run(
    'CREATE TABLE qso_logs (logId INTEGER PRIMARY KEY,timestamp INTEGER,freqHz INTEGER,txFreqHz INTEGER,' +
      'rxFreqHz INTEGER,fromCallsign TEXT,fromGrid TEXT,toCallsign TEXT,toGrid TEXT,toComment TEXT,' +
      'mode TEXT,relayName TEXT,relayAdmin TEXT)',
  )
  for (const c of contacts) {
    db.run('INSERT INTO qso_logs (timestamp,freqHz,fromCallsign,toCallsign,mode) VALUES (?,?,?,?,?)', [
      c.timestamp,
      438500000,
      'BG2XYZ',
      c.toCallsign,
      'FM',
    ])
  }
  const bytes = db.export()
  db.close()
  return Buffer.from(zipSync({ [BACKUP_ENTRY]: bytes }))
}

export interface BackupRow {
  fromCallsign: string
  toCallsign: string
  timestamp: number
}

/** The entry names of a backup ZIP and the rows of its log, oldest first. */
export async function readBackupZip(zip: Uint8Array): Promise<{ entries: string[]; rows: BackupRow[] }> {
  const files = unzipSync(zip)
  const entries = Object.keys(files)
  const db = files[BACKUP_ENTRY]
  if (!db) return { entries, rows: [] }
  const SQL = await initSqlJs()
  const sql = new SQL.Database(db)
  try {
    const result = sql.exec('SELECT fromCallsign, toCallsign, timestamp FROM qso_logs ORDER BY timestamp, toCallsign')
    const rows = (result[0]?.values ?? []).map(([fromCallsign, toCallsign, timestamp]) => ({
      fromCallsign: String(fromCallsign),
      toCallsign: String(toCallsign),
      timestamp: Number(timestamp),
    }))
    return { entries, rows }
  } finally {
    sql.close()
  }
}
