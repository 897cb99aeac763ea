// The `settings` store: the station address book, the playback volume, the
// prioritise-today preference, and two values the local log gives for the own callsign
// (callsigns contacted today, contacts per callsign). It opens no lasting connections:
// every address operation answers an ActionResult and the main layout rebuilds the
// connections when the result asks for it.
import { defineStore } from 'pinia'
import { computed, readonly, ref, shallowRef, toRaw } from 'vue'
import { isTodayUtc } from '../frame/format'
import { getContactCounts, queryTodayRecords } from '../logstore/logQueries'
import { getPlatformServices } from '../platform/services'
import { isValidAddress, normalizeHost } from '../station/address'
import { StationApiClient } from '../station/apiClient'
import {
  allocateNumId,
  defaultAddressConfig,
  generateAddressId,
  loadAddressConfig,
  saveAddressConfig,
  toProtocol,
  toStoredUserInfo,
  validateConnection as probeConnection,
} from './addressBook'
import type { ActionResult, AddressConfig, AddressEntry, StoredUserInfo } from './types'

export const AUDIO_VOLUME_KEY = 'yvo_audio_volume'
export const PRIORITIZE_TODAY_KEY = 'yvo_prioritize_today'

const TEXT = {
  added: '地址已添加',
  updated: '地址已更新',
  deleted: '地址已删除',
  switchedTo: '已切换到: ',
  userInfoUpdated: '用户信息已更新',
  userInfoFailed: '获取用户信息失败',
  notFound: '地址不存在',
  invalid: '请输入有效的IP地址或域名',
  duplicate: '该地址已存在',
} as const

/** Reads a volume as a number; a blank text is not a number. */
function toNumber(value: unknown): number {
  if (typeof value === 'number') return value
  if (typeof value === 'string' && value.trim() !== '') return Number(value)
  return NaN
}

/** Asks the station at host/protocol for its user information on a client of its own. */
async function fetchUserInfo(host: string, protocol: string): Promise<StoredUserInfo> {
  const client = new StationApiClient(protocol + '://' + normalizeHost(host))
  try {
    return toStoredUserInfo(await client.getUserInfo())
  } finally {
    try {
      client.close()
    } catch {
      // closing a client never fails the operation
    }
  }
}

export const useSettingsStore = defineStore('settings', () => {
  const config = ref<AddressConfig>(defaultAddressConfig())
  const audioVolume = ref(100)
  const prioritizeToday = ref(false)
  const todayContactedCallsigns = shallowRef<Set<string>>(new Set())
  const contactCounts = shallowRef<Map<string, number>>(new Map())
  // Only the newest load of each derived value may land, whatever order they finish in.
  let todayLoadSeq = 0
  let countsLoadSeq = 0

  const selectedAddressIds = computed(() => config.value.selectedIds)
  const multiSelectMode = computed(() => config.value.multiSelectMode)
  const activeAddress = computed<AddressEntry | null>(
    () => config.value.addresses.find((a) => a.id === config.value.activeId) ?? null,
  )
  const yvoAddress = computed(() => activeAddress.value?.host ?? '')
  const protocol = computed(() => activeAddress.value?.protocol ?? 'ws')
  const addressList = computed(() => config.value.addresses)
  const activeAddressId = computed(() => config.value.activeId)

  const storage = () => getPlatformServices().storage
  const findEntry = (id: string) => config.value.addresses.find((a) => a.id === id)

  async function persist(): Promise<void> {
    try {
      // Serialised at once, so a later change never leaks into this write.
      await saveAddressConfig(toRaw(config.value))
    } catch (err) {
      console.error('[settings] 保存地址配置失败:', err)
    }
  }

  function isDuplicate(host: string, proto: string, exceptId?: string): boolean {
    return config.value.addresses.some((a) => a.id !== exceptId && a.host === host && a.protocol === proto)
  }

  /**
   * Stores a user-information answer only while the entry still points at the station it
   * was asked from, so an answer for an old host never names the new one.
   */
  function storeUserInfo(id: string, host: string, proto: string, info: StoredUserInfo): boolean {
    const entry = findEntry(id)
    if (!entry || entry.host !== host || entry.protocol !== proto) return false
    entry.userInfo = info
    return true
  }

  async function loadPreferences(): Promise<void> {
    const volumeText = await storage().get(AUDIO_VOLUME_KEY)
    const volume = toNumber(volumeText)
    if (volumeText !== null && Number.isFinite(volume) && volume >= 0 && volume <= 200) audioVolume.value = volume
    prioritizeToday.value = (await storage().get(PRIORITIZE_TODAY_KEY)) === 'true'
  }

  // The stored book is read once, and every address operation waits for that read: a
  // change made while the layout is still starting up must neither vanish when the read
  // lands nor write a book without the stored entries over them.
  let storedBookRead: Promise<void> | null = null
  function readStoredBook(): Promise<void> {
    storedBookRead ??= loadAddressConfig().then(
      (loaded) => {
        config.value = loaded
      },
      (err) => console.error('[settings] 读取地址配置失败:', err),
    )
    return storedBookRead
  }

  async function initYvoAddress(): Promise<boolean> {
    await loadPreferences()
    await readStoredBook()
    if (config.value.addresses.length === 0) return false
    await persist()
    const active = activeAddress.value
    // Not awaited: the connections start now, and a silent station shows as one at once.
    if (active && !active.userInfo) void fillUserInfo(active.id, active.host, active.protocol, '初始化时获取用户信息失败:')
    return true
  }

  async function addYvoAddress(name: string, host: string, proto: string): Promise<ActionResult> {
    await readStoredBook()
    const normalized = normalizeHost(host)
    const protocolValue = toProtocol(proto)
    if (!isValidAddress(normalized)) return { success: false, message: TEXT.invalid }
    if (isDuplicate(normalized, protocolValue)) return { success: false, message: TEXT.duplicate }

    const entry: AddressEntry = {
      id: generateAddressId(),
      numId: allocateNumId(config.value.addresses),
      name: (name ?? '').trim() || normalized,
      host: normalized,
      protocol: protocolValue,
    }
    config.value.addresses.push(entry)
    config.value.activeId = entry.id
    await persist()
    // The entry is in the book at once, so its card can show the station connecting; a
    // silent station must not hold it back for the client's time-outs. Its user
    // information fills in when it answers.
    void fillUserInfo(entry.id, normalized, protocolValue, '获取用户信息失败:')
    return { success: true, message: TEXT.added, id: entry.id, reconnect: true }
  }

  /** Asks the entry's station for its user information and stores the answer when it comes. */
  async function fillUserInfo(id: string, host: string, proto: string, failureLog: string): Promise<void> {
    try {
      const info = await fetchUserInfo(host, proto)
      if (storeUserInfo(id, host, proto, info)) await persist()
    } catch (err) {
      console.error(failureLog, err)
    }
  }

  async function updateYvoAddress(id: string, name: string, host: string, proto: string): Promise<ActionResult> {
    await readStoredBook()
    const entry = findEntry(id)
    if (!entry) return { success: false, message: TEXT.notFound }
    const normalized = normalizeHost(host)
    const protocolValue = toProtocol(proto)
    if (!isValidAddress(normalized)) return { success: false, message: TEXT.invalid }
    if (isDuplicate(normalized, protocolValue, id)) return { success: false, message: TEXT.duplicate }

    const stationChanged = entry.host !== normalized || entry.protocol !== protocolValue
    entry.name = (name ?? '').trim() || normalized
    entry.host = normalized
    entry.protocol = protocolValue
    if (!stationChanged) {
      await persist()
      return { success: true, message: TEXT.updated }
    }
    // Another station behind the entry: the old user information (its callsign) is void.
    delete entry.userInfo
    await persist()
    try {
      const info = await fetchUserInfo(normalized, protocolValue)
      if (storeUserInfo(id, normalized, protocolValue, info)) await persist()
    } catch (err) {
      console.error('获取用户信息失败:', err)
    }
    return { success: true, message: TEXT.updated, reconnect: config.value.activeId === id }
  }

  async function deleteYvoAddress(id: string): Promise<ActionResult> {
    await readStoredBook()
    const index = config.value.addresses.findIndex((a) => a.id === id)
    if (index < 0) return { success: false, message: TEXT.notFound }
    const wasActive = config.value.activeId === id
    config.value.addresses.splice(index, 1)
    config.value.selectedIds = config.value.selectedIds.filter((s) => s !== id)
    if (wasActive) config.value.activeId = config.value.addresses[0]?.id ?? null
    await persist()
    return { success: true, message: TEXT.deleted, reconnect: wasActive }
  }

  async function selectYvoAddress(id: string): Promise<ActionResult> {
    await readStoredBook()
    const entry = findEntry(id)
    if (!entry) return { success: false, message: TEXT.notFound }
    config.value.activeId = id
    await persist()
    // The switch takes effect now; a silent station must not hold the new connections back.
    void fillUserInfo(id, entry.host, entry.protocol, '切换地址后获取用户信息失败:')
    return { success: true, message: TEXT.switchedTo + entry.name, reconnect: true }
  }

  async function clearAllAddresses(): Promise<ActionResult> {
    await readStoredBook()
    const hadAny = config.value.addresses.length > 0
    config.value = defaultAddressConfig()
    await persist()
    return { success: true, reconnect: hadAny }
  }

  async function refreshUserInfo(id: string): Promise<ActionResult> {
    await readStoredBook()
    const entry = findEntry(id)
    if (!entry) return { success: false, message: TEXT.notFound }
    const { host, protocol: proto } = entry
    try {
      const info = await fetchUserInfo(host, proto)
      if (!storeUserInfo(id, host, proto, info)) return { success: false, message: TEXT.userInfoFailed }
      await persist()
      return { success: true, message: TEXT.userInfoUpdated }
    } catch (err) {
      console.error('刷新用户信息失败:', err)
      return { success: false, message: TEXT.userInfoFailed }
    }
  }

  function validateConnection(host: string, proto: string): Promise<boolean> {
    return probeConnection(host, proto)
  }

  async function toggleAddressSelection(id: string): Promise<void> {
    await readStoredBook()
    const ids = config.value.selectedIds
    config.value.selectedIds = ids.includes(id) ? ids.filter((s) => s !== id) : [...ids, id]
    await persist()
  }

  async function setMultiSelectMode(flag: boolean): Promise<void> {
    await readStoredBook()
    config.value.multiSelectMode = flag
    await persist()
  }

  async function setActiveAddressId(id: string | null): Promise<void> {
    await readStoredBook()
    config.value.activeId = id
    await persist()
  }

  async function setAudioVolume(value: unknown): Promise<void> {
    let volume = toNumber(value)
    if (Number.isNaN(volume)) volume = 100
    volume = Math.min(200, Math.max(0, volume))
    audioVolume.value = volume
    await storage().set(AUDIO_VOLUME_KEY, String(volume))
  }

  async function setPrioritizeToday(flag: boolean): Promise<void> {
    prioritizeToday.value = flag
    await storage().set(PRIORITIZE_TODAY_KEY, flag ? 'true' : 'false')
  }

  async function loadTodayContactedCallsigns(ownCallsign: string): Promise<void> {
    const seq = ++todayLoadSeq
    if (!ownCallsign) {
      todayContactedCallsigns.value = new Set()
      return
    }
    try {
      // today's records through the date index: the same rows as the whole listing holds for today
      const rows = await queryTodayRecords(ownCallsign)
      const set = new Set<string>()
      for (const row of rows) {
        if (row.toCallsign && isTodayUtc(row.timestamp)) set.add(row.toCallsign)
      }
      if (seq === todayLoadSeq) todayContactedCallsigns.value = set
    } catch (err) {
      console.error('查询今日通联呼号失败:', err)
      if (seq === todayLoadSeq) todayContactedCallsigns.value = new Set()
    }
  }

  async function loadContactCounts(ownCallsign: string): Promise<void> {
    const seq = ++countsLoadSeq
    if (!ownCallsign) {
      contactCounts.value = new Map()
      return
    }
    try {
      const counts = await getContactCounts(ownCallsign)
      if (seq === countsLoadSeq) contactCounts.value = counts
    } catch (err) {
      console.error('加载通联次数失败:', err)
      if (seq === countsLoadSeq) contactCounts.value = new Map()
    }
  }

  return {
    config: readonly(config),
    selectedAddressIds,
    multiSelectMode,
    audioVolume,
    prioritizeToday,
    todayContactedCallsigns,
    contactCounts,
    activeAddress,
    yvoAddress,
    protocol,
    addressList,
    activeAddressId,
    initYvoAddress,
    addYvoAddress,
    updateYvoAddress,
    deleteYvoAddress,
    selectYvoAddress,
    clearAllAddresses,
    refreshUserInfo,
    validateConnection,
    toggleAddressSelection,
    setMultiSelectMode,
    setActiveAddressId,
    setAudioVolume,
    setPrioritizeToday,
    loadTodayContactedCallsigns,
    loadContactCounts,
  }
})
