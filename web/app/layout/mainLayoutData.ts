// The data and file work the main layout does for its pages: manual synchronisation,
// exports, ADIF conversion, restoring a backup onto the station, clearing the local
// log, the full refresh of every connection, and the usage ping.
import type { LogQueryType } from '../../logstore/types'
import type { MultiSyncProgress, SyncAddress, SyncType } from '../../logstore/syncStore'
import type { PickedFile, SavedFileResult } from '../../platform/fileExchange'
import { t } from '../../frame/locale'
import { isPublicHost } from '../../frame/publicSite'
import { normalizeHost } from '../../station/address'
import type { AddressEntry } from '../../live/types'
import type { LayoutDatabase, LayoutNotices, LayoutSettings, LayoutSpeaking, MainLayoutConnections } from './mainLayoutConnections'

export const APP_VERSION = '2.0.3'
export const RESTORE_PATH = '/api/qso/restore'
export const REFRESH_SETTLE_MS = 300
/** How long a refresh waits for the primary station before it reports success or not. */
export const REFRESH_CONNECT_WAIT_MS = 5000
export const USAGE_PING_INTERVAL_MS = 1_800_000
export const USAGE_PING_KEY = 'yvo_usage_stats_last_sent'

export const RESTORE_QUESTION = '将备份 ZIP 导入到当前 YVO 设备后，设备可能会在 1-2 秒内重启。确定继续吗？'
export const CLEAR_QUESTION = '确定要清空所有通联日志吗？此操作不可恢复。'

/** The page's query type by route name. */
export function queryTypeForRoute(name: unknown): LogQueryType {
  if (name === 'top20') return 'top20Summary'
  if (name === 'oldFriends') return 'oldFriends'
  return 'all'
}

function errorMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err)
}

/** "http(s)://host" of the active station, or empty without one. */
export function stationHttpBase(yvoAddress: string, activeHost: string | undefined, protocol: string): string {
  const host = normalizeHost(yvoAddress || activeHost || '')
  if (!host) return ''
  return (protocol === 'wss' ? 'https' : 'http') + '://' + host
}

/** A file the layout can hand on: the desktop picker's or the page's file input's. */
export interface LayoutFile {
  name: string
  /** Set for files from the desktop picker. */
  fromPicker?: boolean
  arrayBuffer(): Promise<ArrayBuffer>
  /** The browser's own file, for a form upload. */
  file?: File
}

export interface DataQueryLike {
  loading: boolean
  error: string | null
  currentQueryType: LogQueryType
  queryResult: unknown
  top20Result: unknown
  oldFriendsResult: unknown
  searchKeyword: string
  oldFriendsSearchKeyword: string
  executeQuery(fromCallsign: string, dbLoaded: boolean): Promise<void>
}

export interface CallsignRecordsLike {
  showCallsignModal: boolean
  showCallsignRecordsModal(callsign: string, fromCallsign: string, timestamp?: number | null): Promise<void>
  loadCallsignRecords(fromCallsign: string): Promise<void>
  closeCallsignModal(): void
}

export interface DataSync {
  readonly multiSyncProgress: MultiSyncProgress
  syncToday(host: string, protocol: string, days?: number): Promise<void>
  syncIncremental(host: string, protocol: string): Promise<void>
  syncFull(host: string, protocol: string): Promise<void>
  syncMultiple(addresses: SyncAddress[], type: SyncType, days?: number): Promise<void>
  startAutoSyncTask(provider: () => SyncAddress[]): void
  stopAutoSyncTask(): void
}

export interface DataSettings extends LayoutSettings {
  loadTodayContactedCallsigns(ownCallsign: string): Promise<void>
  loadContactCounts(ownCallsign: string): Promise<void>
}

export interface DataAudio {
  readonly isPlaying: boolean
  stopAudio(): Promise<void>
  toggleAudio(host: string, protocol: string): Promise<void>
  ensureAudio(host: string, protocol: string): Promise<void>
}

export interface FileOps {
  isDesktopShell(): boolean
  pickBackupZip(): Promise<LayoutFile | null>
  pickAdifFiles(): Promise<LayoutFile[] | null>
  /** The page's hidden file input; an empty list when nothing was chosen. */
  chooseFiles(accept: string, multiple: boolean): Promise<LayoutFile[]>
  exportDatabaseFile(own: string): Promise<SavedFileResult>
  exportAdifFile(own: string, version: string): Promise<SavedFileResult>
  exportBackupZip(own: string): Promise<SavedFileResult>
  convertAdifToBackupZip(files: PickedFile[], own: string): Promise<SavedFileResult>
  /** Multipart POST with one part "file"; resolves with the reply's status. */
  postMultipart(url: string, file: Blob, name: string): Promise<{ ok: boolean; status: number }>
  /** Browser form upload into a hidden frame; the reply cannot be read. */
  submitForm(url: string, file: File): Promise<void>
}

export interface DataDeps {
  settings: DataSettings
  speaking: LayoutSpeaking
  audio: DataAudio
  sync: DataSync
  messages: { disconnect(): void }
  db: LayoutDatabase & { clearAllData(): Promise<void> }
  dataQuery: DataQueryLike
  callsignRecords: CallsignRecordsLike
  connections: MainLayoutConnections
  toast: LayoutNotices
  confirm(message: string): Promise<boolean>
  files: FileOps
  isHistoryOpen(): boolean
  ping(reason: string, force?: boolean): void
  /** Waits up to `ms` for the condition; true when it held in time. */
  waitFor(condition: () => boolean, ms: number): Promise<boolean>
  sleep(ms: number): Promise<void>
}

export function createMainLayoutData(deps: DataDeps) {
  const { settings, sync, db, dataQuery, callsignRecords, toast, files } = deps

  const ownCallsign = () => settings.activeAddress?.userInfo?.callsign || db.selectedFromCallsign || ''

  async function executeQuery(): Promise<void> {
    await dataQuery.executeQuery(db.selectedFromCallsign, db.dbLoaded)
  }

  /**
   * The log shown is the active station's own: its callsign once the local log holds
   * any record of it, so switching station shows that station's log; else the first.
   */
  function pickFromCallsign(): void {
    const own = settings.activeAddress?.userInfo?.callsign
    if (own && db.availableFromCallsigns.includes(own)) db.selectedFromCallsign = own
    else if (db.availableFromCallsigns.length > 0) db.selectedFromCallsign = db.availableFromCallsigns[0]
  }

  /** After a synchronisation stored contacts: the table, the counts and open dialogs. */
  async function afterSyncStored(): Promise<void> {
    await executeQuery()
    await db.updateStats()
    const own = db.selectedFromCallsign
    if (deps.isHistoryOpen()) await settings.loadTodayContactedCallsigns(own)
    if (own) await settings.loadContactCounts(own)
    if (callsignRecords.showCallsignModal) await callsignRecords.loadCallsignRecords(own)
  }

  async function openCallsignRecords(payload: string | { callsign: string; timestamp?: number | null }): Promise<void> {
    const callsign = typeof payload === 'string' ? payload : payload?.callsign
    if (!callsign) return
    const timestamp = typeof payload === 'object' && payload && typeof payload.timestamp === 'number' ? payload.timestamp : null
    try {
      await callsignRecords.showCallsignRecordsModal(callsign, db.selectedFromCallsign, timestamp)
    } catch (err) {
      console.error('[MainLayout] 打开呼号记录失败:', err)
    }
  }

  // ---- synchronisation requests ----

  async function syncDays(days: unknown = 1): Promise<void> {
    const n = typeof days === 'number' && Number.isFinite(days) && days > 0 ? days : 1
    try {
      await sync.syncToday(settings.yvoAddress, settings.protocol, n)
      deps.ping('sync-days', true)
    } catch (err) {
      dataQuery.error = '同步失败: ' + errorMessage(err)
    }
  }

  async function syncIncremental(): Promise<void> {
    try {
      await sync.syncIncremental(settings.yvoAddress, settings.protocol)
      deps.ping('sync-incremental', true)
    } catch (err) {
      dataQuery.error = '增量同步失败: ' + errorMessage(err)
    }
  }

  async function syncFull(): Promise<void> {
    try {
      await sync.syncFull(settings.yvoAddress, settings.protocol)
      deps.ping('sync-full', true)
    } catch (err) {
      dataQuery.error = '全量同步失败: ' + errorMessage(err)
    }
  }

  async function syncMultiple(payload: { syncType: SyncType; days?: number }): Promise<void> {
    const entries: AddressEntry[] = settings.addressList.filter((e) => settings.selectedAddressIds.includes(e.id))
    if (entries.length === 0) {
      toast.error('未选择任何地址')
      return
    }
    try {
      await sync.syncMultiple(
        entries.map((e) => {
          const item: SyncAddress = { id: e.id, host: e.host, protocol: e.protocol, name: e.name }
          if (e.userInfo?.callsign) item.ownCallsign = e.userInfo.callsign
          return item
        }),
        payload.syncType,
        payload.days ?? 1,
      )
      deps.ping('sync-multiple-' + payload.syncType, true)
      const failedIds = new Set(sync.multiSyncProgress.results.filter((r) => !r.success).map((r) => r.addressId))
      const failedEntries = entries.filter((e) => failedIds.has(e.id))
      for (const e of failedEntries) {
        if (settings.selectedAddressIds.includes(e.id)) void settings.toggleAddressSelection(e.id)
      }
      if (failedEntries.length > 0) toast.error('以下服务器同步失败: ' + failedEntries.map((e) => e.name).join('、'))
    } catch (err) {
      dataQuery.error = '多地址同步失败: ' + errorMessage(err)
    }
  }

  // ---- exports and conversion ----

  async function runExport(run: (own: string) => Promise<SavedFileResult>, failure: string): Promise<void> {
    db.loading = true
    try {
      const answer = await run(db.selectedFromCallsign)
      db.loading = false
      if (!answer?.canceled && answer?.displayPath) toast.success('已保存到 ' + answer.displayPath)
    } catch (err) {
      db.loading = false
      toast.error(failure + errorMessage(err))
    }
  }

  const exportData = () => runExport((own) => files.exportDatabaseFile(own), '导出失败: ')
  const exportAdif = () => runExport((own) => files.exportAdifFile(own, APP_VERSION), '导出ADIF失败: ')
  const exportYvoBackup = () => runExport((own) => files.exportBackupZip(own), '导出YVO恢复包失败: ')

  async function convertAdifToYvo(): Promise<void> {
    let chosen: LayoutFile[] | null
    try {
      chosen = files.isDesktopShell() ? await files.pickAdifFiles() : await files.chooseFiles('.adi,.adif', true)
    } catch (err) {
      toast.error('ADIF转换失败: ' + errorMessage(err))
      return
    }
    if (!chosen || chosen.length === 0) return
    db.loading = true
    try {
      const picked: PickedFile[] = chosen.map((f) => ({ name: f.name, path: '', arrayBuffer: () => f.arrayBuffer() }))
      const answer = await files.convertAdifToBackupZip(picked, db.selectedFromCallsign)
      db.loading = false
      if (answer?.canceled) return
      if (answer?.displayPath) {
        toast.success((answer.platform === 'web' ? '已开始下载 ' : '已保存到 ') + answer.displayPath)
      } else toast.success('已生成YVO备份包')
    } catch (err) {
      db.loading = false
      toast.error('ADIF转换失败: ' + errorMessage(err))
    }
  }

  // ---- restore onto the station ----

  async function selectFiles(): Promise<void> {
    const desktop = files.isDesktopShell()
    let file: LayoutFile | null
    try {
      file = desktop ? await files.pickBackupZip() : ((await files.chooseFiles('.zip', false))[0] ?? null)
    } catch (err) {
      toast.error('导入备份到YVO失败: ' + errorMessage(err))
      return
    }
    if (!file) return
    if (!file.name.toLowerCase().endsWith('.zip')) {
      toast.error('请选择 YVO 备份 ZIP 文件')
      return
    }
    const base = stationHttpBase(settings.yvoAddress, settings.activeAddress?.host, settings.protocol)
    if (!base) {
      toast.error('导入备份到YVO失败: 请先设置并选择 YVO 地址')
      return
    }
    const target = base + RESTORE_PATH
    if (!(await deps.confirm(RESTORE_QUESTION))) return
    db.loading = true
    try {
      if (!desktop && file.file) {
        await files.submitForm(target, file.file)
      } else {
        const bytes = await file.arrayBuffer()
        const blob = new Blob([bytes], file.fromPicker ? { type: 'application/zip' } : {})
        const reply = await files.postMultipart(target, blob, file.name || 'yvo-backup.zip')
        if (!reply.ok) throw new Error('HTTP ' + reply.status)
      }
      db.loading = false
      toast.success('已提交恢复到 YVO，设备即将重启')
    } catch (err) {
      db.loading = false
      toast.error('导入备份到YVO失败: ' + errorMessage(err))
    }
  }

  // ---- clearing the local log ----

  async function clearAllData(): Promise<void> {
    if (!(await deps.confirm(CLEAR_QUESTION))) return
    try {
      await db.clearAllData()
    } catch (err) {
      // the log may still be there: say so rather than show an empty page over it
      console.error('[MainLayout] 清空通联日志失败:', err)
      const message = errorMessage(err)
      toast.error(t('settings.clearLogsFailed', '清空通联日志失败: ' + message, { message }))
      return
    }
    dataQuery.queryResult = null
    dataQuery.top20Result = null
    dataQuery.oldFriendsResult = null
    dataQuery.searchKeyword = ''
    dataQuery.oldFriendsSearchKeyword = ''
  }

  // ---- full refresh ----

  let refreshing = false

  /** Rebuilds every connection. Resolves once done; the flag is the caller's to show. */
  async function refreshAllConnections(): Promise<boolean> {
    if (refreshing) return false
    refreshing = true
    const c = deps.connections
    const wasPlaying = deps.audio.isPlaying
    try {
      if (wasPlaying) deps.audio.stopAudio().catch(() => {})
      deps.messages.disconnect()
      await deps.speaking.disconnectAllEventWs()
      sync.stopAutoSyncTask()
      await deps.sleep(REFRESH_SETTLE_MS)
      await c.connectAllEventSockets()
      c.setMessageSink()
      c.connectInbox()
      c.loadInbox()
      sync.startAutoSyncTask(c.autoSyncAddressProvider)
      if (db.dbLoaded) {
        await executeQuery()
        await db.updateStats()
      }
      if (wasPlaying && settings.yvoAddress) {
        await deps.audio.ensureAudio(settings.yvoAddress, settings.protocol)
        await c.applyStoredVolume()
      }
      // Success means the station answered, not merely that the sockets were asked for.
      const connected = settings.yvoAddress
        ? await deps.waitFor(() => deps.speaking.primaryConnected, REFRESH_CONNECT_WAIT_MS)
        : false
      if (connected) toast.success('刷新成功')
      else toast.warning('刷新完成，但 YVO 未连接')
      return true
    } catch (err) {
      console.error('刷新失败:', err)
      toast.error('刷新失败')
      return false
    } finally {
      refreshing = false
    }
  }

  return {
    ownCallsign,
    executeQuery,
    pickFromCallsign,
    afterSyncStored,
    openCallsignRecords,
    syncDays,
    syncIncremental,
    syncFull,
    syncMultiple,
    exportData,
    exportAdif,
    exportYvoBackup,
    convertAdifToYvo,
    selectFiles,
    clearAllData,
    refreshAllConnections,
    isRefreshing: () => refreshing,
  }
}

export type MainLayoutData = ReturnType<typeof createMainLayoutData>

// ---- usage ping ----

export interface UsagePingEnv {
  hostname: string
  publicHosts: string
  isDesktopShell: boolean
  storage: Pick<Storage, 'getItem' | 'setItem'> | null
  now(): number
  send(url: string): void
}

export interface UsagePingState {
  activeId: string | null
  yvoAddress: string
  protocol: string
  ownCallsign: string
  uid: unknown
}

/** True only on one of the configured public hosts, never in the desktop program. */
export function sendUsagePing(reason: string, force: boolean, state: UsagePingState, env: UsagePingEnv): boolean {
  if (!isPublicHost(env)) return false
  const own = state.ownCallsign
  if (!own && !state.yvoAddress) return false
  const key = USAGE_PING_KEY + ':' + (state.activeId || state.yvoAddress || 'unknown') + ':' + (own || 'anonymous')
  const now = env.now()
  if (!force) {
    const last = Number(env.storage?.getItem(key) ?? NaN)
    if (Number.isFinite(last) && now - last < USAGE_PING_INTERVAL_MS) return false
  }
  try {
    env.storage?.setItem(key, String(now))
  } catch {
    // a full storage only loses the throttle
  }
  const query = new URLSearchParams({
    callsign: own || '-',
    yvo: normalizeHost(state.yvoAddress) || '-',
    protocol: state.protocol || '-',
    uid: state.uid === null || state.uid === undefined || state.uid === '' ? '-' : String(state.uid),
    version: APP_VERSION,
    reason,
  })
  env.send('/__yvo_stats.gif?' + query.toString())
  return true
}
