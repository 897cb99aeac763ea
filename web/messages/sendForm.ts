// The send dialog's rules: what a reply pre-fills, when "发送" is enabled and what is
// handed to the inbox client.
import { isValidCallsign } from './messageStore'

export const MESSAGE_MAX_LENGTH = 500
export const CALLSIGN_MAX_LENGTH = 15
export const SSID_CHOICES: readonly number[] = Array.from({ length: 15 }, (_, i) => i + 1)
export const NEW_MESSAGE_SSID = 1

export interface SendForm {
  callsign: string
  ssid: number
  message: string
}

export function emptySendForm(): SendForm {
  return { callsign: '', ssid: NEW_MESSAGE_SSID, message: '' }
}

const SENDER_WITH_SSID = /^([A-Z0-9]+)(?:-(\d+))?$/
const SSID_MAX = 15

/**
 * The callsign and SSID a reply to `from` starts with. "CALL-n" splits at the hyphen;
 * a sender without SSID gets 0 (sent as 0 unless the user picks another). An SSID the
 * station cannot address (above 15) is not taken: the callsign alone with SSID 0.
 * Any other text is kept whole as the callsign, with SSID 0.
 */
export function replyPrefill(from: unknown): { callsign: string; ssid: number } {
  const text = typeof from === 'string' ? from : from == null ? '' : String(from)
  const match = SENDER_WITH_SSID.exec(text)
  if (!match) return { callsign: text, ssid: 0 }
  const ssid = match[2] === undefined ? 0 : Number.parseInt(match[2], 10)
  return { callsign: match[1], ssid: ssid <= SSID_MAX ? ssid : 0 }
}

/** What goes to the station: the callsign trimmed and upper-cased, the SSID an integer, the text trimmed. */
export function sendArguments(form: SendForm): { callsign: string; ssid: number; message: string } {
  const ssid = Number.parseInt(String(form.ssid), 10)
  return {
    callsign: form.callsign.trim().toUpperCase(),
    ssid: Number.isFinite(ssid) ? ssid : 0,
    message: form.message.trim(),
  }
}

/** "发送" is enabled for a valid callsign and a text that is not blank, while no send runs. */
export function canSend(form: SendForm, sending: boolean): boolean {
  if (sending) return false
  const callsign = form.callsign.trim()
  if (callsign === '' || form.message.trim() === '') return false
  return isValidCallsign(callsign.toUpperCase())
}

/** The counter under the text: its length over the limit. */
export function lengthCounter(message: string): string {
  return `${message.length}/${MESSAGE_MAX_LENGTH}`
}
