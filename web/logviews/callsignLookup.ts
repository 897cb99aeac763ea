// Address of a callsign on the public callsign-lookup page.
import { getSetting } from '../platform/settings'

/**
 * The lookup base plus "/db/" and the trimmed, upper-cased, encoded callsign; empty
 * when there is no callsign or the base is not an https address, so no link is drawn
 * that would open something other than the lookup page.
 */
export function callsignLookupUrl(callsign: unknown): string {
  const text = callsign === undefined || callsign === null ? '' : String(callsign).trim().toUpperCase()
  if (!text) return ''
  const base = getSetting('callsignLookupBase').trim().replace(/\/+$/, '')
  let parsed: URL
  try {
    parsed = new URL(base)
  } catch {
    return ''
  }
  if (parsed.protocol !== 'https:') return ''
  return base + '/db/' + encodeURIComponent(text)
}
