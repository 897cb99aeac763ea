// The main layout's lasting work: push-event sockets of one or several station
// addresses, the inbox client and the automatic sync pointed at the station the user
// works with, the voice mode with the live audio, and the rebuilds after each address
// operation. Plain module over structural store shapes, so it runs without a DOM.
import { ref, watch, type Ref, type WatchStopHandle } from 'vue'
import { t } from '../../frame/locale'
import type { SyncAddress, SyncContext } from '../../logstore/syncStore'
import type { ActionResult, AddressEntry, SpeakingHistoryEntry } from '../../live/types'
import { linkReasonText } from '../../live/linkReason'
import { SINGLE_ADDRESS_ID, type StationLink } from '../../live/speakingStatus'

export type VoiceMode = 'alert' | 'radio' | 'off'

/** Reads any voice-mode value; older names map onto the three current ones. */
export function normalizeVoiceMode(value: unknown): VoiceMode {
  if (value === 'alert' || value === 'beep' || value === 'full') return 'alert'
  if (value === 'off') return 'off'
  return 'radio'
}

export interface AddressItem {
  id: string
  host: string
  protocol: string
}

// ---- what the layout needs of each store ----

export interface LayoutSettings {
  readonly addressList: readonly AddressEntry[]
  readonly activeAddressId: string | null
  readonly activeAddress: AddressEntry | null
  readonly yvoAddress: string
  readonly protocol: string
  readonly multiSelectMode: boolean
  readonly selectedAddressIds: readonly string[]
  readonly audioVolume: number
  initYvoAddress(): Promise<boolean>
  addYvoAddress(name: string, host: string, protocol: string): Promise<ActionResult>
  updateYvoAddress(id: string, name: string, host: string, protocol: string): Promise<ActionResult>
  deleteYvoAddress(id: string): Promise<ActionResult>
  selectYvoAddress(id: string): Promise<ActionResult>
  clearAllAddresses(): Promise<ActionResult>
  refreshUserInfo(id: string): Promise<ActionResult>
  validateConnection(host: string, protocol: string): Promise<boolean>
  toggleAddressSelection(id: string): Promise<void>
  setMultiSelectMode(flag: boolean): Promise<void>
  setActiveAddressId(id: string | null): Promise<void>
  setAudioVolume(value: unknown): Promise<void>
}

export interface LayoutSpeaking {
  readonly primaryConnected: boolean
  readonly isHostSpeaking: boolean
  connectEventWs(host: string, protocol: string): Promise<void>
  connectMultipleEventWs(list: AddressItem[], primaryId: string | null): Promise<void>
  disconnectEventWs(addressId: string): Promise<void>
  disconnectAllEventWs(): Promise<void>
  setOnMessageCallback(callback: ((data: unknown) => void) | null): void
  getSpeakingHistoryFor(addressId: string): SpeakingHistoryEntry[]
  isAddressConnected(addressId: string): boolean
  /** Whether the station behind an address id answers; given a station, only that one's. */
  linkOf?(addressId: string, station?: { host: string; protocol: string }): StationLink
}

export interface LayoutAudio {
  readonly isPlaying: boolean
  readonly isMuted: boolean
  toggleAudio(host: string, protocol: string): Promise<void>
  ensureAudio(host: string, protocol: string): Promise<void>
  stopAudio(): Promise<void>
  setVolume(percent: number): Promise<void>
  setHostMuted(flag: boolean): Promise<void>
  resumeAudio(): Promise<void>
}

export interface LayoutSync {
  reset(): void
  setContext(ctx: SyncContext): void
  startAutoSyncTask(provider: () => SyncAddress[]): void
  stopAutoSyncTask(): void
  teardown(): void
}

export interface LayoutMessages {
  connect(host: string, protocol: string): Promise<void>
  disconnect(): void
  getList(host: string, protocol: string, anchorId?: number): Promise<unknown>
  handleNewMessageSummary(data: unknown): void
}

export interface LayoutDatabase {
  dbLoaded: boolean
  availableFromCallsigns: string[]
  selectedFromCallsign: string
  loading: boolean
  totalLogs: number
  updateStats(): Promise<void>
}

export interface LayoutNotices {
  success(message: string): unknown
  warning(message: string): unknown
  error(message: string): unknown
}

export interface ConnectionsDeps {
  settings: LayoutSettings
  speaking: LayoutSpeaking
  audio: LayoutAudio
  sync: LayoutSync
  messages: LayoutMessages
  db: LayoutDatabase
  toast: LayoutNotices
  /** Runs after a synchronisation stored contacts (query, stats, dialog reloads). */
  afterSyncStored?: () => Promise<void>
  /** Usage ping; inert unless the page is served from a public host. */
  ping?: (reason: string, force?: boolean) => void
  /** Where the one-time first-touch audio resume is armed; absent outside a page. */
  eventTarget?: Pick<EventTarget, 'addEventListener' | 'removeEventListener'> | null
}

function errorMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err)
}

export function createMainLayoutConnections(deps: ConnectionsDeps) {
  const { settings, speaking, audio, sync, messages, db, toast } = deps
  const voiceMode: Ref<VoiceMode> = ref('radio')
  const ping = (reason: string, force = false) => {
    try {
      deps.ping?.(reason, force)
    } catch (err) {
      console.warn('[MainLayout] 使用统计发送失败:', err)
    }
  }

  const toItem = (e: AddressEntry): AddressItem => ({ id: e.id, host: e.host, protocol: e.protocol })
  const hasSelection = () => settings.selectedAddressIds.length > 0
  const selectedEntries = (): AddressEntry[] =>
    settings.addressList.filter((e) => settings.selectedAddressIds.includes(e.id))

  /**
   * The multi-address connection list: the selected entries and the active one (book
   * order), so the station the user works with is always connected as the primary.
   */
  function multiAddressItems(extraId?: string): AddressItem[] {
    const active = settings.activeAddressId
    return settings.addressList
      .filter((e) => settings.selectedAddressIds.includes(e.id) || e.id === active || e.id === extraId)
      .map(toItem)
  }

  /** Each station's passes work for that station's own callsign. */
  const toSyncAddress = (e: AddressEntry): SyncAddress => {
    const item: SyncAddress = toItem(e)
    if (e.userInfo?.callsign) item.ownCallsign = e.userInfo.callsign
    return item
  }

  function autoSyncAddressProvider(): SyncAddress[] {
    if (settings.multiSelectMode && hasSelection()) return selectedEntries().map(toSyncAddress)
    if (settings.yvoAddress) {
      const item: SyncAddress = { id: SINGLE_ADDRESS_ID, host: settings.yvoAddress, protocol: settings.protocol }
      const own = settings.activeAddress?.userInfo?.callsign
      if (own) item.ownCallsign = own
      return [item]
    }
    return []
  }

  const startSync = () => sync.startAutoSyncTask(autoSyncAddressProvider)

  /**
   * Whether each entry's station answers, by entry id. The one-address connection
   * (and an added address in multi mode) runs under "single", which is the active entry.
   */
  function addressLinks(): Record<string, StationLink> {
    const out: Record<string, StationLink> = {}
    if (!speaking.linkOf) return out
    for (const e of settings.addressList) {
      let link = speaking.linkOf(e.id)
      if (link.state === 'idle' && e.id === settings.activeAddressId) link = speaking.linkOf(SINGLE_ADDRESS_ID, e)
      if (link.state !== 'idle') out[e.id] = link
    }
    return out
  }

  async function connectAllEventSockets(): Promise<void> {
    if (settings.addressList.length === 0) return
    if (settings.multiSelectMode && hasSelection()) {
      await speaking.connectMultipleEventWs(multiAddressItems(), settings.activeAddressId)
    } else {
      await speaking.connectEventWs(settings.yvoAddress, settings.protocol)
    }
  }

  /** Drops every socket, then connects the book as it stands now. */
  async function rebuildEventSockets(): Promise<void> {
    if (settings.multiSelectMode && hasSelection()) {
      await speaking.disconnectAllEventWs()
      await speaking.connectMultipleEventWs(multiAddressItems(), settings.activeAddressId)
    } else if (settings.yvoAddress) {
      // A connected "single" socket is kept by connectEventWs, so drop it first: its
      // host may be the one that just changed.
      await speaking.disconnectEventWs(SINGLE_ADDRESS_ID)
      await speaking.connectEventWs(settings.yvoAddress, settings.protocol)
    } else {
      await speaking.disconnectAllEventWs()
    }
  }

  function setMessageSink(): void {
    speaking.setOnMessageCallback((data) => messages.handleNewMessageSummary(data))
  }

  function connectInbox(): void {
    if (!settings.yvoAddress) return
    messages.connect(settings.yvoAddress, settings.protocol).catch((err) => console.error('消息服务连接失败:', err))
  }

  function loadInbox(): void {
    if (!settings.yvoAddress) return
    Promise.resolve(messages.getList(settings.yvoAddress, settings.protocol, 0)).catch((err) =>
      console.error('获取消息列表失败:', err),
    )
  }

  /** The inbox follows the active address. */
  function reconnectInbox(): void {
    messages.disconnect()
    connectInbox()
  }

  // ---- voice mode and live audio ----

  // Queued behind any start still under way, so a start that began before it cannot outlive it.
  function stopAudioNow(): void {
    audio.stopAudio().catch(() => {})
  }

  async function applyStoredVolume(): Promise<void> {
    if (audio.isPlaying && !audio.isMuted) await audio.setVolume(settings.audioVolume)
  }

  // "Not playing" is decided by the player when the start's turn comes, not here before the
  // awaits: overlapping starts (start-up, reconnects, mode changes) leave one stream.
  async function startAudio(): Promise<void> {
    if (!settings.yvoAddress) return
    try {
      await audio.resumeAudio()
    } catch {
      // a context that cannot resume yet resumes at the first touch
    }
    try {
      await audio.ensureAudio(settings.yvoAddress, settings.protocol)
      await applyStoredVolume()
    } catch {
      // the player reports its own state
    }
  }

  async function setVoiceMode(value: unknown): Promise<void> {
    const mode = normalizeVoiceMode(value)
    voiceMode.value = mode
    if (mode === 'radio') await startAudio()
    else await audio.stopAudio().catch(() => {})
  }

  async function toggleVoiceMode(): Promise<void> {
    if (voiceMode.value !== 'off') {
      await audio.stopAudio().catch(() => {})
      voiceMode.value = 'off'
    } else {
      voiceMode.value = 'radio'
      await startAudio()
    }
  }

  let removeFirstTouch: (() => void) | null = null

  function armFirstTouchResume(): void {
    const target = deps.eventTarget
    if (!target || removeFirstTouch) return
    const onFirst = () => {
      removeFirstTouch?.()
      audio.resumeAudio().catch(() => {})
    }
    target.addEventListener('click', onFirst)
    target.addEventListener('touchstart', onFirst)
    removeFirstTouch = () => {
      target.removeEventListener('click', onFirst)
      target.removeEventListener('touchstart', onFirst)
      removeFirstTouch = null
    }
  }

  async function autoStartAudio(): Promise<void> {
    if (!settings.yvoAddress || voiceMode.value !== 'radio') return
    armFirstTouchResume()
    try {
      await audio.ensureAudio(settings.yvoAddress, settings.protocol)
      await applyStoredVolume()
    } catch {
      // the player reports its own state
    }
  }

  async function updateAudioVolume(volume: unknown): Promise<void> {
    await settings.setAudioVolume(volume)
    if (audio.isPlaying && !audio.isMuted) await audio.setVolume(settings.audioVolume)
  }

  // ---- the first failure of a station the user just turned to ----

  let stopFailureWatch: WatchStopHandle | null = null

  function endFailureWatch(): void {
    stopFailureWatch?.()
    stopFailureWatch = null
  }

  /**
   * One notice when the active station, just added or switched to, turns out not to
   * answer; none once it answered, and none for later losses (the card and the dashboard
   * show those).
   */
  function noticeFirstFailure(): void {
    endFailureWatch()
    const id = settings.activeAddressId
    if (!id || !speaking.linkOf) return
    const entry = settings.addressList.find((e) => e.id === id)
    const label = entry?.name || entry?.host || settings.yvoAddress
    let done = false
    const stop = watch(
      () => (settings.activeAddressId === id ? (addressLinks()[id] ?? null) : null),
      (link) => {
        if (done) return
        if (settings.activeAddressId !== id || link?.state === 'reachable') {
          done = true
        } else if (link?.state === 'unreachable') {
          done = true
          const notice = t('settings.unreachableNotice', '无法连接 YVO ' + label, { name: label })
          toast.error(notice + (link.reason ? '：' + linkReasonText(link.reason) : ''))
        }
        if (done) queueMicrotask(() => stop())
      },
      { immediate: true, deep: true },
    )
    stopFailureWatch = () => {
      done = true
      stop()
    }
  }

  // ---- address operations ----

  function failed(result: ActionResult): boolean {
    if (result.success) return false
    toast.warning(result.message ?? '')
    return true
  }

  async function addAddress(payload: { name: string; host: string; protocol: string }): Promise<void> {
    const result = await settings.addYvoAddress(payload.name, payload.host, payload.protocol)
    if (failed(result)) return
    stopAudioNow()
    sync.stopAutoSyncTask()
    messages.disconnect()
    if (settings.multiSelectMode && hasSelection()) {
      // The selected addresses stay connected; the new active one joins as the one primary.
      await speaking.disconnectAllEventWs()
      await speaking.connectMultipleEventWs(multiAddressItems(), settings.activeAddressId)
    } else {
      await speaking.disconnectEventWs(SINGLE_ADDRESS_ID)
      await speaking.connectEventWs(settings.yvoAddress, settings.protocol)
    }
    setMessageSink()
    connectInbox()
    startSync()
    noticeFirstFailure()
  }

  async function updateAddress(payload: { id: string; name: string; host: string; protocol: string }): Promise<void> {
    const before = settings.addressList.find((e) => e.id === payload.id)
    const oldStation = before ? before.host + '|' + before.protocol : ''
    const result = await settings.updateYvoAddress(payload.id, payload.name, payload.host, payload.protocol)
    if (failed(result)) return
    const after = settings.addressList.find((e) => e.id === payload.id)
    const stationChanged = !!after && after.host + '|' + after.protocol !== oldStation
    const isActive = settings.activeAddressId === payload.id
    const isConnectedSelection = settings.multiSelectMode && settings.selectedAddressIds.includes(payload.id)
    // Sockets, audio and inbox still point at the old station otherwise.
    if (!stationChanged || !(isActive || isConnectedSelection)) return
    if (isActive) stopAudioNow()
    await rebuildEventSockets()
    setMessageSink()
    if (isActive) reconnectInbox()
  }

  async function deleteAddress(id: string): Promise<void> {
    const result = await settings.deleteYvoAddress(id)
    if (failed(result)) return
    stopAudioNow()
    if (!result.reconnect) return
    messages.disconnect()
    await rebuildEventSockets()
    setMessageSink()
    connectInbox()
  }

  async function selectAddress(id: string): Promise<void> {
    stopAudioNow()
    const result = await settings.selectYvoAddress(id)
    if (failed(result)) return
    await rebuildEventSockets()
    setMessageSink()
    reconnectInbox()
    // Idempotent: restarts the loop only where an earlier operation left it stopped.
    startSync()
    noticeFirstFailure()
  }

  async function clearAllAddresses(): Promise<void> {
    const hadAny = settings.addressList.length > 0
    const result = await settings.clearAllAddresses()
    if (failed(result)) return
    stopAudioNow()
    if (!hadAny) return
    await speaking.disconnectAllEventWs()
    messages.disconnect()
    sync.stopAutoSyncTask()
  }

  async function refreshUserInfo(id: string, done?: () => void): Promise<void> {
    try {
      const result = await settings.refreshUserInfo(id)
      if (result.success) toast.success(result.message ?? '')
      else toast.error(result.message ?? '')
    } finally {
      done?.()
    }
  }

  async function setMultiSelectMode(flag: boolean): Promise<void> {
    stopAudioNow()
    const was = settings.multiSelectMode
    await settings.setMultiSelectMode(flag)
    if (was !== flag) {
      if (flag) {
        await speaking.disconnectEventWs(SINGLE_ADDRESS_ID)
        if (hasSelection()) await speaking.connectMultipleEventWs(multiAddressItems(), settings.activeAddressId)
      } else {
        await speaking.disconnectAllEventWs()
        if (settings.yvoAddress) await speaking.connectEventWs(settings.yvoAddress, settings.protocol)
      }
    }
    sync.stopAutoSyncTask()
    startSync()
  }

  /** The selected entry with the smallest number; entries without one last, ties in book order. */
  function lowestNumbered(): AddressEntry | null {
    const list = selectedEntries()
    let best: AddressEntry | null = null
    for (const e of list) {
      if (!best) best = e
      else if (e.numId !== undefined && (best.numId === undefined || e.numId < best.numId)) best = e
    }
    return best
  }

  async function toggleAddressSelection(id: string): Promise<void> {
    const wasSelected = settings.selectedAddressIds.includes(id)
    stopAudioNow()
    await settings.toggleAddressSelection(id)
    if (wasSelected) {
      await speaking.disconnectEventWs(id)
      let activeChanged = false
      if (settings.activeAddressId === id && hasSelection()) {
        const next = lowestNumbered()
        if (next) {
          await settings.setActiveAddressId(next.id)
          activeChanged = true
        }
      }
      if (hasSelection()) await connectAllEventSockets()
      else await speaking.disconnectAllEventWs()
      if (activeChanged) {
        setMessageSink()
        reconnectInbox()
      }
      sync.stopAutoSyncTask()
      if (hasSelection()) startSync()
    } else {
      await connectAllEventSockets()
      // Re-selecting after none: the loop stopped when the last one was dropped.
      startSync()
    }
  }

  async function validateAndSelect(payload: { id: string; host: string; protocol: string }): Promise<void> {
    let ok: boolean
    try {
      ok = await settings.validateConnection(payload.host, payload.protocol)
    } catch (err) {
      toast.error('连接验证失败: ' + errorMessage(err))
      return
    }
    if (!ok) {
      toast.error('连接失败: ' + payload.host)
      return
    }
    const toggled = settings.toggleAddressSelection(payload.id)
    await speaking.disconnectAllEventWs()
    await speaking.connectMultipleEventWs(multiAddressItems(payload.id), settings.activeAddressId)
    await toggled
    startSync()
  }

  // ---- sync context ----

  async function onSyncComplete(info: { callsigns: string[]; syncedCount: number }): Promise<void> {
    if (info.callsigns.length > 0) {
      db.availableFromCallsigns = [...info.callsigns]
      if (!db.selectedFromCallsign) db.selectedFromCallsign = info.callsigns[0]
      db.dbLoaded = true
    }
    if (info.syncedCount > 0) await deps.afterSyncStored?.()
  }

  const syncContext: SyncContext = {
    onSyncComplete,
    getSpeakingHistory: (addressId) => speaking.getSpeakingHistoryFor(addressId),
    getSelectedFromCallsign: () => db.selectedFromCallsign,
    getDbLoaded: () => db.dbLoaded,
    getTotalLogs: () => db.totalLogs,
    getEventsConnected: (addressId) => speaking.isAddressConnected(addressId),
    getActiveCallsign: () => settings.activeAddress?.userInfo?.callsign || '',
  }

  // ---- lifecycle ----

  let stopDucking: WatchStopHandle | null = null

  /** Set-up, before the first drawing. */
  function setUp(): void {
    voiceMode.value = 'radio'
    sync.reset()
    sync.setContext(syncContext)
    stopDucking = watch(
      () => speaking.isHostSpeaking,
      (speakingNow) => {
        if (audio.isPlaying) audio.setHostMuted(speakingNow).catch(() => {})
      },
    )
  }

  /**
   * The connection half of the start, after the local log was looked at. A layout removed
   * while its start still waits (the next one already starting) stops there, so one page
   * never runs two starts.
   */
  async function startConnections(isAlive: () => boolean = () => true): Promise<void> {
    const hasAddresses = await settings.initYvoAddress()
    if (!isAlive()) return
    if (hasAddresses) {
      await connectAllEventSockets()
      if (!isAlive()) return
      setMessageSink()
      loadInbox()
      ping('init')
    }
    startSync()
    await autoStartAudio()
  }

  function tearDown(): void {
    endFailureWatch()
    stopDucking?.()
    stopDucking = null
    removeFirstTouch?.()
    sync.stopAutoSyncTask()
    sync.teardown()
    speaking.disconnectAllEventWs().catch(() => {})
    messages.disconnect()
  }

  return {
    voiceMode,
    autoSyncAddressProvider,
    addressLinks,
    connectAllEventSockets,
    setMessageSink,
    connectInbox,
    loadInbox,
    startAudio,
    applyStoredVolume,
    setVoiceMode,
    toggleVoiceMode,
    autoStartAudio,
    updateAudioVolume,
    addAddress,
    updateAddress,
    deleteAddress,
    selectAddress,
    clearAllAddresses,
    refreshUserInfo,
    setMultiSelectMode,
    toggleAddressSelection,
    validateAndSelect,
    onSyncComplete,
    syncContext,
    setUp,
    startConnections,
    tearDown,
  }
}

export type MainLayoutConnections = ReturnType<typeof createMainLayoutConnections>
