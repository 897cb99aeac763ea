import 'fake-indexeddb/auto'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, inject, nextTick, type Ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import MainLayout from './MainLayout.vue'
import { useSettingsStore } from '../../live/settings'
import { useSyncStore } from '../../logstore/syncStore'

// A page that reads two contract inputs and the provided address, and sends requests.
let sendFromPage: ((name: string, ...args: unknown[]) => void) | null = null
let provided: Ref<string> | undefined
const ProbePage = defineComponent({
  props: { yvoAddress: { type: String, default: '' }, voiceMode: { type: String, default: '' } },
  emits: ['delete-address', 'sync-days', 'update-dashboard-voice-mode', 'open-speaking-history'],
  setup(props, { emit }) {
    sendFromPage = (name, ...args) => (emit as (n: string, ...a: unknown[]) => void)(name, ...args)
    provided = inject<Ref<string>>('yvoAddress')
    return () => h('div', { class: 'probe' }, 'mode:' + props.voiceMode)
  },
})

function setup() {
  const pinia = createPinia()
  setActivePinia(pinia)
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      {
        path: '/',
        component: MainLayout,
        children: [
          { path: '', redirect: '/dashboard' },
          { path: 'dashboard', name: 'dashboard', component: ProbePage },
          ...['settings', 'logs', 'old-friends', 'messages', 'more'].map((path) => ({ path, name: path, component: ProbePage })),
        ],
      },
    ],
  })
  return { pinia, router }
}

afterEach(() => {
  sendFromPage = null
  vi.restoreAllMocks()
})

describe('MainLayout', () => {
  it('hands pages the declared inputs, provides the address and carries their requests to the stores', async () => {
    const { pinia, router } = setup()
    await router.push('/settings')
    const wrapper = mount(MainLayout, {
      global: { plugins: [pinia, router], stubs: { AppHeader: true, SpeakingBar: true, DashboardView: true } },
      attachTo: document.body,
    })
    await flushPromises()
    const settings = useSettingsStore()
    const sync = useSyncStore()
    const del = vi.spyOn(settings, 'deleteYvoAddress')
    const today = vi.spyOn(sync, 'syncToday')
    expect(wrapper.find('.probe').text()).toBe('mode:radio')
    expect(provided?.value).toBe('')

    sendFromPage!('delete-address', 'abc')
    sendFromPage!('sync-days', 2)
    sendFromPage!('update-dashboard-voice-mode', 'off')
    await flushPromises()
    expect(del).toHaveBeenCalledWith('abc')
    expect(today).toHaveBeenCalledWith('', 'ws', 2)
    expect(wrapper.find('.probe').text()).toBe('mode:off')
    // The probe page declares only two inputs; the rest never land on its element.
    expect(wrapper.find('.probe').attributes('data-query')).toBeUndefined()
    wrapper.unmount()
  })

  it('opens the speaker history when the dashboard asks, where no speaking bar is drawn', async () => {
    const { pinia, router } = setup()
    await router.push('/dashboard')
    const wrapper = mount(MainLayout, {
      global: { plugins: [pinia, router], stubs: { AppHeader: true, DashboardView: true } },
      attachTo: document.body,
    })
    await flushPromises()
    expect(wrapper.find('.history-box').exists()).toBe(false)
    sendFromPage!('open-speaking-history')
    await flushPromises()
    expect(wrapper.find('.history-box').exists()).toBe(true)
    await wrapper.get('.history-box .close-btn').trigger('click')
    expect(wrapper.find('.history-box').exists()).toBe(false)
    wrapper.unmount()
  })

  it('opens every new page at its top', async () => {
    const { pinia, router } = setup()
    await router.push('/logs')
    const wrapper = mount(MainLayout, {
      global: { plugins: [pinia, router], stubs: { AppHeader: true, SpeakingBar: true, DashboardView: true } },
      attachTo: document.body,
    })
    await flushPromises()
    const content = wrapper.get('.layout-content').element as HTMLElement
    for (const next of ['/settings', '/dashboard', '/more']) {
      content.scrollTop = 640
      await router.push(next)
      await flushPromises()
      expect(content.scrollTop).toBe(0)
    }
    wrapper.unmount()
  })

  it('marks the dashboard route and stops the sync loop when removed', async () => {
    const { pinia, router } = setup()
    await router.push('/')
    const wrapper = mount(MainLayout, {
      global: { plugins: [pinia, router], stubs: { AppHeader: true, SpeakingBar: true } },
    })
    await flushPromises()
    expect(router.currentRoute.value.name).toBe('dashboard')
    expect(wrapper.find('.main-layout').classes()).toContain('is-dashboard')
    const sync = useSyncStore()
    const stop = vi.spyOn(sync, 'stopAutoSyncTask')
    const teardown = vi.spyOn(sync, 'teardown')
    wrapper.unmount()
    await nextTick()
    expect(stop).toHaveBeenCalled()
    expect(teardown).toHaveBeenCalled()
  })
})
