// Records of the live station status: the address book and the speaker history.
import type { SpeakingHistoryEntry } from '../logstore/types'

// The sync store reads the speaking history too, so the entry's shape lives with the log store.
export type { SpeakingHistoryEntry }

export type StationProtocol = 'ws' | 'wss'

/** The station's answer to user/getInfo, as kept in an address entry. */
export interface StoredUserInfo {
  callsign: string
  uid: number | string | null
  wlanIP: string
}

export interface AddressEntry {
  /** Creation time in ms as base 36, then up to 9 random base-36 characters. */
  id: string
  /** Short number shown in address tags; absent on an entry migrated from the single-address form. */
  numId?: number
  name: string
  /** Canonical host[:port], no scheme, no path. */
  host: string
  protocol: StationProtocol
  userInfo?: StoredUserInfo
}

export interface AddressConfig {
  addresses: AddressEntry[]
  activeId: string | null
  selectedIds: string[]
  multiSelectMode: boolean
}

export interface ActionResult {
  success: boolean
  message?: string
  id?: string
  reconnect?: boolean
}

export interface AddressSpeakingHistoryEntry extends SpeakingHistoryEntry {
  addressId: string
}

export interface CurrentSpeakerEntry {
  addressId: string
  callsign: string
  /** Place text of the speaker, empty when none. */
  address: string
}
