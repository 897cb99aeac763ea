// Maidenhead locator checks and the locator-to-place lookup of the web service set.
// Two caches sit in front of the public lookup service: a 30-minute memory cache
// and an IndexedDB cache that never expires, so a locator is normally asked for
// once until the user clears the cache.
import { getSetting } from './settings'

export interface GridAddress {
  grid: string
  province?: string
  city?: string
  district?: string
  [field: string]: unknown
}

export type GridValidation = { valid: true; grid: string } | { valid: false; error: string }

export const MEMORY_TTL_MS = 30 * 60 * 1000
export const SWEEP_INTERVAL_MS = 5 * 60 * 1000
export const MIN_REQUEST_INTERVAL_MS = 600
/** A lookup that gets no answer must not hold its locator's lock for ever. */
export const REQUEST_TIMEOUT_MS = 10_000

export const GRID_DB_NAME = 'YvoGridCache'
const GRID_DB_VERSION = 1
const GRID_STORE = 'gridCache'

const TIMEOUT_MESSAGE = '请求超时'

export function normalizeGrid(value: unknown): string {
  if (value === null || value === undefined) return ''
  return String(value).trim().toUpperCase()
}

export function validateGrid(value: unknown): GridValidation {
  const grid = normalizeGrid(value)
  if (grid === '') return { valid: false, error: '缺少 grid 参数' }
  if (grid.length < 4 || grid.length > 8 || grid.length % 2 !== 0) {
    return { valid: false, error: 'grid 长度必须在 4-8 字符之间且为偶数长度' }
  }
  if (!/^[A-R]{2}/.test(grid)) return { valid: false, error: 'grid 前两位必须是 A-R 之间的字母' }
  if (!/^\d{2}$/.test(grid.slice(2, 4))) return { valid: false, error: 'grid 第3-4位必须是数字' }
  if (grid.length >= 6 && !/^[A-X]{2}$/.test(grid.slice(4, 6))) {
    return { valid: false, error: 'grid 第5-6位必须是 A-X 之间的字母' }
  }
  if (grid.length === 8 && !/^\d{2}$/.test(grid.slice(6, 8))) {
    return { valid: false, error: 'grid 第7-8位必须是数字' }
  }
  return { valid: true, grid }
}

interface MemoryEntry {
  data: Record<string, unknown>
  timestamp: number
}

interface GridRecord {
  grid: string
  data: Record<string, unknown>
  cachedAt: number
}

function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message
  return String(err)
}

function isDataObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

function requestResult<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result)
    request.onerror = () => reject(request.error)
  })
}

function serviceBase(): string {
  return getSetting('gridApiBase').trim().replace(/\/+$/, '')
}

export class WebGridService {
  private readonly memory = new Map<string, MemoryEntry>()
  private readonly locks = new Map<string, Promise<void>>()
  private queueTail: Promise<void> = Promise.resolve()
  private lastTime = 0
  private readonly minInterval = MIN_REQUEST_INTERVAL_MS
  private dbPromise: Promise<IDBDatabase> | null = null

  constructor() {
    // Runs for the whole page load, like the service itself.
    setInterval(() => this.sweep(), SWEEP_INTERVAL_MS)
  }

  /** Null, without asking anyone, when no lookup service is configured. */
  async gridToAddress(locator: string): Promise<GridAddress | null> {
    const check = validateGrid(locator)
    if (!check.valid) throw new Error('grid 格式错误: ' + check.error)
    const grid = check.grid

    const hit = this.memory.get(grid)
    if (hit) return { grid, ...hit.data }

    const release = await this.acquireLock(grid)
    try {
      // A lookup that held the lock before us may have just filled the cache.
      const filled = this.memory.get(grid)
      if (filled) return { grid, ...filled.data }

      const stored = await this.readPersistent(grid)
      if (stored) {
        this.memory.set(grid, { data: stored, timestamp: Date.now() })
        return { grid, ...stored }
      }

      // Without a configured service the request would go to our own origin and fail
      // on every try; a place is then simply not known.
      if (serviceBase() === '') return null
      await this.takeRequestSlot()
      const data = await this.fetchPlace(grid)
      const now = Date.now()
      this.memory.set(grid, { data, timestamp: now })
      await this.writePersistent({ grid, data, cachedAt: now })
      return { grid, ...data }
    } finally {
      release()
    }
  }

  async clearCache(): Promise<void> {
    const open = this.dbPromise
    this.dbPromise = null
    if (open) {
      try {
        ;(await open).close()
      } catch {
        // A failed or already closed connection needs no closing.
      }
    }
    await new Promise<void>((resolve, reject) => {
      const request = indexedDB.deleteDatabase(GRID_DB_NAME)
      request.onsuccess = () => resolve()
      request.onerror = () => reject(request.error ?? new Error('删除 Grid 缓存数据库失败'))
      request.onblocked = () => {
        console.warn('[WebGridService] 删除 Grid 缓存数据库被阻塞')
        resolve()
      }
    })
    this.memory.clear()
  }

  private sweep(): void {
    const cutoff = Date.now() - MEMORY_TTL_MS
    for (const [grid, entry] of this.memory) {
      if (entry.timestamp < cutoff) this.memory.delete(grid)
    }
  }

  private async acquireLock(grid: string): Promise<() => void> {
    // Wait until no other lookup of this locator holds the lock, then hold it.
    for (let held = this.locks.get(grid); held; held = this.locks.get(grid)) {
      await held
    }
    let release!: () => void
    const lock = new Promise<void>((resolve) => {
      release = resolve
    })
    this.locks.set(grid, lock)
    return () => {
      if (this.locks.get(grid) === lock) this.locks.delete(grid)
      release()
    }
  }

  private takeRequestSlot(): Promise<void> {
    const turn = this.queueTail.then(async () => {
      const wait = this.lastTime + this.minInterval - Date.now()
      if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait))
      this.lastTime = Date.now()
    })
    this.queueTail = turn
    return turn
  }

  private async fetchPlace(grid: string): Promise<Record<string, unknown>> {
    const url = serviceBase() + '/api/grid2addr/' + encodeURIComponent(grid)
    const controller = new AbortController()
    let timer: ReturnType<typeof setTimeout> | undefined
    // Race the timer as well as aborting: a fetch that ignores its signal must not
    // keep the locator locked either.
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        controller.abort()
        reject(new Error(TIMEOUT_MESSAGE))
      }, REQUEST_TIMEOUT_MS)
    })

    try {
      let response: Response
      let body: string
      try {
        const exchange = (async () => {
          const reply = await fetch(url, { headers: { Accept: 'application/json' }, signal: controller.signal })
          return { reply, text: await reply.text() }
        })()
        exchange.catch(() => {}) // settles after the timeout has already won
        const result = await Promise.race([exchange, timeout])
        response = result.reply
        body = result.text
      } catch (err) {
        throw new Error('grid 转换失败: 网络请求异常 (' + errorMessage(err) + ')', { cause: err })
      }

      if (response.status === 429) throw new Error('请求过于频繁，请稍后再试')
      if (!response.ok) {
        let reason = 'HTTP ' + response.status
        try {
          const parsed: unknown = JSON.parse(body)
          if (isDataObject(parsed) && typeof parsed.retmsg === 'string' && parsed.retmsg !== '') {
            reason = parsed.retmsg
          }
        } catch {
          // Not JSON: keep the status as the reason.
        }
        throw new Error('调用 grid2addr API 失败: ' + reason)
      }

      let reply: unknown
      try {
        reply = JSON.parse(body)
      } catch {
        throw new Error('grid 转换失败')
      }
      const retmsg = isDataObject(reply) && typeof reply.retmsg === 'string' ? reply.retmsg : ''
      if (!isDataObject(reply) || reply.retcode !== 0 || !isDataObject(reply.data)) {
        throw new Error(retmsg || 'grid 转换失败')
      }
      return reply.data
    } finally {
      clearTimeout(timer)
    }
  }

  private openDb(): Promise<IDBDatabase> {
    if (this.dbPromise) return this.dbPromise
    const opening = new Promise<IDBDatabase>((resolve, reject) => {
      const request = indexedDB.open(GRID_DB_NAME, GRID_DB_VERSION)
      request.onupgradeneeded = () => {
        const db = request.result
        if (!db.objectStoreNames.contains(GRID_STORE)) db.createObjectStore(GRID_STORE, { keyPath: 'grid' })
      }
      request.onsuccess = () => {
        const db = request.result
        db.onversionchange = () => {
          db.close()
          if (this.dbPromise === opening) this.dbPromise = null
        }
        resolve(db)
      }
      request.onerror = () => reject(request.error)
    })
    this.dbPromise = opening
    // Forget a failed open so the next lookup tries again.
    opening.catch(() => {
      if (this.dbPromise === opening) this.dbPromise = null
    })
    return opening
  }

  private async readPersistent(grid: string): Promise<Record<string, unknown> | null> {
    try {
      const db = await this.openDb()
      const record = await requestResult<GridRecord | undefined>(
        db.transaction(GRID_STORE, 'readonly').objectStore(GRID_STORE).get(grid),
      )
      return record && isDataObject(record.data) ? record.data : null
    } catch (err) {
      console.warn('[WebGridService] 读取本地缓存失败:', err)
      return null
    }
  }

  private async writePersistent(record: GridRecord): Promise<void> {
    try {
      const db = await this.openDb()
      await new Promise<void>((resolve, reject) => {
        const tx = db.transaction(GRID_STORE, 'readwrite')
        tx.objectStore(GRID_STORE).put(record)
        tx.oncomplete = () => resolve()
        tx.onerror = () => reject(tx.error)
        tx.onabort = () => reject(tx.error ?? new Error('transaction aborted'))
      })
    } catch (err) {
      console.warn('[WebGridService] 保存本地缓存失败:', err)
    }
  }
}
