import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, ref } from 'vue'
import {
  ModalBackStack,
  closeTopmostModal,
  openModalCount,
  registerModal,
  resetModalBackStackForTests,
} from './modalBackStack'

function popstate(): boolean {
  // Returns whether a later (bubble-phase) listener still saw the event.
  let reached = false
  const later = () => {
    reached = true
  }
  window.addEventListener('popstate', later)
  window.dispatchEvent(new PopStateEvent('popstate', { state: window.history.state }))
  window.removeEventListener('popstate', later)
  return reached
}

beforeEach(() => resetModalBackStackForTests())
afterEach(() => resetModalBackStackForTests())

describe('registry', () => {
  it('closes the lowest priority number first, equal priorities in registration order', () => {
    const closed: string[] = []
    const open = { a: true, b: true, c: true, d: true }
    const dialog = (name: keyof typeof open, priority?: number) =>
      registerModal(() => open[name], () => { open[name] = false; closed.push(name) }, priority)
    dialog('a', 50)
    dialog('b') // default 100
    dialog('c', 50)
    dialog('d', 10)
    expect(openModalCount()).toBe(4)
    for (let i = 0; i < 5; i++) closeTopmostModal()
    expect(closed).toEqual(['d', 'a', 'c', 'b'])
    expect(openModalCount()).toBe(0)
  })

  it('unregister removes exactly its own entry, and a second call does nothing', () => {
    const check = () => true
    const un1 = registerModal(check, () => {}, 50)
    registerModal(check, () => {}, 50)
    un1()
    un1()
    expect(openModalCount()).toBe(1)
  })

  it('a throwing check counts as closed', () => {
    registerModal(() => { throw new Error('gone') }, () => {}, 1)
    expect(openModalCount()).toBe(0)
  })
})

describe('Back handling', () => {
  it('guard entry: pushed once per run of open dialogs, right on the flag change', () => {
    const pushSpy = vi.spyOn(window.history, 'pushState')
    const list = ref(false)
    const confirm = ref(false)
    ModalBackStack([list, confirm])
    registerModal(() => list.value, () => { list.value = false }, 50)
    registerModal(() => confirm.value, () => { confirm.value = false }, 1)
    list.value = true
    expect(pushSpy).toHaveBeenCalledTimes(1) // synchronous with the change
    expect(window.history.state).toMatchObject({ modalOpen: true })
    confirm.value = true
    expect(pushSpy).toHaveBeenCalledTimes(1)
  })

  it('station list and confirmation open: Back closes the confirmation, then the list, then passes', async () => {
    const list = ref(false)
    const confirm = ref(false)
    ModalBackStack([list, confirm])
    const closed: string[] = []
    registerModal(() => list.value, () => { list.value = false; closed.push('list') }, 50)
    registerModal(() => confirm.value, () => { confirm.value = false; closed.push('confirm') }, 1)
    list.value = true
    confirm.value = true
    const pushSpy = vi.spyOn(window.history, 'pushState')

    expect(popstate()).toBe(false)
    expect(closed).toEqual(['confirm'])
    expect(pushSpy).toHaveBeenCalledTimes(1) // a new guard for the list still open

    expect(popstate()).toBe(false)
    expect(closed).toEqual(['confirm', 'list'])
    expect(pushSpy).toHaveBeenCalledTimes(1)

    expect(popstate()).toBe(true) // nothing open: the router gets this one
    await nextTick()
  })

  it('a dialog closed by its own button leaves a stale guard: the next Back passes untouched', () => {
    const open = ref(false)
    ModalBackStack([open])
    const close = vi.fn(() => { open.value = false })
    registerModal(() => open.value, close, 50)
    const pushSpy = vi.spyOn(window.history, 'pushState')
    open.value = true
    open.value = false // own close button
    expect(popstate()).toBe(true)
    expect(close).not.toHaveBeenCalled()
    open.value = true // reopening pushes a fresh guard
    expect(pushSpy).toHaveBeenCalledTimes(2)
  })

  it('a function flag is watched too', () => {
    const state = ref(false)
    ModalBackStack([() => state.value])
    registerModal(() => state.value, () => { state.value = false })
    const pushSpy = vi.spyOn(window.history, 'pushState')
    state.value = true
    expect(pushSpy).toHaveBeenCalledTimes(1)
  })

  it('keeps the existing history state fields in the guard entry', () => {
    window.history.replaceState({ position: 7, current: '/dashboard' }, '')
    const open = ref(false)
    ModalBackStack([open])
    registerModal(() => open.value, () => { open.value = false })
    open.value = true
    expect(window.history.state).toEqual({ position: 7, current: '/dashboard', modalOpen: true })
  })
})
