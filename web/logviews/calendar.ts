// The date picker's month grid in UTC calendar dates: six weeks of cells, Sunday first.
import { utcDayKey } from '../logstore/logDatabase'

export const CALENDAR_CELLS = 42

export interface CalendarCell {
  /** YYYY-MM-DD. */
  date: string
  day: number
  inMonth: boolean
  /** Stored records of the day; 0 for days of the neighbouring months. */
  count: number
  isToday: boolean
}

export interface YearMonth {
  year: number
  /** 1 to 12. */
  month: number
}

function pad2(n: number): string {
  return n < 10 ? '0' + n : String(n)
}

function dateText(year: number, month: number, day: number): string {
  return `${year}-${pad2(month)}-${pad2(day)}`
}

function daysIn(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate()
}

export function shiftMonth({ year, month }: YearMonth, delta: number): YearMonth {
  const index = year * 12 + (month - 1) + delta
  return { year: Math.floor(index / 12), month: (index % 12) + 1 }
}

/** The UTC year and month of a moment (ms), or of a YYYY-MM-DD text. */
export function yearMonthOf(value: number | string): YearMonth | null {
  const text = typeof value === 'number' ? utcDayKey(Math.floor(value / 1000)) : value
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text)
  if (!m) return null
  const month = Number(m[2])
  return month >= 1 && month <= 12 ? { year: Number(m[1]), month } : null
}

export function buildMonthCells(
  { year, month }: YearMonth,
  dailyStats: Readonly<Record<string, number>>,
  today: string,
): CalendarCell[] {
  const cells: CalendarCell[] = []
  const leading = new Date(Date.UTC(year, month - 1, 1)).getUTCDay()
  const prev = shiftMonth({ year, month }, -1)
  const prevDays = daysIn(prev.year, prev.month)
  for (let i = leading - 1; i >= 0; i--) {
    const day = prevDays - i
    const date = dateText(prev.year, prev.month, day)
    cells.push({ date, day, inMonth: false, count: 0, isToday: false })
  }
  const length = daysIn(year, month)
  for (let day = 1; day <= length; day++) {
    const date = dateText(year, month, day)
    cells.push({ date, day, inMonth: true, count: dailyStats[date] ?? 0, isToday: date === today })
  }
  const next = shiftMonth({ year, month }, 1)
  for (let day = 1; cells.length < CALENDAR_CELLS; day++) {
    const date = dateText(next.year, next.month, day)
    cells.push({ date, day, inMonth: false, count: 0, isToday: false })
  }
  return cells
}
