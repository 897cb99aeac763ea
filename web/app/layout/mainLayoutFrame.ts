// Pull-to-refresh and back-to-top of the main layout's content area, as plain state
// machines the view feeds with touch and scroll positions.
import { computed, ref } from 'vue'

export const PULL_FACTOR = 0.4
export const PULL_MAX_PX = 140
export const PULL_THRESHOLD_PX = 80
export const BACK_TO_TOP_DELAY_MS = 100
export const BACK_TO_TOP_MIN_PX = 200
const RANGE_ANCESTORS = 4

interface ElementLike {
  tagName?: string
  type?: string
  parentElement?: ElementLike | null
}

/** True when the element or one of its four nearest ancestors is a range input. */
export function isOnRangeInput(target: unknown): boolean {
  let el = target as ElementLike | null | undefined
  for (let i = 0; el && i <= RANGE_ANCESTORS; i++) {
    if (String(el.tagName ?? '').toUpperCase() === 'INPUT' && String(el.type ?? '').toLowerCase() === 'range') return true
    el = el.parentElement
  }
  return false
}

export interface PullOptions {
  scrollTop(): number
  /** The refresh itself; the distance is held at the threshold while it runs. */
  refresh(): Promise<unknown>
}

export function createPullToRefresh(options: PullOptions) {
  const distance = ref(0)
  const pulling = ref(false)
  const refreshing = ref(false)
  let startY = 0

  const label = computed<'refreshing' | 'release' | 'pull'>(() =>
    refreshing.value ? 'refreshing' : distance.value >= PULL_THRESHOLD_PX ? 'release' : 'pull',
  )
  const bandOpacity = computed(() => Math.min(distance.value / PULL_THRESHOLD_PX, 1))

  function touchStart(y: number, target: unknown): void {
    if (refreshing.value || options.scrollTop() > 0 || isOnRangeInput(target)) return
    startY = y
    pulling.value = true
  }

  function touchMove(y: number): void {
    if (!pulling.value) return
    const delta = y - startY
    if (delta > 0) distance.value = Math.min(delta * PULL_FACTOR, PULL_MAX_PX)
  }

  async function touchEnd(): Promise<void> {
    if (!pulling.value) return
    pulling.value = false
    if (distance.value >= PULL_THRESHOLD_PX) await run()
    else distance.value = 0
  }

  async function run(): Promise<void> {
    if (refreshing.value) return
    refreshing.value = true
    distance.value = PULL_THRESHOLD_PX
    try {
      await options.refresh()
    } finally {
      refreshing.value = false
      distance.value = 0
    }
  }

  return { distance, pulling, refreshing, label, bandOpacity, touchStart, touchMove, touchEnd, run }
}

export function createBackToTop(scrollTop: () => number) {
  const visible = ref(false)
  let timer: ReturnType<typeof setTimeout> | null = null

  function onScroll(): void {
    if (timer !== null) clearTimeout(timer)
    timer = setTimeout(() => {
      timer = null
      visible.value = scrollTop() > BACK_TO_TOP_MIN_PX
    }, BACK_TO_TOP_DELAY_MS)
  }

  function dispose(): void {
    if (timer !== null) clearTimeout(timer)
    timer = null
  }

  return { visible, onScroll, dispose }
}
