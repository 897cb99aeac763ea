// What the APRS control panel does besides drawing: it keeps the base callsign and the
// two SSIDs, composes the sender and station identities into the `aprs` store, runs the
// mount sequence, guards the soft reboot with a question, and drives the server dialog.
import { computed, reactive, ref, watch } from 'vue'
import type { ConfirmOptions } from '../frame/confirmService'
import type { AprsAction } from './types'
import type { useAprsStore } from './aprsStore'
import { checkServerUrl } from './controlServerUrl'

type AprsStore = ReturnType<typeof useAprsStore>

/** Delay between mounting the panel and testing the chosen control server. */
export const SERVER_TEST_DELAY_MS = 100
export const SSID_VALUES: readonly number[] = Array.from({ length: 16 }, (_, i) => i)
export const DEFAULT_CONTROL_SSID = 7
export const DEFAULT_STATION_SSID = 0

export interface AprsPanelOptions {
  store: AprsStore
  /** The `userInfo.callsign` of the active address, or empty. */
  activeCallsign: () => string
  /** A yes/no question (the confirmation dialog). */
  confirm: (request: ConfirmOptions | string) => Promise<boolean>
  /** The visible texts of the two questions, translated by the view. */
  texts: {
    rebootTitle: () => string
    rebootMessage: () => string
    deleteServer: (url: string) => string
  }
}

export interface CallsignWithSsid {
  call: string
  ssid: number | null
}

/** Upper case, split at "-": the first part is the call; an SSID only when the second part starts with 0..15. */
export function readCallsignWithSsid(text: string): CallsignWithSsid {
  const parts = String(text ?? '').toUpperCase().split('-')
  let ssid: number | null = null
  if (parts.length > 1) {
    const digits = /^\d+/.exec(parts[1])
    if (digits) {
      const n = Number(digits[0])
      if (n >= 0 && n <= 15) ssid = n
    }
  }
  return { call: parts[0], ssid }
}

/** The smallest SSID that is not the station's. */
export function controlSsidBeside(stationSsid: number): number {
  return stationSsid === 0 ? 1 : 0
}

export type ServerDialogError = '' | 'empty' | 'scheme'

export function useAprsPanel(options: AprsPanelOptions) {
  const { store } = options

  const baseCallsign = ref('')
  const controlSsid = ref(DEFAULT_CONTROL_SSID)
  const stationSsid = ref(DEFAULT_STATION_SSID)
  const advanced = ref(false)
  const stationBaseCallsign = ref('')

  // A stored passcode or secret is never shown back: the eye button shows only text
  // typed during this visit into a field that was empty.
  const passcodeShown = ref(false)
  const secretShown = ref(false)
  const passcodeRevealable = ref(true)
  const secretRevealable = ref(true)

  const dialog = reactive<{ mode: 'closed' | 'add' | 'edit'; editId: string; url: string; error: ServerDialogError }>({
    mode: 'closed',
    editId: '',
    url: '',
    error: '',
  })
  const dialogOpen = computed(() => dialog.mode !== 'closed')

  let alive = true
  let serverTestTimer: ReturnType<typeof setTimeout> | null = null

  function compose(): void {
    const base = baseCallsign.value
    if (!base) {
      store.mycall = ''
      store.tocall = ''
    } else {
      const station = advanced.value && stationBaseCallsign.value ? stationBaseCallsign.value : base
      store.mycall = base.toUpperCase() + '-' + controlSsid.value
      store.tocall = station.toUpperCase() + '-' + stationSsid.value
    }
    void store.saveCurrentParams()
  }

  function setBaseCallsign(value: string): void {
    baseCallsign.value = value
    compose()
  }

  function setStationBaseCallsign(value: string): void {
    stationBaseCallsign.value = value
    compose()
  }

  function setControlSsid(value: number): void {
    controlSsid.value = Number(value)
    compose()
  }

  function setStationSsid(value: number): void {
    const ssid = Number(value)
    stationSsid.value = ssid
    if (ssid === controlSsid.value) controlSsid.value = controlSsidBeside(ssid)
    compose()
  }

  function setAdvanced(on: boolean): void {
    advanced.value = on
    if (on) {
      if (!stationBaseCallsign.value && baseCallsign.value) {
        stationBaseCallsign.value = baseCallsign.value
        compose()
      }
    } else {
      stationBaseCallsign.value = ''
      compose()
    }
  }

  function setPasscode(value: string): void {
    if (value === '') passcodeRevealable.value = true
    void store.editPasscode(value)
  }

  function setSecret(value: string): void {
    if (value === '') secretRevealable.value = true
    void store.editSecret(value)
  }

  function togglePasscodeShown(): void {
    passcodeShown.value = passcodeRevealable.value && !passcodeShown.value
  }

  function toggleSecretShown(): void {
    secretShown.value = secretRevealable.value && !secretShown.value
  }

  /** Takes the active address's callsign as the base; an SSID in it becomes the control SSID. */
  function adoptActiveCallsign(text: string): void {
    const read = readCallsignWithSsid(text)
    baseCallsign.value = read.call
    if (read.ssid !== null) controlSsid.value = read.ssid
    compose()
  }

  async function mount(): Promise<void> {
    const params = await store.init()
    if (!alive) return
    if (store.passcode) {
      passcodeRevealable.value = false
      passcodeShown.value = false
    }
    if (store.secret) {
      secretRevealable.value = false
      secretShown.value = false
    }
    if (params?.mycall) {
      const ssid = readCallsignWithSsid(params.mycall).ssid
      if (ssid !== null) controlSsid.value = ssid
    }
    if (params?.tocall) {
      const ssid = readCallsignWithSsid(params.tocall).ssid
      if (ssid !== null) stationSsid.value = ssid
    }
    const active = options.activeCallsign()
    if (active) {
      adoptActiveCallsign(active)
    } else if (params?.mycall) {
      // The stored identities stay as they are; the fields are read back from them.
      const base = params.mycall.split('-')[0]
      baseCallsign.value = base
      const mine = readCallsignWithSsid(params.mycall).ssid
      if (mine !== null) controlSsid.value = mine
      const theirs = readCallsignWithSsid(params.tocall || '').ssid
      if (theirs !== null) stationSsid.value = theirs
      const stationBase = (params.tocall || '').split('-')[0]
      if (base && stationBase && stationBase !== base) {
        stationBaseCallsign.value = stationBase
        advanced.value = true
      }
    }
    // The chosen control server is tested on every visit.
    serverTestTimer = setTimeout(() => {
      serverTestTimer = null
      if (alive) store.selectServer(store.activeServerId)
    }, SERVER_TEST_DELAY_MS)
  }

  watch(options.activeCallsign, (callsign) => {
    if (callsign) adoptActiveCallsign(callsign)
  })

  function unmount(): void {
    alive = false
    if (serverTestTimer !== null) clearTimeout(serverTestTimer)
    serverTestTimer = null
    closeDialog()
    store.disconnectWebSocket()
  }

  // --- commands -----------------------------------------------------------------

  async function runCommand(action: AprsAction): Promise<void> {
    if (!store.canSend) return
    if (action === 'REBOOT') {
      const yes = await options.confirm({ title: options.texts.rebootTitle(), message: options.texts.rebootMessage() })
      if (!yes || !alive) return
    }
    compose()
    await store.sendCommand(action)
  }

  // --- control servers ------------------------------------------------------------

  function openAddDialog(): void {
    dialog.mode = 'add'
    dialog.editId = ''
    dialog.url = ''
    dialog.error = ''
  }

  function openEditDialog(): void {
    const entry = store.serverList.find((s) => s.id === store.activeServerId)
    if (!entry || entry.isDefault) return
    dialog.mode = 'edit'
    dialog.editId = entry.id
    dialog.url = entry.url
    dialog.error = ''
  }

  function closeDialog(): void {
    dialog.mode = 'closed'
    dialog.editId = ''
    dialog.url = ''
    dialog.error = ''
  }

  function submitDialog(): void {
    const check = checkServerUrl(dialog.url)
    if (!check.ok) {
      dialog.error = check.error
      return
    }
    if (dialog.mode === 'edit') {
      store.updateServer(dialog.editId, check.url)
    } else if (dialog.mode === 'add') {
      const id = store.addServer(check.url)
      // A new server is chosen and tested at once.
      store.selectServer(id)
    }
    closeDialog()
  }

  async function deleteActiveServer(): Promise<void> {
    const entry = store.serverList.find((s) => s.id === store.activeServerId)
    if (!entry || entry.isDefault) return
    const yes = await options.confirm(options.texts.deleteServer(entry.url))
    if (yes) store.deleteServer(entry.id)
  }

  function chooseServer(id: string): void {
    store.selectServer(id)
  }

  return {
    baseCallsign,
    controlSsid,
    stationSsid,
    advanced,
    stationBaseCallsign,
    passcodeShown,
    secretShown,
    passcodeRevealable,
    secretRevealable,
    togglePasscodeShown,
    toggleSecretShown,
    dialog,
    dialogOpen,
    compose,
    setBaseCallsign,
    setStationBaseCallsign,
    setControlSsid,
    setStationSsid,
    setAdvanced,
    setPasscode,
    setSecret,
    mount,
    unmount,
    runCommand,
    openAddDialog,
    openEditDialog,
    closeDialog,
    submitDialog,
    deleteActiveServer,
    chooseServer,
  }
}
