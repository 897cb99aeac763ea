// The stored address book: one record "yvoAddress" in the IndexedDB database
// YvoLogsStorage, holding the whole AddressConfig as JSON text. Older builds kept a
// single address there as plain text; it is migrated when read.
import { buildStationUrl, normalizeHost } from '../station/address'
import type { AddressConfig, AddressEntry, StationProtocol, StoredUserInfo } from './types'

export const ADDRESS_DB_NAME = 'YvoLogsStorage'
export const ADDRESS_DB_VERSION = 1
export const ADDRESS_STORE = 'dirHandles'
export const ADDRESS_KEY = 'yvoAddress'
export const VALIDATE_TIMEOUT_MS = 8000

export function defaultAddressConfig(): AddressConfig {
  return { addresses: [], activeId: null, selectedIds: [], multiSelectMode: false }
}

/** Creation time in base 36 followed by up to 9 random base-36 characters. */
export function generateAddressId(now = Date.now()): string {
  return now.toString(36) + Math.random().toString(36).slice(2, 11)
}

/** The smallest positive integer no entry uses as numId (entries without one do not count). */
export function allocateNumId(addresses: readonly AddressEntry[]): number {
  const used = new Set<number>()
  for (const a of addresses) if (typeof a.numId === 'number') used.add(a.numId)
  let n = 1
  while (used.has(n)) n++
  return n
}

export function toProtocol(value: string | null | undefined): StationProtocol {
  return value === 'wss' ? 'wss' : 'ws'
}

/** The user information as an entry keeps it: empty texts and a null uid where missing. */
export function toStoredUserInfo(info: unknown): StoredUserInfo {
  const o = (info && typeof info === 'object' ? info : {}) as Record<string, unknown>
  const uid = o.uid
  return {
    callsign: typeof o.callsign === 'string' ? o.callsign : '',
    uid: typeof uid === 'number' || (typeof uid === 'string' && uid !== '') ? uid : null,
    wlanIP: typeof o.wlanIP === 'string' ? o.wlanIP : '',
  }
}

export function normalizeAddressConfig(raw: { addresses: unknown[] } & Record<string, unknown>): AddressConfig {
  const addresses = raw.addresses.filter(
    (a): a is AddressEntry => !!a && typeof a === 'object' && typeof (a as AddressEntry).id === 'string',
  )
  const activeId = typeof raw.activeId === 'string' ? raw.activeId : null
  const selectedIds = Array.isArray(raw.selectedIds)
    ? raw.selectedIds.filter((id): id is string => typeof id === 'string')
    : activeId
      ? [activeId]
      : []
  const multiSelectMode = typeof raw.multiSelectMode === 'boolean' ? raw.multiSelectMode : false
  return { addresses, activeId, selectedIds, multiSelectMode }
}

/** The old single-address text ("wss://host", "ws://host" or a bare host) as a book. */
export function migrateLegacyAddress(text: string): AddressConfig {
  let protocol: StationProtocol = 'ws'
  let rest = text
  if (text.startsWith('wss://')) {
    protocol = 'wss'
    rest = text.slice(6)
  } else if (text.startsWith('ws://')) {
    rest = text.slice(5)
  }
  // Older builds stored whatever was typed; keep only the canonical host.
  const host = normalizeHost(rest)
  if (!host) return defaultAddressConfig()
  const entry: AddressEntry = { id: generateAddressId(), name: host, host, protocol }
  return normalizeAddressConfig({ addresses: [entry], activeId: entry.id })
}

/** Reads the stored value as a book; anything unusable gives the empty book. */
export function parseStoredAddressConfig(value: unknown): AddressConfig {
  if (typeof value !== 'string' || value === '') return defaultAddressConfig()
  let parsed: unknown
  try {
    parsed = JSON.parse(value)
  } catch {
    parsed = undefined
  }
  if (parsed && typeof parsed === 'object' && Array.isArray((parsed as { addresses?: unknown }).addresses)) {
    return normalizeAddressConfig(parsed as { addresses: unknown[] })
  }
  return migrateLegacyAddress(value)
}

let dbPromise: Promise<IDBDatabase> | null = null

function openAddressDb(): Promise<IDBDatabase> {
  if (dbPromise) return dbPromise
  const opening = new Promise<IDBDatabase>((resolve, reject) => {
    let request: IDBOpenDBRequest
    try {
      request = indexedDB.open(ADDRESS_DB_NAME, ADDRESS_DB_VERSION)
    } catch (err) {
      reject(err)
      return
    }
    request.onupgradeneeded = () => {
      const db = request.result
      if (!db.objectStoreNames.contains(ADDRESS_STORE)) db.createObjectStore(ADDRESS_STORE)
    }
    request.onsuccess = () => {
      const db = request.result
      db.onversionchange = () => {
        db.close()
        dbPromise = null
      }
      resolve(db)
    }
    request.onerror = () => reject(request.error)
    request.onblocked = () => reject(new Error('YvoLogsStorage open blocked'))
  })
  dbPromise = opening
  opening.catch(() => {
    if (dbPromise === opening) dbPromise = null
  })
  return opening
}

export async function loadAddressConfig(): Promise<AddressConfig> {
  let db: IDBDatabase
  try {
    db = await openAddressDb()
  } catch (err) {
    console.warn('[settings] 打开地址数据库失败:', err)
    return defaultAddressConfig()
  }
  try {
    const value = await new Promise<unknown>((resolve, reject) => {
      const request = db.transaction(ADDRESS_STORE, 'readonly').objectStore(ADDRESS_STORE).get(ADDRESS_KEY)
      request.onsuccess = () => resolve(request.result)
      request.onerror = () => reject(request.error)
    })
    return parseStoredAddressConfig(value)
  } catch (err) {
    // The program must still start; the record is left as it is.
    console.warn('[settings] 读取地址配置失败:', err)
    return defaultAddressConfig()
  }
}

/** Rewrites the whole record; resolves once the transaction has completed. */
export async function saveAddressConfig(config: AddressConfig): Promise<void> {
  const text = JSON.stringify(config)
  const db = await openAddressDb()
  await new Promise<void>((resolve, reject) => {
    const tx = db.transaction(ADDRESS_STORE, 'readwrite')
    tx.objectStore(ADDRESS_STORE).put(text, ADDRESS_KEY)
    tx.oncomplete = () => resolve()
    tx.onerror = () => reject(tx.error)
    tx.onabort = () => reject(tx.error ?? new Error('transaction aborted'))
  })
}

export interface ValidateOptions {
  createWebSocket?: (url: string) => WebSocket
}

/** Opens the station's "/ws" socket once to see whether it answers; changes nothing. */
export function validateConnection(host: string, protocol: string, options: ValidateOptions = {}): Promise<boolean> {
  const url = buildStationUrl(normalizeHost(host), protocol, '/ws')
  const make = options.createWebSocket ?? ((u: string) => new WebSocket(u))
  return new Promise<boolean>((resolve) => {
    let ws: WebSocket
    try {
      ws = make(url)
    } catch {
      resolve(false)
      return
    }
    let done = false
    const finish = (ok: boolean) => {
      if (done) return
      done = true
      clearTimeout(timer)
      try {
        ws.close()
      } catch {
        // already closed
      }
      resolve(ok)
    }
    const timer = setTimeout(() => finish(false), VALIDATE_TIMEOUT_MS)
    ws.onopen = () => finish(true)
    ws.onerror = () => finish(false)
    ws.onclose = () => finish(false)
  })
}
