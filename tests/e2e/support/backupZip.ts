// A station backup ZIP built as the station expects it, for tests that restore one.
import initSqlJs from 'sql.js'
import { zipSync } from 'fflate'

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
  return Buffer.from(zipSync({ 'logBook_v1_active.db': bytes }))
}
