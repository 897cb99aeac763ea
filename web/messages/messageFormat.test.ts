import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { formatDetailTime, formatListTime, isUnread } from './messageFormat'

// Local wall-clock times, so the cases hold in every time zone.
const local = (...parts: [number, number, number, number, number, number]) =>
  new Date(parts[0], parts[1] - 1, parts[2], parts[3], parts[4], parts[5]).getTime() / 1000
const NOW_MS = local(2026, 5, 3, 15, 30, 0) * 1000

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW_MS)
})
afterEach(() => vi.useRealTimers())

describe('list time', () => {
  it.each([
    ['today, early morning', local(2026, 5, 3, 0, 0, 1), '00:00:01'],
    ['today, later than now', local(2026, 5, 3, 23, 59, 59), '23:59:59'],
    ['yesterday', local(2026, 5, 2, 23, 59, 59), '5月2日 23:59:59'],
    ['tomorrow', local(2026, 5, 4, 0, 0, 0), '5月4日 00:00:00'],
    ['the same day a year before', local(2025, 5, 3, 9, 5, 7), '5月3日 09:05:07'],
    ['another month', local(2026, 12, 31, 8, 0, 9), '12月31日 08:00:09'],
  ])('%s', (_name, ts, text) => {
    expect(formatListTime(ts)).toBe(text)
  })

  it.each([undefined, null, 0, Number.NaN, '1700000000'])('shows nothing for the time %j', (ts) => {
    expect(formatListTime(ts)).toBe('')
  })

  it('is measured against the clock it is given', () => {
    const ts = local(2026, 5, 3, 9, 5, 7)
    expect(formatListTime(ts, local(2026, 5, 4, 0, 0, 0) * 1000)).toBe('5月3日 09:05:07')
  })
})

describe('detail time', () => {
  it.each([
    [local(2026, 5, 3, 9, 5, 7), '2026/5/3 09:05:07'],
    [local(2025, 12, 31, 0, 0, 0), '2025/12/31 00:00:00'],
    [local(2026, 5, 3, 23, 4, 5), '2026/5/3 23:04:05'],
  ])('%d reads %s', (ts, text) => {
    expect(formatDetailTime(ts)).toBe(text)
  })

  it('shows nothing without a time', () => {
    expect(formatDetailTime(undefined)).toBe('')
  })
})

describe('read mark', () => {
  it.each([
    [true, false],
    [1, false],
    [false, true],
    [0, true],
    [undefined, true],
  ])('%j is unread: %j', (mark, unread) => {
    expect(isUnread(mark)).toBe(unread)
  })
})
