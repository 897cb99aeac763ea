// Stand-ins for the stores the main layout drives: plain reactive objects whose
// operations are spies, with just enough address-book behaviour to follow a rebuild.
import { computed, reactive } from 'vue'
import { vi, type Mock } from 'vitest'
import { createMainLayoutConnections } from '../mainLayoutConnections'
import { createMainLayoutData, type FileOps } from '../mainLayoutData'
import type { ActionResult, AddressEntry } from '../../../live/types'

export function entry(id: string, numId?: number, userCallsign?: string): AddressEntry {
  const e: AddressEntry = { id, name: 'S' + id, host: '10.0.0.' + id + ':80', protocol: 'ws' }
  if (numId !== undefined) e.numId = numId
  if (userCallsign) e.userInfo = { callsign: userCallsign, uid: 7, wlanIP: '' }
  return e
}

export function fakeSettings(init: { addresses?: AddressEntry[]; activeId?: string | null; selected?: string[]; multi?: boolean } = {}) {
  const state = reactive({
    addresses: init.addresses ?? [],
    activeId: init.activeId ?? null,
    selectedIds: init.selected ?? [],
    multi: init.multi ?? false,
    volume: 100,
  })
  const activeAddress = computed(() => state.addresses.find((a) => a.id === state.activeId) ?? null)
  let nextId = 100
  const s = reactive({
    state,
    addressList: computed(() => state.addresses),
    activeAddressId: computed(() => state.activeId),
    activeAddress,
    yvoAddress: computed(() => activeAddress.value?.host ?? ''),
    protocol: computed(() => activeAddress.value?.protocol ?? 'ws'),
    multiSelectMode: computed(() => state.multi),
    selectedAddressIds: computed(() => state.selectedIds),
    audioVolume: computed(() => state.volume),
    contactCounts: new Map<string, number>(),
    todayContactedCallsigns: new Set<string>(),
    initYvoAddress: vi.fn(async () => state.addresses.length > 0),
    addYvoAddress: vi.fn(async (name: string, host: string, protocol: string): Promise<ActionResult> => {
      const id = String(nextId++)
      state.addresses.push({ id, numId: nextId, name, host, protocol: protocol === 'wss' ? 'wss' : 'ws' })
      state.activeId = id
      return { success: true, message: '地址已添加', id, reconnect: true }
    }),
    updateYvoAddress: vi.fn(async (id: string, name: string, host: string, protocol: string): Promise<ActionResult> => {
      const e = state.addresses.find((a) => a.id === id)
      if (!e) return { success: false, message: '地址不存在' }
      const changed = e.host !== host || e.protocol !== protocol
      Object.assign(e, { name, host, protocol })
      return { success: true, message: '地址已更新', reconnect: changed && state.activeId === id }
    }),
    deleteYvoAddress: vi.fn(async (id: string): Promise<ActionResult> => {
      const wasActive = state.activeId === id
      state.addresses = state.addresses.filter((a) => a.id !== id)
      state.selectedIds = state.selectedIds.filter((x) => x !== id)
      if (wasActive) state.activeId = state.addresses[0]?.id ?? null
      return { success: true, message: '地址已删除', reconnect: wasActive }
    }),
    selectYvoAddress: vi.fn(async (id: string): Promise<ActionResult> => {
      state.activeId = id
      return { success: true, message: '已切换到: ' + id, reconnect: true }
    }),
    clearAllAddresses: vi.fn(async (): Promise<ActionResult> => {
      const had = state.addresses.length > 0
      state.addresses = []
      state.activeId = null
      state.selectedIds = []
      return { success: true, reconnect: had }
    }),
    refreshUserInfo: vi.fn(async (): Promise<ActionResult> => ({ success: true, message: '用户信息已更新' })),
    validateConnection: vi.fn(async (_host: string, _protocol: string): Promise<boolean> => true),
    toggleAddressSelection: vi.fn(async (id: string) => {
      state.selectedIds = state.selectedIds.includes(id) ? state.selectedIds.filter((x) => x !== id) : [...state.selectedIds, id]
    }),
    setMultiSelectMode: vi.fn(async (flag: boolean) => {
      state.multi = flag
    }),
    setActiveAddressId: vi.fn(async (id: string | null) => {
      state.activeId = id
    }),
    setAudioVolume: vi.fn(async (v: unknown) => {
      state.volume = Number(v)
    }),
    loadTodayContactedCallsigns: vi.fn(async () => {}),
    loadContactCounts: vi.fn(async () => {}),
  })
  return s
}

export function fakeSpeaking() {
  return reactive({
    primaryConnected: false,
    isHostSpeaking: false,
    connectEventWs: vi.fn(async () => {}),
    connectMultipleEventWs: vi.fn(async () => {}),
    disconnectEventWs: vi.fn(async () => {}),
    disconnectAllEventWs: vi.fn(async () => {}),
    setOnMessageCallback: vi.fn(),
    getSpeakingHistoryFor: vi.fn(() => []),
    isAddressConnected: vi.fn(() => false),
  })
}

export function fakeAudio() {
  const a = reactive({
    isPlaying: false,
    isMuted: false,
    toggleAudio: vi.fn(async () => {
      a.isPlaying = !a.isPlaying
    }),
    ensureAudio: vi.fn(async () => {
      a.isPlaying = true
    }),
    stopAudio: vi.fn(async () => {
      a.isPlaying = false
    }),
    setVolume: vi.fn(async () => {}),
    setHostMuted: vi.fn(async () => {}),
    resumeAudio: vi.fn(async () => {}),
  })
  return a
}

export function fakeSync() {
  return reactive({
    multiSyncProgress: { current: 0, total: 0, currentName: '', results: [] as { addressId: string; name: string; success: boolean; syncedCount: number; error: string }[] },
    reset: vi.fn(),
    setContext: vi.fn(),
    startAutoSyncTask: vi.fn(),
    stopAutoSyncTask: vi.fn(),
    teardown: vi.fn(),
    syncToday: vi.fn(async () => {}),
    syncIncremental: vi.fn(async () => {}),
    syncFull: vi.fn(async () => {}),
    syncMultiple: vi.fn(async () => {}),
  })
}

export type FakeFiles = { [K in keyof FileOps]: Mock<FileOps[K]> }

export function fakeFiles(): FakeFiles {
  const saved = { platform: 'desktop', displayPath: '/home/u/x' }
  return {
    isDesktopShell: vi.fn(() => false),
    pickBackupZip: vi.fn(async () => null),
    pickAdifFiles: vi.fn(async () => null),
    chooseFiles: vi.fn(async () => []),
    exportDatabaseFile: vi.fn(async () => saved),
    exportAdifFile: vi.fn(async () => saved),
    exportBackupZip: vi.fn(async () => saved),
    convertAdifToBackupZip: vi.fn(async () => saved),
    postMultipart: vi.fn(async () => ({ ok: true, status: 200 })),
    submitForm: vi.fn(async () => {}),
  } as unknown as FakeFiles
}

/** The layout's two modules over fresh fakes. */
export function layoutWithFakes(settingsInit: Parameters<typeof fakeSettings>[0] = {}) {
  const settings = fakeSettings(settingsInit)
  const speaking = fakeSpeaking()
  const audio = fakeAudio()
  const sync = fakeSync()
  const messages = {
    connect: vi.fn(async () => {}),
    disconnect: vi.fn(),
    getList: vi.fn(async () => ({ status: 'success' })),
    handleNewMessageSummary: vi.fn(),
  }
  const db = reactive({
    dbLoaded: true,
    availableFromCallsigns: ['BG1ABC'],
    selectedFromCallsign: 'BG1ABC',
    loading: false,
    totalLogs: 3,
    todayLogs: 1,
    uniqueCallsigns: 2,
    updateStats: vi.fn(async () => {}),
    clearAllData: vi.fn(async () => {}),
  })
  const dataQuery = reactive({
    loading: false,
    error: null as string | null,
    currentQueryType: 'all' as 'all' | 'top20Summary' | 'oldFriends',
    queryResult: {} as unknown,
    top20Result: {} as unknown,
    oldFriendsResult: {} as unknown,
    searchKeyword: 'x',
    oldFriendsSearchKeyword: 'y',
    executeQuery: vi.fn(async () => {}),
  })
  const callsignRecords = reactive({
    showCallsignModal: false,
    showCallsignRecordsModal: vi.fn(async () => {}),
    loadCallsignRecords: vi.fn(async () => {}),
    closeCallsignModal: vi.fn(),
  })
  const toast = { success: vi.fn(), warning: vi.fn(), error: vi.fn() }
  const confirm = vi.fn(async () => true)
  const files = fakeFiles()
  const ping = vi.fn()
  let historyOpen = false
  const connections = createMainLayoutConnections({
    settings,
    speaking,
    audio,
    sync,
    messages,
    db,
    toast,
    ping,
    afterSyncStored: () => data.afterSyncStored(),
  })
  const data = createMainLayoutData({
    settings,
    speaking,
    audio,
    sync,
    messages,
    db,
    dataQuery,
    callsignRecords,
    connections,
    toast,
    confirm,
    files,
    isHistoryOpen: () => historyOpen,
    ping,
    waitFor: (condition, ms) =>
      new Promise((resolve) => {
        if (condition()) return resolve(true)
        const started = Date.now()
        const poll = setInterval(() => {
          if (condition() || Date.now() - started >= ms) {
            clearInterval(poll)
            resolve(condition())
          }
        }, 50)
      }),
    sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  })
  return {
    settings,
    speaking,
    audio,
    sync,
    messages,
    db,
    dataQuery,
    callsignRecords,
    toast,
    confirm,
    files,
    ping,
    connections,
    data,
    setHistoryOpen: (v: boolean) => {
      historyOpen = v
    },
  }
}
