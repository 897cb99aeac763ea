// ADIF export of one own callsign's local log, and reading picked ADIF files into
// contacts for the backup conversion.
import { adifRecordToContact, bandForFrequency, formatAdi, parseAdi, type AdifRecord } from './adif'
import { getAllRecords } from './logDatabase'
import type { QsoLog } from './types'
import { cleanText, isSaneFrequency, MAX_TIMESTAMP } from './contactCheck'
import { exportFile, type PickedFile, type SavedFileResult } from '../platform/fileExchange'

/**
 * Written before the first header field: a file that begins with "<" has no header
 * under the ADIF rules, so other readers would take our header fields for a record.
 */
export const ADIF_HEADER_TEXT = 'ADIF export from YVO Dashboard'

export const NO_CALLSIGN_ERROR = '必须指定呼号才能导出'
export const NO_DATA_ERROR = '没有数据可导出'

/**
 * A callsign as part of a file name: every run of characters other than ASCII
 * letters, digits, "_" and "-" becomes one "_" (a portable "BG1ABC/P" holds a "/").
 */
export function fileNamePart(callsign: string): string {
  return callsign.replace(/[^A-Za-z0-9_-]+/g, '_')
}

export function unixNow(): number {
  return Math.floor(Date.now() / 1000)
}

function pad2(n: number): string {
  return n < 10 ? '0' + n : String(n)
}

function utcParts(unixSeconds: number): { date: string; time: string } {
  // Whole seconds in the range the contact check takes; anything else (a year past 9999
  // would write "NaN") counts as unknown, like a missing time.
  const ok = Number.isFinite(unixSeconds) && unixSeconds >= 0 && unixSeconds < MAX_TIMESTAMP
  const d = new Date((ok ? Math.floor(unixSeconds) : 0) * 1000)
  return {
    date: d.getUTCFullYear() + pad2(d.getUTCMonth() + 1) + pad2(d.getUTCDate()),
    time: pad2(d.getUTCHours()) + pad2(d.getUTCMinutes()) + pad2(d.getUTCSeconds()),
  }
}

function frequencyText(freqHz: number | undefined): string {
  return isSaneFrequency(freqHz) ? (freqHz / 10000).toFixed(4) : ''
}

// Records stored before the contact check refused these characters may still hold them.
function text(value: string | undefined, freeText = false): string {
  return value ? cleanText(value, freeText) : ''
}

/** The ADIF fields of one exported contact, in writing order. */
export function contactToAdifRecord(log: QsoLog, position: number): AdifRecord {
  const { date, time } = utcParts(log.timestamp)
  const record: AdifRecord = {
    CALL: text(log.toCallsign),
    STATION_CALLSIGN: text(log.fromCallsign),
    QSO_DATE: date,
    TIME_ON: time,
    FREQ: frequencyText(log.freqHz),
    BAND: isSaneFrequency(log.freqHz) ? bandForFrequency(log.freqHz) : '',
    MODE: 'FM',
    RST_SENT: '59',
    RST_RCVD: '59',
    COMMENT: 'via YVO network',
    APP_YVO_MODE: text(log.mode) || 'YVO',
    APP_YVO_LOGID: String(position),
  }
  const optional: [string, string][] = [
    ['MY_GRIDSQUARE', text(log.fromGrid)],
    ['GRIDSQUARE', text(log.toGrid)],
    ['APP_YVO_COMMENT_UTF8', text(log.toComment, true)],
    ['APP_YVO_RELAYNAME', text(log.relayName)],
    ['APP_YVO_RELAYADMIN', text(log.relayAdmin)],
  ]
  for (const [name, value] of optional) if (value) record[name] = value
  return record
}

/** The whole ADI text of an export, oldest contact first. */
export function buildAdifExport(logs: readonly QsoLog[], version: string, createdAt: Date): string {
  const created = utcParts(Math.floor(createdAt.getTime() / 1000))
  const ordered = [...logs].sort((a, b) => (a.timestamp || 0) - (b.timestamp || 0))
  return formatAdi({
    header: {
      text: ADIF_HEADER_TEXT,
      ADIF_VER: '3.1.6',
      PROGRAMID: 'YVO',
      PROGRAMVERSION: version,
      CREATED_TIMESTAMP: created.date + ' ' + created.time,
    },
    records: ordered.map((log, i) => contactToAdifRecord(log, i + 1)),
  })
}

/** Saves the local log of one own callsign as an ADIF file. */
export async function exportAdifFile(ownCallsign: string, version = '1.0.0'): Promise<SavedFileResult> {
  if (!ownCallsign) throw new Error(NO_CALLSIGN_ERROR)
  const logs = await getAllRecords(ownCallsign)
  if (logs.length === 0) throw new Error(NO_DATA_ERROR)
  const text = buildAdifExport(logs, version, new Date())
  const name = fileNamePart(ownCallsign) + '-yvo-logs-' + unixNow() + '.adi'
  return exportFile(name, text, 'text/plain')
}

function errorMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err)
}

/** Contacts of picked ADIF files in file and record order; any unreadable file fails the whole read. */
export async function readAdifContacts(files: readonly PickedFile[], fallbackCallsign = ''): Promise<QsoLog[]> {
  const contacts: QsoLog[] = []
  for (const file of files) {
    try {
      const doc = parseAdi(await file.arrayBuffer())
      for (const record of doc.records ?? []) {
        const contact = adifRecordToContact(record, fallbackCallsign)
        const ts = contact.timestamp
        if (contact.toCallsign || (Number.isFinite(ts) && ts !== 0)) contacts.push(contact)
      }
    } catch (err) {
      console.error('解析ADIF文件 ' + file.name + ' 失败:', err)
      throw new Error('解析ADIF文件 ' + file.name + ' 失败: ' + errorMessage(err), { cause: err })
    }
  }
  return contacts
}
