// The local contact log: IndexedDB "YvoLogsData" with a "meta" store holding the
// own-callsign list and one "logs_from_" + callsign store per own callsign. The
// schema only ever grows: a new own callsign adds its store with a version bump.

import { LogSummary, type SummaryRecord } from './logSummary'
import {
  CALLSIGN_LIST_KEY,
  LOG_DATABASE_ID_KEY,
  LOG_DB_NAME,
  LOG_INDEXES,
  LOG_KEY_PATH,
  LOG_STORE_PREFIX,
  LOG_SUMMARY_DELTA_KEY,
  LOG_SUMMARY_KEY,
  LOG_WRITES_KEY,
  META_STORE,
  QSO_CONTACT_FIELDS,
  type QsoLog,
  type StoredQsoLog,
} from './types'

let connection: IDBDatabase | null = null
let opening: Promise<IDBDatabase> | null = null

/** A connection closed under us (another opening or a version change) needs a fresh one. */
const MAX_REOPEN = 4

function pad2(n: number): string {
  return n < 10 ? '0' + n : String(n)
}

/** UTC calendar date of Unix seconds as YYYY-MM-DD. */
export function utcDayKey(timestamp: number): string {
  const d = new Date(timestamp * 1000)
  return `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}`
}

export function logStoreName(callsign: string): string {
  return LOG_STORE_PREFIX + callsign
}

/** Timestamps that give a real calendar date; anything else would make a garbage key. */
export function isValidTimestamp(ts: unknown): ts is number {
  return typeof ts === 'number' && Number.isFinite(ts) && !Number.isNaN(new Date(ts * 1000).getTime())
}

function requestResult<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => reject(req.error)
  })
}

function hasStores(db: IDBDatabase, callsigns: readonly string[]): boolean {
  if (!db.objectStoreNames.contains(META_STORE)) return false
  return callsigns.every((c) => db.objectStoreNames.contains(logStoreName(c)))
}

function forget(db: IDBDatabase | null): void {
  if (db && connection !== db) return
  connection = null
  opening = null
}

/** The database as it is now (its version and stores), or null when it cannot be opened. */
function probe(): Promise<IDBDatabase | null> {
  return new Promise((resolve) => {
    let req: IDBOpenDBRequest
    try {
      req = indexedDB.open(LOG_DB_NAME)
    } catch {
      resolve(null)
      return
    }
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => resolve(null)
  })
}

function openAtVersion(version: number, callsigns: readonly string[]): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const req = indexedDB.open(LOG_DB_NAME, version)
    req.onupgradeneeded = () => {
      const db = req.result
      if (!db.objectStoreNames.contains(META_STORE)) db.createObjectStore(META_STORE)
      for (const c of callsigns) {
        const name = logStoreName(c)
        if (db.objectStoreNames.contains(name)) continue
        const store = db.createObjectStore(name, { keyPath: LOG_KEY_PATH })
        for (const index of LOG_INDEXES) store.createIndex(index, index, { unique: false })
      }
    }
    req.onsuccess = () => resolve(req.result)
    req.onerror = () => reject(req.error)
  })
}

async function startOpening(callsigns: readonly string[]): Promise<IDBDatabase> {
  if (connection) {
    try {
      connection.close()
    } catch {
      // already closed
    }
    connection = null
  }
  let lastError: unknown = null
  // Another page of the origin may grow the schema between our probe and our open;
  // try again a few times instead of failing or opening without our stores.
  for (let attempt = 0; attempt < MAX_REOPEN; attempt++) {
    const probed = await probe()
    // it has every store already (the usual start): keep this connection, no second opening
    if (probed && hasStores(probed, callsigns)) return probed
    const current = probed?.version ?? 0
    probed?.close()
    let db: IDBDatabase
    try {
      db = await openAtVersion(current + 1, callsigns)
    } catch (e) {
      lastError = e
      if ((e as DOMException | null)?.name === 'VersionError') continue
      throw e
    }
    if (!hasStores(db, callsigns)) {
      db.close()
      continue
    }
    return db
  }
  throw lastError ?? new Error('Cannot open ' + LOG_DB_NAME)
}

/** The name of the database this page's summaries belong to; null while it holds none. */
let knownDatabaseId: string | null = null

function newDatabaseId(): string {
  const c = globalThis.crypto
  return typeof c?.randomUUID === 'function' ? c.randomUUID() : Date.now().toString(36) + Math.random().toString(36).slice(2)
}

/** Reads (or, in a database without one, makes) the database's name. */
async function databaseId(db: IDBDatabase): Promise<string> {
  const read = await requestResult(db.transaction([META_STORE], 'readonly').objectStore(META_STORE).get(LOG_DATABASE_ID_KEY))
  if (typeof read === 'string') return read
  // another page may make one at the same moment: the first write wins, read in the same transaction
  const tx = db.transaction([META_STORE], 'readwrite')
  const meta = tx.objectStore(META_STORE)
  let id = (await requestResult(meta.get(LOG_DATABASE_ID_KEY))) as unknown
  if (typeof id !== 'string') {
    id = newDatabaseId()
    meta.put(id, LOG_DATABASE_ID_KEY)
  }
  await new Promise<void>((resolve, reject) => {
    tx.oncomplete = () => resolve()
    tx.onabort = () => reject(tx.error ?? new Error('Transaction aborted'))
  })
  return id as string
}

/**
 * A page that closed its connection to open the next version (or lost it) hears of no
 * deletion meanwhile: the log in memory is kept only when the database it opens is the
 * one that log came from.
 */
async function checkSameDatabase(db: IDBDatabase): Promise<void> {
  let id: string | null = null
  try {
    id = await databaseId(db)
  } catch (e) {
    console.warn('[LogDatabase] database name not read:', e)
  }
  if (id === null || (knownDatabaseId !== null && knownDatabaseId !== id)) dropSummaryCache()
  knownDatabaseId = id
}

/** The shared connection, holding "meta" and the store of every given own callsign. */
export async function openLogDatabase(callsigns: readonly string[] = []): Promise<IDBDatabase> {
  if (opening) {
    const pending = opening
    try {
      const db = await pending
      if (hasStores(db, callsigns)) return db
    } catch {
      if (opening === pending) opening = null
    }
    // A newer opening may have started while we waited; share it if it suffices.
    if (opening && opening !== pending) return openLogDatabase(callsigns)
  }
  const promise = startOpening(callsigns).then(
    async (db) => {
      db.onversionchange = () => {
        db.close()
        forget(db)
        // another page grows or deletes the log: what we hold in memory may no longer match it
        dropSummaryCache()
      }
      db.onclose = () => forget(db)
      await checkSameDatabase(db)
      // A clear during the opening supersedes it: hand the connection to our caller only.
      if (opening === promise) connection = db
      return db
    },
    (e) => {
      if (opening === promise) opening = null
      throw e
    },
  )
  opening = promise
  return promise
}

function isClosedConnection(e: unknown): boolean {
  return (e as DOMException | null)?.name === 'InvalidStateError'
}

/**
 * Starts a transaction on a connection that holds the needed stores. An opening for
 * another callsign closes the shared connection; a caller caught between getting it
 * and starting its transaction gets a fresh one instead of losing its write.
 */
async function transaction(
  ensure: readonly string[],
  stores: string[],
  mode: IDBTransactionMode,
): Promise<IDBTransaction | null> {
  for (let attempt = 0; ; attempt++) {
    const db = await openLogDatabase(ensure)
    if (!stores.every((s) => db.objectStoreNames.contains(s))) return null
    try {
      return db.transaction(stores, mode)
    } catch (e) {
      if (!isClosedConnection(e) || attempt >= MAX_REOPEN) throw e
      forget(db)
    }
  }
}

/** Read-only access to one own callsign's store; null when it has none (nothing is created). */
export async function readStore(callsign: string): Promise<IDBObjectStore | null> {
  const name = logStoreName(callsign)
  const tx = await transaction([], [name], 'readonly')
  return tx ? tx.objectStore(name) : null
}

export { requestResult }

/** The fields of a stored record the summary keeps. */
function summaryRow(r: StoredQsoLog): SummaryRecord {
  const { dedupKey, utcDate, timestamp, toCallsign, toGrid, relayName, relayAdmin } = r
  return { dedupKey, utcDate, timestamp, toCallsign, toGrid, relayName, relayAdmin }
}

function toStored(r: QsoLog): StoredQsoLog | null {
  if (!isValidTimestamp(r.timestamp)) return null
  const utcDate = utcDayKey(r.timestamp)
  const out: Record<string, unknown> = {
    dedupKey: utcDate + '_' + (r.toCallsign ?? ''),
    utcDate,
  }
  const src = r as unknown as Record<string, unknown>
  for (const f of QSO_CONTACT_FIELDS) {
    if (src[f] !== undefined) out[f] = src[f]
  }
  return out as StoredQsoLog
}

/** Removes the two key fields a stored record carries. */
export function stripStoreKeys(record: StoredQsoLog | Record<string, unknown>): QsoLog {
  const { dedupKey: _k, utcDate: _d, ...rest } = record as StoredQsoLog
  return rest as QsoLog
}

/**
 * Puts records into one store in order; answers how many landed. The count is only
 * given once the transaction has committed, and a failed put is left out of it
 * without aborting the others. Records without a usable timestamp are skipped.
 *
 * The same transaction counts the write for the store's summary, stores what it changed
 * in the summary and, for `listed` callsigns missing from "callsignList", adds them there,
 * so a batch is one transaction.
 */
export async function putRecords(storeName: string, records: readonly QsoLog[], listed: readonly string[] = []): Promise<number> {
  const own = storeName.startsWith(LOG_STORE_PREFIX) ? [storeName.slice(LOG_STORE_PREFIX.length)] : []
  const db = await openLogDatabase(own)
  if (!db.objectStoreNames.contains(storeName)) throw new Error('Object store ' + storeName + ' not found')
  if (records.length === 0) return 0
  const callsign = own.length > 0 ? own[0] : null
  // The summary follows the writes in memory; it must be at hand before the first one.
  if (callsign !== null && !summaries.has(callsign)) {
    try {
      await readSummary(callsign)
    } catch (e) {
      console.warn('[LogDatabase] summary not read:', e)
    }
  }
  const tx = await transaction(own, [storeName, META_STORE], 'readwrite')
  if (!tx) throw new Error('Object store ' + storeName + ' not found')
  const gen = generation
  let listFailed = false
  // a sync writes hundreds of batches for one callsign: the list is read once, not per batch
  const toList = listed.filter((c) => !knownListed.has(c))
  const result = await new Promise<{ stored: number; landed: StoredQsoLog[]; before: number | null }>((resolve, reject) => {
    let stored = 0
    let before: number | null = null
    const landed: (StoredQsoLog | null)[] = []
    const sent: (StoredQsoLog | null)[] = []
    const store = tx.objectStore(storeName)
    const meta = tx.objectStore(META_STORE)
    // This write's change to the summary is stored with it, so a window closed at any
    // moment leaves the stored summary and its changes covering every record. It is
    // written as if every put lands; a put that fails writes it again without that record.
    const putChange = () => {
      if (callsign === null || before === null) return
      const rows = sent.filter((r): r is StoredQsoLog => r !== null).map(summaryRow)
      const change: SummaryDelta = { from: before + 1, to: before + 1, rows }
      meta.put(change, deltaKey(callsign, before + 1))
    }
    if (callsign !== null) {
      const countReq = meta.get(writesKey(callsign))
      countReq.onsuccess = () => {
        before = writeCount(countReq.result)
        meta.put(before + 1, writesKey(callsign))
        putChange()
      }
    }
    for (const r of records) {
      const rec = toStored(r)
      if (!rec) continue
      let req: IDBRequest
      try {
        req = store.put(rec)
      } catch (e) {
        // e.g. a value that cannot be cloned: this record only
        console.warn('[LogDatabase] put rejected:', e)
        continue
      }
      const slot = landed.push(null) - 1
      sent.push(rec)
      req.onsuccess = () => {
        stored++
        landed[slot] = rec
      }
      req.onerror = (ev) => {
        // keep the transaction and the other puts alive; this record is not counted
        ev.preventDefault()
        ev.stopPropagation()
        console.warn('[LogDatabase] put failed:', req.error)
        sent[slot] = null
        putChange()
      }
    }
    if (toList.length > 0) {
      const get = meta.get(CALLSIGN_LIST_KEY)
      get.onsuccess = () => {
        const list = Array.isArray(get.result) ? get.result : []
        if (toList.some((c) => !list.includes(c))) meta.put(mergeCallsigns(get.result, toList), CALLSIGN_LIST_KEY)
      }
      get.onerror = (ev) => {
        // leave the list to the separate read-and-merge below
        ev.preventDefault()
        ev.stopPropagation()
        listFailed = true
      }
    }
    tx.oncomplete = () => resolve({ stored, landed: landed.filter((r): r is StoredQsoLog => r !== null), before })
    tx.onabort = () => reject(tx.error ?? new Error('Transaction aborted'))
  })
  if (callsign !== null) followWrite(callsign, gen, result.before, result.landed)
  if (listFailed) await listCallsigns(toList)
  // the list only grows until the log is cleared, which raises the generation
  else if (gen === generation) for (const c of toList) knownListed.add(c)
  return result.stored
}

/** Own callsigns this page has seen in "callsignList" (or put there); forgotten with a clear. */
const knownListed = new Set<string>()

function mergeCallsigns(stored: unknown, added: readonly string[]): string[] {
  const set = new Set<string>()
  if (Array.isArray(stored)) for (const c of stored) if (typeof c === 'string') set.add(c)
  for (const c of added) set.add(c)
  // Default sort compares UTF-16 code units.
  return Array.from(set).sort()
}

/**
 * Merges own callsigns into "callsignList". Read and write share one read-write
 * transaction so two writers adding different callsigns cannot drop each other's.
 */
export async function saveCallsignList(callsigns: readonly string[]): Promise<void> {
  const tx = await transaction([], [META_STORE], 'readwrite')
  if (!tx) throw new Error('Object store ' + META_STORE + ' not found')
  await new Promise<void>((resolve, reject) => {
    const store = tx.objectStore(META_STORE)
    const get = store.get(CALLSIGN_LIST_KEY)
    const write = (stored: unknown) => {
      const put = store.put(mergeCallsigns(stored, callsigns), CALLSIGN_LIST_KEY)
      put.onerror = () => reject(put.error)
    }
    get.onsuccess = () => write(get.result)
    get.onerror = (ev) => {
      ev.preventDefault()
      ev.stopPropagation()
      write(undefined)
    }
    tx.oncomplete = () => resolve()
    tx.onabort = () => reject(tx.error ?? new Error('Transaction aborted'))
  })
}

/** The stored own callsigns; empty when none are stored or the database cannot be opened. */
export async function getCallsignList(): Promise<string[]> {
  let tx: IDBTransaction | null
  try {
    tx = await transaction([], [META_STORE], 'readonly')
  } catch {
    return []
  }
  if (!tx) return []
  const list = await requestResult(tx.objectStore(META_STORE).get(CALLSIGN_LIST_KEY))
  return Array.isArray(list) ? list.filter((c): c is string => typeof c === 'string') : []
}

/** Every record of one own callsign in key order (UTC day, then contacted callsign). */
export async function getAllRecords(callsign: string): Promise<QsoLog[]> {
  const store = await readStore(callsign)
  if (!store) return []
  const rows = await requestResult(store.getAll())
  return rows.map(stripStoreKeys)
}

export async function recordExists(callsign: string, timestamp: number, toCallsign?: string): Promise<boolean> {
  if (!callsign || !isValidTimestamp(timestamp)) return false
  const store = await readStore(callsign)
  if (!store) return false
  const key = utcDayKey(timestamp) + '_' + (toCallsign ?? '')
  const n = await requestResult(store.count(key))
  return n > 0
}

async function listCallsigns(callsigns: readonly string[]): Promise<void> {
  const listed = await getCallsignList()
  if (callsigns.some((c) => !listed.includes(c))) await saveCallsignList(callsigns)
}

/** Stores one contact; answers how many records landed (0 or 1). */
export async function addRecord(record: QsoLog): Promise<number> {
  const own = record.fromCallsign
  if (!own) return 0
  await openLogDatabase([own])
  return putRecords(logStoreName(own), [record], [own])
}

/** Stores contacts, one transaction per own callsign; answers how many landed. */
export async function addRecords(records: readonly QsoLog[]): Promise<number> {
  const groups = new Map<string, QsoLog[]>()
  for (const r of records) {
    if (!r.fromCallsign) continue
    let g = groups.get(r.fromCallsign)
    if (!g) groups.set(r.fromCallsign, (g = []))
    g.push(r)
  }
  if (groups.size === 0) return 0
  const own = Array.from(groups.keys())
  await openLogDatabase(own)
  let total = 0
  let failure: unknown = null
  for (const [c, group] of groups) {
    try {
      total += await putRecords(logStoreName(c), group, [c])
    } catch (e) {
      failure ??= e
    }
  }
  if (failure) {
    // Records that did land must stay reachable through the list even if a group failed.
    await listCallsigns(own)
    throw failure
  }
  return total
}

/** Deletes the whole local log. */
export function clearLogDatabase(): Promise<void> {
  dropSummaryCache()
  if (connection) {
    try {
      connection.close()
    } catch {
      // already closed
    }
  }
  connection = null
  opening = null
  return new Promise((resolve, reject) => {
    const req = indexedDB.deleteDatabase(LOG_DB_NAME)
    req.onsuccess = () => resolve()
    req.onblocked = () => {
      console.warn('IndexedDB删除被阻塞，可能有其他连接')
      resolve()
    }
    req.onerror = () => reject(req.error)
  })
}

// ---- the summary beside each own callsign's records ----
//
// [LOG_WRITES_KEY, C] in "meta" counts the transactions that wrote C's records (each
// raises it in the same transaction as its puts); the stored summary carries the count it
// reflects, and each write stores what it changed beside it until a saved summary covers
// that. Equal counts: the summary is current. Behind: it is caught up from the stored
// changes. Otherwise (a log from an earlier build, records written past the count) it is
// rebuilt from the records. In memory the summary follows every write of this page and
// is saved at the end of a sync run (`saveLogSummaries`), when writes have paused for a
// while, and at least every SUMMARY_SAVE_MAX_WAIT_MS while they go on.

const summaries = new Map<string, LogSummary>()
/** Summaries in memory that are ahead of the stored ones. */
const unsaved = new Set<string>()
/** A load or rebuild in progress per own callsign; other readers wait for it. */
const loading = new Map<string, Load>()
/** Raised when the log is cleared or changed elsewhere: work begun before must not bring old state back. */
let generation = 0
let saveTimer: ReturnType<typeof setTimeout> | null = null
let saveDueAt = 0
/** When the summaries in memory first got ahead of the stored ones since the last save. */
let unsavedSince: number | null = null

/** Quiet time after the last write before the summary is saved without being asked. */
export const SUMMARY_SAVE_DELAY_MS = 10_000
/** Longest a summary stays ahead of its stored copy while writes go on. */
export const SUMMARY_SAVE_MAX_WAIT_MS = 30_000
/** A summary just rebuilt is saved soon, once the queries that wanted it have run. */
const REBUILT_SAVE_DELAY_MS = 1_000
/** After a summary is loaded, how long its records' whole count waits for the start's reads. */
export const SUMMARY_RECOUNT_DELAY_MS = 3_000

/** Summaries loaded on their last day's count, whose records are still to be counted. */
const recountDue = new Set<string>()
let recountTimer: ReturnType<typeof setTimeout> | null = null
/** When this page's last write transaction ended. */
let lastWriteAt = 0
/** Callsigns whose stored summary a count found behind its records: rebuilt at their next load. */
const distrusted = new Set<string>()
const staleListeners = new Set<(callsign: string) => void>()

const writesKey = (c: string): IDBValidKey => [LOG_WRITES_KEY, c]
const summaryKey = (c: string): IDBValidKey => [LOG_SUMMARY_KEY, c]
const deltaKey = (c: string, write: number): IDBValidKey => [LOG_SUMMARY_DELTA_KEY, c, write]
/** The stored changes of the writes after `after`, up to `writes`. */
const changesRange = (c: string, after: number, writes: number): IDBKeyRange =>
  IDBKeyRange.bound(deltaKey(c, after), deltaKey(c, writes), true)

/**
 * What writes `from`..`to` changed in a summary, as stored at deltaKey(C, to): each write
 * transaction stores its own (from = to). Rows come in write order, so replaying a delta
 * over a summary that already has some of them leaves the same summary.
 */
interface SummaryDelta {
  from: number
  to: number
  rows: SummaryRecord[]
}

function writeCount(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0
}

function scheduleSave(ms: number): void {
  const now = Date.now()
  unsavedSince ??= now
  // a long sync never pauses: save at least every so often while it writes
  const due = Math.min(now + ms, unsavedSince + SUMMARY_SAVE_MAX_WAIT_MS)
  if (saveTimer) {
    if (saveDueAt <= due && ms !== SUMMARY_SAVE_DELAY_MS) return
    clearTimeout(saveTimer)
  }
  saveDueAt = due
  saveTimer = setTimeout(
    () => {
      saveTimer = null
      void saveLogSummaries()
    },
    Math.max(0, due - now),
  )
}

/** Forgets every summary held in memory (they are read or rebuilt again when next needed), and what this page knew of the callsign list. */
export function dropSummaryCache(): void {
  generation++
  knownDatabaseId = null
  knownListed.clear()
  summaries.clear()
  unsaved.clear()
  loading.clear()
  if (saveTimer) clearTimeout(saveTimer)
  saveTimer = null
  unsavedSince = null
  recountDue.clear()
  distrusted.clear()
  if (recountTimer) clearTimeout(recountTimer)
  recountTimer = null
}

/**
 * Tells of a summary found behind the records after it had answered: what was shown
 * from it is to be asked again (the answers then come from the store while it is
 * rebuilt). Returns the unsubscribe.
 */
export function onStaleSummary(listener: (callsign: string) => void): () => void {
  staleListeners.add(listener)
  return () => staleListeners.delete(listener)
}

function scheduleRecount(callsign: string): void {
  recountDue.add(callsign)
  armRecount()
}

// While writes go on (a sync) the counting waits: each pass would hold the engine from
// the writes for half a second.
function armRecount(): void {
  recountTimer ??= setTimeout(() => {
    recountTimer = null
    if (Date.now() - lastWriteAt < SUMMARY_RECOUNT_DELAY_MS) armRecount()
    else void recountSummaries()
  }, SUMMARY_RECOUNT_DELAY_MS)
}

/**
 * Counts the records behind each summary that was loaded on its last day's count. One
 * found short (an earlier build wrote records in older days) is dropped and rebuilt, and
 * the listeners hear of it. A count that meets a write under way is made again later.
 */
export async function recountSummaries(): Promise<void> {
  if (recountTimer) clearTimeout(recountTimer)
  recountTimer = null
  const gen = generation
  for (const callsign of [...recountDue]) {
    const name = logStoreName(callsign)
    const tx = await transaction([], [name, META_STORE], 'readonly')
    if (gen !== generation) return
    const summary = summaries.get(callsign)
    if (!tx || !summary) {
      // gone, or dropped after a missed write: its next load counts again
      recountDue.delete(callsign)
      continue
    }
    const writesRead = requestResult(tx.objectStore(META_STORE).get(writesKey(callsign)))
    const count = await requestResult(tx.objectStore(name).count())
    const writes = writeCount(await writesRead)
    if (gen !== generation) return
    // the same counted writes on both sides, or the comparison says nothing
    if (summaries.get(callsign) !== summary || summary.writes !== writes) continue
    recountDue.delete(callsign)
    if (summary.size === count) continue
    distrusted.add(callsign)
    summaries.delete(callsign)
    unsaved.delete(callsign)
    for (const listener of [...staleListeners]) {
      try {
        listener(callsign)
      } catch (e) {
        console.warn('[LogDatabase] stale summary listener failed:', e)
      }
    }
  }
  if (recountDue.size > 0) armRecount()
}

/** After a write transaction: the summary in memory takes its records, or is dropped when it missed a write. */
function followWrite(callsign: string, gen: number, before: number | null, landed: readonly StoredQsoLog[]): void {
  lastWriteAt = Date.now()
  if (gen !== generation) return
  const summary = summaries.get(callsign)
  if (!summary) return
  if (before === null || summary.writes !== before) {
    summaries.delete(callsign)
    unsaved.delete(callsign)
    return
  }
  for (const r of landed) summary.apply(r)
  summary.writes = before + 1
  unsaved.add(callsign)
  scheduleSave(SUMMARY_SAVE_DELAY_MS)
}

export interface SummaryRead {
  summary: LogSummary
  /** The records' store in the same read transaction the summary was checked in. */
  store: IDBObjectStore
}

type Look =
  | { kind: 'retry' }
  | { kind: 'none' }
  | { kind: 'current'; read: SummaryRead }
  | { kind: 'behind'; gen: number; writes: number; store: IDBObjectStore; meta: IDBObjectStore }

/** One read transaction on a callsign's store: is the summary in memory current for it? */
async function look(callsign: string): Promise<Look> {
  const name = logStoreName(callsign)
  const gen = generation
  const tx = await transaction([], [name, META_STORE], 'readonly')
  // cleared meanwhile: read the log as it is now
  if (gen !== generation) return { kind: 'retry' }
  if (!tx) return { kind: 'none' }
  const store = tx.objectStore(name)
  const meta = tx.objectStore(META_STORE)
  const writes = writeCount(await requestResult(meta.get(writesKey(callsign))))
  if (gen !== generation) return { kind: 'retry' }
  const cached = summaries.get(callsign)
  if (cached && cached.writes === writes) return { kind: 'current', read: { summary: cached, store } }
  return { kind: 'behind', gen, writes, store, meta }
}

/**
 * The summary of one own callsign's records, current for the read transaction it comes
 * with: further requests on `store` see exactly the records it summarises. Null when the
 * callsign has no store. Reads the stored summary (or rebuilds it) only when the one in
 * memory is missing or behind.
 */
export async function readSummary(callsign: string): Promise<SummaryRead | null> {
  let loaded: { summary: LogSummary; gen: number } | null = null
  let loads = 0
  for (;;) {
    const pending = loading.get(callsign)
    if (pending) {
      await waitForLoad(callsign, pending)
      continue
    }
    const seen = await look(callsign)
    if (seen.kind === 'retry') continue
    if (seen.kind === 'none') return null
    if (seen.kind === 'current') return seen.read
    if (loaded && loaded.gen === seen.gen) {
      // Written again while it loaded (a write already under way, another page): the changes
      // those writes stored bring it to this transaction's records. Where they are gone (saved
      // over meanwhile) it is loaded again; a page that never stops writing gets what was
      // loaded after a few tries.
      const followed = await replayStoredChanges(callsign, loaded.summary, seen.meta, seen.writes, seen.gen)
      if (followed === null) continue
      if (followed || loads >= MAX_SUMMARY_LOADS) return { summary: loaded.summary, store: seen.store }
    }
    // someone began loading while we looked: wait for theirs
    if (loading.has(callsign)) continue
    const summary = await loadSummary(callsign, seen)
    loads++
    if (summary) loaded = { summary, gen: seen.gen }
  }
}

/** Loads of one read that meet a write each time, before it answers with the last one. */
const MAX_SUMMARY_LOADS = 3

/** Answers read from the store while a rebuild runs; the rebuild's next chunk waits for them. */
let storeReads = 0
let storeReadsDone: Promise<void> = Promise.resolve()
let endStoreReads = () => {}

/**
 * For answers the records' indexes can give as well (the header's counts): from the
 * summary when it is current, else from the store alone while the summary is rebuilt
 * from the records in the background (which gives way to these reads on the engine's
 * one queue). A stored summary still being read is waited for; it is quick. Null when
 * the callsign has no store.
 */
export async function answerFromSummaryOrStore<T>(
  callsign: string,
  fromSummary: (summary: LogSummary) => T,
  fromStore: (store: IDBObjectStore) => Promise<T>,
): Promise<T | null> {
  if (storeReads++ === 0) storeReadsDone = new Promise((resolve) => (endStoreReads = resolve))
  try {
    const read = await readSummaryOrStore(callsign)
    if (!read) return null
    return read.summary ? fromSummary(read.summary) : await fromStore(read.store)
  } finally {
    if (--storeReads === 0) endStoreReads()
  }
}

async function readSummaryOrStore(callsign: string): Promise<{ summary: LogSummary | null; store: IDBObjectStore } | null> {
  let started = false
  for (;;) {
    const pending = loading.get(callsign)
    if (pending && !pending.rebuilding) {
      await Promise.race([pending.done, pending.decided])
      continue
    }
    const seen = await look(callsign)
    if (seen.kind === 'retry') continue
    if (seen.kind === 'none') return null
    if (seen.kind === 'current') return seen.read
    const now = loading.get(callsign)
    if (now?.rebuilding || started) return { summary: null, store: seen.store }
    if (now) continue
    started = true
    loadSummary(callsign, seen).catch((e) => console.warn('[LogDatabase] summary not loaded:', e))
  }
}

interface Load {
  done: Promise<void>
  finish: () => void
  /** Set once the load has to read the records themselves. */
  rebuilding: boolean
  /** Settles when the load knows whether it rebuilds. */
  decided: Promise<void>
  decide: () => void
}

/** Registers a load of one callsign's summary; the others wait for it instead of loading too. */
function startLoad(callsign: string): Load {
  let finish = () => {}
  let decide = () => {}
  const done = new Promise<void>((resolve) => (finish = resolve))
  const decided = new Promise<void>((resolve) => (decide = resolve))
  const load = { done, finish, decided, decide, rebuilding: false }
  loading.set(callsign, load)
  return load
}

/** Ends a load whatever became of it: its entry goes (unless a clear replaced it) and its waiters wake. */
function endLoad(callsign: string, load: Load): void {
  if (loading.get(callsign) === load) loading.delete(callsign)
  load.decide()
  load.finish()
}

async function waitForLoad(callsign: string, load: Load): Promise<void> {
  await load.done
  // a load always removes itself before it wakes its waiters; never wait on a settled one twice
  if (loading.get(callsign) === load) loading.delete(callsign)
}

/** The changes some write transactions made to the summary, kept until a saved summary covers them. */
function isDelta(v: unknown): v is SummaryDelta {
  if (v === null || typeof v !== 'object') return false
  const d = v as SummaryDelta
  return (
    Number.isInteger(d.from) &&
    Number.isInteger(d.to) &&
    d.from <= d.to &&
    Array.isArray(d.rows) &&
    d.rows.every((r) => r !== null && typeof r === 'object' && typeof (r as SummaryRecord).utcDate === 'string')
  )
}

/**
 * Replays stored changes, in write order, over a summary; false where one is missing or
 * unreadable. They are checked before any is applied, so a summary they cannot bring on
 * stays as it was.
 */
function replayDeltas(summary: LogSummary, deltas: readonly unknown[]): boolean {
  let next = summary.writes + 1
  for (const d of deltas) {
    if (!isDelta(d) || d.from > next) return false
    next = Math.max(next, d.to + 1)
  }
  next = summary.writes + 1
  for (const d of deltas as SummaryDelta[]) {
    if (d.to < next) continue
    for (const r of d.rows) summary.apply(r)
    next = d.to + 1
  }
  summary.writes = next - 1
  return true
}

/**
 * Stored changes read per request while a summary is caught up: after a long sync whose
 * summary was never saved they hold a row for every record written, and read at once they
 * held hundreds of megabytes at a start at 300,000 records.
 */
export const SUMMARY_DELTA_CHUNK = 40

/**
 * Replays onto `summary` the changes stored after it up to the count `writes`, read in
 * `meta`'s transaction a chunk at a time in key order (write order), each chunk applied
 * whole or not at all; `first` is the first chunk when already asked for. False where
 * they do not reach that count, null when the log was cleared meanwhile.
 */
async function replayStoredChanges(
  callsign: string,
  summary: LogSummary,
  meta: IDBObjectStore,
  writes: number,
  gen: number,
  first?: Promise<unknown[]>,
): Promise<boolean | null> {
  if (!first && summary.writes >= writes) return summary.writes === writes
  const next = () => requestResult(meta.getAll(changesRange(callsign, summary.writes, writes), SUMMARY_DELTA_CHUNK))
  let chunk = await (first ?? next())
  for (;;) {
    if (gen !== generation) return null
    if (!replayDeltas(summary, chunk)) return false
    if (chunk.length < SUMMARY_DELTA_CHUNK || summary.writes >= writes) return summary.writes === writes
    chunk = await next()
  }
}

/**
 * Brings the summary of one callsign up to the write count `seen` found: the stored one
 * with the changes written since it was saved, checked against the number of records; or,
 * when that cannot be trusted, a rebuild from the records. Null when the log was cleared
 * meanwhile. Starts in `seen`'s transaction, so it must be called right after the look.
 */
async function loadSummary(callsign: string, seen: Extract<Look, { kind: 'behind' }>): Promise<LogSummary | null> {
  const load = startLoad(callsign)
  // behind: this page's writers wait for the load instead of following a summary that missed a write
  summaries.delete(callsign)
  unsaved.delete(callsign)
  try {
    const { gen, writes, meta, store } = seen
    // A log this build wrote (writes > 0) is expected to have a summary to keep: its
    // changes are asked with it
    const storedRead = requestResult(meta.get(summaryKey(callsign)))
    const expected = writes > 0
    const missedRead = expected ? requestResult(meta.getAll(changesRange(callsign, -1, writes), SUMMARY_DELTA_CHUNK)) : null
    // one failing request aborts the transaction: its rejection is answered here
    missedRead?.catch(() => {})
    const stored = await storedRead
    if (gen !== generation) return null
    let summary = LogSummary.fromStored(stored)
    // none saved yet (a window closed during its first sync): the changes may cover it all
    if (!summary && expected) summary = new LogSummary(0)
    let caughtUp = false
    if (summary && summary.writes < writes && missedRead) {
      // changes that do not reach the count cannot be trusted: rebuild then
      const reached = await replayStoredChanges(callsign, summary, meta, writes, gen, missedRead)
      if (reached === null) return null
      if (!reached) summary = null
      caughtUp = reached
    }
    if (summary && summary.writes !== writes) summary = null
    if (distrusted.has(callsign)) summary = null
    // Records written past the count (an earlier build) show in their number. Counting
    // them all holds the engine for half a second at 300,000 records, before any other
    // request; a sync adds the latest days, so the records from the summary's last day on
    // are counted now, and all of them once the start's own reads are answered.
    let recount = false
    if (summary) {
      const from = expected ? summary.latestDay() : null
      const count = await requestResult(store.count(from === null ? undefined : IDBKeyRange.lowerBound(from)))
      if (gen !== generation) return null
      if (count !== (from === null ? summary.size : summary.rowsFromDay(from))) summary = null
      else recount = from !== null
    }
    if (!summary) {
      load.rebuilding = true
      load.decide()
      summary = await rebuildSummary(callsign, gen)
      if (!summary) return null
    }
    if (gen !== generation) return null
    summaries.set(callsign, summary)
    if (load.rebuilding) distrusted.delete(callsign)
    if (recount) scheduleRecount(callsign)
    if (load.rebuilding || caughtUp) {
      unsaved.add(callsign)
      scheduleSave(REBUILT_SAVE_DELAY_MS)
    }
    return summary
  } finally {
    endLoad(callsign, load)
  }
}

/** Records read per request in a rebuild: the page draws between them, and only the summary grows. */
const REBUILD_CHUNK = 2000
/** Rebuilds that meet writes between their chunks before the last one reads every chunk in one transaction. */
const MAX_REBUILDS = 3

/**
 * The summary of every record of a store, read in key order a chunk at a time. Null once
 * the log is cleared. Each chunk is a transaction of its own, so the page draws and writes
 * go on between them; a rebuild that keeps meeting writes (another page syncing) reads
 * its last try in one, which those writes then wait for, so it summarises one state of
 * the records.
 */
async function rebuildSummary(callsign: string, gen: number): Promise<LogSummary | null> {
  const name = logStoreName(callsign)
  for (let attempt = 1; ; attempt++) {
    const whole = attempt === MAX_REBUILDS
    const summary = new LogSummary(0)
    let after: IDBValidKey | null = null
    let start: number | null = null
    let tx: IDBTransaction | null = null
    for (;;) {
      if (!whole || !tx) {
        // the header's counts read the store meanwhile; they go first
        while (storeReads > 0) await storeReadsDone
        tx = await transaction([], [name, META_STORE], 'readonly')
        if (gen !== generation) return null
        if (!tx) return summary
      }
      const writesRead = requestResult(tx.objectStore(META_STORE).get(writesKey(callsign)))
      const range = after === null ? null : IDBKeyRange.lowerBound(after, true)
      const rows = (await requestResult(tx.objectStore(name).getAll(range, REBUILD_CHUNK))) as StoredQsoLog[]
      const writes = writeCount(await writesRead)
      if (gen !== generation) return null
      start ??= writes
      if (writes !== start) break
      for (const r of rows) summary.apply(r)
      if (rows.length < REBUILD_CHUNK) {
        summary.writes = writes
        return summary
      }
      after = rows[rows.length - 1].dedupKey
    }
  }
}

/**
 * Saves every summary that is ahead of its stored copy, each only when no other writer
 * got in between. Never fails: an unsaved summary is rebuilt when next needed.
 */
export async function saveLogSummaries(): Promise<void> {
  if (saveTimer) clearTimeout(saveTimer)
  saveTimer = null
  unsavedSince = null
  const gen = generation
  for (const callsign of [...unsaved]) {
    const summary = summaries.get(callsign)
    if (!summary) {
      unsaved.delete(callsign)
      continue
    }
    try {
      const tx = await transaction([], [META_STORE], 'readwrite')
      if (!tx || gen !== generation) return
      // The summary is taken once the count is read, not when the transaction is asked for:
      // a write asked for before this one lands first, and this page follows it before the
      // count's answer comes; taken earlier, every save during back-to-back writes missed.
      const outcome = await new Promise<{ at: number; saved: boolean } | null>((resolve, reject) => {
        const meta = tx.objectStore(META_STORE)
        let result: { at: number; saved: boolean } | null = null
        const count = meta.get(writesKey(callsign))
        count.onsuccess = () => {
          if (gen !== generation || summaries.get(callsign) !== summary) return
          const at = summary.writes
          const saved = writeCount(count.result) === at
          result = { at, saved }
          if (!saved) return
          meta.put(summary.toStored(), summaryKey(callsign))
          // the saved summary covers these now
          meta.delete(IDBKeyRange.bound(deltaKey(callsign, 0), deltaKey(callsign, at)))
        }
        tx.oncomplete = () => resolve(result)
        tx.onabort = () => reject(tx.error ?? new Error('Transaction aborted'))
      })
      if (!outcome || gen !== generation || summaries.get(callsign) !== summary) continue
      if (outcome.saved && summary.writes === outcome.at) unsaved.delete(callsign)
      else if (!outcome.saved && summary.writes === outcome.at) {
        // written elsewhere meanwhile: this copy can only be rebuilt
        summaries.delete(callsign)
        unsaved.delete(callsign)
      }
    } catch (e) {
      console.warn('[LogDatabase] summary not saved:', e)
    }
  }
}
