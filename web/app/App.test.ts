import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createRouter, createWebHistory, type Router } from 'vue-router'
import App from './App.vue'
import { ConfirmService } from '../frame/confirmService'
import { ModalBackStack, resetModalBackStackForTests } from '../frame/modalBackStack'
import { ToastService } from '../frame/toastService'

// A page with a dialog of its own (like the station list, priority 50).
const listOpen = ref(false)
const DialogPage = defineComponent({
  setup() {
    const { registerModal } = ModalBackStack([listOpen])
    registerModal(() => listOpen.value, () => { listOpen.value = false }, 50)
    return () => h('div', { class: 'page' }, 'page')
  },
})

let wrapper: VueWrapper | undefined
let router: Router

async function mountApp(): Promise<void> {
  // The router (and its history listener) exists before App installs the Back
  // listener: the dialog handling must still run first.
  router = createRouter({
    history: createWebHistory('/'),
    routes: [
      { path: '/', redirect: '/dashboard' },
      { path: '/dashboard', name: 'dashboard', component: DialogPage },
      { path: '/logs', name: 'logs', component: DialogPage },
    ],
  })
  await router.push('/dashboard')
  await router.push('/logs')
  wrapper = mount(App, { global: { plugins: [router] }, attachTo: document.body })
  await flushPromises()
}

// Registered before any Back listener of the frame, so it sees every back event even
// when the dialog handling stops it from reaching the router.
let popWaiters: (() => void)[] = []
window.addEventListener(
  'popstate',
  () => {
    const waiting = popWaiters
    popWaiters = []
    waiting.forEach((resolve) => resolve())
  },
  true,
)

async function back(): Promise<void> {
  await new Promise<void>((resolve) => {
    popWaiters.push(resolve)
    window.history.back()
  })
  await flushPromises()
}

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
  ConfirmService.cancel()
  listOpen.value = false
  resetModalBackStackForTests()
  document.body.innerHTML = ''
})

describe('App and Back', () => {
  it('confirmation and station list open: Back closes the confirmation, then the list, then leaves', async () => {
    await mountApp()
    listOpen.value = true
    const answer = ConfirmService.show('删除？')
    await nextTick()
    expect(document.body.querySelector('.confirm-overlay')).not.toBeNull()

    await back()
    expect(await answer).toBe(false)
    expect(ConfirmService.visible).toBe(false)
    expect(listOpen.value).toBe(true)
    expect(router.currentRoute.value.name).toBe('logs')

    await back()
    expect(listOpen.value).toBe(false)
    expect(router.currentRoute.value.name).toBe('logs')

    await back()
    expect(router.currentRoute.value.name).toBe('dashboard')
  })

  it('a dialog closed by its own control leaves a guard entry: one Back stays, the next leaves', async () => {
    await mountApp()
    listOpen.value = true
    listOpen.value = false
    await back()
    expect(router.currentRoute.value.name).toBe('logs')
    await back()
    expect(router.currentRoute.value.name).toBe('dashboard')
  })

  it('renders the router view, then the notices and the confirmation at the end of the body', async () => {
    await mountApp()
    expect(wrapper!.find('.page').exists()).toBe(true)
    ToastService.show('hi')
    void ConfirmService.show('q')
    await nextTick()
    const bodyChildren = [...document.body.children].map((el) => el.className)
    const toastAt = bodyChildren.findIndex((c) => c.includes('toast-container'))
    expect(toastAt).toBeGreaterThanOrEqual(0)
    expect(document.body.querySelector('.confirm-overlay')).not.toBeNull()
  })

  it('unregisters the confirmation entry when removed', async () => {
    await mountApp()
    wrapper!.unmount()
    wrapper = undefined
    void ConfirmService.show('after')
    const stack = ModalBackStack()
    expect(stack.openModalCount()).toBe(0)
  })
})

describe('ConfirmDialog', () => {
  it('a click inside the card does nothing, on the overlay answers false', async () => {
    await mountApp()
    const answer = ConfirmService.show({ message: '行一\n行二', confirmText: '确认发送' })
    await nextTick()
    const card = document.body.querySelector<HTMLElement>('.confirm-card')!
    expect(card.querySelector('.confirm-title')!.textContent).toBe('确认')
    expect([...card.querySelectorAll('button')].map((b) => b.textContent!.trim())).toEqual(['取消', '确认发送'])
    card.querySelector<HTMLElement>('.confirm-message')!.click()
    await nextTick()
    expect(ConfirmService.visible).toBe(true)
    document.body.querySelector<HTMLElement>('.confirm-overlay')!.click()
    expect(await answer).toBe(false)
  })

  it('the confirm button answers true', async () => {
    await mountApp()
    const answer = ConfirmService.show('ok?')
    await nextTick()
    document.body.querySelector<HTMLElement>('.confirm-ok')!.click()
    expect(await answer).toBe(true)
  })
})

describe('ToastContainer', () => {
  it.each([
    ['success', '✓', 'toast-success'],
    ['error', '✗', 'toast-error'],
    ['warning', '⚠', 'toast-warning'],
    ['info', 'ℹ', 'toast-info'],
    ['mystery', 'ℹ', null],
    ['toString', 'ℹ', null],
  ])('%s shows %s', async (type, icon, cls) => {
    await mountApp()
    ToastService.show('m-' + type, type, 0)
    await nextTick()
    const toast = [...document.body.querySelectorAll<HTMLElement>('.toast')].find((el) => el.textContent!.includes('m-' + type))!
    expect(toast.querySelector('.toast-icon')!.textContent).toBe(icon)
    const typeClasses = [...toast.classList].filter((c) => c.startsWith('toast-'))
    expect(typeClasses).toEqual(cls ? [cls] : [])
    toast.click()
    expect(ToastService.toasts.some((t) => t.message === 'm-' + type)).toBe(false)
  })

  it('shows message text literally', async () => {
    await mountApp()
    ToastService.show('<b>BG0ABC</b>', 'info', 0)
    await nextTick()
    const message = [...document.body.querySelectorAll('.toast-message')].at(-1)!
    expect(message.textContent).toBe('<b>BG0ABC</b>')
    expect(message.querySelector('b')).toBeNull()
    vi.useRealTimers()
  })
})
