// Frequency and place texts of station records. Stations and firmware versions name
// their fields in many ways, so each value is read from a preference list of names.
import { formatFrequencyMhz } from '../logstore/logQueries'

export interface FrequencyInfo {
  tx: string
  rx: string
  single: string
  hasFrequency: boolean
  mode: string
}

type AnyRecord = Record<string, unknown>

const TX_FIELDS = ['txFreqHz', 'txFrequencyHz', 'txFreq', 'txFrequency', 'tx_freq', 'tx_frequency', 'tx', 'tFreqHz', 'tFreq', 't', 'transmitFreqHz', 'transmitFreq', 'transmitFrequency', 'transmit', 'sendFreqHz', 'sendFreq', 'sendFrequency', 'frequencyTx', 'frequencyTX', 'uplinkFreqHz', 'uplinkFreq', 'uplinkFrequency']
const RX_FIELDS = ['rxFreqHz', 'rxFrequencyHz', 'rxFreq', 'rxFrequency', 'rx_freq', 'rx_frequency', 'rx', 'rFreqHz', 'rFreq', 'r', 'receiveFreqHz', 'receiveFreq', 'receiveFrequency', 'receive', 'recvFreqHz', 'recvFreq', 'recvFrequency', 'frequencyRx', 'frequencyRX', 'downlinkFreqHz', 'downlinkFreq', 'downlinkFrequency']
const SINGLE_FIELDS = ['freqHz', 'frequencyHz', 'freq']
const OFFSET_FIELDS = ['txOffsetHz', 'txOffset', 'freqOffsetHz', 'freqOffset', 'frequencyOffsetHz', 'frequencyOffset', 'offsetHz', 'offset', 'shiftHz', 'shift', 'duplexOffsetHz', 'duplexOffset', 'differenceHz', 'difference']
const DIRECTION_FIELDS = ['duplex', 'shiftDirection', 'offsetDirection', 'direction']
const LABEL_FIELDS = ['frequencyText', 'frequencyDisplay', 'freqText', 'freqDisplay', 'displayFrequency', 'channel', 'channelText', 'radioFrequency', 'workFrequency']
const PLACE_FIELDS = ['qth', 'address', 'location', 'toAddress', 'city', 'province']

function isRecord(value: unknown): value is AnyRecord {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

const isMissing = (v: unknown): boolean => v === undefined || v === null || v === ''

/** First present field of the list: absent, null and the empty text count as missing. */
export function firstField(record: unknown, fields: readonly string[]): unknown {
  if (!isRecord(record)) return undefined
  for (const name of fields) {
    if (!isMissing(record[name])) return record[name]
  }
  return undefined
}

function unitsOfMagnitude(n: number): number {
  if (n < 10_000) return Math.round(n * 10_000)
  if (n > 100_000_000) return Math.round(n / 100)
  return Math.round(n)
}

function mhzText(value: unknown): number | null | undefined {
  if (typeof value !== 'string' || !/mhz$/i.test(value.trim())) return undefined
  const n = Number(value.replace(/mhz/i, '').trim())
  return Number.isFinite(n) ? n : null
}

/** Any frequency value (MHz, Hz, 100-Hz units, "145.5 MHz") in 100-Hz units, or null. */
export function normalizeFrequency(value: unknown): number | null {
  if (isMissing(value)) return null
  const mhz = mhzText(value)
  if (mhz !== undefined) return mhz === null ? null : Math.round(mhz * 10_000)
  const n = Number(value)
  if (!Number.isFinite(n) || n <= 0) return null
  return unitsOfMagnitude(n)
}

export function normalizeFrequencyOffset(value: unknown): number | null {
  if (isMissing(value)) return null
  const mhz = mhzText(value)
  if (mhz !== undefined) return mhz === null || mhz === 0 ? null : Math.sign(mhz) * Math.round(Math.abs(mhz) * 10_000)
  const n = Number(value)
  if (!Number.isFinite(n) || n === 0) return null
  return Math.sign(n) * unitsOfMagnitude(Math.abs(n))
}

export function formatFrequencyText(value: unknown): string {
  const units = normalizeFrequency(value)
  return units ? formatFrequencyMhz(units) + ' MHz' : ''
}

const ANY_LABEL = /(?:^|[\s/])(?:TX|RX|T|R)\s*[:：]/i
const TX_THEN_RX = /(?:^|[\s/])(?:TX|T)\s*[:：][\s\S]*?(?:^|[\s/])(?:RX|R)\s*[:：]/i
const TX_VALUE = /(?:^|[\s/])(?:TX|T)\s*[:：]\s*(\d+(?:\.\d+)?)?/i
const RX_VALUE = /(?:^|[\s/])(?:RX|R)\s*[:：]\s*(\d+(?:\.\d+)?)?/i

/** Transmit and receive texts from a label such as "T:145.500 R:144.900". */
export function parseFrequencyLabels(record: unknown): { tx: string; rx: string } {
  const none = { tx: '', rx: '' }
  if (!isRecord(record)) return none
  const candidates: string[] = []
  for (const name of LABEL_FIELDS) {
    const v = record[name]
    if (typeof v === 'string' && v !== '') candidates.push(v)
  }
  for (const v of Object.values(record)) {
    if (typeof v === 'string' && ANY_LABEL.test(v)) candidates.push(v)
  }
  const label = candidates.find((c) => TX_THEN_RX.test(c))
  if (label === undefined) return none
  const tx = TX_VALUE.exec(label)?.[1]
  const rx = RX_VALUE.exec(label)?.[1]
  return { tx: tx ? formatFrequencyText(tx) : '', rx: rx ? formatFrequencyText(rx) : '' }
}

function splitByOffset(record: AnyRecord, rxText: string): { tx: string; rx: string } | null {
  const base = normalizeFrequency(firstField(record, SINGLE_FIELDS))
  const offset = normalizeFrequencyOffset(firstField(record, OFFSET_FIELDS))
  if (!base || !offset) return null
  const dirRaw = firstField(record, DIRECTION_FIELDS)
  const dir = dirRaw === undefined ? '' : String(dirRaw).toLowerCase()
  const sign = dir.includes('-') || dir.includes('minus') || offset < 0 ? -1 : 1
  const tx = base + sign * Math.abs(offset)
  if (tx <= 0 || tx === base) return null
  return { tx: formatFrequencyText(tx), rx: rxText || formatFrequencyText(base) }
}

export function resolveFrequencyInfo(record: unknown, allowSplit = true): FrequencyInfo {
  if (!isRecord(record)) return { tx: '', rx: '', single: '', hasFrequency: false, mode: 'YVO' }
  const modeValue = firstField(record, ['mode', 'app_yvo_mode'])
  const mode = modeValue === undefined ? 'YVO' : String(modeValue)
  const single = formatFrequencyText(firstField(record, SINGLE_FIELDS))
  if (!allowSplit) return { tx: '', rx: '', single, hasFrequency: single !== '', mode }
  let tx = formatFrequencyText(firstField(record, TX_FIELDS))
  let rx = formatFrequencyText(firstField(record, RX_FIELDS))
  if (!tx || !rx) {
    const labels = parseFrequencyLabels(record)
    tx = tx || labels.tx
    rx = rx || labels.rx
  }
  if (!tx || !rx) {
    const pair = splitByOffset(record, single)
    if (pair) {
      tx = tx || pair.tx
      rx = rx || pair.rx
    }
  }
  const found = tx !== '' || rx !== ''
  const singleOut = found ? '' : single
  return { tx, rx, single: singleOut, hasFrequency: tx !== '' || rx !== '' || singleOut !== '', mode }
}

const stripMhz = (text: string): string => text.replace(/ MHz$/, '')

export function formatFrequencyLine(info: FrequencyInfo): string {
  if (info.tx || info.rx) {
    const parts: string[] = []
    if (info.tx) parts.push('T:' + stripMhz(info.tx))
    if (info.rx) parts.push('R:' + stripMhz(info.rx))
    parts.push(info.mode)
    return parts.filter((p) => p !== '').join('/')
  }
  return [stripMhz(info.single), info.mode].filter((p) => p !== '').join('/')
}

export interface PlaceData {
  province?: unknown
  city?: unknown
  district?: unknown
}

/** Province, city and district without repeats: 北京市 + 北京市 + 朝阳区 -> 北京市朝阳区. */
export function formatAddressText(data: PlaceData | null | undefined): string {
  if (!data) return ''
  const parts: string[] = []
  for (const v of [data.province, data.city, data.district]) {
    const text = v === undefined || v === null ? '' : String(v)
    if (text !== '' && !parts.includes(text)) parts.push(text)
  }
  return parts.join('')
}

export function normalizeGrid(value: unknown): string {
  return typeof value === 'string' ? value.trim().toUpperCase() : ''
}

/** Place text of a record: its own place field, else the looked-up text of its locator, else the locator. */
export function resolveQthText(record: unknown, gridTexts: ReadonlyMap<string, string> | Record<string, string>): string {
  const place = firstField(record, PLACE_FIELDS)
  if (place !== undefined) return String(place)
  const grid = normalizeGrid(firstField(record, ['toGrid', 'grid']))
  if (!grid) return ''
  const known = gridTexts instanceof Map ? gridTexts.get(grid) : (gridTexts as Record<string, string>)[grid]
  return known || grid
}
