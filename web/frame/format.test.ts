import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { characterCount, cutToCharacters, formatDuration, formatMinutesAgo, formatShortDateTime, isTodayUtc } from './format'

/** No lone surrogate: nothing was cut inside a character. */
const wellFormed = (s: string) => !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(s)

const originalTz = process.env.TZ
const ZONES = ['UTC', 'Asia/Shanghai', 'America/Los_Angeles', 'Pacific/Kiritimati', 'Pacific/Pago_Pago']

const sec = (iso: string) => Date.parse(iso) / 1000

afterEach(() => {
  vi.useRealTimers()
})

afterAll(() => {
  process.env.TZ = originalTz
})

describe.each(ZONES)('in time zone %s', (zone) => {
  beforeEach(() => {
    // Node re-reads TZ on assignment, so each block runs under its own zone.
    process.env.TZ = zone
    vi.useFakeTimers()
  })

  it('really runs in that zone', () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe(zone === 'UTC' ? 'UTC' : zone)
  })

  it('compares contact days in UTC whatever the local date is', () => {
    vi.setSystemTime(new Date('2026-03-01T12:00:00Z'))
    expect(isTodayUtc(sec('2026-02-28T23:30:00Z'))).toBe(false)
    expect(isTodayUtc(sec('2026-03-01T00:10:00Z'))).toBe(true)
    expect(isTodayUtc(sec('2026-03-01T23:59:59Z'))).toBe(true)
    expect(isTodayUtc(sec('2025-03-01T12:00:00Z'))).toBe(false)
    expect(isTodayUtc(0)).toBe(false)
    expect(isTodayUtc(undefined)).toBe(false)
  })

  it('is false for yesterday late UTC even when the local date has moved on', () => {
    // 00:20 UTC: in Shanghai it is 08:20 the same day, in Los Angeles still yesterday evening.
    vi.setSystemTime(new Date('2026-03-01T00:20:00Z'))
    expect(isTodayUtc(sec('2026-02-28T23:30:00Z'))).toBe(false)
    expect(isTodayUtc(sec('2026-03-01T00:10:00Z'))).toBe(true)
  })

  it('writes local date and time with two-digit fields on a 24-hour clock', () => {
    const local = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo - 1, d, h, mi).getTime() / 1000
    expect(formatShortDateTime(local(2026, 1, 5, 0, 7))).toBe('2026-01-05 00:07')
    expect(formatShortDateTime(local(2026, 12, 31, 23, 59))).toBe('2026-12-31 23:59')
    expect(formatShortDateTime(local(2026, 7, 4, 13, 0))).toBe('2026-07-04 13:00')
    expect(formatShortDateTime(0)).toBe('')
    expect(formatShortDateTime(null)).toBe('')
  })

  it('shows the zone\'s own wall clock for one instant', () => {
    const expected: Record<string, string> = {
      UTC: '2026-03-01 16:05',
      'Asia/Shanghai': '2026-03-02 00:05',
      'America/Los_Angeles': '2026-03-01 08:05',
      'Pacific/Kiritimati': '2026-03-02 06:05',
      'Pacific/Pago_Pago': '2026-03-01 05:05',
    }
    expect(formatShortDateTime(sec('2026-03-01T16:05:00Z'))).toBe(expected[zone])
  })
})

describe('formatMinutesAgo', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    vi.setSystemTime(new Date('2026-03-01T12:00:00Z'))
  })

  it.each([
    [59_999, '刚刚'],
    [60_000, '1分钟前'],
    [119_999, '1分钟前'],
    [125 * 60_000, '125分钟前'],
    [-5 * 60_000, '刚刚'],
  ])('%i ms ago gives %s', (ago, text) => {
    expect(formatMinutesAgo(Date.now() - ago)).toBe(text)
  })

  it('gives empty text for no time', () => {
    expect(formatMinutesAgo(0)).toBe('')
    expect(formatMinutesAgo(undefined)).toBe('')
  })
})

describe('formatDuration', () => {
  it.each([
    [7_627_000, '127:07'],
    [59_999, '00:59'],
    [3_600_000, '60:00'],
    [61_500, '01:01'],
    [999, '00:00'],
    [0, '00:00'],
    [-5, '00:00'],
    [undefined, '00:00'],
    [Number.NaN, '00:00'],
  ])('%s ms gives %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text)
  })
})

describe('cutToCharacters', () => {
  it.each([
    ['abc', 2, 'ab'],
    ['abc', 3, 'abc'],
    ['abc', 0, ''],
    ['', 5, ''],
    // The emoji is one character of two code units: kept whole at the boundary, or dropped whole.
    ['ab😀cd', 3, 'ab😀'],
    ['ab😀cd', 2, 'ab'],
    ['𠮷𠮷𠮷', 2, '𠮷𠮷'],
    ['中文😀', 3, '中文😀'],
  ])('%j cut to %i gives %j', (text, limit, expected) => {
    const cut = cutToCharacters(text, limit)
    expect(cut).toBe(expected)
    expect(wellFormed(cut)).toBe(true)
  })

  it('counts code points', () => {
    expect(characterCount('ab😀𠮷')).toBe(4)
    expect(characterCount('')).toBe(0)
  })
})
