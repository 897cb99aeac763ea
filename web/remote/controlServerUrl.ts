// Control-server addresses as the user types them: the scheme check of the server
// dialog, and whether a plain ws:// address would carry the APRS-IS passcode across
// the internet unencrypted.
import { classifyStationHost } from '../dashboard/geodesy'

export type ServerUrlCheck = { ok: true; url: string } | { ok: false; error: 'empty' | 'scheme' }

/** The dialog's rule: not blank, and "ws://" or "wss://" at the very start (before trimming). */
export function checkServerUrl(text: string): ServerUrlCheck {
  const trimmed = text.trim()
  if (!trimmed) return { ok: false, error: 'empty' }
  if (!text.startsWith('ws://') && !text.startsWith('wss://')) return { ok: false, error: 'scheme' }
  return { ok: true, url: trimmed }
}

/** "host[:port]" of a URL, without any user part, path, query or fragment. */
function authorityOf(url: string, scheme: string): string {
  let rest = url.slice(scheme.length)
  const end = rest.search(/[/?#]/)
  if (end >= 0) rest = rest.slice(0, end)
  const at = rest.lastIndexOf('@')
  return at >= 0 ? rest.slice(at + 1) : rest
}

/** True for a plain "ws://" address whose host is neither loopback nor on the local network. */
export function isPlainWsOverInternet(url: string | null | undefined): boolean {
  const text = String(url ?? '').trim()
  if (!text.toLowerCase().startsWith('ws://')) return false
  const host = authorityOf(text, 'ws://')
  if (!host) return false
  return classifyStationHost(host) === 'external'
}
