// Shape checks for what the station sends the sync passes. A list entry or a detail of
// the wrong shape must never reach the local log: a non-text own callsign would name a
// store, a bad timestamp a key, a huge comment would crowd the storage.
import type { QsoLog } from './types'

/** Longest callsign taken from the station; real ones, with prefixes and suffixes, stay far below. */
export const MAX_CALLSIGN_LENGTH = 64
/** Longest other text field kept; longer station texts are cut to it. */
export const MAX_TEXT_LENGTH = 4096
/** Timestamps from 1970-01-01 (exclusive) up to 2100-01-01 (exclusive) are sane Unix seconds. */
export const MAX_TIMESTAMP = 4_102_444_800
/** Highest frequency kept, in the station's unit of 100 Hz: 300 GHz, above every amateur band. */
export const MAX_FREQUENCY = 3_000_000_000

// Control characters (C0, DEL, C1) and the marks that reorder text: a callsign holding
// U+202E displays as another one, a NUL ends the text for many loggers.
const UNSAFE_CHARS = /[\p{Cc}\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/u
const UNSAFE_CHARS_ALL = new RegExp(UNSAFE_CHARS.source, 'gu')
// The same, less tab and line breaks, which a comment may hold.
const UNSAFE_IN_FREE_TEXT = /(?![\t\n\r])[\p{Cc}\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/gu

/** Whether the text holds a control or a bidirectional-override character. */
export function hasUnsafeChars(text: string): boolean {
  return UNSAFE_CHARS.test(text)
}

/** The text without control and bidirectional-override characters; `freeText` keeps tab and line breaks. */
export function cleanText(text: string, freeText = false): string {
  return text.replace(freeText ? UNSAFE_IN_FREE_TEXT : UNSAFE_CHARS_ALL, '')
}

/** A frequency a radio can use: whole units of 100 Hz above 0 and at most 300 GHz. */
export function isSaneFrequency(v: unknown): v is number {
  return typeof v === 'number' && Number.isSafeInteger(v) && v > 0 && v <= MAX_FREQUENCY
}

/** One entry of a qso/getList page, as far as the passes read it. */
export interface ListEntry {
  logId: number
  timestamp: number
  toCallsign: string
}

const NUMBER_FIELDS = ['freqHz', 'txFreqHz', 'rxFreqHz'] as const
const TEXT_FIELDS = ['fromGrid', 'toGrid', 'toComment', 'mode', 'relayName', 'relayAdmin'] as const

function isObject(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v)
}

/** Whole Unix seconds in the sane range. */
export function isSaneTimestamp(ts: unknown): ts is number {
  return typeof ts === 'number' && Number.isSafeInteger(ts) && ts > 0 && ts < MAX_TIMESTAMP
}

function isCallsign(v: unknown): v is string {
  return typeof v === 'string' && v.trim() !== '' && v.length <= MAX_CALLSIGN_LENGTH && !hasUnsafeChars(v)
}

/** Cuts a text to `max` UTF-16 units without leaving half a surrogate pair. */
export function cutText(text: string, max = MAX_TEXT_LENGTH): string {
  if (text.length <= max) return text
  let end = max
  const last = text.charCodeAt(end - 1)
  if (last >= 0xd800 && last <= 0xdbff) end--
  return text.slice(0, end)
}

/** The entry with its fields typed, or null when it cannot be used at all. */
export function checkListEntry(raw: unknown): ListEntry | null {
  if (!isObject(raw)) return null
  if (typeof raw.logId !== 'number' || !Number.isSafeInteger(raw.logId)) return null
  if (!isSaneTimestamp(raw.timestamp)) return null
  return {
    logId: raw.logId,
    timestamp: raw.timestamp,
    toCallsign: typeof raw.toCallsign === 'string' ? cutText(raw.toCallsign, MAX_CALLSIGN_LENGTH) : '',
  }
}

export type ContactCheck = { ok: true; record: QsoLog } | { ok: false; reason: string }

/**
 * A detail as it may be stored: both callsigns non-empty text without control or
 * reordering characters, whole seconds in the sane range. A frequency a radio cannot use
 * or a field of the wrong type is left empty; other texts lose such characters, long
 * ones are cut.
 * The answer holds the contact fields only (and the station's logId).
 */
export function checkContact(raw: unknown): ContactCheck {
  if (!isObject(raw)) return { ok: false, reason: 'log' }
  if (!isCallsign(raw.fromCallsign)) return { ok: false, reason: 'fromCallsign' }
  if (!isCallsign(raw.toCallsign)) return { ok: false, reason: 'toCallsign' }
  if (!isSaneTimestamp(raw.timestamp)) return { ok: false, reason: 'timestamp' }
  const record: QsoLog = {
    timestamp: raw.timestamp,
    fromCallsign: raw.fromCallsign,
    toCallsign: raw.toCallsign,
  }
  if (typeof raw.logId === 'number' && Number.isSafeInteger(raw.logId)) record.logId = raw.logId
  for (const f of NUMBER_FIELDS) {
    const v = raw[f]
    if (v === 0 || isSaneFrequency(v)) record[f] = v
  }
  for (const f of TEXT_FIELDS) {
    const v = raw[f]
    if (typeof v === 'string') record[f] = cutText(cleanText(v, f === 'toComment'))
  }
  return { ok: true, record }
}
