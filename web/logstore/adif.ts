// ADI reader and writer. Lengths are UTF-8 byte counts in both directions, so the
// reader works on bytes and decodes only tag texts and values; that keeps byte
// positions in error texts exact and multi-byte comments intact.
import type { QsoLog } from './types'

/** Free header text (`text`) and one member per header field, names in lower case. */
export interface AdifHeader {
  text: string
  [field: string]: string
}

export type AdifRecord = Record<string, string>

export interface AdifDocument {
  header?: AdifHeader
  records?: AdifRecord[]
}

const LT = 0x3c // <
const GT = 0x3e // >
const COLON = 0x3a
const utf8Decoder = new TextDecoder('utf-8')
const utf8Encoder = new TextEncoder()

function toBytes(input: unknown): Uint8Array {
  if (typeof input === 'string') return utf8Encoder.encode(input)
  if (input instanceof Uint8Array) return input
  // Tag check rather than instanceof: buffers may come from another realm (a frame, a test DOM).
  if (Object.prototype.toString.call(input) === '[object ArrayBuffer]') return new Uint8Array(input as ArrayBuffer)
  if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength)
  throw new Error('Invalid input type, expected string or ArrayBuffer')
}

// Tags and most values are short ASCII; building those strings directly avoids a
// decoder call per field on large files.
function decode(bytes: Uint8Array, start: number, end: number): string {
  if (end - start <= 32) {
    let text = ''
    for (let i = start; i < end; i++) {
      const b = bytes[i]
      if (b >= 0x80) return utf8Decoder.decode(bytes.subarray(start, end))
      text += String.fromCharCode(b)
    }
    return text
  }
  return utf8Decoder.decode(bytes.subarray(start, end))
}

function isBlank(byte: number): boolean {
  return byte === 0x20 || byte === 0x09 || byte === 0x0a || byte === 0x0d || byte === 0x0c || byte === 0x0b
}

// What one step of the cursor found; a field leaves its name and value on the cursor.
const END = 0 // input exhausted
const CLOSE = 1 // <EOR>, <EOH> or APP_LoTW_EOF
const FIELD = 2
type FieldStep = typeof END | typeof CLOSE | typeof FIELD

class ByteCursor {
  pos: number
  name = ''
  value = ''
  constructor(
    readonly bytes: Uint8Array,
    start: number,
  ) {
    this.pos = start
  }

  next(): FieldStep {
    const bytes = this.bytes
    const lt = bytes.indexOf(LT, this.pos)
    if (lt < 0) {
      this.pos = bytes.length
      return END
    }
    const gt = bytes.indexOf(GT, lt + 1)
    if (gt < 0) {
      this.pos = bytes.length
      return END
    }
    this.pos = gt + 1
    // The tag is parsed on its bytes; its whole text is decoded only for an error.
    let colon = -1
    for (let i = lt + 1; i < gt; i++) {
      if (bytes[i] === COLON) {
        colon = i
        break
      }
    }
    const name = decode(bytes, lt + 1, colon < 0 ? gt : colon).toLowerCase()
    if (name === 'eor' || name === 'eoh') return CLOSE
    if (colon < 0) {
      const tag = decode(bytes, lt + 1, gt)
      if (tag === 'APP_LoTW_EOF') return CLOSE
      throw new Error(`Encountered field tag without enough parts near byte ${lt}: ${tag.slice(0, 80)}`)
    }
    let length = 0
    let i = colon + 1
    while (i < gt && bytes[i] >= 0x30 && bytes[i] <= 0x39) length = length * 10 + (bytes[i++] - 0x30)
    if (i === colon + 1) throw new Error(`Invalid field width near byte ${lt}: ${decode(bytes, lt + 1, gt)}`)
    // A declared length that runs past the end is read as far as the file goes.
    const end = Math.min(bytes.length, this.pos + length)
    this.value = decode(bytes, this.pos, end)
    this.name = name
    this.pos = end
    return FIELD
  }
}

/** Reads ADI text or bytes into header and records; field names come back in lower case. */
export function parseAdi(input: string | ArrayBuffer | Uint8Array): AdifDocument {
  const bytes = toBytes(input)
  const doc: AdifDocument = {}
  if (bytes.length === 0) return doc

  // A byte-order mark or blank space in front of the first "<" is not header text:
  // treating it as such would swallow the first record into the header.
  let start = 0
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) start = 3
  let firstMark = start
  while (firstMark < bytes.length && isBlank(bytes[firstMark])) firstMark++
  const headerless = firstMark >= bytes.length || bytes[firstMark] === LT

  const cursor = new ByteCursor(bytes, headerless ? firstMark : start)
  let ended = false
  if (!headerless) {
    const lt = bytes.indexOf(LT, start)
    const textEnd = lt < 0 ? bytes.length : lt
    const header: AdifHeader = { text: utf8Decoder.decode(bytes.subarray(start, textEnd)).trim() }
    cursor.pos = textEnd
    for (;;) {
      const step = cursor.next()
      if (step === FIELD) header[cursor.name] = cursor.value
      else {
        ended = step === END
        break
      }
    }
    doc.header = header
  }

  const records: AdifRecord[] = []
  while (!ended) {
    const record: AdifRecord = {}
    let fields = 0
    for (;;) {
      const step = cursor.next()
      if (step === FIELD) {
        record[cursor.name] = cursor.value
        fields++
      } else {
        ended = step === END
        break
      }
    }
    if (fields > 0) records.push(record)
  }
  if (records.length > 0) doc.records = records
  return doc
}

/** UTF-8 byte length of a text, as TextEncoder would write it (lone surrogates become U+FFFD). */
export function utf8Length(text: string): number {
  let n = 0
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i)
    if (c < 0x80) n += 1
    else if (c < 0x800) n += 2
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1)
      if (d >= 0xdc00 && d <= 0xdfff) {
        n += 4
        i++
      } else n += 3
    } else n += 3
  }
  return n
}

function field(name: string, value: string): string {
  return '<' + name.toUpperCase() + ':' + utf8Length(value) + '>' + value
}

/** Writes a document as ADI: header lines, then one line per record. */
export function formatAdi(doc: AdifDocument): string {
  const parts: string[] = []
  if (doc.header) {
    const { text, ...fields } = doc.header
    if (text) parts.push(text, '\n')
    for (const [name, value] of Object.entries(fields)) parts.push(field(name, String(value)), '\n')
    parts.push('<EOH>\n')
  }
  // One flat string per record: far less memory and time on large exports than
  // one long chain of concatenations.
  for (const record of doc.records ?? []) {
    const fields: string[] = []
    for (const name in record) fields.push(field(name, String(record[name])))
    parts.push(fields.length > 0 ? fields.join(' ') + ' <EOR>\n' : '<EOR>\n')
  }
  const text = parts.join('').trim()
  return text === '' ? '' : text + '\n'
}

export const AdifReader = { parseAdi }
export const AdifWriter = { formatAdi }

const BANDS: readonly [string, number, number][] = [
  ['160M', 1.8, 2],
  ['80M', 3.5, 4],
  ['60M', 5, 5.5],
  ['40M', 7, 7.3],
  ['30M', 10, 10.15],
  ['20M', 14, 14.35],
  ['17M', 18, 18.17],
  ['15M', 21, 21.45],
  ['12M', 24, 24.99],
  ['10M', 28, 29.7],
  ['6M', 50, 54],
  ['2M', 144, 148],
  ['1.25M', 220, 225],
  ['70CM', 420, 450],
  ['33CM', 902, 928],
  ['23CM', 1240, 1300],
]

/** Band name for a frequency in units of 100 Hz, bounds included; "" when none. */
export function bandForFrequency(freqHz: number | undefined | null): string {
  if (!freqHz || !Number.isFinite(freqHz)) return ''
  const mhz = freqHz / 10000
  for (const [band, from, to] of BANDS) if (mhz >= from && mhz <= to) return band
  return ''
}

function digits(text: string): number {
  return /^\d+$/.test(text) ? Number(text) : NaN
}

/**
 * Unix seconds of an ADIF date (YYYYMMDD) and time (HHMM or HHMMSS) in UTC;
 * 0 when either is missing, NaN when a part is not a number.
 */
export function adifDateTimeToUnix(date: string | undefined, time: string | undefined): number {
  if (!date || !time) return 0
  const year = digits(date.slice(0, 4))
  const month = digits(date.slice(4, 6))
  const day = digits(date.slice(6, 8))
  const hours = digits(time.slice(0, 2))
  const minutes = digits(time.slice(2, 4))
  const secondsText = time.slice(4, 6)
  const seconds = secondsText === '' ? 0 : digits(secondsText)
  const ms = Date.UTC(year, month - 1, day, hours, minutes, seconds)
  return Number.isNaN(ms) ? NaN : Math.floor(ms / 1000)
}

/** Maps one reader record (lower-case names) to a contact. */
export function adifRecordToContact(record: AdifRecord, fallbackCallsign = ''): QsoLog {
  const contact: QsoLog = {
    fromCallsign:
      record.station_callsign || record.operator || record.owner_callsign || fallbackCallsign || '',
    timestamp: adifDateTimeToUnix(record.qso_date, record.time_on),
    fromGrid: record.my_gridsquare || '',
    toCallsign: record.call || '',
    toGrid: record.gridsquare || '',
    toComment: record.app_yvo_comment_utf8 || record.comment || '',
    mode: record.app_yvo_mode || 'YVO',
    relayName: record.app_yvo_relayname || '',
    relayAdmin: record.app_yvo_relayadmin || '',
  }
  if (record.freq) {
    const mhz = parseFloat(record.freq)
    if (Number.isFinite(mhz)) contact.freqHz = Math.round(mhz * 10000)
  }
  return contact
}
