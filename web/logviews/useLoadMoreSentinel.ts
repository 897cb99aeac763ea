// Infinite scroll: an observer on a sentinel under a list asks for more once the
// sentinel comes within 100 px of view. It is rebuilt on every window resize and
// 100 ms after each change of the list, so a sentinel that stays in view after a
// load asks again.
import { onBeforeUnmount, onMounted, watch, type Ref, type WatchSource } from 'vue'

export const SENTINEL_MARGIN = '100px'
export const REBUILD_DELAY_MS = 100

export interface SentinelOptions {
  sentinel: Ref<HTMLElement | null>
  /** The scroll area to observe against; null for the viewport. */
  root: () => Element | null
  /** Whether to observe at all at the current window size. */
  active: () => boolean
  canLoad: () => boolean
  onVisible: () => void
  changed: WatchSource
}

/** The nearest ancestor that scrolls vertically, or null for the viewport. */
export function scrollParent(el: Element | null): Element | null {
  for (let node = el?.parentElement ?? null; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY
    if (overflow === 'auto' || overflow === 'scroll') return node
  }
  return null
}

export function useLoadMoreSentinel(o: SentinelOptions): void {
  let observer: IntersectionObserver | null = null
  let timer: ReturnType<typeof setTimeout> | null = null

  function disconnect(): void {
    observer?.disconnect()
    observer = null
  }

  function build(): void {
    disconnect()
    const el = o.sentinel.value
    if (!el || !o.active() || typeof IntersectionObserver === 'undefined') return
    observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting) && o.canLoad()) o.onVisible()
      },
      { root: o.root(), rootMargin: SENTINEL_MARGIN, threshold: 0 },
    )
    observer.observe(el)
  }

  function onResize(): void {
    if (o.active()) build()
    else disconnect()
  }

  watch(o.changed, () => {
    if (timer !== null) clearTimeout(timer)
    timer = setTimeout(() => {
      timer = null
      build()
    }, REBUILD_DELAY_MS)
  })

  onMounted(() => {
    build()
    window.addEventListener('resize', onResize)
  })
  onBeforeUnmount(() => {
    window.removeEventListener('resize', onResize)
    if (timer !== null) clearTimeout(timer)
    disconnect()
  })
}
