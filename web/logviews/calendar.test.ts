import { describe, expect, it } from 'vitest'
import { buildMonthCells, CALENDAR_CELLS, shiftMonth, yearMonthOf } from './calendar'

describe('buildMonthCells', () => {
  it('February 2026 starts on a Sunday: no leading days and 14 days of March', () => {
    const cells = buildMonthCells({ year: 2026, month: 2 }, { '2026-02-03': 4 }, '2026-02-10')
    expect(cells).toHaveLength(CALENDAR_CELLS)
    expect(cells[0]).toMatchObject({ date: '2026-02-01', inMonth: true, count: 0 })
    expect(cells.filter((c) => c.inMonth)).toHaveLength(28)
    const trailing = cells.filter((c) => !c.inMonth)
    expect(trailing.map((c) => c.date)).toEqual(Array.from({ length: 14 }, (_, i) => `2026-03-${String(i + 1).padStart(2, '0')}`))
    expect(cells.find((c) => c.date === '2026-02-03')!.count).toBe(4)
    expect(cells.filter((c) => c.isToday).map((c) => c.date)).toEqual(['2026-02-10'])
  })

  it('August 2026 starts on a Saturday: six leading days from July, oldest first, without counts', () => {
    const cells = buildMonthCells({ year: 2026, month: 8 }, { '2026-07-31': 9, '2026-08-01': 2 }, '2026-07-31')
    expect(cells.slice(0, 6).map((c) => [c.date, c.inMonth, c.count])).toEqual([
      ['2026-07-26', false, 0],
      ['2026-07-27', false, 0],
      ['2026-07-28', false, 0],
      ['2026-07-29', false, 0],
      ['2026-07-30', false, 0],
      ['2026-07-31', false, 0],
    ])
    // today falls on a day of the neighbouring month: not marked in this month's grid
    expect(cells.some((c) => c.isToday)).toBe(false)
    expect(cells[6]).toMatchObject({ date: '2026-08-01', inMonth: true, count: 2 })
    expect(cells[CALENDAR_CELLS - 1]).toMatchObject({ date: '2026-09-05', inMonth: false })
  })

  it('a leap February holds 29 days', () => {
    expect(buildMonthCells({ year: 2028, month: 2 }, {}, '').filter((c) => c.inMonth)).toHaveLength(29)
  })
})

describe('shiftMonth and yearMonthOf', () => {
  it.each([
    [{ year: 2025, month: 1 }, -1, { year: 2024, month: 12 }],
    [{ year: 2024, month: 12 }, 1, { year: 2025, month: 1 }],
    [{ year: 2025, month: 6 }, 0, { year: 2025, month: 6 }],
  ])('%j %i -> %j', (from, delta, to) => {
    expect(shiftMonth(from, delta)).toEqual(to)
  })

  it('reads the UTC month of a moment and of a date text', () => {
    expect(yearMonthOf(Date.parse('2026-02-28T23:30:00Z'))).toEqual({ year: 2026, month: 2 })
    expect(yearMonthOf('2024-12-05')).toEqual({ year: 2024, month: 12 })
    expect(yearMonthOf('2024-13-05')).toBeNull()
    expect(yearMonthOf('soon')).toBeNull()
  })
})
