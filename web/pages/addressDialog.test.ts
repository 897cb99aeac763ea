import { afterEach, describe, expect, it } from 'vitest'
import { setLocale } from '../frame/locale'
import { setSetting } from '../platform/settings'
import type { AddressEntry } from '../live/types'
import {
  classifyAddressType,
  createAddressDialog,
  helpText,
  hostAfterTypeChange,
  hostPlaceholder,
  submitAddressDialog,
  type AddressForm,
  type DialogEnvironment,
} from './addressDialog'

const LOCAL_NAME = 'yvo.local'

function environment(over: Partial<DialogEnvironment> = {}): DialogEnvironment {
  return {
    desktop: false,
    mobile: false,
    localName: LOCAL_NAME,
    exampleLan: '192.168.1.100',
    ddnsName: 'myname.ddns.net',
    publicHttp: 'http://yvo.example.org',
    ...over,
  }
}

function form(host: string, over: Partial<AddressForm> = {}): AddressForm {
  return { name: '', host, connectionType: 'local', protocol: 'ws', ...over }
}

afterEach(() => {
  localStorage.clear()
  setLocale('zh-CN')
})

describe('classifyAddressType', () => {
  it.each([
    ['', 'local'],
    ['   ', 'local'],
    ['192.168.1.5', 'local'],
    ['192.168.1.5:8080', 'local'],
    ['http://192.168.1.5:8080/ws/', 'local'],
    ['10.0.0.2', 'local'],
    ['127.0.0.1:40088', 'local'],
    ['172.16.0.1', 'local'],
    ['172.31.255.1', 'local'],
    ['172.32.0.1', 'ddns'],
    ['172.15.0.1', 'ddns'],
    ['192.169.1.1', 'ddns'],
    ['8.8.8.8', 'ddns'],
    ['YVO.LOCAL', 'local'],
    ['station.Local:80', 'local'],
    ['myname.ddns.net:40088', 'ddns'],
    ['[::1]:8080', 'ddns'],
    ['192.168.1', 'ddns'],
    ['192.168.1.x', 'ddns'],
  ])('%j is %s', (host, type) => {
    expect(classifyAddressType(host, LOCAL_NAME)).toBe(type)
  })

  it('counts the configured local name even without ".local"', () => {
    expect(classifyAddressType('YVO-Box', 'yvo-box')).toBe('local')
    expect(classifyAddressType('YVO-Box', '')).toBe('ddns')
  })
})

describe('submitAddressDialog', () => {
  // Typed host, the form's protocol -> what the page asks the layout to store.
  it.each([
    ['192.168.1.5', 'ws', { host: '192.168.1.5', protocol: 'ws' }],
    ['  192.168.1.5:8080  ', 'ws', { host: '192.168.1.5:8080', protocol: 'ws' }],
    ['192.168.1.5：8080', 'ws', { host: '192.168.1.5:8080', protocol: 'ws' }],
    ['192.168.1.5/', 'ws', { host: '192.168.1.5', protocol: 'ws' }],
    ['station.example.org:40088///', 'wss', { host: 'station.example.org:40088', protocol: 'wss' }],
    ['wss://10.0.0.2:8443/ws/?x=1', 'ws', { host: '10.0.0.2:8443', protocol: 'wss' }],
    ['HTTPS://Station.Example.org/', 'ws', { host: 'Station.Example.org', protocol: 'wss' }],
    ['http://192.168.1.5:8080/events', 'wss', { host: '192.168.1.5:8080', protocol: 'ws' }],
    ['ws://host:65535', 'wss', { host: 'host:65535', protocol: 'ws' }],
    ['bare-host', 'wss', { host: 'bare-host', protocol: 'wss' }],
    ['yvo.local', 'ws', { host: 'yvo.local', protocol: 'ws' }],
  ])('%j with %s is stored as %j', (typed, protocol, stored) => {
    const out = submitAddressDialog(form(typed, { protocol: protocol as 'ws' | 'wss' }), null, environment())
    expect(out).toEqual({ ok: true, event: 'add-address', payload: { name: stored.host, ...stored } })
  })

  it.each([
    ['', '请输入地址'],
    ['   ', '请输入地址'],
    ['http://', '请输入地址'],
    ['/ws', '请输入地址'],
    ['[::1]:8080', '请输入有效的IP地址或域名'],
    ['[fe80::1]', '请输入有效的IP地址或域名'],
    ['host:0', '请输入有效的IP地址或域名'],
    ['my host', '请输入有效的IP地址或域名'],
    ['user@host', '请输入有效的IP地址或域名'],
  ])('%j is refused with %s', (typed, error) => {
    expect(submitAddressDialog(form(typed), null, environment())).toEqual({ ok: false, error })
  })

  it('refuses a .local name as a LAN address on the desktop with the hint, and takes it as DDNS', () => {
    setSetting('stationLocalName', LOCAL_NAME)
    const desktop = environment({ desktop: true })
    const refused = submitAddressDialog(form('Station.Local:80'), null, desktop)
    expect(refused.ok).toBe(false)
    expect(!refused.ok && refused.error).toContain('Windows 桌面版可能无法解析 yvo.local 这类 .local 地址')
    const ddns = submitAddressDialog(form('Station.Local:80', { connectionType: 'ddns' }), null, desktop)
    expect(ddns).toMatchObject({ ok: true, payload: { host: 'Station.Local:80' } })
    // The check belongs to the desktop shell only.
    expect(submitAddressDialog(form('Station.Local:80'), null, environment()).ok).toBe(true)
  })

  it('checks in order: empty before invalid before the .local hint', () => {
    const desktop = environment({ desktop: true })
    expect(submitAddressDialog(form(' '), null, desktop)).toEqual({ ok: false, error: '请输入地址' })
    expect(submitAddressDialog(form('bad host.local'), null, desktop)).toEqual({ ok: false, error: '请输入有效的IP地址或域名' })
  })

  it('keeps a typed name trimmed, else names the entry by its host; editing keeps the id', () => {
    expect(submitAddressDialog(form('10.0.0.9', { name: '  家里  ' }), null, environment())).toMatchObject({
      payload: { name: '家里' },
    })
    expect(submitAddressDialog(form('10.0.0.9', { name: '   ', protocol: 'wss' }), 'id-7', environment())).toEqual({
      ok: true,
      event: 'update-address',
      payload: { id: 'id-7', name: '10.0.0.9', host: '10.0.0.9', protocol: 'wss' },
    })
  })

  it('shows the English error texts in English', () => {
    setLocale('en')
    expect(submitAddressDialog(form(''), null, environment())).toEqual({ ok: false, error: 'Enter address' })
    expect(submitAddressDialog(form('a b'), null, environment())).toEqual({ ok: false, error: 'Bad IP/domain' })
  })
})

describe('connection type changes', () => {
  it.each([
    ['', 'ddns', false, ''],
    [LOCAL_NAME, 'ddns', false, ''],
    ['192.168.1.5', 'ddns', false, ''],
    ['10.0.0.2', 'ddns', false, '10.0.0.2'],
    ['', 'local', false, LOCAL_NAME],
    ['', 'local', true, ''],
    ['host.example', 'local', false, 'host.example'],
  ])('host %j switched to %s (desktop %s) becomes %j', (host, type, desktop, after) => {
    expect(hostAfterTypeChange(host, type as 'local' | 'ddns', environment({ desktop }))).toBe(after)
  })
})

describe('the dialog', () => {
  const entry: AddressEntry = { id: 'e1', numId: 1, name: '远程', host: 'myname.ddns.net:40088', protocol: 'wss' }

  it('opens for adding with the local name outside the desktop and empty on it', () => {
    const off = createAddressDialog(() => environment())
    off.openForAdding()
    expect(off.state).toMatchObject({ open: true, editingId: null, form: { name: '', host: LOCAL_NAME, connectionType: 'local', protocol: 'ws' } })
    const on = createAddressDialog(() => environment({ desktop: true }))
    on.openForAdding()
    expect(on.state.form.host).toBe('')
  })

  it('opens for editing with the entry and the type its host implies', () => {
    const d = createAddressDialog(() => environment())
    d.openForEditing(entry)
    expect(d.state).toMatchObject({
      editingId: 'e1',
      form: { name: '远程', host: 'myname.ddns.net:40088', protocol: 'wss', connectionType: 'ddns' },
    })
  })

  it('a new entry switched to DDNS loses its 192.168 address; back to LAN outside the desktop gets the local name', () => {
    const d = createAddressDialog(() => environment())
    d.openForAdding()
    d.state.form.host = '192.168.1.5'
    d.setConnectionType('ddns')
    expect(d.state.form.host).toBe('')
    d.setConnectionType('local')
    expect(d.state.form.host).toBe(LOCAL_NAME)
  })

  it('keeps the error while open, and a close or a good submit resets the form', () => {
    const d = createAddressDialog(() => environment())
    d.openForEditing(entry)
    d.state.form.host = ''
    expect(d.submit()).toEqual({ ok: false, error: '请输入地址' })
    expect(d.state).toMatchObject({ open: true, error: '请输入地址' })
    d.state.form.host = 'wss://myname.ddns.net:40088/ws'
    expect(d.submit()).toMatchObject({ ok: true, event: 'update-address', payload: { id: 'e1', protocol: 'wss' } })
    expect(d.state).toEqual({ open: false, editingId: null, form: { name: '', host: '', connectionType: 'local', protocol: 'ws' }, error: '' })
  })
})

describe('hints', () => {
  it('placeholders quote only the names the deployment gives', () => {
    expect(hostPlaceholder('ddns', environment())).toBe('myname.ddns.net:40088')
    expect(hostPlaceholder('local', environment({ desktop: true }))).toBe('例如 192.168.1.100')
    expect(hostPlaceholder('local', environment())).toBe('例如 192.168.1.100 或 yvo.local')
    expect(hostPlaceholder('local', environment({ exampleLan: '', localName: '' }))).toBe('')
    expect(hostPlaceholder('ddns', environment({ ddnsName: '' }))).toBe('')
  })

  it('help lines per place, none on a phone', () => {
    expect(helpText('local', environment({ mobile: true }))).toBe('')
    expect(helpText('local', environment({ desktop: true }))).toBe(
      'Windows 桌面版建议填写 YVO 的局域网 IP。yvo.local 在部分 Windows 环境无法解析，会导致同步失败。',
    )
    expect(helpText('local', environment())).toBe('手机、电脑和 YVO 在同一个局域网时选择这个，填写 YVO 的本地 IP 或 yvo.local。')
    expect(helpText('ddns', environment())).toContain('并确认地址栏完整输入 http://yvo.example.org。')
    setLocale('en')
    expect(helpText('local', environment())).toBe('Same LAN. IP or yvo.local.')
    expect(helpText('ddns', environment())).toBe('Domain + port. Use http:// if needed.')
  })
})
