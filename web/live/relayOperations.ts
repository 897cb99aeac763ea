// Relay operations of the main layout: step to the previous or next relay, make one
// relay current, and the relay list with its one-hour cache. Each operation talks to the
// active station address on a client of its own and closes it at the end. Failures go to
// the console only; the relay shown follows the station's own server-info reports.
import { ref, shallowRef, readonly, type Ref } from 'vue'
import { normalizeHost } from '../station/address'
import { StationApiClient, type ServerEntry } from '../station/apiClient'
import { useSpeakingStatusStore } from './speakingStatus'

export const STATION_LIST_CACHE_KEY = 'stationListCache'
export const STATION_LIST_MAX_AGE_MS = 3_600_000

export interface StationListCache {
  list: ServerEntry[]
  fetchedAt: number | null
}

/** What the operations need of the station client; the real one is StationApiClient. */
export type RelayClient = Pick<
  StationApiClient,
  'connect' | 'close' | 'prevStation' | 'nextStation' | 'setCurrentStation' | 'getAllStations' | 'getAllPinnedStations'
>

/** What the operations need of the `speakingStatus` store. */
export interface RelayStatusSink {
  readonly primaryAddressId: string | null
  getServerInfo(addressId: string, refresh?: boolean): Promise<unknown>
  updateServerInfo(addressId: string, entry: ServerEntry): void
}

export interface RelayOperationsOptions {
  /** Active station address and its protocol, read at the start of each operation. */
  yvoAddress: () => string
  protocol: () => string
  status?: RelayStatusSink
  createClient?: (baseUrl: string) => RelayClient
  now?: () => number
}

export function readStationListCache(): StationListCache {
  let text: string | null
  try {
    text = globalThis.localStorage?.getItem(STATION_LIST_CACHE_KEY) ?? null
  } catch (err) {
    console.error('读取服务器列表缓存失败:', err)
    return { list: [], fetchedAt: null }
  }
  if (!text) return { list: [], fetchedAt: null }
  try {
    const parsed = JSON.parse(text) as { list?: unknown; fetchedAt?: unknown }
    const list = Array.isArray(parsed?.list)
      ? (parsed.list as unknown[]).filter(
          (e): e is ServerEntry => !!e && typeof e === 'object' && 'uid' in e && (e as ServerEntry).uid !== null,
        )
      : []
    const fetchedAt = typeof parsed?.fetchedAt === 'number' && Number.isFinite(parsed.fetchedAt) ? parsed.fetchedAt : null
    return { list, fetchedAt }
  } catch (err) {
    console.error('读取服务器列表缓存失败:', err)
    return { list: [], fetchedAt: null }
  }
}

function writeStationListCache(cache: StationListCache): void {
  try {
    globalThis.localStorage?.setItem(STATION_LIST_CACHE_KEY, JSON.stringify(cache))
  } catch (err) {
    console.error('保存服务器列表缓存失败:', err)
  }
}

/** Marks each relay as pinned when the favourites hold its uid; order stays the station's. */
export function markPinned(all: readonly ServerEntry[], pinned: readonly ServerEntry[]): ServerEntry[] {
  const uids = new Set(pinned.map((p) => String(p.uid)))
  return all.map((s) => ({ ...s, isPinned: uids.has(String(s.uid)) }))
}

export interface RelayOperations {
  stationList: Readonly<Ref<readonly ServerEntry[]>>
  stationListFetchedAt: Readonly<Ref<number | null>>
  stationListLoading: Readonly<Ref<boolean>>
  stationBusy: Readonly<Ref<boolean>>
  showStationListModal: Readonly<Ref<boolean>>
  showSpeakingHistoryModal: Ref<boolean>
  switchToPrevServer(): Promise<void>
  switchToNextServer(): Promise<void>
  selectCurrentServer(uid: number | string): Promise<void>
  openServerList(): Promise<void>
  closeServerList(): void
  fetchStationList(): Promise<void>
}

export function useRelayOperations(options: RelayOperationsOptions): RelayOperations {
  const status = options.status ?? (useSpeakingStatusStore() as unknown as RelayStatusSink)
  const createClient = options.createClient ?? ((url: string) => new StationApiClient(url))
  const now = options.now ?? (() => Date.now())

  const cached = readStationListCache()
  const stationList = shallowRef<ServerEntry[]>(cached.list)
  const stationListFetchedAt = ref<number | null>(cached.fetchedAt)
  const stationListLoading = ref(false)
  const stationBusy = ref(false)
  const showStationListModal = ref(false)
  const showSpeakingHistoryModal = ref(false)

  function clientForActive(): RelayClient | null {
    const host = normalizeHost(options.yvoAddress())
    if (!host) return null
    return createClient((options.protocol() || 'ws') + '://' + host)
  }

  function closeClient(client: RelayClient): void {
    try {
      client.close()
    } catch (err) {
      console.error('关闭客户端连接失败:', err)
    }
  }

  async function readBack(): Promise<void> {
    const primary = status.primaryAddressId
    if (primary) await status.getServerInfo(primary, true)
  }

  /** Runs one relay switch under the busy flag; a second one meanwhile is dropped. */
  async function switchWith(
    send: (client: RelayClient) => Promise<{ result: number }>,
    failureLog: string,
    onAccepted: () => Promise<void>,
  ): Promise<void> {
    if (stationBusy.value) return
    const client = clientForActive()
    if (!client) return
    stationBusy.value = true
    try {
      await client.connect()
      const reply = await send(client)
      if (reply?.result === 0) await onAccepted()
    } catch (err) {
      console.error(failureLog, err)
    } finally {
      closeClient(client)
      stationBusy.value = false
    }
  }

  function switchToPrevServer(): Promise<void> {
    return switchWith((c) => c.prevStation(), '切换上一个服务器失败:', readBack)
  }

  function switchToNextServer(): Promise<void> {
    return switchWith((c) => c.nextStation(), '切换下一个服务器失败:', readBack)
  }

  function selectCurrentServer(uid: number | string): Promise<void> {
    return switchWith((c) => c.setCurrentStation(uid), '设置当前服务器失败:', async () => {
      const primary = status.primaryAddressId
      if (!primary) return
      const entry = stationList.value.find((s) => String(s.uid) === String(uid))
      if (entry) status.updateServerInfo(primary, entry)
      await status.getServerInfo(primary, true)
    })
  }

  async function fetchStationList(): Promise<void> {
    if (stationListLoading.value) return
    const client = clientForActive()
    if (!client) return
    stationListLoading.value = true
    try {
      await client.connect()
      const [all, pinned] = await Promise.all([client.getAllStations(), client.getAllPinnedStations()])
      const list = markPinned(all, pinned)
      const fetchedAt = now()
      stationList.value = list
      stationListFetchedAt.value = fetchedAt
      writeStationListCache({ list, fetchedAt })
    } catch (err) {
      console.error('获取服务器列表失败:', err)
    } finally {
      closeClient(client)
      stationListLoading.value = false
    }
  }

  async function openServerList(): Promise<void> {
    if (!normalizeHost(options.yvoAddress())) return
    showStationListModal.value = true
    const fetchedAt = stationListFetchedAt.value
    if (fetchedAt === null || now() - fetchedAt > STATION_LIST_MAX_AGE_MS) await fetchStationList()
  }

  function closeServerList(): void {
    showStationListModal.value = false
  }

  return {
    stationList: readonly(stationList) as Readonly<Ref<readonly ServerEntry[]>>,
    stationListFetchedAt: readonly(stationListFetchedAt),
    stationListLoading: readonly(stationListLoading),
    stationBusy: readonly(stationBusy),
    showStationListModal: readonly(showStationListModal),
    showSpeakingHistoryModal,
    switchToPrevServer,
    switchToNextServer,
    selectCurrentServer,
    openServerList,
    closeServerList,
    fetchStationList,
  }
}
