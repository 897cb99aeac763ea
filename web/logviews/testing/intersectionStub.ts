// A stand-in for IntersectionObserver in jsdom: records each observer and lets a test
// report its target as visible.
export interface StubObserver {
  callback: IntersectionObserverCallback
  options: IntersectionObserverInit | undefined
  targets: Element[]
  disconnected: boolean
}

export function installIntersectionStub(): { observers: StubObserver[]; showAll(): void; restore(): void } {
  const observers: StubObserver[] = []
  const previous = (globalThis as { IntersectionObserver?: unknown }).IntersectionObserver
  class Stub {
    private readonly entry: StubObserver
    constructor(callback: IntersectionObserverCallback, options?: IntersectionObserverInit) {
      this.entry = { callback, options, targets: [], disconnected: false }
      observers.push(this.entry)
    }
    observe(el: Element) {
      this.entry.targets.push(el)
    }
    unobserve() {}
    disconnect() {
      this.entry.disconnected = true
    }
    takeRecords() {
      return []
    }
  }
  ;(globalThis as { IntersectionObserver?: unknown }).IntersectionObserver = Stub
  return {
    observers,
    /** Every live observer sees its targets come into view. */
    showAll() {
      for (const o of observers.filter((x) => !x.disconnected)) {
        const entries = o.targets.map((target) => ({ target, isIntersecting: true }) as unknown as IntersectionObserverEntry)
        o.callback(entries, {} as IntersectionObserver)
      }
    },
    restore() {
      ;(globalThis as { IntersectionObserver?: unknown }).IntersectionObserver = previous
    },
  }
}
