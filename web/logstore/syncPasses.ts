// The three ways of copying one station's contacts into the local log. A pass holds
// no state: the caller opens the client, supplies the options, collects failures and
// decides what follows. Every request and write is awaited before the next step, so a
// station sees at most one request at a time from a pass.
import { addRecord, addRecords, recordExists } from './logDatabase'
import type { QsoLog } from './types'

/** What a pass needs of the station client (`StationApiClient` fits it). */
export interface SyncClient {
  getQsoList(page: number, pageSize: number, fromCallsign: string): Promise<{ list?: ListEntry[] } | null | undefined>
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

/** One entry of a qso/getList page, as far as the passes read it. */
export interface ListEntry {
  logId: number
  timestamp: number
  toCallsign: string
}

export const SYNC_PAGE_SIZE = 20
export const FULL_SYNC_PAGE_SIZE = 50
export const DETAIL_DELAY_MS = 100
export const FULL_SYNC_DETAIL_DELAY_MS = 60
export const INCREMENTAL_PAGE_PAUSE_MS = 200
export const FULL_SYNC_PAGE_PAUSE_MS = 250
export const FULL_SYNC_RECONNECT_PAGES = 8

const DAY_MS = 86_400_000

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

async function fetchDetail(client: SyncClient, entry: ListEntry): Promise<QsoLog | null> {
  const reply = await client.getQsoDetail(entry.logId)
  const log = reply?.log
  return log && typeof log === 'object' ? (log as QsoLog) : null
}

async function listPage(client: SyncClient, page: number, size: number, own: string): Promise<ListEntry[] | null> {
  const reply = await client.getQsoList(page, size, own)
  const list = reply?.list
  return Array.isArray(list) ? (list as ListEntry[]) : null
}

/**
 * One contact of the recent-days pass and of the automatic check. Answers the record
 * only when it landed in the local log.
 */
export async function fetchAndStoreRecord(
  entry: ListEntry,
  cutoff: number,
  client: SyncClient,
  options: SyncOptions = {},
): Promise<QsoLog | null> {
  if (entry.timestamp < cutoff) return null
  const o = resolve(options)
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
    if (!list || list.length === 0) break
    let reachedOld = false
    for (const entry of list) {
      if (o.aborted()) break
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

async function scanListPage(client: SyncClient, page: number, size: number, own: string): Promise<ListEntry[] | null> {
  try {
    return await listPage(client, page, size, own)
  } catch (err) {
    throw new Error('获取日志列表失败: ' + errorMessage(err))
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
    if (!list || list.length === 0) break
    processed += list.length
    for (const entry of list) {
      if (o.aborted()) break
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
    if (!list || list.length === 0) break
    processed += list.length
    const batch: QsoLog[] = []
    const n = list.length
    for (let k = 1; k <= n; k++) {
      if (o.aborted()) break
      const entry = list[k - 1]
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
