import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

// The peers' members are stood in by light classes: these tests are about the
// selector, and a fresh module graph per test must load quickly on a busy machine.
vi.mock('../station/eventsService', () => ({ WebEventsService: class WebEventsService {} }))
vi.mock('../dashboard/audioService', () => ({ WebAudioService: class WebAudioService {} }))

async function freshServices() {
  vi.resetModules()
  await import('./platformServices')
  return import('../platform/services')
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
})

afterEach(() => {
  vi.clearAllTimers()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  localStorage.clear()
})

describe('getPlatformServices', { timeout: 30_000 }, () => {
  it('gives the desktop/browser one cached web set with every flag false', async () => {
    const { getPlatformServices } = await freshServices()
    const { WebGridService } = await import('../platform/gridService')
    const { WebEventsService } = await import('../station/eventsService')
    const { WebAudioService } = await import('../dashboard/audioService')
    const members = await import('../platform/webMembers')
    const first = getPlatformServices()
    expect(getPlatformServices()).toBe(first)
    expect(first.capabilities).toEqual({
      hasNativeEvents: false,
      hasNativeAudio: false,
      hasNativeAprs: false,
      hasNativeLocation: false,
    })
    expect(Object.isFrozen(first.capabilities)).toBe(true)
    expect(first.events).toBeInstanceOf(WebEventsService)
    expect(first.audio).toBeInstanceOf(WebAudioService)
    expect(first.grid).toBeInstanceOf(WebGridService)
    expect(first.aprs).toBeInstanceOf(members.WebAprsService)
    expect(first.background).toBeInstanceOf(members.BackgroundService)
    expect(first.location).toBeInstanceOf(members.WebLocationService)
    expect(first.storage).toBeInstanceOf(members.WebStorageService)
    // Building the grid member started its cache sweep.
    expect(vi.getTimerCount()).toBe(1)
  })

  it.each([
    ['a native iOS host', { isNativePlatform: () => true, getPlatform: () => 'ios' }],
    ['a non-native runtime reporting android', { isNativePlatform: () => false, getPlatform: () => 'android' }],
    ['a runtime whose query throws', { isNativePlatform: () => { throw new Error('x') }, getPlatform: () => 'android' }],
  ])('gives %s the web set', async (_name, runtime) => {
    vi.stubGlobal('Capacitor', runtime)
    const { getPlatformServices } = await freshServices()
    expect(getPlatformServices().capabilities.hasNativeEvents).toBe(false)
  })

  it('hands the native Android host the native set, once', async () => {
    vi.stubGlobal('Capacitor', { isNativePlatform: () => true, getPlatform: () => 'android', Plugins: {} })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { getPlatformServices } = await freshServices()
    const { NativeEventsService } = await import('../platform/nativeServices')
    const first = getPlatformServices()
    expect(getPlatformServices()).toBe(first)
    expect(first.events).toBeInstanceOf(NativeEventsService)
    expect(Object.values(first.capabilities)).toEqual([true, true, true, true])
    // No web grid member, so no cache sweep; the location member found no plugin to listen to.
    expect(vi.getTimerCount()).toBe(0)
    expect(warn).toHaveBeenCalledWith('[YvoLocation] addListener(reportStatus) failed:', expect.any(Error))
  })
})

