// The relay control page's work: its own control address (the fallback of the relay
// switch by name), the current relay, stepping to the previous or next relay and
// picking one from the station's list. Every station operation runs on a client of
// its own that is closed at the end.
import { computed, ref, shallowRef, watch } from 'vue'
import type { AddressEntry } from '../live/types'
import { markPinned } from '../live/relayOperations'
import { getSetting } from '../platform/settings'
import { normalizeHost } from '../station/address'
import { StationApiClient, type ServerEntry } from '../station/apiClient'
import { CONTROL_HOST_KEY, CONTROL_PROTOCOL_KEY, READ_BACK_DELAY_MS } from '../station/relaySwitch'

export type RelayClient = Pick<
  StationApiClient,
  'close' | 'getCurrentStation' | 'prevStation' | 'nextStation' | 'setCurrentStation' | 'getAllStations' | 'getAllPinnedStations'
>

/** A status line as a dictionary key with its Chinese text; the view translates it. */
export interface RelayStatus {
  key: string
  text: string
  params?: Record<string, unknown>
  error: boolean
}

export interface RelayControlInputs {
  activeAddressId: () => string | null
  addressList: () => readonly AddressEntry[]
  yvoAddress: () => string
  protocol: () => string
}

export interface RelayControlOptions {
  createClient?: (baseUrl: string) => RelayClient
  sleep?: (ms: number) => Promise<void>
}

const STATUS = {
  needSettings: { key: 'remote.needSettings', text: '请先在设置中添加并选择 YVO 地址' },
  operationFailed: { key: 'remote.operationFailed', text: '操作失败：{message}' },
  stationUpdated: { key: 'remote.stationUpdated', text: '当前中继已更新' },
  loadedRelays: { key: 'remote.loadedRelays', text: '已加载 {count} 个中继' },
  switchedPrev: { key: 'remote.switchedPrev', text: '已切换到上一中继' },
  switchedNext: { key: 'remote.switchedNext', text: '已切换到下一中继' },
  switchedTo: { key: 'remote.switchedTo', text: '已切换到：{name}' },
  switchFailed: { key: 'remote.switchFailed', text: '切换中继失败' },
} as const

function readStored(key: string): string {
  try {
    return globalThis.localStorage?.getItem(key) ?? ''
  } catch {
    return ''
  }
}

function writeStored(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value)
  } catch (err) {
    console.warn(`[RemoteControl] 写入 ${key} 失败:`, err)
  }
}

function errorMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err)
}

/** A switch is done only when the station says so with `result` 0. */
function switched(reply: unknown): boolean {
  return !!reply && typeof reply === 'object' && (reply as { result?: unknown }).result === 0
}

export function useRelayControl(inputs: RelayControlInputs, options: RelayControlOptions = {}) {
  const createClient = options.createClient ?? ((url: string) => new StationApiClient(url))
  const sleep = options.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)))

  const currentRelay = shallowRef<ServerEntry | null>(null)
  const relayList = shallowRef<ServerEntry[]>([])
  // Reads under way for the station addressed now (reads about an earlier one do not count).
  const reads = ref(0)
  const loading = computed(() => reads.value > 0)
  const running = ref(0)
  const busy = computed(() => running.value > 0)
  const listShown = ref(false)
  const status = shallowRef<RelayStatus | null>(null)

  const controlHost = ref(readStored(CONTROL_HOST_KEY) || inputs.yvoAddress() || getSetting('defaultControlAddress'))
  const controlProtocol = ref<string>(readStored(CONTROL_PROTOCOL_KEY) || inputs.protocol() || 'ws')

  const activeEntry = computed(() => {
    const id = inputs.activeAddressId()
    return id ? (inputs.addressList().find((a) => a.id === id) ?? null) : null
  })
  const effectiveHost = computed(() => activeEntry.value?.host || inputs.yvoAddress() || controlHost.value)
  const effectiveProtocol = computed(() => {
    if (activeEntry.value?.protocol) return activeEntry.value.protocol
    if (inputs.yvoAddress()) return inputs.protocol() || 'ws'
    return controlProtocol.value || 'ws'
  })
  const hasHost = computed(() => effectiveHost.value !== '')
  const deviceName = computed(() => activeEntry.value?.name ?? '')

  // Bumped whenever the station addressed may change: answers of earlier operations are
  // then about another station and are dropped.
  let generation = 0
  let alive = true

  function setStatus(entry: { key: string; text: string }, error = false, params?: Record<string, unknown>): void {
    status.value = { key: entry.key, text: entry.text, params, error }
  }

  /** One station operation; undefined when it could not run or failed (the status says why). */
  async function operation<T>(run: (client: RelayClient) => Promise<T>): Promise<{ value: T } | undefined> {
    if (!hasHost.value) {
      setStatus(STATUS.needSettings, true)
      return undefined
    }
    const seen = generation
    const client = createClient(effectiveProtocol.value + '://' + normalizeHost(effectiveHost.value))
    running.value++
    if (status.value?.error) status.value = { ...status.value, error: false }
    try {
      const value = await run(client)
      return seen === generation && alive ? { value } : undefined
    } catch (err) {
      if (seen === generation && alive) setStatus(STATUS.operationFailed, true, { message: errorMessage(err) })
      return undefined
    } finally {
      try {
        client.close()
      } catch (err) {
        console.error('[RemoteControl] 关闭客户端连接失败:', err)
      }
      running.value--
    }
  }

  /** Runs `work` with the loading flag set for the station addressed now. */
  async function whileLoading(work: () => Promise<void>): Promise<void> {
    const seen = generation
    reads.value++
    try {
      await work()
    } finally {
      if (seen === generation) reads.value--
    }
  }

  type StatusText = { key: string; text: string; params?: Record<string, unknown> }

  async function readRelay(message: StatusText): Promise<void> {
    const got = await operation((c) => c.getCurrentStation())
    if (got?.value) {
      currentRelay.value = got.value
      setStatus(message, false, message.params)
    }
  }

  function readCurrent(): Promise<void> {
    return whileLoading(() => readRelay(STATUS.stationUpdated))
  }

  /** The station takes a moment to join the new relay: read it back 700 ms later. */
  function readAfterSwitch(message: StatusText): Promise<void> {
    const seen = generation
    return whileLoading(async () => {
      await sleep(READ_BACK_DELAY_MS)
      if (seen === generation && alive) await readRelay(message)
    })
  }

  async function step(direction: 'prev' | 'next'): Promise<void> {
    const got = await operation((c) => (direction === 'prev' ? c.prevStation() : c.nextStation()))
    if (!got) return
    if (!switched(got.value)) {
      setStatus(STATUS.switchFailed, true)
      return
    }
    await readAfterSwitch(direction === 'prev' ? STATUS.switchedPrev : STATUS.switchedNext)
  }

  function loadList(): Promise<void> {
    return whileLoading(async () => {
      const got = await operation((c) => Promise.all([c.getAllStations(), c.getAllPinnedStations()]))
      if (!got) return
      const [all, pinned] = got.value
      relayList.value = markPinned(all, pinned)
      setStatus(STATUS.loadedRelays, false, { count: relayList.value.length })
    })
  }

  async function openList(): Promise<void> {
    listShown.value = true
    if (relayList.value.length === 0) await loadList()
  }

  function closeList(): void {
    listShown.value = false
  }

  async function pick(uid: number | string): Promise<void> {
    const got = await operation((c) => c.setCurrentStation(uid))
    if (!got) return
    if (!switched(got.value)) {
      setStatus(STATUS.switchFailed, true)
      return
    }
    const entry = relayList.value.find((s) => String(s.uid) === String(uid)) ?? null
    if (entry) currentRelay.value = entry
    const name = entry?.name ? String(entry.name) : String(uid)
    await readAfterSwitch({ ...STATUS.switchedTo, params: { name } })
  }

  function forget(clearStatus: boolean): void {
    generation++
    currentRelay.value = null
    relayList.value = []
    reads.value = 0
    if (clearStatus) status.value = null
  }

  /** Commits the typed control address: both keys are written, the page starts over on it. */
  function saveControlAddress(): void {
    controlHost.value = controlHost.value.trim()
    writeStored(CONTROL_HOST_KEY, controlHost.value)
    writeStored(CONTROL_PROTOCOL_KEY, controlProtocol.value)
    forget(false)
    if (hasHost.value) void readCurrent()
  }

  function setControlProtocol(value: string): void {
    controlProtocol.value = value === 'wss' ? 'wss' : 'ws'
    saveControlAddress()
  }

  watch([inputs.activeAddressId, inputs.yvoAddress, inputs.protocol], () => {
    forget(true)
    if (hasHost.value) void readCurrent()
  })

  function start(): void {
    if (hasHost.value) void readCurrent()
  }

  function stop(): void {
    alive = false
    generation++
  }

  return {
    currentRelay,
    relayList,
    loading,
    busy,
    listShown,
    status,
    controlHost,
    controlProtocol,
    effectiveHost,
    effectiveProtocol,
    hasHost,
    deviceName,
    refresh: () => readCurrent(),
    prev: () => step('prev'),
    next: () => step('next'),
    openList,
    closeList,
    loadList,
    pick,
    saveControlAddress,
    setControlProtocol,
    start,
    stop,
  }
}
