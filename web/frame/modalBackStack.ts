// Makes Back (page history back, and the Android Back button via the main layout)
// close the topmost open dialog instead of leaving the page. A guard entry in the
// history gives Back something to pop while a dialog is open.
import { watch, type WatchSource } from 'vue'

export interface ModalEntry {
  check: () => boolean
  close: () => void
  /** Lower closes first. */
  priority: number
}

export type OpenFlag = WatchSource<boolean>

const registry: ModalEntry[] = []
let guardPushed = false
let listenerInstalled = false

function isOpen(entry: ModalEntry): boolean {
  try {
    return entry.check() === true
  } catch {
    return false
  }
}

export function registerModal(check: () => boolean, close: () => void, priority: number = 100): () => void {
  const entry: ModalEntry = { check, close, priority }
  // Sorted by priority; equal priorities keep their registration order.
  const after = registry.findIndex((other) => other.priority > priority)
  if (after < 0) registry.push(entry)
  else registry.splice(after, 0, entry)
  let removed = false
  return () => {
    if (removed) return
    removed = true
    const index = registry.indexOf(entry)
    if (index >= 0) registry.splice(index, 1)
  }
}

export function openModalCount(): number {
  return registry.filter(isOpen).length
}

export function closeTopmostModal(): void {
  const top = registry.find(isOpen)
  if (!top) return
  try {
    top.close()
  } catch (err) {
    console.error('[ModalBackStack] close failed:', err)
  }
}

function pushGuardEntry(): void {
  try {
    // Keep the router's own fields in the entry so its position bookkeeping stays whole.
    const state = window.history.state
    const base = typeof state === 'object' && state !== null ? state : {}
    window.history.pushState({ ...base, modalOpen: true }, '')
    guardPushed = true
  } catch (err) {
    console.warn('[ModalBackStack] guard entry failed:', err)
  }
}

function syncGuard(): void {
  if (openModalCount() > 0) {
    if (!guardPushed) pushGuardEntry()
  } else {
    // The guard entry stays in the history; the next Back merely steps off it.
    guardPushed = false
  }
}

function onPopState(event: PopStateEvent): void {
  if (openModalCount() === 0) return
  // Capture phase on the window, installed before the router's listener: the router
  // never sees this Back, so the page stays where it is.
  event.stopImmediatePropagation()
  closeTopmostModal()
  guardPushed = false
  if (openModalCount() > 0) pushGuardEntry()
}

export function installBackListener(): void {
  if (listenerInstalled || typeof window === 'undefined') return
  window.addEventListener('popstate', onPopState, true)
  listenerInstalled = true
}

export interface ModalBackStackApi {
  registerModal: typeof registerModal
  openModalCount: typeof openModalCount
  closeTopmostModal: typeof closeTopmostModal
}

/**
 * Installs the Back listener (once per page) and, when called from a view with open
 * flags, keeps the guard entry in step with them for that view's lifetime.
 */
export function ModalBackStack(openFlags: OpenFlag[] = []): ModalBackStackApi {
  installBackListener()
  if (openFlags.length > 0) watch(openFlags, syncGuard, { flush: 'sync' })
  return { registerModal, openModalCount, closeTopmostModal }
}

/** Test helper: forget every entry and flag (the window listener stays). */
export function resetModalBackStackForTests(): void {
  registry.length = 0
  guardPushed = false
}
