// The `sync` store: manual and multi-address runs asked for by the settings page, and
// the automatic loop that keeps the local log current while the program is open. One
// station client per address and run, closed in every case; the set of open clients
// lets `teardown` close whatever is still running.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { SpeakingHistoryEntry } from './types'
import { StationApiClient } from '../station/apiClient'
import { normalizeHost } from '../station/address'
import { getCallsignList, saveLogSummaries } from './logDatabase'
import {
  dayStartUtc,
  errorMessage,
  fetchAndStoreRecord,
  syncFullScan,
  syncIncrementalScan,
  syncRecentDays,
  type ListEntry,
  type ScanResult,
  type SyncClient,
  type SyncFailure,
  type SyncOptions,
} from './syncPasses'

export interface SyncContext {
  onSyncComplete?: (info: { callsigns: string[]; syncedCount: number }) => unknown
  getSpeakingHistory?: (addressId: string) => SpeakingHistoryEntry[] | null | undefined
  getSelectedFromCallsign?: () => string
  getDbLoaded?: () => boolean
  getTotalLogs?: () => number
  getEventsConnected?: (addressId: string) => boolean
  /** The active station's own callsign (its user information), when known. */
  getActiveCallsign?: () => string
}

export interface SyncAddress {
  id: string
  host: string
  protocol: string
  name?: string
  /** The station's own callsign when the address book knows it. */
  ownCallsign?: string
}

/** A station client that can also name the station's owner. */
type NamingClient = SyncClient & { getUserInfo?: () => Promise<{ callsign?: unknown } | null | undefined> }

export type SyncType = 'today' | 'incremental' | 'full'

export interface AddressSyncResult {
  addressId: string
  name: string
  success: boolean
  syncedCount: number
  error: string
}

export interface MultiSyncProgress {
  current: number
  total: number
  currentName: string
  results: AddressSyncResult[]
}

export const AUTO_SYNC_INTERVAL_MS = 10_000
export const HOURLY_SYNC_MS = 3_600_000
export const QUICK_SYNC_WINDOW_MS = 300_000
export const ADDRESS_GAP_MS = 300
export const AUTO_MESSAGE_MS = 5000
export const STATUS_CLEAR_MS = 3000
export const QUICK_SYNC_LIST_SIZE = 10

/** Page reload and client creation, replaceable by tests. */
export const syncEnvironment = {
  reload: (): void => window.location.reload(),
  createClient: (baseUrl: string): SyncClient => new StationApiClient(baseUrl),
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

function failedSuffix(f: number): string {
  return f > 0 ? '，' + f + ' 条失败' : ''
}

export const useSyncStore = defineStore('sync', () => {
  const syncing = ref(false)
  const syncStatus = ref('')
  const autoSyncMessage = ref('')
  const syncFailedRecords = ref<SyncFailure[]>([])
  const multiSyncProgress = ref<MultiSyncProgress>({ current: 0, total: 0, currentName: '', results: [] })

  let loopTimer: ReturnType<typeof setInterval> | null = null
  let messageTimer: ReturnType<typeof setTimeout> | null = null
  let reloadTimer: ReturnType<typeof setTimeout> | null = null
  let statusTimer: ReturnType<typeof setTimeout> | null = null
  let tickBusy = false
  let lastHourlyAt = 0
  let aborted = false
  let context: SyncContext = {}
  const clients = new Set<SyncClient>()
  // Bumped by each manual run so a late status clear does not wipe a newer run's text.
  let runSerial = 0

  function setContext(ctx?: SyncContext | null): void {
    context = ctx ?? {}
  }

  function reset(): void {
    aborted = false
  }

  function closeClient(client: SyncClient): void {
    clients.delete(client)
    try {
      client.close()
    } catch {
      // already closed or never opened
    }
  }

  function openClient(host: string, protocol: string): SyncClient {
    const client = syncEnvironment.createClient(protocol + '://' + normalizeHost(host))
    clients.add(client)
    return client
  }

  function teardown(): void {
    aborted = true
    stopAutoSyncTask()
    if (messageTimer) clearTimeout(messageTimer)
    if (reloadTimer) clearTimeout(reloadTimer)
    messageTimer = null
    reloadTimer = null
    for (const c of [...clients]) closeClient(c)
    context = {}
  }

  function showAutoSyncMessage(text: string): void {
    autoSyncMessage.value = text
    if (messageTimer) clearTimeout(messageTimer)
    messageTimer = setTimeout(() => {
      messageTimer = null
      autoSyncMessage.value = ''
    }, AUTO_MESSAGE_MS)
  }

  function scheduleReload(ms: number): void {
    if (reloadTimer) clearTimeout(reloadTimer)
    reloadTimer = setTimeout(() => {
      reloadTimer = null
      syncEnvironment.reload()
    }, ms)
  }

  function ownCallsign(): string {
    return context.getSelectedFromCallsign?.() || ''
  }

  const isSingle = (address: SyncAddress) => !address.id || address.id === 'single'
  const stationKey = (address: SyncAddress) => address.protocol + '://' + normalizeHost(address.host)

  // The owner's callsign each station named when a pass asked it, by station. The address
  // book may never learn it (it asks only the active station), and the five-minute rule
  // needs it for every station whose events socket is up.
  const namedCallsigns = new Map<string, string>()

  /**
   * The callsign a station's passes work for: its own, so that every station's log is
   * asked for and stored under the callsign that station keeps it under: the address
   * book's, else the active station's for the one-address connection, else the one the
   * station named; without any, the one-address connection falls back on the log shown.
   */
  function knownCallsign(address: SyncAddress): string {
    if (address.ownCallsign) return address.ownCallsign
    const active = isSingle(address) ? context.getActiveCallsign?.() : ''
    if (active) return active
    const named = address.host ? namedCallsigns.get(stationKey(address)) : undefined
    if (named) return named
    return isSingle(address) ? ownCallsign() : ''
  }

  /** As knownCallsign, asking the station itself when the address book does not know it. */
  async function stationCallsign(address: SyncAddress, client: NamingClient): Promise<string> {
    if (address.ownCallsign) return address.ownCallsign
    if (isSingle(address) && context.getActiveCallsign?.()) return knownCallsign(address)
    if (typeof client.getUserInfo === 'function') {
      try {
        const info = await client.getUserInfo()
        if (info && typeof info.callsign === 'string' && info.callsign) {
          namedCallsigns.set(stationKey(address), info.callsign)
          return info.callsign
        }
      } catch {
        // the pass's own first request reports an unreachable station
      }
    }
    return knownCallsign(address)
  }

  function manualOptions(own: string, prefix = ''): SyncOptions {
    return {
      currentFromCallsign: own,
      statusCallback: (text) => {
        syncStatus.value = prefix + text
      },
      onFailed: (f) => {
        syncFailedRecords.value.push(f)
      },
      isAborted: () => aborted,
    }
  }

  function autoOptions(own: string): SyncOptions {
    return { ...manualOptions(own), statusCallback: () => {} }
  }

  // ---- automatic loop ----

  function shouldQuickSync(addressId: string, own = knownCallsign({ id: addressId, host: '', protocol: '' })): boolean {
    const history = context.getSpeakingHistory?.(addressId) ?? []
    const since = Date.now() - QUICK_SYNC_WINDOW_MS
    const spoke = history.some((h) => h.callsign === own && (h.endTime ?? h.startTime) > since)
    if (context.getEventsConnected?.(addressId)) return spoke
    if (history.length === 0 || !own) return true
    return spoke
  }

  function wasEmptyBefore(): boolean {
    return !context.getDbLoaded?.() || (context.getTotalLogs?.() ?? 0) === 0
  }

  async function completeAutoSync(wasEmpty: boolean, count: number, notice: string): Promise<void> {
    if (count === 0) return
    // the summary of what was stored goes with it, before any reload
    await saveLogSummaries()
    const callsigns = await getCallsignList()
    if (wasEmpty) {
      syncEnvironment.reload()
      return
    }
    if (notice) showAutoSyncMessage(notice)
    await context.onSyncComplete?.({ callsigns, syncedCount: count })
  }

  async function quickSyncLatest(address: SyncAddress): Promise<void> {
    if (aborted) return
    const client = openClient(address.host, address.protocol)
    try {
      const wasEmpty = wasEmptyBefore()
      const cutoff = dayStartUtc(1)
      const options = autoOptions(await stationCallsign(address, client))
      const reply = await client.getQsoList(0, QUICK_SYNC_LIST_SIZE, options.currentFromCallsign ?? '')
      const list: ListEntry[] = Array.isArray(reply?.list) ? (reply.list as ListEntry[]) : []
      const stored: string[] = []
      for (const entry of list) {
        if (aborted) break
        const record = await fetchAndStoreRecord(entry, cutoff, client, options)
        if (record) stored.push(record.toCallsign ?? '')
      }
      if (!aborted) {
        await completeAutoSync(wasEmpty, stored.length, stored.length > 0 ? '同步到和 ' + stored.join(', ') + ' 的通联' : '')
      }
    } catch (err) {
      console.error('增量同步失败:', err)
    } finally {
      closeClient(client)
    }
  }

  async function hourlyTodaySync(address: SyncAddress): Promise<void> {
    if (aborted) return
    const client = openClient(address.host, address.protocol)
    try {
      const wasEmpty = wasEmptyBefore()
      const n = await syncRecentDays(client, 1, autoOptions(await stationCallsign(address, client)))
      if (n === 0) console.info('每小时同步完成，无新数据')
      if (!aborted) await completeAutoSync(wasEmpty, n, n > 0 ? '每小时同步完成，共更新 ' + n + ' 条记录' : '')
    } catch (err) {
      console.error('今日数据同步失败:', err)
    } finally {
      closeClient(client)
    }
  }

  async function tick(provider: () => SyncAddress[] | null | undefined): Promise<void> {
    if (tickBusy || syncing.value) return
    let addresses: SyncAddress[]
    try {
      addresses = provider() ?? []
    } catch (err) {
      console.error('定时同步失败:', err)
      return
    }
    if (addresses.length === 0) return
    tickBusy = true
    const startedAt = Date.now()
    const hourly = startedAt - lastHourlyAt >= HOURLY_SYNC_MS
    try {
      for (const address of addresses) {
        if (!address.host) continue
        try {
          if (hourly) {
            console.info('执行每小时今日数据同步: ' + address.host)
            await hourlyTodaySync(address)
          } else if (shouldQuickSync(address.id, knownCallsign(address))) {
            await quickSyncLatest(address)
          } else {
            console.info('当前呼号5分钟内未在 ' + address.host + ' 发言，跳过本次同步')
          }
        } catch (err) {
          console.error('同步 ' + address.host + ' 失败:', err)
        }
        await sleep(ADDRESS_GAP_MS)
      }
      if (hourly) lastHourlyAt = startedAt
    } catch (err) {
      console.error('定时同步失败:', err)
    } finally {
      tickBusy = false
    }
  }

  function startAutoSyncTask(provider: () => SyncAddress[] | null | undefined): void {
    if (loopTimer) return
    loopTimer = setInterval(() => {
      void tick(provider)
    }, AUTO_SYNC_INTERVAL_MS)
  }

  function stopAutoSyncTask(): void {
    if (loopTimer) clearInterval(loopTimer)
    loopTimer = null
  }

  // ---- manual runs ----

  function clearStatusLater(serial: number): void {
    if (statusTimer) clearTimeout(statusTimer)
    statusTimer = setTimeout(() => {
      statusTimer = null
      if (!syncing.value && serial === runSerial) syncStatus.value = ''
    }, STATUS_CLEAR_MS)
  }

  function beginRun(): number {
    syncing.value = true
    syncFailedRecords.value = []
    return ++runSerial
  }

  async function notifyComplete(syncedCount: number): Promise<void> {
    const callsigns = await getCallsignList()
    await context.onSyncComplete?.({ callsigns, syncedCount })
  }

  function warnFailures(): void {
    if (syncFailedRecords.value.length > 0) console.warn('同步失败的记录:', syncFailedRecords.value)
  }

  async function manualRun(
    host: string,
    protocol: string,
    run: (client: SyncClient, options: SyncOptions) => Promise<{ text: string; synced: number }>,
    reloadMs: number,
    failurePrefix: string | null,
  ): Promise<void> {
    if (!host || syncing.value || aborted) return
    const serial = beginRun()
    syncStatus.value = '连接 YVO...'
    const client = openClient(host, protocol)
    try {
      const own = await stationCallsign({ id: 'single', host, protocol }, client)
      const { text, synced } = await run(client, manualOptions(own))
      await saveLogSummaries()
      syncStatus.value = text + failedSuffix(syncFailedRecords.value.length)
      warnFailures()
      if (!aborted) await notifyComplete(synced)
      if (!aborted) scheduleReload(reloadMs)
    } catch (err) {
      if (failurePrefix === null) throw err
      syncStatus.value = failurePrefix + errorMessage(err)
      console.error(failurePrefix, err)
    } finally {
      syncing.value = false
      closeClient(client)
      clearStatusLater(serial)
    }
  }

  function syncToday(host: string, protocol: string, days = 1): Promise<void> {
    return manualRun(
      host,
      protocol,
      async (client, options) => {
        const n = await syncRecentDays(client, days, options)
        return { text: '同步完成，共更新 ' + n + ' 条记录', synced: n }
      },
      1500,
      null,
    )
  }

  /** A whole-list scan; the two kinds differ only in their name and how they count what they saved. */
  function scanRun(
    host: string,
    protocol: string,
    scan: (client: SyncClient, options: SyncOptions) => Promise<ScanResult>,
    kind: string,
    savedWord: string,
  ): Promise<void> {
    return manualRun(
      host,
      protocol,
      async (client, options) => {
        const r = await scan(client, options)
        return {
          text: kind + '同步完成，共处理 ' + r.totalProcessed + ' 条记录，' + savedWord + ' ' + r.totalSynced + ' 条',
          synced: r.totalSynced,
        }
      },
      2000,
      kind + '同步失败: ',
    )
  }

  function syncIncremental(host: string, protocol: string): Promise<void> {
    return scanRun(host, protocol, syncIncrementalScan, '增量', '新增')
  }

  function syncFull(host: string, protocol: string): Promise<void> {
    return scanRun(host, protocol, syncFullScan, '全量', '已同步')
  }

  async function syncMultiple(addresses: SyncAddress[], type: SyncType, days = 1): Promise<void> {
    if (!addresses || addresses.length === 0 || syncing.value || aborted) return
    const serial = beginRun()
    multiSyncProgress.value = { current: 0, total: addresses.length, currentName: '', results: [] }
    try {
      for (let j = 1; j <= addresses.length && !aborted; j++) {
        const address = addresses[j - 1]
        const label = address.name || address.host
        multiSyncProgress.value.current = j
        multiSyncProgress.value.currentName = label
        const client = openClient(address.host, address.protocol)
        const result: AddressSyncResult = { addressId: address.id, name: label, success: true, syncedCount: 0, error: '' }
        syncStatus.value = '正在同步 ' + label + '...'
        try {
          const options = manualOptions(await stationCallsign(address, client), label + ': ')
          if (type === 'today') result.syncedCount = await syncRecentDays(client, days, options)
          else if (type === 'incremental') result.syncedCount = (await syncIncrementalScan(client, options)).totalSynced
          else result.syncedCount = (await syncFullScan(client, options)).totalSynced
        } catch (err) {
          result.success = false
          result.error = errorMessage(err)
          console.error('同步 ' + label + ' 失败:', err)
        } finally {
          closeClient(client)
        }
        multiSyncProgress.value.results.push(result)
        if (!aborted && j < addresses.length) await sleep(ADDRESS_GAP_MS)
      }
      await saveLogSummaries()
      const total = multiSyncProgress.value.results.reduce((sum, r) => sum + r.syncedCount, 0)
      const f = syncFailedRecords.value.length
      syncStatus.value =
        '多地址同步完成，共 ' + addresses.length + ' 个地址，新增 ' + total + ' 条记录' + failedSuffix(f)
      warnFailures()
      if (!aborted) await notifyComplete(total)
      if (!aborted) scheduleReload(2000)
    } catch (err) {
      syncStatus.value = '多地址同步失败: ' + errorMessage(err)
      console.error('多地址同步失败:', err)
    } finally {
      syncing.value = false
      clearStatusLater(serial)
    }
  }

  return {
    syncing,
    syncStatus,
    autoSyncMessage,
    syncFailedRecords,
    multiSyncProgress,
    setContext,
    reset,
    teardown,
    showAutoSyncMessage,
    startAutoSyncTask,
    stopAutoSyncTask,
    syncToday,
    syncIncremental,
    syncFull,
    syncMultiple,
    completeAutoSync,
    shouldQuickSync,
  }
})
