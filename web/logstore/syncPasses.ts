// The three ways of copying one station's contacts into the local log. A pass holds
// no state: the caller opens the client, supplies the options, collects failures and
// decides what follows. Every request and write is awaited before the next step, so a
// station sees at most one request at a time from a pass.
import { checkContact, checkListEntry, type ListEntry } from './contactCheck'
import { addRecord, addRecords, recordExists } from './logDatabase'
import type { QsoLog } from './types'

export type { ListEntry }

/** What a pass needs of the station client (`StationApiClient` fits it). */
export interface SyncClient {
  getQsoList(page: number, pageSize: number, fromCallsign: string): Promise<{ list?: unknown } | null | undefined>
  getQsoDetail(logId: number): Promise<{ log?: unknown } | null | undefined>
  close(): void
}

export interface SyncFailure {
  logId: number
  toCallsign: string
  timestamp: number
  error: string
}

export interface SyncOptions {
  currentFromCallsign?: string
  statusCallback?: (text: string) => void
  onFailed?: (failure: SyncFailure) => void
  isAborted?: () => boolean
}

export interface ScanResult {
  totalSynced: number
  totalProcessed: number
}

export const SYNC_PAGE_SIZE = 20
export const FULL_SYNC_PAGE_SIZE = 50
export const DETAIL_DELAY_MS = 100
export const FULL_SYNC_DETAIL_DELAY_MS = 60
export const INCREMENTAL_PAGE_PAUSE_MS = 200
export const FULL_SYNC_PAGE_PAUSE_MS = 250
export const FULL_SYNC_RECONNECT_PAGES = 8

const DAY_MS = 86_400_000

/** Failure texts for station answers of the wrong shape. */
export const INVALID_LIST_TEXT = '日志列表数据无效'
export const INVALID_ENTRY_TEXT = '列表条目无效'
export const INVALID_DETAIL_TEXT = '通联详情无效: '

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message
  if (error && typeof error === 'object' && 'message' in error) {
    const m = (error as { message?: unknown }).message
    if (m !== undefined && m !== null) return String(m)
  }
  return String(error)
}

interface ResolvedOptions {
  own: string
  status: (text: string) => void
  failed: (failure: SyncFailure) => void
  aborted: () => boolean
}

function resolve(options: SyncOptions = {}): ResolvedOptions {
  return {
    own: options.currentFromCallsign ?? '',
    status: options.statusCallback ?? (() => {}),
    failed: options.onFailed ?? (() => {}),
    aborted: options.isAborted ?? (() => false),
  }
}

/** Unix seconds of 00:00 UTC of the day `days - 1` days before today. */
export function dayStartUtc(days: number): number {
  const d = new Date(Date.now() - (days - 1) * DAY_MS)
  d.setUTCHours(0, 0, 0, 0)
  return Math.floor(d.getTime() / 1000)
}

function failure(entry: ListEntry, error: unknown): SyncFailure {
  return {
    logId: entry.logId,
    toCallsign: entry.toCallsign,
    timestamp: entry.timestamp,
    error: errorMessage(error),
  }
}

/** A list entry that cannot be used is skipped and counted, with what of it is readable. */
function reportBadEntry(raw: unknown, o: ResolvedOptions): void {
  const r = (raw && typeof raw === 'object' ? raw : {}) as Record<string, unknown>
  const logId = typeof r.logId === 'number' && Number.isFinite(r.logId) ? r.logId : 0
  console.warn('获取详情失败 logId=' + logId + ':', INVALID_ENTRY_TEXT)
  o.failed({
    logId,
    toCallsign: typeof r.toCallsign === 'string' ? r.toCallsign.slice(0, 64) : '',
    timestamp: typeof r.timestamp === 'number' && Number.isFinite(r.timestamp) ? r.timestamp : 0,
    error: INVALID_ENTRY_TEXT,
  })
}

/** The checked detail; null when the reply carries no log; throws for a log of the wrong shape. */
async function fetchDetail(client: SyncClient, entry: ListEntry): Promise<QsoLog | null> {
  const reply = await client.getQsoDetail(entry.logId)
  const log = reply?.log
  if (log === undefined || log === null) return null
  const checked = checkContact(log)
  if (!checked.ok) throw new Error(INVALID_DETAIL_TEXT + checked.reason)
  return checked.record
}

/** A page of the station list; a reply without a list is a failed request, not the end. */
async function listPage(client: SyncClient, page: number, size: number, own: string): Promise<unknown[]> {
  const reply = await client.getQsoList(page, size, own)
  const list = reply?.list
  if (!Array.isArray(list)) throw new Error(INVALID_LIST_TEXT)
  return list
}

/**
 * One contact of the recent-days pass and of the automatic check. Answers the record
 * only when it landed in the local log.
 */
export async function fetchAndStoreRecord(
  raw: ListEntry | unknown,
  cutoff: number,
  client: SyncClient,
  options: SyncOptions = {},
): Promise<QsoLog | null> {
  const o = resolve(options)
  const entry = checkListEntry(raw)
  if (!entry) {
    reportBadEntry(raw, o)
    return null
  }
  if (entry.timestamp < cutoff) return null
  try {
    let record: QsoLog | null
    if (o.own) {
      if (await recordExists(o.own, entry.timestamp, entry.toCallsign)) return null
      await sleep(DETAIL_DELAY_MS)
      record = await fetchDetail(client, entry)
      if (record && record.fromCallsign !== o.own) record = null
    } else {
      await sleep(DETAIL_DELAY_MS)
      record = await fetchDetail(client, entry)
      if (record && (await recordExists(record.fromCallsign ?? '', record.timestamp, record.toCallsign))) record = null
    }
    if (!record) return null
    // A write that did not land is not a stored record.
    const landed = await addRecord(record)
    return landed > 0 ? record : null
  } catch (err) {
    console.warn('获取详情失败 logId=' + entry.logId + ', toCallsign=' + entry.toCallsign + ':', errorMessage(err))
    o.failed(failure(entry, err))
    return null
  }
}

/** Today and the days before it back to `days`; answers the number of records stored. */
export async function syncRecentDays(client: SyncClient, days: number, options: SyncOptions = {}): Promise<number> {
  const o = resolve(options)
  const cutoff = dayStartUtc(days)
  let page = 0
  let stored = 0
  while (!o.aborted()) {
    o.status('获取第 ' + (page + 1) + ' 页列表...')
    const list = await listPage(client, page, SYNC_PAGE_SIZE, o.own)
    if (list.length === 0) break
    let reachedOld = false
    for (const raw of list) {
      if (o.aborted()) break
      const entry = checkListEntry(raw)
      if (!entry) {
        reportBadEntry(raw, o)
        continue
      }
      if (entry.timestamp >= cutoff) {
        const record = await fetchAndStoreRecord(entry, cutoff, client, options)
        if (record) {
          o.status('保存记录: ' + record.toCallsign + '...')
          stored++
        }
      } else {
        reachedOld = true
        break
      }
    }
    if (reachedOld || list.length < SYNC_PAGE_SIZE) break
    page++
  }
  return stored
}

async function scanListPage(client: SyncClient, page: number, size: number, own: string): Promise<unknown[]> {
  try {
    return await listPage(client, page, size, own)
  } catch (err) {
    throw new Error('获取日志列表失败: ' + errorMessage(err), { cause: err })
  }
}

/** Walks the whole station list and fetches only the contacts the local log lacks. */
export async function syncIncrementalScan(client: SyncClient, options: SyncOptions = {}): Promise<ScanResult> {
  const o = resolve(options)
  let page = 0
  let synced = 0
  let processed = 0
  while (!o.aborted()) {
    o.status('正在获取第 ' + (page + 1) + ' 页数据...')
    const list = await scanListPage(client, page, SYNC_PAGE_SIZE, o.own)
    if (list.length === 0) break
    processed += list.length
    for (const raw of list) {
      if (o.aborted()) break
      const entry = checkListEntry(raw)
      if (!entry) {
        reportBadEntry(raw, o)
        continue
      }
      try {
        let record: QsoLog | null = null
        let exists: boolean
        if (o.own) {
          exists = await recordExists(o.own, entry.timestamp, entry.toCallsign)
          if (!exists) {
            await sleep(DETAIL_DELAY_MS)
            record = await fetchDetail(client, entry)
            if (record && record.fromCallsign !== o.own) record = null
          }
        } else {
          await sleep(DETAIL_DELAY_MS)
          record = await fetchDetail(client, entry)
          exists = record ? await recordExists(record.fromCallsign ?? '', record.timestamp, record.toCallsign) : false
        }
        if (record && !exists && (await addRecord(record)) > 0) {
          synced++
          o.status('已处理 ' + processed + ' 条，新增 ' + synced + ' 条')
        }
      } catch (err) {
        console.warn('获取详情失败 logId=' + entry.logId + ':', errorMessage(err))
        o.failed(failure(entry, err))
      }
    }
    if (list.length < SYNC_PAGE_SIZE) break
    page++
    if (!o.aborted()) await sleep(INCREMENTAL_PAGE_PAUSE_MS)
  }
  return { totalSynced: synced, totalProcessed: processed }
}

/** Fetches and rewrites every contact in larger pages, on a fresh socket every 8 pages. */
export async function syncFullScan(client: SyncClient, options: SyncOptions = {}): Promise<ScanResult> {
  const o = resolve(options)
  let page = 0
  let synced = 0
  let processed = 0
  while (!o.aborted()) {
    o.status('正在获取第 ' + (page + 1) + ' 页数据...')
    const list = await scanListPage(client, page, FULL_SYNC_PAGE_SIZE, o.own)
    if (list.length === 0) break
    processed += list.length
    const batch: QsoLog[] = []
    const n = list.length
    for (let k = 1; k <= n; k++) {
      if (o.aborted()) break
      const entry = checkListEntry(list[k - 1])
      if (!entry) {
        reportBadEntry(list[k - 1], o)
        continue
      }
      try {
        await sleep(FULL_SYNC_DETAIL_DELAY_MS)
        const record = await fetchDetail(client, entry)
        if (record && (!o.own || record.fromCallsign === o.own)) {
          batch.push(record)
          o.status('第 ' + (page + 1) + ' 页 ' + k + '/' + n + '，待保存 ' + batch.length + ' 条')
        }
      } catch (err) {
        console.warn('获取详情失败 logId=' + entry.logId + ':', errorMessage(err))
        o.failed(failure(entry, err))
      }
    }
    if (batch.length > 0 && !o.aborted()) {
      synced += await addRecords(batch)
      o.status('已处理 ' + processed + ' 条，已同步 ' + synced + ' 条')
    }
    if (list.length < FULL_SYNC_PAGE_SIZE) break
    page++
    if (!o.aborted()) {
      if (page % FULL_SYNC_RECONNECT_PAGES === 0) {
        o.status('已完成 ' + page + ' 页，正在重建连接...')
        client.close()
      }
      await sleep(FULL_SYNC_PAGE_PAUSE_MS)
    }
  }
  return { totalSynced: synced, totalProcessed: processed }
}
