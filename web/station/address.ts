// Station address rules: a typed address (LAN IP, host name, a URL copied from a
// browser) is reduced to one canonical host[:port], and socket URLs are built from it.
// Pure functions: no state, no network.
import { getSetting } from '../platform/settings'

export type StationProtocol = 'ws' | 'wss'

export function normalizeHost(text: unknown): string {
  if (text === null || text === undefined || text === '') return ''
  let s = String(text).trim()
  s = s.replace(/：/g, ':')
  s = s.replace(/^(?:https?|wss?):?\/\//i, '')
  s = s.replace(/\/+$/, '')
  s = s.replace(/[?#].*$/s, '')
  s = s.replace(/\/(?:ws|events)\/?$/i, '')
  const slash = s.indexOf('/')
  if (slash >= 0) s = s.slice(0, slash)
  return s
}

const IPV4_PART = /^\d{1,3}$/
const HOST_CHARS = /^[A-Za-z0-9._-]+$/
const ALNUM = /[A-Za-z0-9]/
const LABEL = /^[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?$/

function isIpv4(host: string): boolean {
  const parts = host.split('.')
  return parts.length === 4 && parts.every((p) => IPV4_PART.test(p) && Number(p) <= 255)
}

export function isValidAddress(text: unknown): boolean {
  if (text === null || text === undefined || text === '') return false
  let host = normalizeHost(text)
  const port = /:(\d+)$/.exec(host)
  if (port) {
    const n = Number(port[1])
    if (n < 1 || n > 65535) return false
    host = host.slice(0, port.index)
  }
  if (host === '') return false
  if (isIpv4(host)) return true
  if (host.length <= 253 && HOST_CHARS.test(host) && ALNUM.test(host[0]) && ALNUM.test(host[host.length - 1])) {
    return true
  }
  return host.split('.').every((label) => label.length >= 1 && label.length <= 63 && LABEL.test(label))
}

function isSecure(protocol: unknown): boolean {
  return protocol === 'wss' || protocol === 'https'
}

export function detectProtocol(typed: unknown, fallback: string = 'ws'): StationProtocol {
  const s = String(typed ?? '').trim()
  if (/^(?:wss|https):\/\//i.test(s)) return 'wss'
  if (/^(?:ws|http):\/\//i.test(s)) return 'ws'
  return isSecure(fallback) ? 'wss' : 'ws'
}

export function buildStationUrl(address: unknown, protocol: string = 'ws', path: string = '/ws'): string {
  const host = normalizeHost(address)
  const p = path.startsWith('/') ? path : '/' + path
  return (isSecure(protocol) ? 'wss' : 'ws') + '://' + host + p
}

export function isLocalHostName(address: unknown): boolean {
  return normalizeHost(address).replace(/:\d*$/, '').toLowerCase().endsWith('.local')
}

export function localAddressHint(address: unknown): string {
  if (!isLocalHostName(address)) return ''
  // The deployment's own name when it has one, else the name that was typed.
  const name = getSetting('stationLocalName') || normalizeHost(address).replace(/:\d*$/, '')
  return (
    'Windows 桌面版可能无法解析 ' +
    name +
    ' 这类 .local 地址。请在 YVO 设备或路由器里查看局域网 IP，例如 192.168.x.x，然后在地址里填写这个 IP。'
  )
}

function errorText(error: unknown): string {
  if (error && typeof error === 'object' && 'message' in error) {
    const m = (error as { message?: unknown }).message
    if (m !== undefined && m !== null) return String(m)
  }
  return error === undefined || error === null ? '' : String(error)
}

export function describeConnectError(error: unknown, url: string): string {
  const text = errorText(error)
  if (/insecure WebSocket|loaded over HTTPS/i.test(text)) {
    return (
      '当前页面被浏览器按 HTTPS 处理，不能直接连接 ' +
      url +
      '。请用 ' +
      getSetting('publicHintHost') +
      ' 打开网页后再同步；如果浏览器自动跳到 HTTPS，请换用本地版、Android/Win64 版，或关闭浏览器的“始终使用安全连接”。'
    )
  }
  const hint = localAddressHint(url)
  if (hint) return hint
  return text || 'WebSocket connection failed: ' + url
}

export function connectFailedText(url: string): string {
  return localAddressHint(url) || 'WebSocket connection failed: ' + url
}

/** What a request waiting on a socket fails with when that socket closes. */
export const DISCONNECTED_TEXT = 'WebSocket 断开'
