import 'fake-indexeddb/auto'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import { ConfirmService } from '../../frame/confirmService'
import { resetModalBackStackForTests } from '../../frame/modalBackStack'
import { useSettingsStore } from '../../live/settings'
import SettingsView from '../../pages/SettingsView.vue'
import MainLayout from './MainLayout.vue'
import { VIEW_INPUT_NAMES, VIEW_REQUEST_NAMES } from './mainLayoutContract'

// The settings page against the layout that hands it its inputs and carries out its requests.
let wrapper: VueWrapper | null = null

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  ConfirmService.cancel()
  resetModalBackStackForTests()
  localStorage.clear()
  vi.useRealTimers()
})

describe('SettingsView and the view contract', () => {
  it('declares only inputs of the view contract and every settings request in it', () => {
    const props = Object.keys((SettingsView as { props?: object }).props ?? {})
    expect(props.every((p) => (VIEW_INPUT_NAMES as readonly string[]).includes(p))).toBe(true)
    expect(props.sort()).toEqual(
      ['activeAddressId', 'addressLinks', 'addressList', 'audioVolume', 'dbLoaded', 'multiSelectMode', 'multiSyncProgress', 'selectedAddressIds', 'syncStatus', 'syncing', 'yvoAddress'],
    )
    const emits = (SettingsView as { emits?: string[] }).emits ?? []
    const pageRequests = VIEW_REQUEST_NAMES.filter(
      (n) =>
        !['update-dashboard-voice-mode', 'execute-query', 'show-callsign-records', 'open-station-list', 'open-speaking-history'].includes(n),
    )
    expect([...emits].sort()).toEqual([...pageRequests].sort())
    expect(emits).toHaveLength(20)
  })
})

describe('SettingsView under the main layout', () => {
  it('its requests reach the stores through the layout', async () => {
    const pinia = createPinia()
    setActivePinia(pinia)
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [
        {
          path: '/',
          component: MainLayout,
          children: [
            { path: 'settings', name: 'settings', component: SettingsView },
            ...['dashboard', 'logs', 'old-friends', 'messages', 'more'].map((path) => ({ path, name: path, component: { render: () => null } })),
          ],
        },
      ],
    })
    await router.push('/settings')
    const settings = useSettingsStore()
    const add = vi.spyOn(settings, 'addYvoAddress').mockResolvedValue({ success: false, message: '该地址已存在' })
    const volume = vi.spyOn(settings, 'setAudioVolume')
    wrapper = mount(MainLayout, {
      global: { plugins: [pinia, router], stubs: { AppHeader: true, SpeakingBar: true } },
      attachTo: document.body,
    })
    await flushPromises()
    await wrapper.find('.add-address').trigger('click')
    await wrapper.find('.address-host').setValue('127.0.0.1:40088')
    await wrapper.find('.dialog-confirm').trigger('click')
    await wrapper.find('.volume-slider').setValue('120')
    await wrapper.find('.clear-logs').trigger('click')
    await flushPromises()
    expect(add).toHaveBeenCalledWith('127.0.0.1:40088', '127.0.0.1:40088', 'ws')
    expect(volume).toHaveBeenCalledWith(120)
    // The layout asks before emptying the log.
    expect(ConfirmService.message).toBe('确定要清空所有通联日志吗？此操作不可恢复。')
    ConfirmService.cancel()
  })
})
