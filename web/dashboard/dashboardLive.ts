// The dashboard's live model as pure functions: joining the station's newest contacts
// with the live speaker history into the current contact, the previous contact and
// the recent-20 rows, and the relay lists. No state, no I/O: the page model passes
// everything in.
import type { ServerEntry } from '../station/apiClient'
import type { AddressSpeakingHistoryEntry, SpeakingHistoryEntry } from '../live/types'
import { bearingHint, bearingInfo, type BearingInfo, type Coordinate } from './geodesy'
import { normalizeGrid, resolveFrequencyInfo, resolveQthText, type FrequencyInfo } from './frequency'

export type ContactRecord = Record<string, unknown>
export type CountsInput = ReadonlyMap<string, number> | Record<string, number> | null | undefined
export type GridTexts = ReadonlyMap<string, string>

export const JOIN_WINDOW_S = 90
export const RECENTLY_ENDED_MS = 5000
export const RECENT_ROWS = 20

export interface CurrentContact {
  callsign: string
  timestamp: number
  grid: string
  qth: string
  relayName: string
  frequencySource: unknown
  bearing: BearingInfo | null
  bearingHint: string
  isSpeaking: boolean
  isNewCallsign: boolean
  contactCount: number
  hasLoggedContact: boolean
}

export interface LiveContactRow extends ContactRecord {
  rowId: string
  toCallsign: string
  toGrid: string
  qth: string
  timestamp: number
  toComment: string
  mode: string
  relayName: string
  relayAdmin: string
  isRelayPinned: boolean
  hasLoggedContact: boolean
  contactCount: number
  isSelf: boolean
  isSpeaking: boolean
}

export interface PreviousContact extends LiveContactRow {
  previousKey: string
  callsign: string
  grid: string
  bearing: BearingInfo | null
  currentContactCount: number
  qsoConfirmedIncrement: number
}

/** Count remembered when a callsign became the previous contact; null count = counts not loaded yet. */
export interface PreviousCountMemo {
  key: string
  count: number | null
}

/** What the joins read from the page: inputs and model state. */
export interface LiveContext {
  qsoList: readonly ContactRecord[]
  speakingHistory: readonly SpeakingHistoryEntry[]
  allSpeakingHistories: readonly AddressSpeakingHistoryEntry[]
  currentStation: ServerEntry | null
  allRelays: readonly ServerEntry[]
  pinnedRelays: readonly ServerEntry[]
  pinnedRelayNames: readonly string[]
  stationCoordinate: Coordinate | null
  gridAddressTexts: GridTexts
  contactCounts: CountsInput
  selectedFromCallsign: string
  clockNow: number
  /** Texts of the open and ended live rows ("正在发言", "最近发言") in the current language. */
  speakingText: string
  recentSpeakerText: string
}

const text = (v: unknown): string => (v === undefined || v === null ? '' : String(v))

export function callsignOf(item: { toCallsign?: unknown; callsign?: unknown } | null | undefined): string {
  if (!item) return ''
  return text(item.toCallsign || item.callsign).toUpperCase()
}

export function isSelfCallsign(callsign: unknown, selected: string): boolean {
  const c = text(callsign).trim().toUpperCase()
  return c !== '' && c === text(selected).trim().toUpperCase()
}

export function contactCountOf(counts: CountsInput, callsign: string): number {
  if (!counts || !callsign) return 0
  const get = (k: string): unknown => (counts instanceof Map ? counts.get(k) : (counts as Record<string, number>)[k])
  const v = get(callsign) ?? get(callsign.toLowerCase())
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

export function hasLoggedContact(counts: CountsInput, callsign: string, record: ContactRecord | null | undefined): boolean {
  return (record != null && record.logId !== undefined && record.logId !== null && record.logId !== '') || contactCountOf(counts, callsign) > 0
}

export const relayKey = (name: unknown): string => text(name).trim().toLowerCase()

export function isRelayPinned(ctx: Pick<LiveContext, 'pinnedRelayNames'>, name: unknown): boolean {
  const key = relayKey(name)
  return key !== '' && ctx.pinnedRelayNames.includes(key)
}

export function relayByName(ctx: Pick<LiveContext, 'allRelays' | 'pinnedRelays'>, name: unknown): ServerEntry | null {
  const key = relayKey(name)
  if (!key) return null
  return ctx.allRelays.find((r) => relayKey(r.name) === key) ?? ctx.pinnedRelays.find((r) => relayKey(r.name) === key) ?? null
}

export function mergeListEntryWithDetail(entry: ContactRecord, detail?: unknown): ContactRecord {
  let source: ContactRecord = entry
  if (detail && typeof detail === 'object') {
    const d = detail as ContactRecord
    source = d.log && typeof d.log === 'object' ? (d.log as ContactRecord) : d
  }
  const logId = source.logId ?? entry.logId
  const merged: ContactRecord = { ...entry, ...source }
  if (logId !== undefined) merged.logId = logId
  return merged
}

export function describeRefreshError(error: unknown): string {
  if (error === undefined || error === null) return '未知错误'
  if (error instanceof Error && error.message) return error.message
  if (typeof error === 'string') return error
  if (typeof error === 'object') {
    const e = error as { message?: unknown; type?: unknown }
    if (typeof e.message === 'string' && e.message !== '') return e.message
    if (e.type !== undefined && e.type !== null && e.type !== '') return '连接事件异常：' + text(e.type)
  }
  return '连接失败，请检查 YVO 地址、网络或浏览器安全设置'
}

const startSeconds = (entry: SpeakingHistoryEntry): number => Math.floor(entry.startTime / 1000)

/** The contact record logged for a speaker: same callsign, less than 90 s from the start. */
export function findMatchingLogRecord(qsoList: readonly ContactRecord[], entry: SpeakingHistoryEntry): ContactRecord | null {
  const callsign = text(entry.callsign).toUpperCase()
  const start = startSeconds(entry)
  return (
    qsoList.find((r) => callsignOf(r) === callsign && Math.abs(Number(r.timestamp) - start) < JOIN_WINDOW_S) ?? null
  )
}

export function currentSpeakingEntry(history: readonly SpeakingHistoryEntry[]): SpeakingHistoryEntry | null {
  let best: SpeakingHistoryEntry | null = null
  for (const e of history) {
    if (e.callsign && e.endTime === null && (!best || e.startTime > best.startTime)) best = e
  }
  return best
}

export function recentlyEndedEntry(history: readonly SpeakingHistoryEntry[], clockNow: number): SpeakingHistoryEntry | null {
  let best: SpeakingHistoryEntry | null = null
  for (const e of history) {
    if (!e.callsign || e.endTime === null || clockNow - e.endTime > RECENTLY_ENDED_MS) continue
    if (!best || e.endTime > (best.endTime ?? 0)) best = e
  }
  return best
}

export function pickCurrentContact(ctx: LiveContext): CurrentContact | null {
  const entry = currentSpeakingEntry(ctx.speakingHistory) ?? recentlyEndedEntry(ctx.speakingHistory, ctx.clockNow)
  if (!entry) return null
  const record = findMatchingLogRecord(ctx.qsoList, entry)
  const grid = normalizeGrid(entry.grid || record?.toGrid)
  const callsign = text(entry.callsign).toUpperCase()
  const self = isSelfCallsign(callsign, ctx.selectedFromCallsign)
  const count = contactCountOf(ctx.contactCounts, callsign)
  return {
    callsign,
    timestamp: startSeconds(entry),
    grid,
    qth: resolveQthText({ ...(record ?? {}), toGrid: grid }, ctx.gridAddressTexts),
    relayName: text(entry.serverName || record?.relayName || ctx.currentStation?.name),
    frequencySource: record ?? relayByName(ctx, entry.serverName) ?? ctx.currentStation,
    bearing: bearingInfo(grid, self, ctx.stationCoordinate),
    bearingHint: bearingHint(grid, self, ctx.stationCoordinate),
    isSpeaking: entry.endTime === null,
    isNewCallsign: callsign !== '' && !self && count <= 0,
    contactCount: count,
    hasLoggedContact: hasLoggedContact(ctx.contactCounts, callsign, record),
  }
}

const byNewest = (a: { timestamp: number }, b: { timestamp: number }): number => b.timestamp - a.timestamp

export function buildLiveContactRows(ctx: LiveContext): LiveContactRow[] {
  const source: readonly (SpeakingHistoryEntry & { addressId?: string })[] =
    ctx.allSpeakingHistories.length > 0 ? ctx.allSpeakingHistories : ctx.speakingHistory
  const live: LiveContactRow[] = []
  for (const entry of source) {
    if (!entry.callsign) continue
    const record = findMatchingLogRecord(ctx.qsoList, entry)
    const callsign = text(entry.callsign).toUpperCase()
    const toGrid = text(entry.grid || record?.toGrid)
    const relayName = text(entry.serverName || record?.relayName || ctx.currentStation?.name)
    const open = entry.endTime === null
    live.push({
      ...(record ?? {}),
      rowId: 'live-' + (entry.addressId || 'single') + '-' + callsign + '-' + entry.startTime,
      toCallsign: callsign,
      toGrid,
      qth: resolveQthText({ ...(record ?? {}), toGrid }, ctx.gridAddressTexts),
      timestamp: startSeconds(entry),
      toComment: open ? ctx.speakingText : text(record?.toComment) || ctx.recentSpeakerText,
      mode: text(record?.mode) || 'YVO',
      relayName,
      relayAdmin: text(record?.relayAdmin),
      isRelayPinned: isRelayPinned(ctx, relayName),
      hasLoggedContact: hasLoggedContact(ctx.contactCounts, callsign, record),
      contactCount: contactCountOf(ctx.contactCounts, callsign),
      isSelf: isSelfCallsign(callsign, ctx.selectedFromCallsign),
      isSpeaking: open,
    })
  }
  live.sort((a, b) => (a.isSpeaking === b.isSpeaking ? byNewest(a, b) : a.isSpeaking ? -1 : 1))
  const liveCalls = new Set(live.map((r) => r.toCallsign))
  const fill: LiveContactRow[] = []
  for (const record of ctx.qsoList) {
    const callsign = callsignOf(record)
    if (!callsign || liveCalls.has(callsign)) continue
    const toCallsign = text(record.toCallsign)
    fill.push({
      ...record,
      rowId: 'log-fill-' + text(record.logId ?? record.timestamp) + '-' + toCallsign,
      toCallsign,
      toGrid: text(record.toGrid),
      qth: resolveQthText(record, ctx.gridAddressTexts),
      timestamp: Number(record.timestamp) || 0,
      toComment: text(record.toComment),
      mode: text(record.mode),
      relayName: text(record.relayName),
      relayAdmin: text(record.relayAdmin),
      isRelayPinned: isRelayPinned(ctx, record.relayName),
      hasLoggedContact: hasLoggedContact(ctx.contactCounts, toCallsign, record),
      contactCount: contactCountOf(ctx.contactCounts, toCallsign),
      isSelf: isSelfCallsign(toCallsign, ctx.selectedFromCallsign),
      isSpeaking: false,
    })
  }
  fill.sort(byNewest)
  const seen = new Set<string>()
  const rows: LiveContactRow[] = []
  for (const row of [...live, ...fill]) {
    const key = text(row.toCallsign).toUpperCase()
    if (key) {
      if (seen.has(key)) continue
      seen.add(key)
    }
    rows.push(row)
    if (rows.length === RECENT_ROWS) break
  }
  return rows
}

/** The first table row that is not the current contact, before the +1 mark is applied. */
export function pickPreviousRow(rows: readonly LiveContactRow[], current: CurrentContact | null): LiveContactRow | null {
  const c = current?.callsign.toUpperCase() ?? ''
  const ts = current?.timestamp ?? 0
  return rows.find((r) => text(r.toCallsign).toUpperCase() !== c || Math.abs(r.timestamp - ts) >= JOIN_WINDOW_S) ?? null
}

export function pickPreviousContact(
  ctx: LiveContext,
  rows: readonly LiveContactRow[],
  current: CurrentContact | null,
  memo: PreviousCountMemo | null,
): PreviousContact | null {
  const row = pickPreviousRow(rows, current)
  if (!row) return null
  const callsign = text(row.toCallsign).toUpperCase()
  const grid = normalizeGrid(row.toGrid)
  const currentContactCount = contactCountOf(ctx.contactCounts, callsign)
  const remembered = memo && memo.key === callsign && memo.count !== null ? memo.count : currentContactCount
  const qsoConfirmedIncrement = Math.min(1, Math.max(0, currentContactCount - remembered))
  return {
    ...row,
    previousKey: callsign,
    callsign,
    grid,
    qth: row.qth || resolveQthText(row, ctx.gridAddressTexts),
    bearing: bearingInfo(grid, row.isSelf, ctx.stationCoordinate),
    currentContactCount,
    contactCount: qsoConfirmedIncrement > 0 ? remembered : currentContactCount,
    qsoConfirmedIncrement,
  }
}

/**
 * The memo after the previous contact or the counts changed. The count is taken only
 * once the local log's counts are there: a memo taken from the still-empty map would
 * show a false +1 as soon as the counts arrive.
 */
export function nextCountMemo(memo: PreviousCountMemo | null, key: string, count: number, countsLoaded: boolean): PreviousCountMemo | null {
  if (!key) return null
  if (!memo || memo.key !== key) return { key, count: countsLoaded ? count : null }
  if (memo.count === null && countsLoaded) return { key, count }
  return memo
}

function entryRelay(qsoList: readonly ContactRecord[], entry: SpeakingHistoryEntry): string {
  return text(entry.serverName || findMatchingLogRecord(qsoList, entry)?.relayName)
}

const recency = (e: SpeakingHistoryEntry): number => e.endTime ?? e.startTime

export function recentActiveRelayName(ctx: LiveContext): string {
  const speaking = currentSpeakingEntry(ctx.speakingHistory)
  if (speaking) return entryRelay(ctx.qsoList, speaking)
  const ended = recentlyEndedEntry(ctx.speakingHistory, ctx.clockNow)
  if (ended) return entryRelay(ctx.qsoList, ended)
  let best: SpeakingHistoryEntry | null = null
  let bestRelay = ''
  for (const e of ctx.speakingHistory) {
    if (!e.callsign) continue
    const relay = entryRelay(ctx.qsoList, e)
    if (relay && (!best || recency(e) > recency(best))) {
      best = e
      bestRelay = relay
    }
  }
  return bestRelay
}

export function recentActiveRelays(ctx: LiveContext): string[] {
  const sorted = [...ctx.speakingHistory].sort((a, b) => recency(b) - recency(a))
  const seen = new Set<string>()
  const out: string[] = []
  for (const e of sorted) {
    const relay = entryRelay(ctx.qsoList, e)
    const key = relayKey(relay)
    if (!key || seen.has(key)) continue
    seen.add(key)
    out.push(relay)
  }
  return out
}

// Made on the first sort and kept: opening the Chinese collation takes the engine some
// 20 ms, which the first drawing of the dashboard (no relays yet) paid on every start.
let nameCollator: Intl.Collator | null = null

export function dashboardRelayList(ctx: Pick<LiveContext, 'allRelays' | 'pinnedRelays' | 'currentStation'>): ServerEntry[] {
  if (ctx.allRelays.length === 0) return []
  const pinned = new Set(ctx.pinnedRelays.map((r) => String(r.uid)))
  const currentUid = ctx.currentStation ? String(ctx.currentStation.uid) : null
  const collator = (nameCollator ??= new Intl.Collator('zh-CN'))
  return ctx.allRelays
    .map((r) => ({ ...r, isPinned: pinned.has(String(r.uid)) }))
    .sort((a, b) => {
      if (a.isPinned !== b.isPinned) return a.isPinned ? -1 : 1
      const ac = String(a.uid) === currentUid
      const bc = String(b.uid) === currentUid
      if (ac !== bc) return ac ? -1 : 1
      return collator.compare(text(a.name), text(b.name))
    })
}

/** Index of the relay to step to in the recent list (most recent first). */
export function stepIndex(list: readonly string[], currentName: string, direction: 'prev' | 'next'): number {
  const i = list.findIndex((n) => relayKey(n) === relayKey(currentName))
  if (i < 0 || !relayKey(currentName)) return 0
  const j = direction === 'prev' ? i + 1 : i - 1
  if (j < 0) return list.length - 1
  if (j >= list.length) return 0
  return j
}

/** The record the frequency card reads, by the order of preference of its sources. */
export function dashboardFrequencyInfo(ctx: LiveContext, current: CurrentContact | null, recentName: string): FrequencyInfo {
  const candidates: [unknown, boolean][] = [
    [ctx.currentStation, true],
    [relayByName(ctx, current?.relayName), true],
    [relayByName(ctx, recentName), true],
    [current?.frequencySource, false],
    [ctx.qsoList.find((r) => resolveFrequencyInfo(r, true).hasFrequency), false],
    [current, false],
  ]
  const resolved = candidates.filter(([r]) => r !== null && r !== undefined).map(([r, split]) => resolveFrequencyInfo(r, split))
  return (
    resolved.find((i) => i.tx !== '' || i.rx !== '') ??
    resolved.find((i) => i.hasFrequency || i.mode !== 'YVO') ??
    resolveFrequencyInfo(null)
  )
}
