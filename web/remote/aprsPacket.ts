// The signed APRS control packet, its counter and the APRS-IS passcode check.
// Pure functions: nothing here touches storage or the network.
import { hmac } from '@noble/hashes/hmac.js'
import { sha1 } from '@noble/hashes/legacy.js'
import { bytesToHex, utf8ToBytes } from '@noble/hashes/utils.js'
import type { AprsCounterState } from './types'

export const APRS_DESTINATION = 'APYVO0'
export const APRS_PATH = 'TCPIP*'
export const CONTROL_WORD = 'CONTROL'
export const APRS_ACTIONS = ['NORMAL', 'STANDBY', 'REBOOT'] as const
export const ADDRESSEE_LENGTH = 9
export const APRS_IDLE_TIMEOUT_MS = 60000

export const APRS_PATTERNS = {
  CALLSIGN: /^B[A-Z][0-9][A-Z]{2,3}$/,
  SECRET: /^[A-Z0-9]{12}$/,
  PASSCODE: /^\d{1,5}$/,
} as const

export interface ParsedCallsign {
  call: string
  ssid: number
}

const SSID_ERROR = 'SSID 必须是 0-15 的数字'

/** Leading decimal digits after optional blanks and a plus sign, like parseInt. */
function leadingNumber(text: string): number | null {
  const m = /^\s*\+?(\d+)/.exec(text)
  return m ? Number(m[1]) : null
}

export function parseCallsign(text: string): ParsedCallsign {
  const upper = String(text ?? '').trim().toUpperCase()
  if (upper === '') throw new Error('呼号为空')
  const dash = upper.indexOf('-')
  if (dash < 0) return { call: upper, ssid: 0 }
  const call = upper.slice(0, dash)
  if (call === '') throw new Error('呼号缺失')
  const rest = upper.slice(dash + 1)
  const second = rest.indexOf('-')
  const ssidText = second < 0 ? rest : rest.slice(0, second)
  const ssid = leadingNumber(ssidText)
  if (ssid === null || ssid < 0 || ssid > 15) throw new Error(SSID_ERROR)
  return { call, ssid }
}

export function formatAddressee(call: string, ssid: number): string {
  const text = ssid !== 0 ? `${call}-${ssid}` : call
  if (text.length > ADDRESSEE_LENGTH) throw new Error('目标呼号过长: ' + text)
  return text.padEnd(ADDRESSEE_LENGTH, ' ')
}

export function controlSignature(
  call: string,
  ssid: number,
  word: string,
  action: string,
  timeSlot: number,
  counter: number,
  secret: string,
): string {
  const signed = `${call}${ssid}${word}${action}${timeSlot}${counter}`
  const mac = hmac(sha1, utf8ToBytes(secret), utf8ToBytes(signed))
  return bytesToHex(mac).slice(0, 16).toUpperCase()
}

/** Whole minutes since the epoch. */
export function timeSlotOf(epochMs: number): number {
  return Math.floor(epochMs / 60000)
}

export function nextControlCounter(
  saved: AprsCounterState | null,
  timeSlot: number,
): { counter: number; next: { time_slot: number; counter: number } } {
  const counter = saved && saved.time_slot === timeSlot ? saved.counter + 1 : 0
  return { counter, next: { time_slot: timeSlot, counter } }
}

export interface ControlPacketInput {
  mycall: string
  mySSID: number
  tocall: string
  toSSID: number
  action: string
  secret: string
  timeSlot: number
  counter: number
}

export function buildControlPacket(p: ControlPacketInput): string {
  const signature = controlSignature(p.mycall, p.mySSID, CONTROL_WORD, p.action, p.timeSlot, p.counter, p.secret)
  const addressee = formatAddressee(p.tocall, p.toSSID)
  const message = `${CONTROL_WORD},${p.action},${p.timeSlot},${p.counter},${signature}`
  return `${p.mycall}-${p.mySSID}>${APRS_DESTINATION},${APRS_PATH}::${addressee}:${message}`
}

/** The APRS-IS login passcode: a 15-bit hash over the callsign's characters in pairs. */
export function aprsPasscode(callsign: string | null | undefined): number {
  if (!callsign) return 0
  const call = callsign.split('-')[0].toUpperCase().slice(0, 10)
  if (call === '') return 0
  let hash = 0x73e2
  for (let i = 0; i < call.length; i += 2) {
    hash ^= call.charCodeAt(i) << 8
    if (i + 1 < call.length) hash ^= call.charCodeAt(i + 1)
  }
  return hash & 0x7fff
}

export function passcodeMatches(callsign: string, passcode: number | string | null | undefined): boolean {
  if (!callsign) return false
  if (passcode === null || passcode === undefined || passcode === '') return false
  let value: number | null
  if (typeof passcode === 'number') value = passcode
  else value = leadingNumber(passcode)
  if (value === null) return false
  return value === aprsPasscode(callsign)
}
