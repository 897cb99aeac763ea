// The station's backup database: one SQLite table `qso_logs` written from contacts.
import type { SqlValue } from 'sql.js'
import { loadSqlEngine } from './sqlEngine'
import { cleanText, isSaneFrequency, isSaneTimestamp } from './contactCheck'
import { getAllRecords } from './logDatabase'
import { fileNamePart, NO_CALLSIGN_ERROR, NO_DATA_ERROR, unixNow } from './adifExport'
import { QSO_CONTACT_FIELDS, type QsoContactField, type QsoLog } from './types'
import { exportFile, type SavedFileResult } from '../platform/fileExchange'

export const QSO_LOGS_SCHEMA =
  'CREATE TABLE qso_logs (logId INTEGER PRIMARY KEY,timestamp INTEGER,freqHz INTEGER,txFreqHz INTEGER,' +
  'rxFreqHz INTEGER,fromCallsign TEXT,fromGrid TEXT,toCallsign TEXT,toGrid TEXT,toComment TEXT,' +
  'mode TEXT,relayName TEXT,relayAdmin TEXT)'

// The first four contact fields are the INTEGER columns; the rest are TEXT.
const NUMBER_COLUMNS: ReadonlySet<QsoContactField> = new Set(['timestamp', 'freqHz', 'txFreqHz', 'rxFreqHz'])

const INSERT =
  'INSERT INTO qso_logs (' +
  QSO_CONTACT_FIELDS.join(',') +
  ') VALUES (' +
  QSO_CONTACT_FIELDS.map(() => '?').join(',') +
  ')'

// The station reads NULL, not 0 or "", as "no value". A value the column cannot hold as
// an INTEGER (a fraction would be stored as REAL) or that no radio or clock gives is none.
function numberValue(column: QsoContactField, value: unknown): SqlValue {
  if (column === 'timestamp') return isSaneTimestamp(value) ? value : null
  return isSaneFrequency(value) ? value : null
}

function textValue(column: QsoContactField, value: unknown): SqlValue {
  if (value === undefined || value === null || value === '') return null
  const text = cleanText(String(value), column === 'toComment')
  return text === '' ? null : text
}

function rowValues(log: QsoLog): SqlValue[] {
  const source = log as unknown as Record<string, unknown>
  return QSO_CONTACT_FIELDS.map((c) => (NUMBER_COLUMNS.has(c) ? numberValue(c, source[c]) : textValue(c, source[c])))
}

/** Database file bytes holding the contacts in the given order; logId counts from 1. */
export async function buildBackupDatabase(logs: readonly QsoLog[]): Promise<Uint8Array> {
  const SQL = await loadSqlEngine()
  const db = new SQL.Database()
  try {
    db.run(QSO_LOGS_SCHEMA)
    const insert = db.prepare(INSERT)
    try {
      // One transaction for the whole table; per-row commits would dominate large logs.
      db.run('BEGIN')
      for (const log of logs) insert.run(rowValues(log))
      db.run('COMMIT')
    } finally {
      insert.free()
    }
    return db.export()
  } finally {
    db.close()
  }
}

/** Backup database of every record of one own callsign, in the local log's key order. */
export async function buildRecordsDatabase(ownCallsign: string): Promise<Uint8Array> {
  if (!ownCallsign) throw new Error(NO_CALLSIGN_ERROR)
  const logs = await getAllRecords(ownCallsign)
  if (logs.length === 0) throw new Error(NO_DATA_ERROR)
  return buildBackupDatabase(logs)
}

export async function exportDatabaseFile(ownCallsign: string): Promise<SavedFileResult> {
  const bytes = await buildRecordsDatabase(ownCallsign)
  return exportFile(fileNamePart(ownCallsign) + '-yvo-logs-' + unixNow() + '.db', bytes, 'application/x-sqlite3')
}
