// The `wishWall` store: the local wish list, read once from the platform's key/value
// storage and written back whole after every change. Every change waits for that
// first read, so a wish posted while it runs can never replace a longer stored list;
// when the storage itself cannot be read, changes are refused until a read succeeds.
// A stored value that is not a list of wishes reads as an empty wall.
import { defineStore } from 'pinia'
import { computed, readonly, ref } from 'vue'
import { getPlatformServices } from '../platform/services'
import { WISH_STATUSES, WISH_STATUS_ORDER, WISH_STORAGE_KEY, type WishRecord, type WishStatus } from './wishTypes'

const SAVE_FAILED_TEXT = '愿望未能写入本机存储，关闭页面后本次改动会丢失'
const LOAD_FAILED_TEXT = '未能读取本机存储中的愿望，为免覆盖已存的愿望，暂不能修改'

export function newWishId(now: number, random: () => number = Math.random): string {
  return 'wish-' + now + '-' + random().toString(36).slice(2, 8).padEnd(6, '0')
}

function textOf(value: unknown): string {
  if (typeof value === 'string') return value
  if (typeof value === 'number' || typeof value === 'boolean') return String(value)
  return ''
}

function numberOf(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null
}

function isStatus(value: unknown): value is WishStatus {
  return (WISH_STATUSES as readonly unknown[]).includes(value)
}

/** A stored or new object as a record, or null when it has no title. No length limits here. */
export function normalizeWish(raw: unknown, now: number = Date.now()): WishRecord | null {
  if (!raw || typeof raw !== 'object') return null
  const source = raw as Record<string, unknown>
  const title = textOf(source.title).trim()
  if (!title) return null
  const createdAt = numberOf(source.createdAt)
  return {
    id: textOf(source.id) || newWishId(now),
    title,
    detail: textOf(source.detail).trim(),
    author: textOf(source.author).trim(),
    status: isStatus(source.status) ? source.status : 'pending',
    votes: Math.max(0, numberOf(source.votes) ?? 0),
    createdAt: createdAt ?? now,
    updatedAt: numberOf(source.updatedAt) ?? createdAt ?? now,
  }
}

/** Status (new, planned, done), then more votes first, then newest first. */
export function sortWishes(list: readonly WishRecord[]): WishRecord[] {
  return [...list].sort(
    (a, b) =>
      WISH_STATUS_ORDER[a.status] - WISH_STATUS_ORDER[b.status] || b.votes - a.votes || b.createdAt - a.createdAt,
  )
}

export interface NewWish {
  title: string
  detail?: string
  author?: string
}

export const useWishWallStore = defineStore('wishWall', () => {
  const wishes = ref<WishRecord[]>([])
  const loaded = ref(false)
  /** Set while the last write did not reach the storage; the page shows it. */
  const saveError = ref('')
  /** Set while the stored list could not be read; the list stays unloaded. */
  const loadError = ref('')

  let reading: Promise<void> | null = null
  let writes: Promise<unknown> = Promise.resolve()
  const storage = () => getPlatformServices().storage

  const sortedWishes = computed(() => sortWishes(wishes.value))
  const stats = computed(() => ({
    total: wishes.value.length,
    planned: wishes.value.filter((w) => w.status === 'planned').length,
    done: wishes.value.filter((w) => w.status === 'done').length,
  }))

  async function read(): Promise<void> {
    let text: string | null
    try {
      text = await storage().read(WISH_STORAGE_KEY)
    } catch (err) {
      // An unreadable storage is not an empty one: a write now would drop what it holds.
      console.warn('[WishWall] load failed:', err)
      loadError.value = LOAD_FAILED_TEXT
      reading = null
      return
    }
    try {
      if (text === null) return
      const parsed: unknown = JSON.parse(text)
      if (!Array.isArray(parsed)) return
      const now = Date.now()
      wishes.value = parsed.map((item) => normalizeWish(item, now)).filter((w): w is WishRecord => w !== null)
    } catch (err) {
      console.warn('[WishWall] load failed:', err)
    } finally {
      loadError.value = ''
      loaded.value = true
      reading = null
    }
  }

  /** Completes after the first successful read; later calls find the list in memory. A failed read is tried again on the next call. */
  function loadWishes(): Promise<void> {
    if (loaded.value) return Promise.resolve()
    reading ??= read()
    return reading
  }

  async function write(text: string): Promise<boolean> {
    try {
      await storage().set(WISH_STORAGE_KEY, text)
      // The web member swallows a refused write: only reading it back tells.
      if ((await storage().get(WISH_STORAGE_KEY)) !== text) throw new Error('存储中的内容与写入的不一致')
      saveError.value = ''
      return true
    } catch (err) {
      console.warn('[WishWall] save failed:', err)
      saveError.value = SAVE_FAILED_TEXT
      return false
    }
  }

  /** Writes the list as it is now; writes land in the order of the changes. */
  function store(): Promise<boolean> {
    const text = JSON.stringify(wishes.value)
    const run = writes.then(() => write(text))
    writes = run
    return run
  }

  async function addWish(input: NewWish): Promise<WishRecord | null> {
    await loadWishes()
    if (!loaded.value) return null
    const now = Date.now()
    const wish = normalizeWish(
      { id: newWishId(now), title: input.title, detail: input.detail ?? '', author: input.author ?? '', status: 'pending', votes: 1, createdAt: now, updatedAt: now },
      now,
    )
    if (!wish) return null
    wishes.value = [wish, ...wishes.value]
    await store()
    return wish
  }

  async function change(id: string, apply: (wish: WishRecord) => void): Promise<void> {
    await loadWishes()
    if (!loaded.value) return
    const wish = wishes.value.find((w) => w.id === id)
    if (!wish) return
    apply(wish)
    wish.updatedAt = Date.now()
    await store()
  }

  function voteWish(id: string): Promise<void> {
    return change(id, (wish) => {
      wish.votes += 1
    })
  }

  function setWishStatus(id: string, status: WishStatus): Promise<void> {
    if (!isStatus(status)) return Promise.resolve()
    return change(id, (wish) => {
      wish.status = status
    })
  }

  async function removeWish(id: string): Promise<void> {
    await loadWishes()
    if (!loaded.value) return
    wishes.value = wishes.value.filter((w) => w.id !== id)
    await store()
  }

  return {
    wishes: readonly(wishes),
    loaded: readonly(loaded),
    saveError: readonly(saveError),
    loadError: readonly(loadError),
    sortedWishes,
    stats,
    loadWishes,
    addWish,
    voteWish,
    setWishStatus,
    removeWish,
  }
})
