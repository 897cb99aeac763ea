// The `speakingStatus` store: turns the push events of every connected station address
// into its live status (current speaker and place, own-operator flag, one-hour speaker
// history, current relay, socket state). It drives the platform `events` member and never
// opens a socket itself.
//
// The per-address tables are plain maps; one change counter makes the derived values
// recompute once per frame instead of on every table write.
import { defineStore } from 'pinia'
import { computed, readonly, ref } from 'vue'
import { getPlatformServices } from '../platform/services'
import type { EventsStatus, ServerInfo } from '../platform/types'
import { buildStationUrl, describeConnectError } from '../station/address'
import { LOST_REASONS } from '../station/eventsService'
import { cleanText, hasUnsafeChars } from '../logstore/contactCheck'
import type { AddressSpeakingHistoryEntry, CurrentSpeakerEntry, SpeakingHistoryEntry } from './types'

export const SINGLE_ADDRESS_ID = 'single'
export const HISTORY_KEY_PREFIX = 'yvo_speaking_history_'
export const HISTORY_WINDOW_MS = 3_600_000
export const OPEN_ENTRY_LIMIT_MS = 900_000
export const PRUNE_INTERVAL_MS = 60_000
export const REPEAT_START_MS = 2500
// Bounds on what a station's push may put into the store and into local storage: a
// callsign of a megabyte would otherwise become the speaker and fill the storage that
// every other setting shares.
export const MAX_SPEAKER_CALLSIGN_LENGTH = 32
export const MAX_GRID_LENGTH = 12
export const MAX_SERVER_NAME_LENGTH = 128
export const MAX_HISTORY_ENTRIES = 200
export const MAX_STORED_HISTORY_CHARS = 64 * 1024

// Read once while the modules load: in the Android host the native service keeps the
// sockets and the histories.
const hasNativeEvents = getPlatformServices().capabilities.hasNativeEvents

export type ServerEntry = ServerInfo & Record<string, unknown>
export type SocketState = EventsStatus

/** Whether a station answers: its events socket is opening, open, or lost (with why). */
export type LinkState = 'idle' | 'connecting' | 'reachable' | 'unreachable'
export interface StationLink {
  state: LinkState
  reason: string
}
const IDLE_LINK: StationLink = { state: 'idle', reason: '' }

/**
 * The link of an address whose events socket is being opened. A URL the web view cannot
 * make a socket of at all (an IPv4-looking host with a part over 255, as in 192.168.1.300)
 * throws where the socket is created, and the events service's listeners then hear
 * nothing of it: such a station is unreachable from the start, with why, rather than
 * connecting for ever. The web view's socket takes the URL its own parser accepts.
 */
function openingLink(url: string): StationLink {
  if (hasNativeEvents) return { state: 'connecting', reason: '' }
  try {
    void new URL(url)
  } catch (err) {
    return { state: 'unreachable', reason: describeConnectError(err, url) }
  }
  return { state: 'connecting', reason: '' }
}

interface ConnectionRecord {
  host: string
  protocol: string
  isPrimary: boolean
}

interface GridPlace {
  province?: string
  city?: string
}

/** Short place text of a lookup answer: the city, else the province. */
export function shortGridAddress(place: GridPlace | null | undefined): string {
  return place?.city || place?.province || ''
}

/** Cuts a frame holding JSON objects written one after another ("}{" between them). */
export function splitFrame(text: string): unknown[] {
  const pieces = text.split('}{')
  if (pieces.length > 1) {
    const last = pieces.length - 1
    for (let i = 0; i <= last; i++) {
      if (i > 0) pieces[i] = '{' + pieces[i]
      if (i < last) pieces[i] = pieces[i] + '}'
    }
  }
  const objects: unknown[] = []
  for (const piece of pieces) {
    try {
      objects.push(JSON.parse(piece))
    } catch {
      // not JSON: skipped without a message
    }
  }
  return objects
}

function historyRefTime(entry: SpeakingHistoryEntry): number {
  return entry.endTime ?? entry.startTime
}

function isHistoryEntry(value: unknown): value is SpeakingHistoryEntry {
  if (!value || typeof value !== 'object') return false
  const e = value as Record<string, unknown>
  return (
    typeof e.callsign === 'string' &&
    e.callsign.length <= MAX_SPEAKER_CALLSIGN_LENGTH &&
    !hasUnsafeChars(e.callsign) &&
    typeof e.startTime === 'number' &&
    Number.isFinite(e.startTime)
  )
}

/** A pushed locator of sane length, else none. */
function eventGrid(grid: unknown): string {
  return typeof grid === 'string' && grid.length <= MAX_GRID_LENGTH && !hasUnsafeChars(grid) ? grid : ''
}

/** The newest entries, as many as fit the entry and stored-size bounds. */
export function boundHistory(list: SpeakingHistoryEntry[]): SpeakingHistoryEntry[] {
  let chars = 2
  let n = 0
  while (n < list.length && n < MAX_HISTORY_ENTRIES) {
    chars += JSON.stringify(list[n]).length + 1
    if (chars > MAX_STORED_HISTORY_CHARS) break
    n++
  }
  return n === list.length ? list : list.slice(0, n)
}

/** Reads an address's stored history and applies the reload rules. */
export function loadSpeakingHistory(addressId: string, now = Date.now()): SpeakingHistoryEntry[] {
  if (hasNativeEvents) return []
  let text: string | null
  try {
    text = globalThis.localStorage?.getItem(HISTORY_KEY_PREFIX + addressId) ?? null
  } catch (err) {
    console.error(`[${addressId}] 加载发言历史失败:`, err)
    return []
  }
  if (!text) return []
  let parsed: unknown
  try {
    parsed = JSON.parse(text)
  } catch (err) {
    console.error(`[${addressId}] 加载发言历史失败:`, err)
    return []
  }
  if (!Array.isArray(parsed)) return []
  const result: SpeakingHistoryEntry[] = []
  for (const raw of parsed) {
    if (!isHistoryEntry(raw)) continue
    const entry: SpeakingHistoryEntry = { ...raw, grid: eventGrid(raw.grid), endTime: raw.endTime ?? null }
    if (now - historyRefTime(entry) > HISTORY_WINDOW_MS) continue
    // An entry left open long ago lost its "stopped" event; close it at its own start.
    if (entry.endTime === null && now - entry.startTime > OPEN_ENTRY_LIMIT_MS) entry.endTime = entry.startTime
    result.push(entry)
  }
  return boundHistory(result)
}

function saveSpeakingHistory(addressId: string, history: SpeakingHistoryEntry[]): void {
  if (hasNativeEvents) return
  try {
    globalThis.localStorage?.setItem(HISTORY_KEY_PREFIX + addressId, JSON.stringify(history))
  } catch (err) {
    console.error(`[${addressId}] 保存发言历史失败:`, err)
  }
}

interface SpeakerData {
  callsign?: unknown
  isSpeaking?: unknown
  isHost?: unknown
  grid?: unknown
}

interface SnapshotConnection {
  addressId?: string
  currentSpeaker?: string
  currentGrid?: string
  currentIsHost?: boolean
  history?: SpeakingHistoryEntry[]
}

export const useSpeakingStatusStore = defineStore('speakingStatus', () => {
  const connections = new Map<string, ConnectionRecord>()
  // Insertion order of this map is the order in which addresses first got a speaker event.
  const currentSpeakers = new Map<string, string>()
  const histories = new Map<string, SpeakingHistoryEntry[]>()
  const places = new Map<string, string>()
  const hostFlags = new Map<string, boolean>()
  const serverInfos = new Map<string, ServerEntry>()
  const socketStates = new Map<string, SocketState>()
  const links = new Map<string, StationLink>()
  // The station each address id was last connected to: the id "single" names whichever
  // station is active, and one station's history must not become another's.
  const lastStations = new Map<string, string>()
  const pruneTimers = new Map<string, ReturnType<typeof setInterval>>()
  // Bumped per speaking event so an older place lookup of the same address is never applied.
  const lookupGeneration = new Map<string, number>()

  const primaryAddressId = ref<string | null>(null)
  const primaryConnected = ref(false)
  const changeCounter = ref(0)
  let messageSink: ((data: unknown) => void) | null = null
  let listenersRegistered = false

  const services = () => getPlatformServices()
  const touch = () => {
    changeCounter.value++
  }

  function ofPrimary<T>(table: Map<string, T>): T | undefined {
    void changeCounter.value
    const id = primaryAddressId.value
    return id === null ? undefined : table.get(id)
  }

  const eventsConnected = computed(() => {
    void changeCounter.value
    for (const state of socketStates.values()) if (state === 'connected') return true
    return false
  })
  const currentSpeaker = computed(() => ofPrimary(currentSpeakers) ?? '')
  const currentSpeakerAddress = computed(() => ofPrimary(places) ?? '')
  const isHostSpeaking = computed(() => ofPrimary(hostFlags) ?? false)
  const speakingHistory = computed<SpeakingHistoryEntry[]>(() => ofPrimary(histories) ?? [])
  const primaryServerInfo = computed<ServerEntry | null>(() => ofPrimary(serverInfos) ?? null)
  const primaryLink = computed<StationLink>(() => ofPrimary(links) ?? IDLE_LINK)

  /**
   * The link of one address id (reactive). Given a station, only that station's: the id
   * "single" may still stand for the previous active station while the switch is made.
   */
  function linkOf(addressId: string, station?: { host: string; protocol: string }): StationLink {
    void changeCounter.value
    const record = connections.get(addressId)
    if (station && record && (record.host !== station.host || record.protocol !== station.protocol)) return IDLE_LINK
    return links.get(addressId) ?? IDLE_LINK
  }
  const allSpeakingHistories = computed<AddressSpeakingHistoryEntry[]>(() => {
    void changeCounter.value
    const all: AddressSpeakingHistoryEntry[] = []
    for (const [addressId, list] of histories) for (const e of list) all.push({ ...e, addressId })
    // Array sort is stable: ties keep address order, then list order.
    return all.sort((a, b) => b.startTime - a.startTime)
  })
  const allCurrentSpeakers = computed<CurrentSpeakerEntry[]>(() => {
    void changeCounter.value
    const list: CurrentSpeakerEntry[] = []
    for (const [addressId, callsign] of currentSpeakers) {
      if (callsign) list.push({ addressId, callsign, address: places.get(addressId) ?? '' })
    }
    return list
  })

  function eventsConfig(addressId: string, host: string, protocol: string) {
    return {
      addressId,
      url: buildStationUrl(host, protocol, '/events'),
      apiUrl: buildStationUrl(host, protocol, '/ws'),
    }
  }

  function startPruneTimer(addressId: string): void {
    if (pruneTimers.has(addressId)) return
    pruneTimers.set(
      addressId,
      setInterval(() => cleanupSpeakingHistory(addressId), PRUNE_INTERVAL_MS),
    )
  }

  function stopPruneTimer(addressId: string): void {
    const timer = pruneTimers.get(addressId)
    if (timer !== undefined) {
      clearInterval(timer)
      pruneTimers.delete(addressId)
    }
  }

  function cleanupSpeakingHistory(addressId: string): void {
    const list = histories.get(addressId)
    if (!list) return
    const now = Date.now()
    const kept = list.filter((e) => now - historyRefTime(e) <= HISTORY_WINDOW_MS)
    if (kept.length === list.length) return
    histories.set(addressId, kept)
    saveSpeakingHistory(addressId, kept)
    touch()
  }

  function registerListeners(): void {
    if (listenersRegistered) return
    listenersRegistered = true
    const events = services().events
    events.onMessage((addressId, frame) => handleEventFrame(addressId, frame))
    events.onStatus((addressId, state, reason) => handleStatus(addressId, state, reason))
    events.onServerInfo((addressId, info) => {
      // A poll that finishes after its address was dropped must not bring it back.
      if (!connections.has(addressId)) return
      updateServerInfo(addressId, info)
    })
    if (hasNativeEvents && typeof document !== 'undefined') {
      document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'visible') void syncFromNativeSnapshot()
      })
    }
  }

  /**
   * A station whose events socket is lost cannot say who speaks: nobody is shown as
   * speaking there until it is back and tells again.
   */
  function loseLiveState(addressId: string): void {
    const list = histories.get(addressId)
    if (list && list.some((e) => e.endTime === null)) {
      const ended = [...list]
      endOpenEntries(ended, Date.now())
      histories.set(addressId, ended)
      saveSpeakingHistory(addressId, ended)
    }
    currentSpeakers.set(addressId, '')
    hostFlags.set(addressId, false)
    places.set(addressId, '')
    lookupGeneration.set(addressId, (lookupGeneration.get(addressId) ?? 0) + 1)
  }

  function handleStatus(addressId: string, state: SocketState, reason?: string): void {
    const record = connections.get(addressId)
    // The late close of a dropped address's socket says nothing about the live ones.
    if (!record) return
    socketStates.set(addressId, state)
    if (state === 'connected') {
      if (record.isPrimary) primaryConnected.value = true
      links.set(addressId, { state: 'reachable', reason: '' })
      startPruneTimer(addressId)
      if (hasNativeEvents) void syncFromNativeSnapshot(addressId)
    } else if (state === 'reconnecting') {
      if (record.isPrimary) primaryConnected.value = false
      links.set(addressId, { state: 'unreachable', reason: reason || LOST_REASONS.dropped })
      loseLiveState(addressId)
    } else {
      if (record.isPrimary) primaryConnected.value = false
      stopPruneTimer(addressId)
    }
    touch()
  }

  function endOpenEntries(list: SpeakingHistoryEntry[], t: number): void {
    for (let i = 0; i < list.length; i++) {
      if (list[i].endTime === null) list[i] = { ...list[i], endTime: t }
    }
  }

  function lookupPlace(addressId: string, callsign: string, grid: string): void {
    const generation = (lookupGeneration.get(addressId) ?? 0) + 1
    lookupGeneration.set(addressId, generation)
    if (!grid) {
      places.set(addressId, '')
      return
    }
    // Applied only while this lookup's speaker is still the address's current one.
    const apply = (text: string) => {
      if (lookupGeneration.get(addressId) !== generation) return
      if (currentSpeakers.get(addressId) !== callsign) return
      places.set(addressId, text)
      touch()
    }
    let pending: Promise<GridPlace | null>
    try {
      pending = services().grid.gridToAddress(grid)
    } catch {
      apply('')
      return
    }
    pending.then(
      (answer) => apply(shortGridAddress(answer)),
      () => apply(''),
    )
  }

  function handleEventFrame(addressId: string, text: string): void {
    const record = connections.get(addressId)
    if (!record) return
    let changed = false
    let list = histories.get(addressId) ?? []
    for (const obj of splitFrame(String(text))) {
      if (!obj || typeof obj !== 'object') continue
      const { type, subType, data } = obj as { type?: unknown; subType?: unknown; data?: unknown }
      if (type === 'qso' && subType === 'callsign') {
        const d = (data && typeof data === 'object' ? data : {}) as SpeakerData
        const callsign = typeof d.callsign === 'string' ? d.callsign : ''
        // Not a callsign at all (too long, or holding control or reordering characters that
        // would make it display as another): the event says nothing about who speaks.
        if (callsign.length > MAX_SPEAKER_CALLSIGN_LENGTH || hasUnsafeChars(callsign)) continue
        const t = Date.now()
        list = [...list]
        if (d.isSpeaking === true && callsign) {
          if (currentSpeakers.get(addressId) === callsign) {
            const open = list.find((e) => e.callsign === callsign && e.endTime === null)
            if (open && t - open.startTime < REPEAT_START_MS) continue
          }
          const grid = eventGrid(d.grid)
          endOpenEntries(list, t)
          // A new speaker never carries the previous one's place while its own lookup runs.
          if (currentSpeakers.get(addressId) !== callsign) places.set(addressId, '')
          currentSpeakers.set(addressId, callsign)
          hostFlags.set(addressId, d.isHost === true)
          lookupPlace(addressId, callsign, grid)
          const index = list.findIndex((e) => e.callsign === callsign)
          const entry: SpeakingHistoryEntry =
            index >= 0 ? { ...list[index], startTime: t, endTime: null, grid } : { callsign, grid, startTime: t, endTime: null }
          if (index >= 0) list.splice(index, 1)
          const server = serverInfos.get(addressId)
          if (server) {
            entry.serverName = cleanText(String(server.name ?? '')).slice(0, MAX_SERVER_NAME_LENGTH)
            if (typeof server.uid === 'number' || String(server.uid).length <= MAX_SERVER_NAME_LENGTH) entry.serverUid = server.uid
          }
          list.unshift(entry)
          list = boundHistory(list)
        } else {
          endOpenEntries(list, t)
          currentSpeakers.set(addressId, '')
          hostFlags.set(addressId, false)
          lookupGeneration.set(addressId, (lookupGeneration.get(addressId) ?? 0) + 1)
        }
        histories.set(addressId, list)
        saveSpeakingHistory(addressId, list)
        changed = true
      } else if (type === 'message' && subType === 'summary') {
        if (record.isPrimary && messageSink) messageSink(data)
      }
    }
    if (changed) {
      histories.set(addressId, [...list])
      touch()
    }
  }

  async function connectEventWs(host: string, protocol: string): Promise<void> {
    if (!host) return
    registerListeners()
    const id = SINGLE_ADDRESS_ID
    if (socketStates.get(id) === 'connected') {
      if (hasNativeEvents) await syncFromNativeSnapshot(id)
      return
    }
    primaryAddressId.value = id
    connections.set(id, { host, protocol, isPrimary: true })
    histories.set(id, historyFor(id, host, protocol))
    const config = eventsConfig(id, host, protocol)
    links.set(id, openingLink(config.url))
    touch()
    const events = services().events
    if (hasNativeEvents) {
      await sendServerName(id)
      await events.setPrimary(id).catch(() => {})
    }
    try {
      await events.connect(config)
    } catch (err) {
      console.error(`[${id}] connect failed`, err)
    }
  }

  async function connectMultipleEventWs(
    list: { id: string; host: string; protocol: string }[],
    primaryId: string | null,
  ): Promise<void> {
    if (!list || list.length === 0) return
    registerListeners()
    await disconnectAllEventWs()
    primaryAddressId.value = primaryId
    const events = services().events
    if (hasNativeEvents) {
      if (primaryId) await sendServerName(primaryId)
      await events.setPrimary(primaryId ?? '').catch(() => {})
    }
    for (const item of list) {
      connections.set(item.id, { host: item.host, protocol: item.protocol, isPrimary: item.id === primaryId })
      histories.set(item.id, historyFor(item.id, item.host, item.protocol))
      const config = eventsConfig(item.id, item.host, item.protocol)
      links.set(item.id, openingLink(config.url))
      touch()
      try {
        await events.connect(config)
      } catch (err) {
        console.error(`[${item.id}] connect failed`, err)
      }
    }
  }

  /** The stored history of an address id, unless the id last stood for another station. */
  function historyFor(addressId: string, host: string, protocol: string): SpeakingHistoryEntry[] {
    const station = protocol + '://' + host
    const before = lastStations.get(addressId)
    lastStations.set(addressId, station)
    if (before !== undefined && before !== station) {
      saveSpeakingHistory(addressId, [])
      return []
    }
    return loadSpeakingHistory(addressId)
  }

  function forgetAddress(addressId: string): void {
    connections.delete(addressId)
    links.delete(addressId)
    stopPruneTimer(addressId)
    currentSpeakers.delete(addressId)
    histories.delete(addressId)
    places.delete(addressId)
    hostFlags.delete(addressId)
    serverInfos.delete(addressId)
    socketStates.delete(addressId)
    lookupGeneration.set(addressId, (lookupGeneration.get(addressId) ?? 0) + 1)
  }

  async function disconnectEventWs(addressId: string): Promise<void> {
    forgetAddress(addressId)
    const wasPrimary = primaryAddressId.value === addressId
    if (wasPrimary) {
      primaryConnected.value = false
      primaryAddressId.value = null
    }
    touch()
    const events = services().events
    await events.disconnect(addressId).catch(() => {})
    if (wasPrimary && hasNativeEvents) await events.setPrimary('').catch(() => {})
  }

  async function disconnectAllEventWs(): Promise<void> {
    for (const id of [...connections.keys(), ...socketStates.keys(), ...histories.keys()]) forgetAddress(id)
    for (const id of [...pruneTimers.keys()]) stopPruneTimer(id)
    currentSpeakers.clear()
    primaryConnected.value = false
    primaryAddressId.value = null
    touch()
    const events = services().events
    await events.disconnectAll().catch(() => {})
    if (hasNativeEvents) await events.setPrimary('').catch(() => {})
  }

  async function reconnectEventWs(addressId?: string): Promise<void> {
    const id = addressId || primaryAddressId.value || SINGLE_ADDRESS_ID
    const record = connections.get(id)
    if (!record) return
    socketStates.set(id, 'reconnecting')
    const config = eventsConfig(id, record.host, record.protocol)
    links.set(id, openingLink(config.url))
    if (record.isPrimary) primaryConnected.value = false
    touch()
    const events = services().events
    try {
      await events.disconnect(id).catch(() => {})
      if (hasNativeEvents) {
        await sendServerName(id)
        await events.setPrimary(record.isPrimary ? id : '')
      }
      await events.connect(config)
      if (hasNativeEvents) await syncFromNativeSnapshot(id)
    } catch (err) {
      console.error(`[${id}] reconnect failed`, err)
    }
  }

  async function refreshSnapshot(addressId?: string): Promise<void> {
    if (hasNativeEvents) await syncFromNativeSnapshot(addressId)
  }

  async function getServerInfo(addressId: string, refresh = false): Promise<ServerEntry | null> {
    if (refresh) await services().events.refreshServerInfo(addressId).catch(() => {})
    return serverInfos.get(addressId) ?? null
  }

  function updateServerInfo(addressId: string, entry: ServerInfo | null | undefined): void {
    if (!entry || entry.uid === undefined || entry.uid === null || entry.uid === '') return
    serverInfos.set(addressId, { ...entry, uid: entry.uid, name: entry.name || '' })
    touch()
  }

  function setOnMessageCallback(callback: ((data: unknown) => void) | null): void {
    messageSink = callback
  }

  function getSpeakingHistoryFor(addressId: string): SpeakingHistoryEntry[] {
    return histories.get(addressId) ?? []
  }

  function isAddressConnected(addressId: string): boolean {
    return socketStates.get(addressId) === 'connected'
  }

  // --- Android host with native events only ---

  async function sendServerName(addressId: string): Promise<void> {
    const name = serverInfos.get(addressId)?.name
    if (name) await services().events.updateServerName(addressId, name).catch(() => {})
  }

  function applySnapshotConnection(conn: SnapshotConnection): void {
    const addressId = conn.addressId
    if (!addressId || !connections.has(addressId)) return
    const now = Date.now()
    const callsign = conn.currentSpeaker || ''
    currentSpeakers.set(addressId, callsign)
    hostFlags.set(addressId, conn.currentIsHost === true)
    if (callsign) lookupPlace(addressId, callsign, conn.currentGrid || '')
    else places.set(addressId, '')
    const inWindow = (e: SpeakingHistoryEntry) => now - historyRefTime(e) <= HISTORY_WINDOW_MS
    const byCallsign = new Map<string, SpeakingHistoryEntry>()
    for (const e of histories.get(addressId) ?? []) if (inWindow(e)) byCallsign.set(e.callsign, e)
    for (const raw of conn.history ?? []) {
      if (!isHistoryEntry(raw)) continue
      const e: SpeakingHistoryEntry = { ...raw, endTime: raw.endTime ?? null }
      if (inWindow(e)) byCallsign.set(e.callsign, e)
    }
    const server = serverInfos.get(addressId)
    const merged = [...byCallsign.values()].map((e) => {
      const out: SpeakingHistoryEntry = { ...e, grid: e.grid || '', startTime: e.startTime, endTime: e.endTime ?? null }
      if (server) {
        out.serverName = server.name
        out.serverUid = server.uid
      }
      return out
    })
    merged.sort((a, b) => b.startTime - a.startTime)
    histories.set(addressId, merged)
  }

  async function syncFromNativeSnapshot(addressId?: string): Promise<void> {
    try {
      const snapshot = await services().events.getSnapshot(addressId)
      for (const conn of (snapshot?.connections ?? []) as SnapshotConnection[]) applySnapshotConnection(conn)
      touch()
    } catch (err) {
      console.error('[Events] syncFromNativeSnapshot failed', err)
    }
  }

  return {
    primaryAddressId: readonly(primaryAddressId),
    primaryConnected: readonly(primaryConnected),
    eventsConnected,
    currentSpeaker,
    currentSpeakerAddress,
    isHostSpeaking,
    speakingHistory,
    primaryServerInfo,
    primaryLink,
    linkOf,
    allSpeakingHistories,
    allCurrentSpeakers,
    connectEventWs,
    connectMultipleEventWs,
    disconnectEventWs,
    disconnectAllEventWs,
    reconnectEventWs,
    refreshSnapshot,
    getServerInfo,
    updateServerInfo,
    setOnMessageCallback,
    getSpeakingHistoryFor,
    isAddressConnected,
    handleEventFrame,
  }
})
