// Records of the APRS remote control: what is stored between runs and what is
// exchanged with a control server.

export type AprsAction = 'NORMAL' | 'STANDBY' | 'REBOOT'

/** The last parameters used. `passcode` and `secret` live in protected storage. */
export interface AprsParams {
  mycall: string
  passcode: string
  secret: string
  tocall: string
}

export interface AprsHistoryEntry {
  operationType: 'send' | 'success' | 'fail'
  success: boolean | null
  type: string
  message: string
  raw: string
  timestamp: string
}

export interface AprsCounterState {
  time_slot: number
  counter: number
  last_updated: string
}

export interface ControlServer {
  id: string
  url: string
  isDefault: boolean
}

/** The one request sent to a control server, as one JSON text frame. */
export interface ControlSendRequest {
  type: 'send'
  mycall: string
  passcode: string
  tocall: string
  rawPacket: string
  waitAck: number
}

export interface ControlResult {
  success: boolean
  type: string
  message: string
  raw?: string
  timestamp?: string
}
