// The address book cards of the settings page: which card is active, the connecting
// and refreshing states, and the requests a click on a card or its buttons sends.
import { reactive } from 'vue'
import { t } from '../frame/locale'
import type { AddressEntry } from '../live/types'

/** A click on a card shows it connecting this long, whatever the outcome. */
export const CONNECTING_MS = 6000

export interface CardInputs {
  addressList: readonly AddressEntry[]
  activeAddressId: string | null
  multiSelectMode: boolean
  selectedAddressIds: readonly string[]
}

export interface CardRequests {
  'select-address': [id: string]
  'toggle-address-selection': [id: string]
  'validate-and-select': [payload: { id: string; host: string; protocol: string }]
  'refresh-user-info': [id: string, done: () => void]
  'delete-address': [id: string]
  'clear-all-addresses': []
}

export type CardEmit = <K extends keyof CardRequests>(event: K, ...args: CardRequests[K]) => void

/** The small number of a card: its own, else its place in the book. */
export function cardNumber(entry: AddressEntry, index: number): string {
  return String(entry.numId ?? index + 1)
}

export function isCardActive(inputs: CardInputs, id: string): boolean {
  return inputs.multiSelectMode ? inputs.selectedAddressIds.includes(id) : inputs.activeAddressId === id
}

export function createAddressCards(inputs: () => CardInputs, emit: CardEmit, confirm: (message: string) => Promise<boolean>) {
  const state = reactive({ connectingId: null as string | null, refreshingId: null as string | null })
  let connectingTimer: ReturnType<typeof setTimeout> | null = null

  /** Makes the entry active; ignored while any card connects or when it already is. */
  function select(entry: AddressEntry): void {
    if (state.connectingId !== null || inputs().activeAddressId === entry.id) return
    state.connectingId = entry.id
    emit('select-address', entry.id)
    connectingTimer = setTimeout(() => {
      connectingTimer = null
      state.connectingId = null
    }, CONNECTING_MS)
  }

  function clickCard(entry: AddressEntry): void {
    const now = inputs()
    if (now.multiSelectMode) {
      if (now.selectedAddressIds.includes(entry.id)) emit('toggle-address-selection', entry.id)
      else emit('validate-and-select', { id: entry.id, host: entry.host, protocol: entry.protocol })
      return
    }
    select(entry)
  }

  /** The spinner stops only when the main layout says it is done. */
  function refresh(entry: AddressEntry): void {
    if (state.refreshingId !== null) return
    state.refreshingId = entry.id
    emit('refresh-user-info', entry.id, () => {
      if (state.refreshingId === entry.id) state.refreshingId = null
    })
  }

  async function remove(entry: AddressEntry): Promise<void> {
    if (await confirm(t('settings.confirmDeleteAddress', '确定要删除这个地址吗？'))) emit('delete-address', entry.id)
  }

  async function clearAll(): Promise<void> {
    if (await confirm(t('settings.confirmClearAddresses', '确定要清除全部YVO地址吗？'))) emit('clear-all-addresses')
  }

  function dispose(): void {
    if (connectingTimer) clearTimeout(connectingTimer)
    connectingTimer = null
  }

  return { state, select, clickCard, refresh, remove, clearAll, dispose }
}

export type AddressCards = ReturnType<typeof createAddressCards>
