// Records of the remote control kept between runs. Callsigns, history, counter and
// the control-server list live in local storage; the passcode and the device secret
// go to protected storage (secretStore) and are never written here in clear.
import { getSetting } from '@/platform/settings'
import { getSecretStore, SECRET_NAMES } from './secretStore'
import type { AprsCounterState, AprsHistoryEntry, AprsParams, ControlServer } from './types'

export const APRS_STORAGE_KEYS = {
  params: 'yvo_aprs_params',
  history: 'yvo_aprs_history',
  counter: 'yvo_aprs_counter',
  serverList: 'yvo_aprs_server_list',
  activeServerId: 'yvo_aprs_active_server_id',
} as const

export const APRS_HISTORY_LIMIT = 20

/** The built-in control server's address; a deployment setting with no built-in host. */
export function getDefaultControlServerUrl(): string {
  return getSetting('defaultControlServer')
}

/** First entry of every control-server list; never stored, edited or deleted. */
export const DEFAULT_CONTROL_SERVER: Readonly<ControlServer> = Object.freeze({
  id: 'default',
  get url() {
    return getDefaultControlServerUrl()
  },
  isDefault: true,
})

function defaultServerEntry(): ControlServer {
  return { id: 'default', url: getDefaultControlServerUrl(), isDefault: true }
}

function readRaw(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null
  } catch {
    return null
  }
}

function readJson(key: string): unknown {
  const raw = readRaw(key)
  if (raw === null) return null
  try {
    return JSON.parse(raw)
  } catch {
    return null
  }
}

function writeRaw(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value)
  } catch (err) {
    console.warn(`[AprsStorage] 写入 ${key} 失败:`, err)
  }
}

function removeKey(key: string): void {
  try {
    globalThis.localStorage?.removeItem(key)
  } catch (err) {
    console.warn(`[AprsStorage] 删除 ${key} 失败:`, err)
  }
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v)
}

function text(v: unknown): string {
  if (typeof v === 'string') return v
  if (typeof v === 'number' && Number.isFinite(v)) return String(v)
  return ''
}

// --- parameters ---------------------------------------------------------------

/**
 * Stores the callsigns at once and hands the passcode and the device secret to
 * protected storage (an empty text deletes; a missing one leaves the stored value).
 * Resolves when the secrets are stored; never rejects.
 */
export function saveAprsParams(params: Omit<AprsParams, 'passcode' | 'secret'> & Partial<Pick<AprsParams, 'passcode' | 'secret'>>): Promise<void> {
  writeRaw(APRS_STORAGE_KEYS.params, JSON.stringify({ mycall: params.mycall, tocall: params.tocall }))
  const store = getSecretStore()
  const writes: Promise<void>[] = []
  if (params.passcode !== undefined) writes.push(store.set(SECRET_NAMES.passcode, params.passcode))
  if (params.secret !== undefined) writes.push(store.set(SECRET_NAMES.deviceSecret, params.secret))
  return Promise.all(writes).then(() => undefined)
}

/**
 * Joins the stored callsigns with the protected passcode and secret. A record from
 * an older version that still holds them in clear is moved: the values go to
 * protected storage and the record is rewritten without them.
 */
export async function loadAprsParams(): Promise<AprsParams | null> {
  const stored = readJson(APRS_STORAGE_KEYS.params)
  if (!isRecord(stored)) return null
  const store = getSecretStore()
  const mycall = text(stored.mycall)
  const tocall = text(stored.tocall)
  const hasLegacy = 'passcode' in stored || 'secret' in stored
  if (hasLegacy) {
    const moves: Promise<void>[] = []
    if ('passcode' in stored) moves.push(store.set(SECRET_NAMES.passcode, text(stored.passcode)))
    if ('secret' in stored) moves.push(store.set(SECRET_NAMES.deviceSecret, text(stored.secret)))
    await Promise.all(moves)
    writeRaw(APRS_STORAGE_KEYS.params, JSON.stringify({ mycall, tocall }))
  }
  const [passcode, secret] = await Promise.all([
    store.get(SECRET_NAMES.passcode),
    store.get(SECRET_NAMES.deviceSecret),
  ])
  return { mycall, passcode: passcode ?? '', secret: secret ?? '', tocall }
}

// --- history ------------------------------------------------------------------

function isHistoryEntry(v: unknown): v is AprsHistoryEntry {
  return isRecord(v) && typeof v.operationType === 'string' && typeof v.message === 'string'
}

export function loadAprsHistory(): AprsHistoryEntry[] {
  const stored = readJson(APRS_STORAGE_KEYS.history)
  return Array.isArray(stored) ? stored.filter(isHistoryEntry) : []
}

export function appendAprsHistory(entry: Omit<AprsHistoryEntry, 'timestamp'> & { timestamp?: string }): void {
  const list = loadAprsHistory()
  list.unshift({ ...entry, timestamp: new Date().toISOString() })
  writeRaw(APRS_STORAGE_KEYS.history, JSON.stringify(list.slice(0, APRS_HISTORY_LIMIT)))
}

export function clearStoredAprsHistory(): void {
  removeKey(APRS_STORAGE_KEYS.history)
}

// --- counter ------------------------------------------------------------------

export function loadAprsCounter(): AprsCounterState | null {
  const stored = readJson(APRS_STORAGE_KEYS.counter)
  if (!isRecord(stored)) return null
  const slot = stored.time_slot
  const counter = stored.counter
  if (typeof slot !== 'number' || typeof counter !== 'number' || !Number.isInteger(slot) || !Number.isInteger(counter)) {
    return null
  }
  return { time_slot: slot, counter, last_updated: text(stored.last_updated) }
}

export function saveAprsCounter(state: { time_slot: number; counter: number }): void {
  const record: AprsCounterState = {
    time_slot: state.time_slot,
    counter: state.counter,
    last_updated: new Date().toISOString(),
  }
  writeRaw(APRS_STORAGE_KEYS.counter, JSON.stringify(record))
}

// --- control servers ------------------------------------------------------------

export function saveControlServers(list: readonly ControlServer[]): void {
  const own = list
    .filter((s) => s.isDefault !== true)
    .map((s) => ({ id: s.id, url: s.url, isDefault: false }))
  writeRaw(APRS_STORAGE_KEYS.serverList, JSON.stringify(own))
}

export function loadControlServers(): ControlServer[] {
  const stored = readJson(APRS_STORAGE_KEYS.serverList)
  const own = Array.isArray(stored)
    ? stored
        .filter((s): s is Record<string, unknown> => isRecord(s) && typeof s.id === 'string' && typeof s.url === 'string')
        .filter((s) => s.isDefault !== true && s.id !== 'default')
        .map((s) => ({ id: s.id as string, url: s.url as string, isDefault: false }))
    : []
  return [defaultServerEntry(), ...own]
}

export function saveActiveServerId(id: string): void {
  writeRaw(APRS_STORAGE_KEYS.activeServerId, id)
}

export function loadActiveServerId(): string {
  const id = readRaw(APRS_STORAGE_KEYS.activeServerId)
  return id ? id : 'default'
}
