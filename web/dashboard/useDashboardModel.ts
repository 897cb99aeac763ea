// The dashboard page's model: the 12 s station refresh with its failure escalation, the
// 1 s clock, relay switching and stepping, place lookups and the announcer's triggers.
// One instance per mounted page; everything stops when the page is left.
import { computed, onMounted, onUnmounted, ref, shallowRef, watch, type Ref } from 'vue'
import { appendDiagnosticLog, t, ToastService } from '../frame'
import { gridToAddress as frameGridToAddress } from '../frame/navigation'
import { getHostPlatform, getHostPlugin } from '../platform/host'
import { useSpeakingStatusStore } from '../live/speakingStatus'
import type { AddressSpeakingHistoryEntry, SpeakingHistoryEntry } from '../live/types'
import { StationApiClient, type ServerEntry } from '../station/apiClient'
import { resolveControlTarget, switchRelayByName as stationSwitchRelayByName, type SwitchResult } from '../station/relaySwitch'
import { createCallsignAnnouncer, type TodaySet, type VoiceMode } from './callsignAnnouncer'
import {
  buildLiveContactRows,
  contactCountOf,
  currentSpeakingEntry as pickSpeakingEntry,
  dashboardFrequencyInfo,
  dashboardRelayList,
  describeRefreshError,
  hasLoggedContact,
  isSelfCallsign,
  mergeListEntryWithDetail,
  nextCountMemo,
  pickCurrentContact,
  pickPreviousContact,
  recentActiveRelayName,
  recentActiveRelays,
  recentlyEndedEntry as pickEndedEntry,
  relayKey,
  stepIndex,
  type ContactRecord,
  type CountsInput,
  type LiveContactRow,
  type LiveContext,
  type PreviousCountMemo,
} from './dashboardLive'
import { formatAddressText, formatFrequencyLine, normalizeGrid } from './frequency'
import type { Coordinate } from './geodesy'

export const REFRESH_INTERVAL_MS = 12_000
export const CLOCK_INTERVAL_MS = 1000
export const RESUME_MIN_GAP_MS = 1200
export const WARNING_FAILURES = 3

export type RefreshStatus = 'ok' | 'warning' | 'error'

export interface DashboardInputs {
  yvoAddress?: string
  protocol?: string
  selectedFromCallsign?: string
  contactCounts?: CountsInput
  todayContactedCallsigns?: TodaySet
  voiceMode?: VoiceMode
  stationBusy?: boolean
}

/** The station requests one refresh makes. */
export interface DashboardStationClient {
  getCurrentStation(): Promise<ServerEntry>
  getQsoList(page?: number, pageSize?: number, fromCallsign?: string): Promise<{ list?: ContactRecord[] } | null | undefined>
  getAllPinnedStations(): Promise<ServerEntry[]>
  getCoordinate(): Promise<{ latitude?: unknown; longitude?: unknown } | null | undefined>
  getAllStations(): Promise<ServerEntry[]>
  getQsoDetail(logId: number): Promise<unknown>
  close(): void
}

export interface SpeakingSource {
  readonly speakingHistory: readonly SpeakingHistoryEntry[]
  readonly allSpeakingHistories: readonly AddressSpeakingHistoryEntry[]
  readonly primaryConnected: boolean
  readonly primaryAddressId: string | null
  /** Whether the primary station answers (absent in sources that do not know). */
  readonly primaryLink?: { state: string; reason: string }
  connectEventWs(host: string, protocol: string): Promise<void>
  refreshSnapshot(addressId?: string): Promise<void>
  reconnectEventWs(addressId?: string): Promise<void>
  updateServerInfo(addressId: string, entry: ServerEntry | null | undefined): void
}

export interface DashboardDeps {
  createClient(url: string): DashboardStationClient
  switchRelayByName(name: string, host: string, protocol: string, options: { onSwitched?: (s: ServerEntry) => void }): Promise<SwitchResult>
  gridToAddress(locator: string): Promise<{ province?: unknown; city?: unknown; district?: unknown } | null>
  speaking: SpeakingSource
  /** Whether the model installs its own timers and listeners on mount (false in some tests). */
  lifecycle?: boolean
}

export function defaultDashboardDeps(): DashboardDeps {
  return {
    createClient: (url) => new StationApiClient(url) as unknown as DashboardStationClient,
    switchRelayByName: stationSwitchRelayByName,
    gridToAddress: frameGridToAddress,
    speaking: useSpeakingStatusStore() as unknown as SpeakingSource,
  }
}

type Emit = (event: 'show-callsign-records', payload: { callsign: string; timestamp: number | null }) => void

interface AppStatePlugin {
  addListener(event: string, cb: (state: { isActive?: boolean }) => void): Promise<{ remove(): void }> | { remove(): void }
}

export function useDashboardModel(inputs: DashboardInputs, emit: Emit, deps: DashboardDeps = defaultDashboardDeps()) {
  const speaking = deps.speaking

  const qsoList = shallowRef<ContactRecord[]>([])
  const currentStation = shallowRef<ServerEntry | null>(null)
  const allRelays = shallowRef<ServerEntry[]>([])
  const pinnedRelays = shallowRef<ServerEntry[]>([])
  const pinnedRelayNames = shallowRef<string[]>([])
  const stationCoordinate = shallowRef<Coordinate | null>(null)
  const gridAddressTexts = shallowRef<Map<string, string>>(new Map())
  const refreshing = ref(false)
  const relaysLoading = ref(false)
  const refreshStatus = ref<RefreshStatus>('ok')
  const failureCount = ref(0)
  const lastRefreshAt = shallowRef<Date | null>(null)
  const switchingRelayName = ref('')
  const relaySwitcherOpen = ref(false)
  const clockNow = ref(Date.now())
  const previousCountMemo = shallowRef<PreviousCountMemo | null>(null)
  let lastResumeAt = 0

  const selected = (): string => inputs.selectedFromCallsign ?? ''
  const counts = (): CountsInput => inputs.contactCounts

  const liveContext = computed<LiveContext>(() => ({
    qsoList: qsoList.value,
    speakingHistory: speaking.speakingHistory,
    allSpeakingHistories: speaking.allSpeakingHistories,
    currentStation: currentStation.value,
    allRelays: allRelays.value,
    pinnedRelays: pinnedRelays.value,
    pinnedRelayNames: pinnedRelayNames.value,
    stationCoordinate: stationCoordinate.value,
    gridAddressTexts: gridAddressTexts.value,
    contactCounts: counts(),
    selectedFromCallsign: selected(),
    clockNow: clockNow.value,
    speakingText: t('dashboard.speaking', '正在发言'),
    recentSpeakerText: t('dashboard.recentSpeaker', '最近发言'),
  }))

  const currentSpeakingEntry = computed(() => pickSpeakingEntry(speaking.speakingHistory))
  const recentlyEndedEntry = computed(() => pickEndedEntry(speaking.speakingHistory, clockNow.value))
  const currentContact = computed(() => pickCurrentContact(liveContext.value))
  const liveRows = computed<LiveContactRow[]>(() => buildLiveContactRows(liveContext.value))
  const countsLoaded = (): boolean => {
    const c = counts()
    if (!c) return false
    return c instanceof Map ? c.size > 0 : Object.keys(c).length > 0
  }
  const previousContact = computed(() => pickPreviousContact(liveContext.value, liveRows.value, currentContact.value, previousCountMemo.value))
  watch(
    () => [previousContact.value?.previousKey ?? '', previousContact.value?.currentContactCount ?? 0, countsLoaded()] as const,
    ([key, count, loaded]) => {
      previousCountMemo.value = nextCountMemo(previousCountMemo.value, key, count, loaded)
    },
    { immediate: true },
  )

  const recentActiveName = computed(() => recentActiveRelayName(liveContext.value))
  const recentRelays = computed(() => recentActiveRelays(liveContext.value))
  const displayRelayName = computed(() => currentStation.value?.name || recentActiveName.value || '')
  const relayStepDisabled = computed(() => Boolean(inputs.stationBusy) || switchingRelayName.value !== '' || recentRelays.value.length === 0)
  const relayList = computed(() => dashboardRelayList(liveContext.value))
  const frequencyInfo = computed(() => dashboardFrequencyInfo(liveContext.value, currentContact.value, recentActiveName.value))
  const frequencyLine = computed(() => formatFrequencyLine(frequencyInfo.value))
  const controlTarget = computed(() => resolveControlTarget(inputs.yvoAddress ?? '', inputs.protocol ?? 'ws'))
  /** Whether the station answers, as its events socket tells: none without an address. */
  const stationLink = computed<{ state: string; reason: string } | null>(() =>
    controlTarget.value.host ? (speaking.primaryLink ?? null) : null,
  )

  function createDashboardClient(): DashboardStationClient | null {
    const target = resolveControlTarget(inputs.yvoAddress ?? '', inputs.protocol ?? 'ws')
    if (!target.host) return null
    return deps.createClient(target.protocol + '://' + target.host)
  }

  function holdsData(): boolean {
    return qsoList.value.length > 0 || currentStation.value !== null || lastRefreshAt.value !== null
  }

  // Raised when the station changes: a refresh begun for the previous one lands nowhere.
  let refreshGeneration = 0

  async function refreshDashboardSnapshot(): Promise<void> {
    if (refreshing.value) return
    const client = createDashboardClient()
    if (!client) {
      refreshStatus.value = 'error'
      appendDiagnosticLog('warn', '仪表盘刷新失败：未设置 YVO 地址')
      return
    }
    const generation = refreshGeneration
    const stale = () => generation !== refreshGeneration
    refreshing.value = true
    relaysLoading.value = true
    if (refreshStatus.value === 'error') refreshStatus.value = 'ok'
    try {
      const own = selected().trim()
      const [current, page, pinned, coordinate, relays] = await Promise.all([
        client.getCurrentStation(),
        own ? client.getQsoList(0, 20, own) : client.getQsoList(0, 20),
        client.getAllPinnedStations(),
        client.getCoordinate().catch(() => null),
        allRelays.value.length > 0 ? Promise.resolve(allRelays.value) : client.getAllStations(),
      ])
      if (stale()) return
      currentStation.value = current ?? null
      if (coordinate && typeof coordinate.latitude === 'number' && typeof coordinate.longitude === 'number') {
        stationCoordinate.value = { lat: coordinate.latitude, lng: coordinate.longitude }
      }
      pinnedRelays.value = Array.isArray(pinned) ? pinned : []
      pinnedRelayNames.value = pinnedRelays.value.map((r) => relayKey(r.name))
      allRelays.value = Array.isArray(relays) ? relays : []
      relaysLoading.value = false

      const working = (Array.isArray(page?.list) ? page!.list : []).map((e) => mergeListEntryWithDetail(e))
      qsoList.value = [...working]
      for (let i = 0; i < working.length; i++) {
        const entry = working[i]
        if (entry.logId !== undefined && entry.logId !== null && entry.logId !== '') {
          try {
            const detail = await client.getQsoDetail(Number(entry.logId))
            working[i] = mergeListEntryWithDetail(entry, detail)
          } catch (err) {
            appendDiagnosticLog('warn', '读取通联详情失败，已使用列表数据', { logId: entry.logId, error: describeRefreshError(err) })
          }
        }
        if (stale()) return
        if (i === 0) qsoList.value = [...working]
      }
      if (stale()) return
      qsoList.value = working
      lastRefreshAt.value = new Date()
      failureCount.value = 0
      refreshStatus.value = 'ok'
    } catch (err) {
      if (stale()) return
      failureCount.value += 1
      if (holdsData() && failureCount.value < WARNING_FAILURES) {
        refreshStatus.value = 'warning'
        appendDiagnosticLog('warn', '仪表盘刷新暂时失败，保留上次数据', { failures: failureCount.value, error: describeRefreshError(err) })
      } else {
        refreshStatus.value = 'error'
        appendDiagnosticLog('error', '仪表盘刷新失败', err)
      }
    } finally {
      if (!stale()) {
        relaysLoading.value = false
        refreshing.value = false
      }
      client.close()
    }
  }

  /** Another station: nothing of the previous one's stays on screen while the new one loads. */
  function forgetStation(): void {
    refreshGeneration++
    refreshing.value = false
    relaysLoading.value = false
    qsoList.value = []
    currentStation.value = null
    allRelays.value = []
    pinnedRelays.value = []
    pinnedRelayNames.value = []
    stationCoordinate.value = null
    lastRefreshAt.value = null
    failureCount.value = 0
    refreshStatus.value = 'ok'
  }

  const primaryId = (): string => speaking.primaryAddressId || 'single'

  function snapshotRequest(resume = false): void {
    const id = primaryId()
    const run = resume && getHostPlatform() === 'ios' ? speaking.reconnectEventWs(id) : speaking.refreshSnapshot(id)
    void run.catch((err) => console.warn('[Dashboard] snapshot request failed', err))
  }

  function manualRefresh(): Promise<void> {
    snapshotRequest()
    return refreshDashboardSnapshot()
  }

  function applyRelay(entry: ServerEntry | null | undefined): void {
    if (!entry) return
    currentStation.value = entry
    speaking.updateServerInfo(primaryId(), entry)
  }

  async function switchRelay(name: string): Promise<boolean> {
    if (!name || switchingRelayName.value) return false
    switchingRelayName.value = name
    try {
      const result = await deps.switchRelayByName(name, inputs.yvoAddress ?? '', inputs.protocol ?? 'ws', { onSwitched: applyRelay })
      applyRelay(result.current ?? result.station)
      snapshotRequest()
      ToastService.success('已切换到：' + (result.current?.name || result.station?.name || name))
      return true
    } catch (err) {
      const message = err instanceof Error && err.message ? err.message : '切换中继失败'
      ToastService.error(message)
      return false
    } finally {
      switchingRelayName.value = ''
    }
  }

  async function recentRelayStep(direction: 'prev' | 'next'): Promise<void> {
    if (relayStepDisabled.value) return
    const list = recentRelays.value
    const name = list[stepIndex(list, displayRelayName.value, direction)]
    if (await switchRelay(name)) relaySwitcherOpen.value = false
  }

  function openCallsignRecords(row: { toCallsign?: unknown; callsign?: unknown; timestamp?: unknown; logId?: unknown }): void {
    const callsign = String(row.toCallsign || row.callsign || '').toUpperCase()
    if (!callsign || !hasLoggedContact(counts(), callsign, row as ContactRecord)) return
    const ts = typeof row.timestamp === 'number' && row.timestamp ? row.timestamp : null
    emit('show-callsign-records', { callsign, timestamp: ts })
  }

  // Place texts: each locator is looked up once per page.
  const requestedGrids = new Set<string>()
  const gridSet = computed(() => {
    const set = new Set<string>()
    for (const r of qsoList.value) {
      const g = normalizeGrid(r.toGrid)
      if (g) set.add(g)
    }
    for (const e of speaking.speakingHistory) {
      const g = normalizeGrid(e.grid)
      if (g) set.add(g)
    }
    return [...set].sort().join(',')
  })
  function setPlace(grid: string, place: string): void {
    const next = new Map(gridAddressTexts.value)
    next.set(grid, place)
    gridAddressTexts.value = next
  }
  function lookupGridAddress(): void {
    for (const grid of gridSet.value.split(',')) {
      if (!grid || requestedGrids.has(grid) || gridAddressTexts.value.has(grid)) continue
      requestedGrids.add(grid)
      deps.gridToAddress(grid).then(
        (data) => setPlace(grid, formatAddressText(data) || grid),
        () => setPlace(grid, grid),
      )
    }
  }
  watch(gridSet, lookupGridAddress, { immediate: true })

  // The announcer and its triggers.
  const announcer = createCallsignAnnouncer({
    voiceMode: () => inputs.voiceMode ?? 'off',
    contactCountOf: (c) => contactCountOf(counts(), c),
    todayContactedCallsigns: () => inputs.todayContactedCallsigns,
    isSelf: (c) => isSelfCallsign(c, selected()),
    currentSpeakingEntry: () => currentSpeakingEntry.value,
  })
  watch(
    () => (currentSpeakingEntry.value ? currentSpeakingEntry.value.callsign + '@' + currentSpeakingEntry.value.startTime : ''),
    (identity) => {
      const entry = currentSpeakingEntry.value
      if (identity && entry && inputs.voiceMode === 'alert') void announcer.announceNewSpeaker(entry.callsign.toUpperCase())
    },
  )
  watch(
    () => inputs.voiceMode ?? 'off',
    (mode) => void announcer.onVoiceModeChange(mode),
  )

  let refreshTimer: ReturnType<typeof setInterval> | undefined
  let clockTimer: ReturnType<typeof setInterval> | undefined
  let appStateHandle: { remove(): void } | null = null
  let unmounted = false
  let mounted = false
  watch(
    () => controlTarget.value.protocol + '://' + controlTarget.value.host,
    () => {
      forgetStation()
      if (mounted) void refreshDashboardSnapshot()
    },
  )

  function resume(): void {
    const now = Date.now()
    if (now - lastResumeAt < RESUME_MIN_GAP_MS) return
    lastResumeAt = now
    snapshotRequest(true)
    void refreshDashboardSnapshot()
  }
  const onFirstGesture = (): void => announcer.resumeOutputs()
  function onVisibility(): void {
    if (document.visibilityState === 'visible') resume()
  }

  function mount(): void {
    mounted = true
    const target = controlTarget.value
    // A registered primary address that is only reconnecting already has its socket
    // being retried by the events service; connecting again would open a second one.
    if (target.host && !speaking.primaryConnected && !speaking.primaryAddressId) {
      void speaking.connectEventWs(target.host, target.protocol).catch((err) => console.warn('[Dashboard] events connect failed', err))
    }
    snapshotRequest()
    void refreshDashboardSnapshot()
    refreshTimer = setInterval(() => void refreshDashboardSnapshot(), REFRESH_INTERVAL_MS)
    clockTimer = setInterval(() => {
      clockNow.value = Date.now()
    }, CLOCK_INTERVAL_MS)
    document.addEventListener('visibilitychange', onVisibility)
    document.addEventListener('pointerdown', onFirstGesture, { once: true })
    if (getHostPlatform() === 'ios') {
      const app = getHostPlugin<AppStatePlugin>('App')
      if (app) {
        void Promise.resolve(app.addListener('appStateChange', (s) => s.isActive && resume())).then((h) => {
          if (unmounted) h.remove()
          else appStateHandle = h
        })
      }
    }
  }

  function unmount(): void {
    unmounted = true
    mounted = false
    clearInterval(refreshTimer)
    clearInterval(clockTimer)
    document.removeEventListener('visibilitychange', onVisibility)
    document.removeEventListener('pointerdown', onFirstGesture)
    appStateHandle?.remove()
    appStateHandle = null
    announcer.dispose()
  }

  if (deps.lifecycle !== false) {
    onMounted(mount)
    onUnmounted(unmount)
  }

  return {
    qsoList,
    currentStation,
    allRelays,
    pinnedRelays,
    pinnedRelayNames,
    stationCoordinate,
    gridAddressTexts,
    refreshing,
    relaysLoading,
    refreshStatus,
    failureCount,
    lastRefreshAt,
    switchingRelayName,
    relaySwitcherOpen: relaySwitcherOpen as Ref<boolean>,
    clockNow,
    previousCountMemo,
    currentSpeakingEntry,
    recentlyEndedEntry,
    currentContact,
    previousContact,
    liveRows,
    recentActiveRelayName: recentActiveName,
    recentActiveRelays: recentRelays,
    displayRelayName,
    relayStepDisabled,
    dashboardRelayList: relayList,
    frequencyInfo,
    frequencyLine,
    controlTarget,
    stationLink,
    refreshDashboardSnapshot,
    manualRefresh,
    switchRelay,
    recentRelayStep,
    openCallsignRecords,
    announcer,
    mount,
    unmount,
  }
}

export type DashboardModel = ReturnType<typeof useDashboardModel>
