// The settings page's address dialog: its form, the connection type derived from a
// host, the hints for each type, and the checks a typed address passes before the
// page asks the main layout to add or update it.
import { reactive } from 'vue'
import { isEnglish, t } from '../frame/locale'
import type { AddressEntry, StationProtocol } from '../live/types'
import { getSetting } from '../platform/settings'
import { detectProtocol, isLocalHostName, isValidAddress, localAddressHint, normalizeHost } from '../station/address'

export type ConnectionType = 'local' | 'ddns'

export interface AddressForm {
  name: string
  host: string
  connectionType: ConnectionType
  protocol: StationProtocol
}

/** Where the dialog runs, and the deployment names its hints quote. */
export interface DialogEnvironment {
  /** Inside the desktop shell. */
  desktop: boolean
  /** A phone or tablet user agent. */
  mobile: boolean
  /** The station's default .local name. */
  localName: string
  exampleLan: string
  ddnsName: string
  /** The public web host's plain-http address. */
  publicHttp: string
}

export function dialogEnvironment(desktop: boolean, mobile: boolean): DialogEnvironment {
  return {
    desktop,
    mobile,
    localName: getSetting('stationLocalName'),
    exampleLan: getSetting('exampleLanAddress'),
    ddnsName: getSetting('ddnsPlaceholderName'),
    publicHttp: getSetting('publicHintHost'),
  }
}

const WHOLE_NUMBER = /^\d+$/

/** "local" for LAN addresses and .local names, "ddns" for everything reached from outside. */
export function classifyAddressType(host: unknown, localName: string = getSetting('stationLocalName')): ConnectionType {
  const bare = normalizeHost(host).replace(/:\d*$/, '').toLowerCase()
  if (bare === '' || (localName !== '' && bare === localName.toLowerCase()) || bare.endsWith('.local')) return 'local'
  const parts = bare.split('.')
  if (parts.length !== 4 || !parts.every((p) => WHOLE_NUMBER.test(p))) return 'ddns'
  const [a, b] = parts.map(Number)
  if (a === 10 || a === 127 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168)) return 'local'
  return 'ddns'
}

export function emptyForm(): AddressForm {
  return { name: '', host: '', connectionType: 'local', protocol: 'ws' }
}

export function formForAdding(env: DialogEnvironment): AddressForm {
  return { ...emptyForm(), host: env.desktop ? '' : env.localName }
}

export function formForEditing(entry: AddressEntry, env: DialogEnvironment): AddressForm {
  return {
    name: entry.name,
    host: entry.host,
    protocol: entry.protocol,
    connectionType: classifyAddressType(entry.host, env.localName),
  }
}

/** Switching the type drops a host that belongs to the other one. */
export function hostAfterTypeChange(host: string, type: ConnectionType, env: DialogEnvironment): string {
  if (type === 'ddns') {
    const isDefaultLocal = env.localName !== '' && host === env.localName
    return host === '' || isDefaultLocal || host.startsWith('192.168.') ? '' : host
  }
  return host === '' && !env.desktop ? env.localName : host
}

export type SubmitOutcome =
  | { ok: false; error: string }
  | { ok: true; event: 'add-address'; payload: { name: string; host: string; protocol: StationProtocol } }
  | { ok: true; event: 'update-address'; payload: { id: string; name: string; host: string; protocol: StationProtocol } }

export function submitAddressDialog(form: AddressForm, editingId: string | null, env: DialogEnvironment): SubmitOutcome {
  const protocol = detectProtocol(form.host, form.protocol || 'ws')
  const host = normalizeHost(form.host)
  if (host === '') return { ok: false, error: t('settings.enterAddress', '请输入地址') }
  if (!isValidAddress(host)) return { ok: false, error: t('settings.invalidAddress', '请输入有效的IP地址或域名') }
  if (env.desktop && form.connectionType === 'local' && isLocalHostName(host)) {
    return { ok: false, error: localAddressHint(host) }
  }
  const name = form.name.trim() || host
  return editingId === null
    ? { ok: true, event: 'add-address', payload: { name, host, protocol } }
    : { ok: true, event: 'update-address', payload: { id: editingId, name, host, protocol } }
}

export function hostLabel(type: ConnectionType): string {
  return type === 'ddns' ? t('settings.ddnsAddress', '动态域名地址') : t('settings.localAddress', '本地地址')
}

/** A placeholder quotes only the names the deployment supplies. */
export function hostPlaceholder(type: ConnectionType, env: DialogEnvironment): string {
  if (type === 'ddns') return env.ddnsName ? env.ddnsName + ':40088' : ''
  const examples = env.desktop ? [env.exampleLan] : [env.exampleLan, env.localName]
  const shown = examples.filter((e) => e !== '')
  if (shown.length === 0) return ''
  if (env.desktop) return '例如 ' + shown[0]
  return t('settings.localPlaceholder', '例如 ') + shown.join(' 或 ')
}

/** The help line under the fields; empty on a phone. */
export function helpText(type: ConnectionType, env: DialogEnvironment): string {
  if (env.mobile) return ''
  if (type === 'ddns') {
    const typed = env.publicHttp ? '，并确认地址栏完整输入 ' + env.publicHttp : ''
    return t(
      'settings.ddnsHelp',
      '填写动态域名和端口。鉴于某些浏览器会自动开启安全连接，建议在浏览器设置中关掉“一律使用安全连接”' + typed + '。',
    )
  }
  if (env.desktop) {
    const unresolved = env.localName ? env.localName + ' 在部分 Windows 环境无法解析，会导致同步失败。' : ''
    return 'Windows 桌面版建议填写 YVO 的局域网 IP。' + unresolved
  }
  if (isEnglish.value) {
    const start = t('settings.localHelp', '')
    return env.localName ? start + env.localName + '.' : start.replace(/ or $/, '.')
  }
  return '手机、电脑和 YVO 在同一个局域网时选择这个，填写 YVO 的本地 IP' + (env.localName ? ' 或 ' + env.localName : '') + '。'
}

/** The dialog's state: open for adding (no id) or editing (the entry's id). */
export function createAddressDialog(env: () => DialogEnvironment) {
  const state = reactive({
    open: false,
    editingId: null as string | null,
    form: emptyForm(),
    error: '',
  })

  function openForAdding(): void {
    state.editingId = null
    state.form = formForAdding(env())
    state.error = ''
    state.open = true
  }

  function openForEditing(entry: AddressEntry): void {
    state.editingId = entry.id
    state.form = formForEditing(entry, env())
    state.error = ''
    state.open = true
  }

  function setConnectionType(type: ConnectionType): void {
    if (state.form.connectionType === type) return
    state.form.connectionType = type
    state.form.host = hostAfterTypeChange(state.form.host, type, env())
  }

  function close(): void {
    state.open = false
    state.editingId = null
    state.form = emptyForm()
    state.error = ''
  }

  /** Checks the form; the accepted request is handed back and the dialog closes. */
  function submit(): SubmitOutcome {
    const outcome = submitAddressDialog(state.form, state.editingId, env())
    if (!outcome.ok) {
      state.error = outcome.error
      return outcome
    }
    close()
    return outcome
  }

  return { state, openForAdding, openForEditing, setConnectionType, close, submit }
}

export type AddressDialog = ReturnType<typeof createAddressDialog>
