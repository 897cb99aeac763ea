// Place texts of locators for the log pages, looked up one after another through the
// host's lookup and kept per grid while the page lives. The pages ask only for the
// grids they show, so a long list never queues thousands of lookups.
import { shallowRef } from 'vue'
import { logLastingFailure, lookupSucceeded } from '../frame/lastingFailure'
import { gridToAddress } from '../frame/navigation'
import type { GridAddress } from '../platform/types'

export interface GridPlaceCache {
  /** Grid -> place text; an empty text after a failed lookup or a place-less answer. */
  readonly places: Readonly<Record<string, string>>
  placeOf(grid: string | null | undefined): string
  /**
   * Looks up each distinct non-empty grid that has no entry yet, after the lookups
   * already queued. Grids whose lookup came back empty are asked again only after
   * `retryEmpty`.
   */
  lookUp(grids: Iterable<string | null | undefined>): Promise<void>
  /** Lets the next `lookUp` ask again for the grids that have only an empty entry. */
  retryEmpty(): void
  /** Drops the queued lookups; the one running finishes but is not stored. */
  dispose(): void
}

export function createGridPlaceCache(format: (place: GridAddress | null) => string, source: string): GridPlaceCache {
  const places = shallowRef<Record<string, string>>({})
  const queued = new Set<string>()
  let tail: Promise<void> = Promise.resolve()
  let alive = true

  async function lookUpOne(grid: string): Promise<void> {
    if (!alive) return
    let text = ''
    try {
      text = format(await gridToAddress(grid))
      lookupSucceeded(source)
    } catch (err) {
      logLastingFailure('warn', source, 'grid 转地址失败', grid, err)
    }
    queued.delete(grid)
    if (alive) places.value = { ...places.value, [grid]: text }
  }

  function lookUp(grids: Iterable<string | null | undefined>): Promise<void> {
    const wanted: string[] = []
    for (const grid of grids) {
      if (!grid || grid in places.value || queued.has(grid)) continue
      queued.add(grid)
      wanted.push(grid)
    }
    for (const grid of wanted) tail = tail.then(() => lookUpOne(grid))
    return tail
  }

  function retryEmpty(): void {
    const kept: Record<string, string> = {}
    let dropped = false
    for (const [grid, text] of Object.entries(places.value)) {
      if (text) kept[grid] = text
      else dropped = true
    }
    if (dropped) places.value = kept
  }

  return {
    get places() {
      return places.value
    },
    placeOf: (grid) => (grid ? (places.value[grid] ?? '') : ''),
    lookUp,
    retryEmpty,
    dispose() {
      alive = false
      queued.clear()
    },
  }
}
