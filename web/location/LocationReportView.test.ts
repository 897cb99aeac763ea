import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fakeLocation, resetLocationFakes, fakeSettings, fakeStation } from './testing/fakes'
import { METRES_PER_DEGREE } from './locationReport'
import { useLocationStore } from './locationStore'
import LocationReportView from './LocationReportView.vue'

vi.mock('../platform/services', async () => {
  const { fakePlatform } = await import('./testing/fakes')
  return { getPlatformServices: () => fakePlatform }
})
vi.mock('../station/apiClient', async () => {
  const { FakeStationClient } = await import('./testing/fakes')
  return { StationApiClient: FakeStationClient }
})
vi.mock('../live/settings', async () => {
  const { fakeSettings } = await import('./testing/fakes')
  return { useSettingsStore: () => fakeSettings }
})

const HOME = { latitude: 30.123456789, longitude: 120.987654321, accuracy: 5 }
let wrapper: VueWrapper | null = null

async function openPage() {
  wrapper = mount(LocationReportView)
  await flushPromises()
  return wrapper
}

const slider = () => wrapper!.get<HTMLInputElement>('input.interval-slider')
const sliderLabel = () => wrapper!.get('.slider-label').text()
const statusCard = () => wrapper!.get('.status-card')
/** Moves the thumb without letting go. */
async function drag(position: number) {
  slider().element.value = String(position)
  await slider().trigger('input')
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date(2026, 0, 15, 9, 30, 0))
  resetLocationFakes()
  setActivePinia(createPinia())
  fakeLocation.granted = true
  fakeLocation.fixes = [HOME]
  fakeSettings.yvoAddress = '192.168.1.20'
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  vi.useRealTimers()
})

describe('location report page', () => {
  it('runs the store start when shown and shows both positions to six decimals', async () => {
    await openPage()
    expect(fakeLocation.member.checkPermission).toHaveBeenCalled()
    const rows = (card: string) => wrapper!.get(card).findAll('dd').map((d) => d.text())
    expect(rows('.yvo-card')).toEqual(['30.274100', '120.155100'])
    expect(rows('.gps-card')).toEqual(['30.123457', '120.987654'])
    expect(statusCard().text()).toBe('上报状态尚未上报')
  })

  it('shows the hints while nothing is known', async () => {
    fakeLocation.granted = false
    fakeSettings.yvoAddress = ''
    await openPage()
    expect(wrapper!.get('.yvo-card .hint').text()).toBe('点击刷新获取 YVO 当前坐标')
    expect(wrapper!.get('.gps-card .hint').text()).toBe('点击获取当前 GPS 定位')
  })

  it('opens the slider at 50 for 600 s and snaps a released thumb to the nearest stop', async () => {
    await openPage()
    const store = useLocationStore()
    expect(slider().element.value).toBe('50')
    expect(sliderLabel()).toBe('10分钟')

    await drag(58)
    expect(sliderLabel()).toBe('15分钟')
    expect(store.intervalSeconds).toBe(600)
    await slider().trigger('change')
    await flushPromises()
    expect(slider().element.value).toBe('64')
    expect(store.intervalSeconds).toBe(900)

    await drag(45)
    await slider().trigger('change')
    await flushPromises()
    expect(slider().element.value).toBe('40')
    expect(sliderLabel()).toBe('5分钟')
    expect(store.intervalSeconds).toBe(300)
  })

  it.each([
    [['ArrowRight'], '64', '15分钟', 900],
    [['ArrowUp', 'ArrowUp'], '80', '20分钟', 1200],
    [['ArrowLeft', 'ArrowDown'], '31', '3分钟', 180],
    [['Home', 'ArrowLeft'], '0', '10秒', 10],
    [['End', 'ArrowRight'], '100', '30分钟', 1800],
  ])('the keys %j move the thumb from stop to stop', async (keys, position, label, seconds) => {
    await openPage()
    for (const key of keys) {
      await slider().trigger('keydown', { key })
      await flushPromises()
    }
    expect(slider().element.value).toBe(position)
    expect(sliderLabel()).toBe(label)
    expect(useLocationStore().intervalSeconds).toBe(seconds)
  })

  it.each([
    [0, true],
    [1, true],
    [2, true],
    [3, true],
    [4, false],
  ])('with option %i shows the short-interval hint: %s', async (index, shown) => {
    await openPage()
    await useLocationStore().setIntervalByIndex(index)
    await flushPromises()
    expect(wrapper!.find('.short-hint').exists()).toBe(shown)
    expect(slider().element.value).toBe(String([0, 5, 10, 16, 23][index]))
  })

  it('disables the report button with a spinner while a report runs, and a second tap does nothing', async () => {
    await openPage()
    let release!: () => void
    fakeLocation.gate = new Promise<void>((r) => (release = r))
    fakeLocation.member.getCurrentPosition.mockClear()
    const button = wrapper!.get<HTMLButtonElement>('.report-button')
    await button.trigger('click')
    expect(button.element.disabled).toBe(true)
    expect(button.find('.button-spinner').exists()).toBe(true)
    expect(button.text()).toBe('正在获取定位…')
    await button.trigger('click')
    release()
    await flushPromises()
    expect(fakeLocation.member.getCurrentPosition).toHaveBeenCalledTimes(1)
    expect(button.element.disabled).toBe(false)
    expect(button.text()).toBe('立即上报')
  })

  it('colours the result once a report has succeeded: success, refused accuracy, unchanged position', async () => {
    await openPage()
    const result = () => statusCard().get('.report-result')
    fakeLocation.fixes = [{ ...HOME, accuracy: 45 }]
    await wrapper!.get('.report-button').trigger('click')
    await flushPromises()
    // A refusal before any success leaves the card at its empty text.
    expect(statusCard().find('.report-result').exists()).toBe(false)
    expect(statusCard().text()).toContain('尚未上报')

    fakeLocation.fixes = [HOME]
    await wrapper!.get('.report-button').trigger('click')
    await flushPromises()
    expect(result().text()).toBe('上报成功 (09:30:00)')
    expect(result().classes()).toContain('tone-success')
    expect(statusCard().findAll('dd')[0].text()).toBe('09:30:00')

    fakeLocation.fixes = [{ ...HOME, accuracy: 31.4 }]
    await wrapper!.get('.report-button').trigger('click')
    await flushPromises()
    expect(result().text()).toBe('GPS 精度不足 (31m > 30m)')
    expect(result().classes()).toContain('tone-danger')

    vi.setSystemTime(new Date(2026, 0, 15, 9, 31, 0))
    fakeLocation.fixes = [{ ...HOME, latitude: HOME.latitude + 0.2 / METRES_PER_DEGREE }]
    await wrapper!.get('.report-button').trigger('click')
    await flushPromises()
    expect(result().text()).toBe('位置未变化 (偏移 0.2m < 1m)，跳过上报')
    expect(result().classes()).toContain('tone-muted')
    expect(fakeStation.requests.filter((r) => r.startsWith('set'))).toHaveLength(1)
  })

  it('shows what the store decided after the switch: off again when the permission is refused', async () => {
    fakeLocation.granted = false
    await openPage()
    const toggle = wrapper!.get('button[role="switch"]')
    await toggle.trigger('click')
    await flushPromises()
    expect(toggle.attributes('aria-checked')).toBe('false')
    expect(toggle.classes()).not.toContain('on')
    fakeLocation.granted = true
    await toggle.trigger('click')
    await flushPromises()
    expect(toggle.attributes('aria-checked')).toBe('true')
    expect(toggle.classes()).toContain('on')
    expect(fakeLocation.member.startForegroundService).toHaveBeenCalledWith('YVO 位置上报中', '间隔 10分钟，等待首次上报', 600)
  })

  it('disables each card button while its work runs', async () => {
    await openPage()
    let release!: () => void
    fakeLocation.gate = new Promise<void>((r) => (release = r))
    const [yvoButton, gpsButton] = wrapper!.findAll<HTMLButtonElement>('.outline-button')
    await gpsButton.trigger('click')
    expect(gpsButton.element.disabled).toBe(true)
    expect(yvoButton.element.disabled).toBe(false)
    release()
    await flushPromises()
    expect(gpsButton.element.disabled).toBe(false)
  })
})
