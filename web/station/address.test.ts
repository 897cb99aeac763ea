import { afterEach, describe, expect, it } from 'vitest'
import {
  buildStationUrl,
  connectFailedText,
  describeConnectError,
  detectProtocol,
  isLocalHostName,
  isValidAddress,
  localAddressHint,
  normalizeHost,
} from './address'

afterEach(() => localStorage.clear())

describe('normalizeHost', () => {
  it.each([
    [' HTTP://192.168.1.5：8080/ws/?x=1#y ', '192.168.1.5:8080'],
    ['host/events/', 'host'],
    ['host/abc/ws', 'host'],
    ['Station.Local', 'Station.Local'],
    ['http//host', 'host'],
    ['wss://10.0.0.2:8443/ws/', '10.0.0.2:8443'],
    ['ws://Host/EVENTS', 'Host'],
    ['host:8080///', 'host:8080'],
    ['', ''],
    [null, ''],
    [undefined, ''],
  ])('%j -> %j', (input, expected) => {
    expect(normalizeHost(input)).toBe(expected)
  })
})

describe('isValidAddress', () => {
  it.each([
    ['host:0', false],
    ['host:65536', false],
    ['host:65535', true],
    ['host:abc', false],
    ['192.168.1.300', true],
    ['010.001.1.1', true],
    ['-host', false],
    ['host-', false],
    ['a@b', false],
    ['[::1]:8080', false],
    ['my_station', true],
    ['a..b', true],
    ['', false],
    ['ws://192.168.1.5:8080/ws', true],
    ['a b', false],
    [':8080', false],
    [('a'.repeat(60) + '.').repeat(4) + 'abc', true], // 247 characters
    [('a'.repeat(63) + '.').repeat(4) + 'com', true], // over 253, every label fine
    [('a'.repeat(64) + '.').repeat(4) + 'com', false], // over 253 and a label too long
    [('a'.repeat(63) + '_').repeat(4) + 'com', false],
  ])('%s -> %s', (input, expected) => {
    expect(isValidAddress(input)).toBe(expected)
  })
})

describe('detectProtocol and buildStationUrl', () => {
  it('detects the scheme, else uses the fallback', () => {
    expect(detectProtocol('https://x', 'ws')).toBe('wss')
    expect(detectProtocol(' WSS://x ')).toBe('wss')
    expect(detectProtocol('Http://x', 'wss')).toBe('ws')
    expect(detectProtocol('x', 'wss')).toBe('wss')
    expect(detectProtocol('x', 'https')).toBe('wss')
    expect(detectProtocol('x')).toBe('ws')
  })

  it('builds socket URLs from the canonical host', () => {
    expect(buildStationUrl('wss://10.0.0.2:8443/ws/', 'wss', '/events')).toBe('wss://10.0.0.2:8443/events')
    expect(buildStationUrl('host', 'https', 'events')).toBe('wss://host/events')
    expect(buildStationUrl('host', 'http')).toBe('ws://host/ws')
    expect(buildStationUrl('host', 'anything', '/audio')).toBe('ws://host/audio')
    expect(buildStationUrl('')).toBe('ws:///ws')
  })
})

describe('.local names and connect errors', () => {
  it('recognises .local names whatever the case and port', () => {
    expect(isLocalHostName('Station.Local')).toBe(true)
    expect(isLocalHostName('ws://yvo.local:8080/ws')).toBe(true)
    expect(isLocalHostName('10.0.0.2')).toBe(false)
    expect(isLocalHostName('local')).toBe(false)
  })

  it('quotes the configured local name in the hint', () => {
    localStorage.setItem('yvo_setting_stationLocalName', 'yvo-demo.local')
    expect(localAddressHint('x.local')).toBe(
      'Windows 桌面版可能无法解析 yvo-demo.local 这类 .local 地址。请在 YVO 设备或路由器里查看局域网 IP，例如 192.168.x.x，然后在地址里填写这个 IP。',
    )
    expect(localAddressHint('10.0.0.2')).toBe('')
  })

  it('quotes the typed name when no local name is configured', () => {
    localStorage.removeItem('yvo_setting_stationLocalName')
    expect(localAddressHint('ws://Station.Local:8080/ws')).toBe(
      'Windows 桌面版可能无法解析 Station.Local 这类 .local 地址。请在 YVO 设备或路由器里查看局域网 IP，例如 192.168.x.x，然后在地址里填写这个 IP。',
    )
  })

  it('connectFailedText gives the hint for .local, else the URL', () => {
    expect(connectFailedText('ws://a.local/ws')).toBe(localAddressHint('a.local'))
    expect(connectFailedText('ws://10.0.0.2/ws')).toBe('WebSocket connection failed: ws://10.0.0.2/ws')
  })

  it('describeConnectError picks the HTTPS advice, the hint, the text, or the URL', () => {
    localStorage.setItem('yvo_setting_publicHintHost', 'http://example.test')
    const url = 'ws://10.0.0.2/ws'
    expect(describeConnectError(new Error('An insecure WebSocket connection may not be initiated'), url)).toBe(
      '当前页面被浏览器按 HTTPS 处理，不能直接连接 ws://10.0.0.2/ws。请用 http://example.test 打开网页后再同步；如果浏览器自动跳到 HTTPS，请换用本地版、Android/Win64 版，或关闭浏览器的“始终使用安全连接”。',
    )
    expect(describeConnectError('page LOADED OVER https', url)).toContain('当前页面被浏览器按 HTTPS 处理')
    expect(describeConnectError(new Error('boom'), 'ws://x.local/ws')).toBe(localAddressHint('x.local'))
    expect(describeConnectError(new Error('boom'), url)).toBe('boom')
    expect(describeConnectError(new Error(''), url)).toBe('WebSocket connection failed: ' + url)
    expect(describeConnectError(undefined, url)).toBe('WebSocket connection failed: ' + url)
  })
})
