import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ListenerSet } from './listeners'
import { BackgroundService, WebAprsService, WebLocationService, WebStorageService } from './webMembers'

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
})

afterEach(() => {
  vi.clearAllTimers()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  localStorage.clear()
})

describe('WebStorageService', () => {
  it('answers null for a key never written and the text for one written', async () => {
    const storage = new WebStorageService()
    expect(await storage.get('yvo_audio_volume')).toBeNull()
    await storage.set('yvo_audio_volume', '80')
    expect(await storage.get('yvo_audio_volume')).toBe('80')
    expect(localStorage.getItem('yvo_audio_volume')).toBe('80')
  })

  it('swallows storage failures: null on read, a warning on write', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied')
    })
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota')
    })
    const storage = new WebStorageService()
    expect(await storage.get('k')).toBeNull()
    await expect(storage.read('k')).rejects.toThrow('denied')
    await expect(storage.set('k', 'v')).resolves.toBeUndefined()
    expect(warn).toHaveBeenCalledWith('[WebStorageService] set failed:', expect.any(Error))
  })
})

describe('BackgroundService', () => {
  function fakeWakeLock(request: () => Promise<{ release(): Promise<void> }>) {
    const api = { request: vi.fn(request) }
    Object.defineProperty(navigator, 'wakeLock', { value: api, configurable: true })
    return api
  }

  function setVisibility(state: DocumentVisibilityState) {
    Object.defineProperty(document, 'visibilityState', { value: state, configurable: true })
  }

  afterEach(() => {
    delete (navigator as { wakeLock?: unknown }).wakeLock
    setVisibility('visible')
  })

  it('requests no wake lock while the page is hidden', async () => {
    const api = fakeWakeLock(async () => ({ release: async () => {} }))
    setVisibility('hidden')
    await new BackgroundService().enable()
    expect(api.request).not.toHaveBeenCalled()
  })

  it('holds a screen lock while enabled and releases it once', async () => {
    const release = vi.fn(async () => {})
    const api = fakeWakeLock(async () => ({ release }))
    setVisibility('visible')
    const service = new BackgroundService()
    await service.enable()
    expect(api.request).toHaveBeenCalledWith('screen')
    await service.disable()
    await service.disable()
    expect(release).toHaveBeenCalledTimes(1)
  })

  it('keeps one lock across repeated enables, and asks again once the web view dropped it', async () => {
    const handles: { released: boolean; release: () => Promise<void> }[] = []
    const api = fakeWakeLock(async () => {
      const handle = {
        released: false,
        release: vi.fn(async () => {
          handle.released = true
        }),
      }
      handles.push(handle)
      return handle
    })
    const service = new BackgroundService()
    await service.enable()
    await service.enable()
    expect(api.request).toHaveBeenCalledTimes(1)
    handles[0].released = true // hidden page: the web view let it go
    await service.enable()
    expect(api.request).toHaveBeenCalledTimes(2)
    await service.disable()
    expect(handles[1].release).toHaveBeenCalledTimes(1)
  })

  it('never fails: a refused request is logged at debug level, a failed release swallowed', async () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {})
    fakeWakeLock(async () => {
      throw new Error('NotAllowedError')
    })
    const service = new BackgroundService()
    await expect(service.enable()).resolves.toBeUndefined()
    expect(debug).toHaveBeenCalledWith('[BackgroundService] WakeLock 请求失败:', expect.any(Error))
    await expect(service.disable()).resolves.toBeUndefined()

    fakeWakeLock(async () => ({ release: async () => Promise.reject(new Error('gone')) }))
    await service.enable()
    await expect(service.disable()).resolves.toBeUndefined()
  })

  it('does nothing without a wake lock in the web view', async () => {
    await expect(new BackgroundService().enable()).resolves.toBeUndefined()
  })
})

describe('inert web members', () => {
  it('location grants nothing and finds no position', async () => {
    const location = new WebLocationService()
    expect(await location.checkPermission()).toEqual({ granted: false })
    expect(await location.requestPermission()).toBe(false)
    expect(await location.requestBackgroundPermission()).toBe(false)
    expect(await location.getCurrentPosition()).toBeNull()
    const listener = vi.fn()
    location.onReportStatus(listener)
    await location.startForegroundService('t', 'x', 60)
    expect(listener).not.toHaveBeenCalled()
  })

  it('direct APRS is unavailable and sending fails with the relay hint', async () => {
    const aprs = new WebAprsService()
    expect(aprs.isAvailable()).toBe(false)
    await expect(aprs.sendCommand({ mycall: 'B1ABC', passcode: '1', rawPacket: 'x' })).rejects.toThrow(
      'Web 端不支持 APRS 直连，请使用 WebSocket 中转服务器',
    )
  })
})

describe('ListenerSet', () => {
  it('keeps calling the other listeners when one throws, and unregistering twice is harmless', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const set = new ListenerSet<[string, number]>('[Test]')
    const seen: string[] = []
    set.add(() => {
      throw new Error('boom')
    })
    const off = set.add((a, n) => seen.push(`${a}${n}`))
    set.emit('x', 1)
    expect(seen).toEqual(['x1'])
    expect(warn).toHaveBeenCalledWith('[Test] listener error:', expect.any(Error))
    off()
    off()
    set.emit('y', 2)
    expect(seen).toEqual(['x1'])
    expect(set.size).toBe(1)
  })

  it('lets a listener unregister itself while the set is emitting', () => {
    const set = new ListenerSet<[]>('[Test]')
    const calls: string[] = []
    const off = set.add(() => {
      calls.push('a')
      off()
    })
    set.add(() => calls.push('b'))
    set.emit()
    set.emit()
    expect(calls).toEqual(['a', 'b', 'b'])
  })
})
