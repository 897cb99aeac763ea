import { afterEach, describe, expect, it } from 'vitest'
import { quickFilterDate, toggleQuickFilter } from './quickFilters'

const at = (iso: string) => Date.parse(iso)
const ORIGINAL_TZ = process.env.TZ

afterEach(() => {
  if (ORIGINAL_TZ === undefined) delete process.env.TZ
  else process.env.TZ = ORIGINAL_TZ
})

describe('quickFilterDate', () => {
  // Both sides of each boundary: UTC midnight, the week's Monday, the month's first day.
  it.each([
    ['2026-03-15T23:59:59Z', 'Sunday last second', { today: '2026-03-15', week: '2026-03-09', month: '2026-03-01' }],
    ['2026-03-16T00:00:00Z', 'Monday first second', { today: '2026-03-16', week: '2026-03-16', month: '2026-03-01' }],
    ['2026-03-09T00:00:00Z', 'Monday of the week before', { today: '2026-03-09', week: '2026-03-09', month: '2026-03-01' }],
    ['2026-03-31T23:59:59Z', 'last second of March', { today: '2026-03-31', week: '2026-03-30', month: '2026-03-01' }],
    ['2026-04-01T00:00:00Z', 'first second of April', { today: '2026-04-01', week: '2026-03-30', month: '2026-04-01' }],
    ['2027-01-01T00:00:00Z', 'new year on a Friday', { today: '2027-01-01', week: '2026-12-28', month: '2027-01-01' }],
  ])('%s (%s)', (iso, _what, expected) => {
    const now = at(iso)
    expect({
      today: quickFilterDate('today', now),
      week: quickFilterDate('week', now),
      month: quickFilterDate('month', now),
    }).toEqual(expected)
  })

  // 03:00 on Monday in UTC+8 is still Sunday in UTC: the filters follow the UTC days the
  // log is stored by, whatever the computer's zone.
  it.each(['Asia/Shanghai', 'America/Los_Angeles', 'Pacific/Kiritimati', 'UTC'])('is the same in %s', (zone) => {
    process.env.TZ = zone
    const now = at('2026-03-15T19:00:00Z')
    if (zone === 'Asia/Shanghai') expect(new Date(now).getHours()).toBe(3)
    expect([quickFilterDate('today', now), quickFilterDate('week', now), quickFilterDate('month', now)]).toEqual([
      '2026-03-15',
      '2026-03-09',
      '2026-03-01',
    ])
  })
})

describe('toggleQuickFilter', () => {
  it.each([
    ['', 'week', 'week'],
    ['week', 'week', ''],
    ['week', 'month', 'month'],
    ['month', 'month', ''],
  ] as const)('active %j, chosen %s -> %j', (active, chosen, next) => {
    expect(toggleQuickFilter(active, chosen)).toBe(next)
  })
})
