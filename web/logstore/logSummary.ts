// A summary of one own callsign's log: one row per stored record holding just what the
// counts, the rankings, the old-friends list and the listing's page positions need (the
// record's day, contacted callsign, time, grid and relay), in columns, so those answer
// from memory instead of walking the store. WebKit's IndexedDB steps cursors slowly
// (tens of microseconds an entry), while one value of a few typed arrays reads in a
// single request.
//
// It is derived from the records and never replaces them: logDatabase keeps it in
// "meta" with the count of writes it reflects and rebuilds it from the store when it is
// missing or behind. Rows are never removed: records are only ever replaced (same key,
// same day and callsign) or added.

import type { MonthStats, OldFriend, StoredQsoLog, Top20Result } from './types'

export const SUMMARY_FORMAT = 1

/** What a row is made of: the key fields of a stored record and the four it ranks by. */
export type SummaryRecord = Pick<
  StoredQsoLog,
  'dedupKey' | 'utcDate' | 'timestamp' | 'toCallsign' | 'toGrid' | 'relayName' | 'relayAdmin'
>

/** Table positions take two bytes while the tables are that small. */
type IndexColumn = Uint16Array | Int32Array
/** Whole seconds within 32 bits take four bytes, other times eight. */
type TimeColumn = Int32Array | Float64Array

/** The stored form: the value tables and one column per field, `n` rows long. */
export interface StoredSummary {
  format: number
  writes: number
  n: number
  days: string[]
  calls: string[]
  grids: unknown[]
  relays: [string, string][]
  day: IndexColumn
  call: IndexColumn
  grid: IndexColumn
  relay: IndexColumn
  ts: TimeColumn
}

/** Listing positions: rows that pass a filter, per day, days newest first. */
export interface ListingDays {
  total: number
  days: { day: string; count: number }[]
}

/** Callsigns, grids and relays compare as text; a missing value is the empty text. */
export function toText(v: unknown): string {
  return v === undefined || v === null ? '' : String(v)
}

/** Same-valued grids share one table entry; things that are not plain values never do. */
function gridKey(v: unknown, fresh: () => number): string {
  if (v !== null && (typeof v === 'object' || typeof v === 'function')) return 'o' + fresh()
  return typeof v + ':' + String(v)
}

/** A UTC day as records are keyed by. */
const PLAIN_DAY = /^\d{4}-\d{2}-\d{2}$/

/** The row table is rebuilt larger once this share of its slots is taken. */
const ROW_TABLE_LOAD = 0.75

interface Derived {
  dayCount: Int32Array
  /** A time of each day: days order by it as their records do. */
  dayTime: Float64Array
  dayRank: Int32Array
  callRank: Int32Array
  callCount: Int32Array
  callFirst: Float64Array
  callLatest: Float64Array
  callLatestGrid: Int32Array
  /** Rank of the earliest day of each callsign, for "first met in key order". */
  callFirstDayRank: Int32Array
  /** Days in ascending text order, as the date index walks them. */
  daysAscending: number[]
}

function rankOf(values: readonly string[]): Int32Array {
  const order = values.map((_, i) => i).sort((a, b) => (values[a] < values[b] ? -1 : values[a] > values[b] ? 1 : 0))
  const rank = new Int32Array(values.length)
  order.forEach((i, r) => (rank[i] = r))
  return rank
}

function grow<T extends Int32Array | Float64Array>(a: T, size: number): T {
  if (a.length >= size) return a
  const next = new (a.constructor as new (n: number) => T)(Math.max(size, a.length * 2, 64))
  next.set(a)
  return next
}

/** A typed array of the given kind and length; by its tag, since a read-back value may come from another realm. */
function isColumn<T>(v: unknown, tag: string, n: number): v is T {
  return ArrayBuffer.isView(v) && Object.prototype.toString.call(v) === `[object ${tag}]` && (v as Int32Array).length === n
}

const isIndexColumn = (v: unknown, n: number): v is IndexColumn =>
  isColumn<Int32Array>(v, 'Int32Array', n) || isColumn<Uint16Array>(v, 'Uint16Array', n)

function packIndexes(column: IndexColumn, n: number, tableSize: number): IndexColumn {
  return tableSize <= 0xffff ? Uint16Array.from(column.subarray(0, n)) : column.slice(0, n)
}

function packTimes(column: TimeColumn, n: number): TimeColumn {
  const times = column.subarray(0, n)
  return times.every((t) => (t | 0) === t) ? Int32Array.from(times) : times.slice()
}

export class LogSummary {
  /** How many writes of the store this summary reflects. */
  writes: number
  private n = 0
  private days: string[] = []
  private calls: string[] = []
  private grids: unknown[] = []
  private relays: [string, string][] = []
  private dayIndex = new Map<string, number>()
  private callIndex = new Map<string, number>()
  private gridIndex = new Map<string, number>()
  private relayIndex = new Map<string, number>()
  // A summary read back keeps the stored columns as they came (two-byte positions, whole
  // seconds in four bytes): at 300,000 records that is half the memory, and no copy is
  // made at start. The first write takes them over in the widths it writes.
  private day: IndexColumn = new Int32Array(0)
  private call: IndexColumn = new Int32Array(0)
  private grid: IndexColumn = new Int32Array(0)
  private relay: IndexColumn = new Int32Array(0)
  private ts: TimeColumn = new Float64Array(0)
  private writable = true
  // Rows by key (day, callsign), made on the first write: open addressing over row + 1,
  // 0 for a free slot. A Map of the same keys holds several times the memory (about
  // 9 MB more at 300,000 rows in WebKit), for good once a sync has written.
  private rowTable: Int32Array | null = null
  private derivedCache: Derived | null = null
  private objectGrids = 0

  constructor(writes = 0) {
    this.writes = writes
  }

  /** Every record of a store (any order), as a summary at the given write count. */
  static fromRecords(records: readonly SummaryRecord[], writes: number): LogSummary {
    const s = new LogSummary(writes)
    s.reserve(records.length)
    for (const r of records) s.apply(r)
    return s
  }

  /** A stored summary read back, or null when it is not one this build can trust. */
  static fromStored(value: unknown): LogSummary | null {
    const v = value as Partial<StoredSummary> | null | undefined
    if (!v || typeof v !== 'object' || v.format !== SUMMARY_FORMAT) return null
    const n = v.n
    if (typeof n !== 'number' || !Number.isInteger(n) || n < 0 || typeof v.writes !== 'number') return null
    const { days, calls, grids, relays } = v
    if (!Array.isArray(days) || !Array.isArray(calls) || !Array.isArray(grids) || !Array.isArray(relays)) return null
    if (!days.every((d) => typeof d === 'string') || !calls.every((c) => typeof c === 'string')) return null
    if (!relays.every((p) => Array.isArray(p) && p.length === 2 && typeof p[0] === 'string' && typeof p[1] === 'string')) {
      return null
    }
    if (!isIndexColumn(v.day, n) || !isIndexColumn(v.call, n) || !isIndexColumn(v.grid, n) || !isIndexColumn(v.relay, n)) return null
    if (!isColumn<Float64Array>(v.ts, 'Float64Array', n) && !isColumn<Int32Array>(v.ts, 'Int32Array', n)) return null
    const { day, call, grid, relay } = v
    for (let i = 0; i < n; i++) {
      if (day[i] < 0 || day[i] >= days.length || call[i] < 0 || call[i] >= calls.length) return null
      if (grid[i] < 0 || grid[i] >= grids.length || relay[i] < 0 || relay[i] >= relays.length) return null
    }
    const s = new LogSummary(v.writes)
    s.n = n
    s.days = days
    s.calls = calls
    s.grids = grids
    s.relays = relays
    days.forEach((d, i) => s.dayIndex.set(d, i))
    calls.forEach((c, i) => s.callIndex.set(c, i))
    grids.forEach((g, i) => s.gridIndex.set(gridKey(g, () => s.objectGrids++), i))
    relays.forEach((p, i) => s.relayIndex.set(JSON.stringify(p), i))
    s.day = day
    s.call = call
    s.grid = grid
    s.relay = relay
    s.ts = v.ts
    s.writable = false
    return s
  }

  /** The value to store: the tables and columns cut to the rows in use. */
  toStored(): StoredSummary {
    return {
      format: SUMMARY_FORMAT,
      writes: this.writes,
      n: this.n,
      days: [...this.days],
      calls: [...this.calls],
      grids: [...this.grids],
      relays: this.relays.map((p) => [p[0], p[1]] as [string, string]),
      day: packIndexes(this.day, this.n, this.days.length),
      call: packIndexes(this.call, this.n, this.calls.length),
      grid: packIndexes(this.grid, this.n, this.grids.length),
      relay: packIndexes(this.relay, this.n, this.relays.length),
      ts: packTimes(this.ts, this.n),
    }
  }

  /** Number of stored records. */
  get size(): number {
    return this.n
  }

  /**
   * The latest day of the rows, when every day is a plain UTC date: the records' keys
   * (day, "_", callsign) then sort by day, and the records from that day on are the ones
   * whose key sorts at or after it. Null when there are no rows or a day is not a date.
   */
  latestDay(): string | null {
    if (this.n === 0 || !this.days.every((d) => PLAIN_DAY.test(d))) return null
    return this.days.reduce((a, b) => (b > a ? b : a))
  }

  /** Rows of the given day and of later days. */
  rowsFromDay(day: string): number {
    const later = new Uint8Array(this.days.length)
    this.days.forEach((d, i) => (later[i] = d >= day ? 1 : 0))
    let rows = 0
    for (let i = 0; i < this.n; i++) rows += later[this.day[i]]
    return rows
  }

  /** Columns of our own, four-byte positions and eight-byte times, before anything is written. */
  private makeWritable(): void {
    if (this.writable) return
    // the typed-array copy: from() walks an iterator
    this.day = new Int32Array(this.day)
    this.call = new Int32Array(this.call)
    this.grid = new Int32Array(this.grid)
    this.relay = new Int32Array(this.relay)
    this.ts = new Float64Array(this.ts)
    this.writable = true
  }

  private reserve(size: number): void {
    this.makeWritable()
    this.day = grow(this.day as Int32Array, size)
    this.call = grow(this.call as Int32Array, size)
    this.grid = grow(this.grid as Int32Array, size)
    this.relay = grow(this.relay as Int32Array, size)
    this.ts = grow(this.ts as Float64Array, size)
  }

  /** The slot of the key's row in `table`, or the free slot where it would go. */
  private slotOf(table: Int32Array, d: number, c: number): number {
    const mask = table.length - 1
    const h = Math.imul(d ^ Math.imul(c, 0x85ebca77), 0x9e3779b1)
    let i = (h ^ (h >>> 15)) & mask
    for (;;) {
      const row = table[i] - 1
      if (row < 0 || (this.day[row] === d && this.call[row] === c)) return i
      i = (i + 1) & mask
    }
  }

  /** A row table with room for `size` rows, holding the rows there are. */
  private buildRowTable(size: number): Int32Array {
    // at most 60 % taken once built: room to write a while before the next rebuild
    let slots = 64
    while (slots * 0.6 < size) slots *= 2
    const table = new Int32Array(slots)
    for (let row = 0; row < this.n; row++) table[this.slotOf(table, this.day[row], this.call[row])] = row + 1
    return table
  }

  private indexOf(map: Map<string, number>, table: unknown[], key: string, value: unknown): number {
    let i = map.get(key)
    if (i === undefined) {
      i = table.length
      table.push(value)
      map.set(key, i)
    }
    return i
  }

  /** One record as it now stands in the store: a new row, or the row of its key replaced. */
  apply(r: SummaryRecord): void {
    this.makeWritable()
    const dayText = typeof r.utcDate === 'string' ? r.utcDate : String(r.dedupKey).split('_')[0]
    const callText = toText(r.toCallsign)
    const d = this.indexOf(this.dayIndex, this.days, dayText, dayText)
    const c = this.indexOf(this.callIndex, this.calls, callText, callText)
    const g = this.indexOf(this.gridIndex, this.grids, gridKey(r.toGrid, () => this.objectGrids++), r.toGrid)
    const pair: [string, string] = [toText(r.relayName), toText(r.relayAdmin)]
    const p = this.indexOf(this.relayIndex, this.relays, JSON.stringify(pair), pair)
    if (!this.rowTable || this.n + 1 > this.rowTable.length * ROW_TABLE_LOAD) this.rowTable = this.buildRowTable(this.n + 1)
    const slot = this.slotOf(this.rowTable, d, c)
    let row = this.rowTable[slot] - 1
    if (row < 0) {
      row = this.n++
      this.reserve(this.n)
      this.rowTable[slot] = row + 1
      this.day[row] = d
      this.call[row] = c
    }
    this.grid[row] = g
    this.relay[row] = p
    this.ts[row] = r.timestamp
    this.derivedCache = null
  }

  private derived(): Derived {
    if (this.derivedCache) return this.derivedCache
    const D = this.days.length
    const C = this.calls.length
    const dayCount = new Int32Array(D)
    const dayTime = new Float64Array(D)
    const callCount = new Int32Array(C)
    const callFirst = new Float64Array(C)
    const callLatest = new Float64Array(C)
    const callLatestGrid = new Int32Array(C)
    const callFirstDayRank = new Int32Array(C).fill(D)
    const dayRank = rankOf(this.days)
    const callRank = rankOf(this.calls)
    for (let i = 0; i < this.n; i++) {
      const d = this.day[i]
      const c = this.call[i]
      const t = this.ts[i]
      if (dayCount[d]++ === 0) dayTime[d] = t
      if (callCount[c]++ === 0) {
        callFirst[c] = t
        callLatest[c] = t
        callLatestGrid[c] = this.grid[i]
      } else {
        if (t < callFirst[c]) callFirst[c] = t
        // one record per callsign and day, so a callsign's times never tie
        if (t > callLatest[c]) {
          callLatest[c] = t
          callLatestGrid[c] = this.grid[i]
        }
      }
      if (dayRank[d] < callFirstDayRank[c]) callFirstDayRank[c] = dayRank[d]
    }
    const daysAscending = this.days.map((_, i) => i).sort((a, b) => dayRank[a] - dayRank[b])
    this.derivedCache = {
      dayCount,
      dayTime,
      dayRank,
      callRank,
      callCount,
      callFirst,
      callLatest,
      callLatestGrid,
      callFirstDayRank,
      daysAscending,
    }
    return this.derivedCache
  }

  /** Records of one UTC day (YYYY-MM-DD). */
  dayCount(day: string): number {
    const d = this.dayIndex.get(day)
    return d === undefined ? 0 : this.derived().dayCount[d]
  }

  /** Distinct non-empty contacted callsigns. */
  uniqueCallsigns(): number {
    const { callCount } = this.derived()
    let n = 0
    this.calls.forEach((c, i) => {
      if (c !== '' && callCount[i] > 0) n++
    })
    return n
  }

  /** Records per non-empty contacted callsign, callsigns in code-unit order. */
  contactCounts(): Map<string, number> {
    const { callCount, callRank } = this.derived()
    const order = this.calls.map((_, i) => i).sort((a, b) => callRank[a] - callRank[b])
    const counts = new Map<string, number>()
    for (const c of order) if (this.calls[c] !== '' && callCount[c] > 0) counts.set(this.calls[c], callCount[c])
    return counts
  }

  /**
   * The three rankings. Equal counts keep the order in which the values first appear in
   * key order (UTC day, then contacted callsign): `first` is that first key's rank.
   */
  top20(): Top20Result {
    const d = this.derived()
    const C = this.calls.length
    const keyRank = (i: number) => d.dayRank[this.day[i]] * C + d.callRank[this.call[i]]
    const cut = <T extends { count: number }>(entries: { entry: T; first: number }[]): T[] =>
      entries
        .sort((a, b) => b.entry.count - a.entry.count || a.first - b.first)
        .slice(0, 20)
        .map((e) => e.entry)

    const calls: { entry: { toCallsign: string; count: number }; first: number }[] = []
    this.calls.forEach((c, i) => {
      if (d.callCount[i] > 0) calls.push({ entry: { toCallsign: c, count: d.callCount[i] }, first: d.callFirstDayRank[i] * C + d.callRank[i] })
    })

    const gridGroup = new Map<string, { entry: { toGrid: string; count: number }; first: number }>()
    const groupOfGrid = this.grids.map((g) => {
      const text = toText(g)
      let group = gridGroup.get(text)
      if (!group) gridGroup.set(text, (group = { entry: { toGrid: text, count: 0 }, first: Infinity }))
      return group
    })
    const relayGroup = new Map<string, { entry: { relayName: string; relayAdmin: string; count: number }; first: number }>()
    const groupOfRelay = this.relays.map(([name, admin]) => {
      const pair = name + '|' + admin
      let group = relayGroup.get(pair)
      if (!group) relayGroup.set(pair, (group = { entry: { relayName: name, relayAdmin: admin, count: 0 }, first: Infinity }))
      return group
    })
    for (let i = 0; i < this.n; i++) {
      const k = keyRank(i)
      const g = groupOfGrid[this.grid[i]]
      g.entry.count++
      if (k < g.first) g.first = k
      const p = groupOfRelay[this.relay[i]]
      p.entry.count++
      if (k < p.first) {
        // the entry shows the name and administrator of its pair's first record
        p.first = k
        p.entry.relayName = this.relays[this.relay[i]][0]
        p.entry.relayAdmin = this.relays[this.relay[i]][1]
      }
    }
    const used = <T extends { entry: { count: number } }>(m: Map<string, T>) => [...m.values()].filter((g) => g.entry.count > 0)
    return { toCallsign: cut(calls), toGrid: cut(used(gridGroup)), relayName: cut(used(relayGroup)) }
  }

  /** One entry per contacted callsign containing the lower-case needle (all without one). */
  oldFriends(needle: string): OldFriend[] {
    const d = this.derived()
    const C = this.calls.length
    const entries: { friend: OldFriend; first: number }[] = []
    this.calls.forEach((c, i) => {
      if (d.callCount[i] === 0 || (needle && !c.toLowerCase().includes(needle))) return
      entries.push({
        friend: {
          toCallsign: c,
          toGrid: this.grids[d.callLatestGrid[i]] as OldFriend['toGrid'],
          count: d.callCount[i],
          firstTime: d.callFirst[i],
          latestTime: d.callLatest[i],
        },
        first: d.callFirstDayRank[i] * C + d.callRank[i],
      })
    })
    return entries
      .sort((a, b) => b.friend.count - a.friend.count || b.friend.latestTime - a.friend.latestTime || a.first - b.first)
      .map((e) => e.friend)
  }

  /** Per-day counts of a month with the month and year totals, as the date index walk gives them. */
  monthStats(year: number, month: number): MonthStats {
    const d = this.derived()
    const stats: MonthStats = { dailyStats: {}, monthTotal: 0, yearTotal: 0 }
    const y = String(year)
    const lo = y + '-01-01'
    const hi = y + '-12-31'
    const yearPrefix = y + '-'
    const monthPrefix = yearPrefix + (month < 10 ? '0' + month : String(month)) + '-'
    for (const i of d.daysAscending) {
      const day = this.days[i]
      const n = d.dayCount[i]
      if (n === 0 || day < lo || day > hi || !day.startsWith(yearPrefix)) continue
      stats.yearTotal += n
      if (day.startsWith(monthPrefix)) {
        stats.monthTotal += n
        stats.dailyStats[day] = n
      }
    }
    return stats
  }

  /**
   * Rows from the from-date on (by UTC date, the bound included) whose callsign contains
   * the lower-case needle, counted per day, days newest first. A later day always holds
   * later times, so this is the listing's order of days.
   */
  listing(fromDate: string, needle: string): ListingDays {
    const d = this.derived()
    const callOk = this.calls.map((c) => !needle || c.toLowerCase().includes(needle))
    const dayOk = this.days.map((day) => !fromDate || day >= fromDate)
    const count = new Int32Array(this.days.length)
    let total = 0
    for (let i = 0; i < this.n; i++) {
      if (dayOk[this.day[i]] && callOk[this.call[i]]) {
        count[this.day[i]]++
        total++
      }
    }
    const days: { day: string; count: number }[] = []
    const order = this.days.map((_, i) => i).filter((i) => count[i] > 0)
    order.sort((a, b) => d.dayTime[b] - d.dayTime[a])
    for (const i of order) days.push({ day: this.days[i], count: count[i] })
    return { total, days }
  }
}
