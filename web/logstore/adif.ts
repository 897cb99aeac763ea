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

// What one step of the cursor found; a field leaves its name and value on the cursor.
const END = 0 // input exhausted
const CLOSE = 1 // <EOR>, <EOH> or APP_LoTW_EOF
const FIELD = 2
type FieldStep = typeof END | typeof CLOSE | typeof FIELD

// Error texts quote at most this much of a tag.
const TAG_QUOTE_CHARS = 80

class ByteCursor {
  pos: number
  name = ''
  value = ''
  /** After CLOSE: whether it was <EOH> (the end of a header) rather than a record's end. */
  closedHeader = false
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
    const nameEnd = colon < 0 ? gt : colon
    // Only short names can be EOR, EOH or APP_LoTW_EOF: a huge tag is never decoded whole.
    const name = nameEnd - lt - 1 <= 32 ? decode(bytes, lt + 1, nameEnd).toLowerCase() : ''
    if (name === 'eor' || name === 'eoh') {
      this.closedHeader = name === 'eoh'
      return CLOSE
    }
    if (colon < 0) {
      if (name === 'app_lotw_eof' && decode(bytes, lt + 1, gt) === 'APP_LoTW_EOF') {
        this.closedHeader = false
        return CLOSE
      }
      throw new Error(`Encountered field tag without enough parts near byte ${lt}: ${this.quote(lt, gt)}`)
    }
    let length = 0
    let i = colon + 1
    while (i < gt && bytes[i] >= 0x30 && bytes[i] <= 0x39) length = length * 10 + (bytes[i++] - 0x30)
    if (i === colon + 1) throw new Error(`Invalid field width near byte ${lt}: ${this.quote(lt, gt)}`)
    // A declared length that runs past the end is read as far as the file goes.
    const end = Math.min(bytes.length, this.pos + length)
    this.value = decode(bytes, this.pos, end)
    this.name = name || decode(bytes, lt + 1, nameEnd).toLowerCase()
    this.pos = end
    return FIELD
  }

  /** The start of a tag's text for an error message. */
  private quote(lt: number, gt: number): string {
    const end = Math.min(gt, lt + 1 + TAG_QUOTE_CHARS * 4)
    return decode(this.bytes, lt + 1, end).slice(0, TAG_QUOTE_CHARS)
  }
}

/**
 * Reads ADI text or bytes into header and records; field names come back in lower case.
 *
 * Whether a file has a header is decided by its tags, not by its first byte: the text
 * and fields in front form the header exactly when an <EOH> comes before the first
 * <EOR>. So a headerless file that starts with a byte-order mark or blank lines keeps
 * its first contact, and a header that follows leading blanks (as in the published
 * test files) or starts straight with "<ADIF_VER" is still read as a header.
 */
export function parseAdi(input: string | ArrayBuffer | Uint8Array): AdifDocument {
  const bytes = toBytes(input)
  const doc: AdifDocument = {}
  if (bytes.length === 0) return doc

  let start = 0
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) start = 3
  const cursor = new ByteCursor(bytes, start)
  const records: AdifRecord[] = []

  const leading: AdifRecord = {}
  let leadingFields = 0
  let step: FieldStep
  while ((step = cursor.next()) === FIELD) {
    leading[cursor.name] = cursor.value
    leadingFields++
  }
  let ended = step === END
  if (step === CLOSE && cursor.closedHeader) {
    const lt = bytes.indexOf(LT, start)
    const header: AdifHeader = { text: utf8Decoder.decode(bytes.subarray(start, lt < 0 ? bytes.length : lt)).trim() }
    for (const name in leading) header[name] = leading[name]
    doc.header = header
  } else if (leadingFields > 0) {
    records.push(leading)
  }

  while (!ended) {
    const record: AdifRecord = {}
    let fields = 0
    for (;;) {
      const next = cursor.next()
      if (next === FIELD) {
        record[cursor.name] = cursor.value
        fields++
      } else {
        ended = next === END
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
