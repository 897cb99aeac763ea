import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  backgroundNotificationSettings,
  createNativeServices,
  NativeAprsService,
  NativeAudioService,
  NativeBackgroundService,
  NativeEventsService,
  NativeGridService,
  NativeLocationService,
  NativeStorageService,
} from './nativeServices'
import { fakePlugin, installFakeHost, type FakePlugin } from './testing/fakeHost'

let plugins: Record<string, FakePlugin>

beforeEach(() => {
  plugins = {
    YvoEvents: fakePlugin(['connect', 'disconnect', 'disconnectAll', 'setPrimary', 'refreshServerInfo', 'getSnapshot', 'updateServerName']),
    YvoAudio: fakePlugin(['start', 'stop', 'setVolume', 'setMuted']),
    YvoAprs: fakePlugin(['sendCommand']),
    YvoGrid: fakePlugin(['gridToAddress', 'clearCache']),
    BackgroundMode: fakePlugin(['setSettings', 'enable', 'disable', 'disableWebViewOptimizations', 'enableWebViewOptimizations']),
    YvoLocation: fakePlugin([
      'checkPermission',
      'requestPermission',
      'requestBackgroundPermission',
      'getCurrentPosition',
      'setYvoConfig',
      'startForegroundService',
      'stopForegroundService',
    ]),
    Preferences: fakePlugin(['get', 'set']),
  }
  installFakeHost({ plugins })
})

afterEach(() => {
  vi.unstubAllGlobals()
})

const methods = (plugin: FakePlugin) => plugin.calls.map((c) => c.method)
const lastOptions = (plugin: FakePlugin) => plugin.calls[plugin.calls.length - 1]?.options

describe('NativeEventsService', () => {
  it('installs its three plugin listeners once, on first use, and connects with the address config', async () => {
    const events = new NativeEventsService()
    expect(plugins.YvoEvents.addListener).not.toHaveBeenCalled()
    await events.connect({ addressId: 'a1', url: 'ws://h/events', apiUrl: 'ws://h/ws', extra: 1 } as never)
    await events.connect({ addressId: 'a2', url: 'ws://k/events', apiUrl: 'ws://k/ws' })
    events.onMessage(() => {})
    expect(plugins.YvoEvents.addListener).toHaveBeenCalledTimes(3)
    expect(['message', 'status', 'serverInfo'].map((e) => plugins.YvoEvents.listenerCount(e))).toEqual([1, 1, 1])
    expect(plugins.YvoEvents.calls[0]).toEqual({ method: 'connect', options: { addressId: 'a1', url: 'ws://h/events', apiUrl: 'ws://h/ws' } })
  })

  it('passes connect failures on, and a missing plugin fails connect the same way', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    plugins.YvoEvents.fail('connect', new Error('socket refused'))
    await expect(new NativeEventsService().connect({ addressId: 'a', url: 'u', apiUrl: 'w' })).rejects.toThrow('socket refused')
    installFakeHost({ plugins: {} })
    await expect(new NativeEventsService().connect({ addressId: 'a', url: 'u', apiUrl: 'w' })).rejects.toThrow('YvoEvents 插件不可用')
  })

  it.each([
    ['disconnect', (e: NativeEventsService) => e.disconnect('a7'), { addressId: 'a7' }, '[Events] disconnect(a7) failed'],
    ['disconnectAll', (e: NativeEventsService) => e.disconnectAll(), undefined, '[Events] disconnectAll failed'],
  ] as const)('%s calls the plugin and turns a failure into a warning', async (method, run, options, warning) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const events = new NativeEventsService()
    await run(events)
    expect(plugins.YvoEvents.calls).toEqual([{ method, options }])
    plugins.YvoEvents.fail(method)
    await expect(run(events)).resolves.toBeUndefined()
    expect(warn).toHaveBeenCalledWith(warning, expect.any(Error))
  })

  it.each([
    ['setPrimary', (e: NativeEventsService) => e.setPrimary('a3'), { addressId: 'a3' }],
    ['setPrimary', (e: NativeEventsService) => e.setPrimary(''), { addressId: '' }],
    ['refreshServerInfo', (e: NativeEventsService) => e.refreshServerInfo('a3'), { addressId: 'a3' }],
    ['updateServerName', (e: NativeEventsService) => e.updateServerName('a3', 'K-Relay'), { addressId: 'a3', name: 'K-Relay' }],
  ] as const)('%s(%#) passes %j and ignores failures', async (method, run, options) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const events = new NativeEventsService()
    await run(events)
    expect(lastOptions(plugins.YvoEvents)).toEqual(options)
    plugins.YvoEvents.fail(method)
    await expect(run(events)).resolves.toBeUndefined()
    expect(warn).not.toHaveBeenCalled()
  })

  it('sends a relay name only when both the address and the name are given', async () => {
    const events = new NativeEventsService()
    await events.updateServerName('', 'K-Relay')
    await events.updateServerName('a1', '')
    expect(plugins.YvoEvents.calls).toEqual([])
  })

  it('answers the snapshot connections, an empty list when they are missing, and an empty list with a warning on failure', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const events = new NativeEventsService()
    const connection = { addressId: 'a1', currentSpeaker: 'BA1AA', currentGrid: 'OM89', currentIsHost: false, history: [] }
    plugins.YvoEvents.answer('getSnapshot', { connections: [connection] })
    expect(await events.getSnapshot('a1')).toEqual({ connections: [connection] })
    expect(lastOptions(plugins.YvoEvents)).toEqual({ addressId: 'a1' })
    plugins.YvoEvents.answer('getSnapshot', {})
    expect(await events.getSnapshot()).toEqual({ connections: [] })
    expect(lastOptions(plugins.YvoEvents)).toEqual({})
    plugins.YvoEvents.fail('getSnapshot')
    expect(await events.getSnapshot('a1')).toEqual({ connections: [] })
    expect(warn).toHaveBeenCalledWith('[Events] getSnapshot failed', expect.any(Error))
  })

  it('forwards plugin events to the listeners, drops those without an address or uid, and survives a throwing listener', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const events = new NativeEventsService()
    const frames: [string, string][] = []
    const statuses: [string, string][] = []
    const infos: [string, unknown][] = []
    events.onMessage(() => {
      throw new Error('bad listener')
    })
    const offMessage = events.onMessage((id, frame) => frames.push([id, frame]))
    events.onStatus((id, status) => statuses.push([id, status]))
    events.onServerInfo((id, info) => infos.push([id, info]))

    const frame = '{"type":"qso","subType":"callsign","data":{"callsign":"BA1AA"}}'
    plugins.YvoEvents.emit('message', { addressId: 'a1', data: frame })
    plugins.YvoEvents.emit('message', { data: frame })
    plugins.YvoEvents.emit('status', { addressId: 'a1', status: 'reconnecting' })
    plugins.YvoEvents.emit('status', { status: 'connected' })
    plugins.YvoEvents.emit('serverInfo', { addressId: 'a1', uid: 7, name: 'K-Relay' })
    plugins.YvoEvents.emit('serverInfo', { addressId: 'a1', name: 'No uid' })
    plugins.YvoEvents.emit('serverInfo', { addressId: 'a1', uid: '8' })

    expect(frames).toEqual([['a1', frame]])
    expect(warn).toHaveBeenCalledWith('[Events] msg listener error:', expect.any(Error))
    expect(statuses).toEqual([['a1', 'reconnecting']])
    expect(infos).toEqual([
      ['a1', { uid: 7, name: 'K-Relay' }],
      ['a1', { uid: '8', name: '' }],
    ])
    offMessage()
    offMessage()
    plugins.YvoEvents.emit('message', { addressId: 'a1', data: 'x' })
    expect(frames).toHaveLength(1)
  })
})

describe('NativeAudioService', () => {
  it('starts with the volume defaulting to 100 and mute as a bool, installing its listeners once', async () => {
    const audio = new NativeAudioService()
    await audio.start({ url: 'ws://h/audio' })
    await audio.start({ url: 'ws://h/audio', volumePercent: 40, muted: 1 as never })
    expect(plugins.YvoAudio.calls.map((c) => c.options)).toEqual([
      { url: 'ws://h/audio', volumePercent: 100, muted: false },
      { url: 'ws://h/audio', volumePercent: 40, muted: true },
    ])
    expect(plugins.YvoAudio.addListener).toHaveBeenCalledTimes(2)
    plugins.YvoAudio.fail('start', new Error('no player'))
    await expect(audio.start({ url: 'u' })).rejects.toThrow('no player')
  })

  it('logs a failed stop, ignores failed volume and mute changes, and resumes without the plugin', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const audio = new NativeAudioService()
    await audio.setVolume(55)
    await audio.setMuted(true)
    await audio.resume()
    expect(plugins.YvoAudio.calls).toEqual([
      { method: 'setVolume', options: { volumePercent: 55 } },
      { method: 'setMuted', options: { muted: true } },
    ])
    for (const m of ['stop', 'setVolume', 'setMuted']) plugins.YvoAudio.fail(m)
    await expect(audio.setVolume(1)).resolves.toBeUndefined()
    await expect(audio.setMuted(false)).resolves.toBeUndefined()
    expect(warn).not.toHaveBeenCalled()
    await expect(audio.stop()).resolves.toBeUndefined()
    expect(warn).toHaveBeenCalledWith('[Audio] stop failed', expect.any(Error))
  })

  it.each([
    ['connecting', 'connecting'],
    ['connected', 'connected'],
    ['playing', 'playing'],
    ['reconnecting', 'reconnecting'],
    ['error', 'error'],
    ['idle', 'disconnected'],
    ['buffering', 'disconnected'],
    [undefined, 'disconnected'],
  ])('maps the player status %s to %s', (status, expected) => {
    const audio = new NativeAudioService()
    const seen: string[] = []
    audio.onStatus((s) => seen.push(s))
    plugins.YvoAudio.emit('status', status === undefined ? {} : { status })
    expect(seen).toEqual([expected])
  })

  it('forwards mute changes as bools and logs throwing listeners', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const audio = new NativeAudioService()
    const seen: boolean[] = []
    audio.onMuteChanged(() => {
      throw new Error('x')
    })
    audio.onMuteChanged((m) => seen.push(m))
    audio.onStatus(() => {
      throw new Error('y')
    })
    plugins.YvoAudio.emit('muteChanged', { muted: true })
    plugins.YvoAudio.emit('muteChanged', {})
    plugins.YvoAudio.emit('status', { status: 'playing' })
    expect(seen).toEqual([true, false])
    expect(warn).toHaveBeenCalledWith('[Audio] mute listener error:', expect.any(Error))
    expect(warn).toHaveBeenCalledWith('[Audio] status listener error:', expect.any(Error))
  })
})

describe('NativeAprsService', () => {
  const request = { mycall: 'BG5ZZZ-7', passcode: '24229', rawPacket: 'BG5ZZZ-7>APRS::BG5ZZZ   :CONTROL' }

  it('sends with an empty tocall and a 20 s ack wait when not given, and answers the plugin result', async () => {
    const aprs = new NativeAprsService()
    expect(aprs.isAvailable()).toBe(true)
    const result = { success: true, type: 'ack', message: 'ok', raw: 'r', timestamp: 1 }
    plugins.YvoAprs.answer('sendCommand', result)
    expect(await aprs.sendCommand(request)).toEqual(result)
    await aprs.sendCommand({ ...request, tocall: 'BG5ZZZ-0', waitAck: 5 })
    expect(plugins.YvoAprs.calls.map((c) => c.options)).toEqual([
      { ...request, tocall: '', waitAck: 20 },
      { ...request, tocall: 'BG5ZZZ-0', waitAck: 5 },
    ])
    plugins.YvoAprs.fail('sendCommand', new Error('APRS-IS down'))
    await expect(aprs.sendCommand(request)).rejects.toThrow('APRS-IS down')
  })

  it('refuses outside a native Android host', async () => {
    installFakeHost({ platform: 'ios', plugins })
    const aprs = new NativeAprsService()
    expect(aprs.isAvailable()).toBe(false)
    await expect(aprs.sendCommand(request)).rejects.toThrow('YvoAprs 原生插件仅在 Android 端可用')
    expect(plugins.YvoAprs.calls).toEqual([])
  })
})

describe('NativeGridService', () => {
  it('asks by grid, answers the place or null, and passes failures on', async () => {
    const grid = new NativeGridService()
    plugins.YvoGrid.answer('gridToAddress', { grid: 'OM89', province: '浙江省', city: '杭州市', district: '西湖区' })
    expect(await grid.gridToAddress('OM89')).toMatchObject({ province: '浙江省', city: '杭州市' })
    expect(lastOptions(plugins.YvoGrid)).toEqual({ grid: 'OM89' })
    plugins.YvoGrid.answer('gridToAddress', null)
    expect(await grid.gridToAddress('JJ00')).toBeNull()
    plugins.YvoGrid.fail('gridToAddress', new Error('无效网格'))
    await expect(grid.gridToAddress('X')).rejects.toThrow('无效网格')
    await grid.clearCache()
    expect(methods(plugins.YvoGrid)).toContain('clearCache')
    plugins.YvoGrid.fail('clearCache', new Error('busy'))
    await expect(grid.clearCache()).rejects.toThrow('busy')
  })
})

describe('NativeBackgroundService', () => {
  it('hands over the notification settings, enables, then lifts the web view optimisations', async () => {
    await new NativeBackgroundService().enable()
    expect(methods(plugins.BackgroundMode)).toEqual(['setSettings', 'enable', 'disableWebViewOptimizations'])
    expect(plugins.BackgroundMode.calls[0].options).toEqual({
      title: 'YVO 音频播放中',
      text: '正在播放音频流...',
      subText: 'YVO Logs',
      bigText: true,
      resume: true,
      silent: true,
      hidden: false,
      color: '#1a73e8',
      channelName: 'YVO 音频播放',
      channelDescription: '保持音频流在后台持续播放',
      allowClose: true,
      closeTitle: '停止播放',
      showWhen: true,
      visibility: 'public',
      disableWebViewOptimization: true,
    })
    expect(plugins.BackgroundMode.calls[0].options).toBe(backgroundNotificationSettings)
  })

  it('stops at the first failure of enable and logs it at debug level only', async () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {})
    plugins.BackgroundMode.fail('enable')
    await expect(new NativeBackgroundService().enable()).resolves.toBeUndefined()
    expect(methods(plugins.BackgroundMode)).toEqual(['setSettings', 'enable'])
    expect(debug).toHaveBeenCalledWith('[NativeBackgroundService] enable 失败:', expect.any(Error))
  })

  it('disables even when restoring the optimisations fails, and logs a failed disable at debug level', async () => {
    const debug = vi.spyOn(console, 'debug').mockImplementation(() => {})
    plugins.BackgroundMode.fail('enableWebViewOptimizations')
    await new NativeBackgroundService().disable()
    expect(methods(plugins.BackgroundMode)).toEqual(['enableWebViewOptimizations', 'disable'])
    expect(debug).not.toHaveBeenCalled()
    plugins.BackgroundMode.fail('disable')
    await expect(new NativeBackgroundService().disable()).resolves.toBeUndefined()
    expect(debug).toHaveBeenCalledWith('[NativeBackgroundService] disable 失败:', expect.any(Error))
  })
})

describe('NativeLocationService', () => {
  it.each([
    [{ granted: true }, true],
    [{ granted: 'true' }, false],
    [{}, false],
    [null, false],
    [new Error('denied'), false],
  ])('reads the permission answer %j as %s for all three permission calls', async (answer, expected) => {
    const location = new NativeLocationService()
    for (const m of ['checkPermission', 'requestPermission', 'requestBackgroundPermission']) {
      if (answer instanceof Error) plugins.YvoLocation.fail(m, answer)
      else plugins.YvoLocation.answer(m, answer)
    }
    expect(await location.checkPermission()).toEqual({ granted: expected })
    expect(await location.requestPermission()).toBe(expected)
    expect(await location.requestBackgroundPermission()).toBe(expected)
  })

  it('answers the fix, or null on failure or without a position', async () => {
    const location = new NativeLocationService()
    plugins.YvoLocation.answer('getCurrentPosition', { latitude: 31.23, longitude: 121.47, accuracy: 8.5, altitude: 4 })
    expect(await location.getCurrentPosition()).toEqual({ latitude: 31.23, longitude: 121.47, accuracy: 8.5 })
    plugins.YvoLocation.answer('getCurrentPosition', { latitude: 31.23, longitude: 121.47 })
    expect(await location.getCurrentPosition()).toEqual({ latitude: 31.23, longitude: 121.47 })
    plugins.YvoLocation.answer('getCurrentPosition', null)
    expect(await location.getCurrentPosition()).toBeNull()
    plugins.YvoLocation.fail('getCurrentPosition', new Error('no fix'))
    expect(await location.getCurrentPosition()).toBeNull()
  })

  it('ignores a failed station config but passes foreground-service failures on', async () => {
    const location = new NativeLocationService()
    await location.setYvoConfig('ws://h/ws', 600)
    await location.startForegroundService('YVO 位置上报中', '间隔 10分钟，等待首次上报', 600)
    await location.stopForegroundService()
    expect(plugins.YvoLocation.calls).toEqual([
      { method: 'setYvoConfig', options: { url: 'ws://h/ws', intervalSeconds: 600 } },
      { method: 'startForegroundService', options: { title: 'YVO 位置上报中', text: '间隔 10分钟，等待首次上报', intervalSeconds: 600 } },
      { method: 'stopForegroundService', options: undefined },
    ])
    for (const m of ['setYvoConfig', 'startForegroundService', 'stopForegroundService']) plugins.YvoLocation.fail(m, new Error(m + ' down'))
    await expect(location.setYvoConfig('ws://h/ws', 600)).resolves.toBeUndefined()
    await expect(location.startForegroundService('t', 'x', 60)).rejects.toThrow('startForegroundService down')
    await expect(location.stopForegroundService()).rejects.toThrow('stopForegroundService down')
  })

  it('listens from construction and forwards only report events that carry numeric coordinates', () => {
    const location = new NativeLocationService()
    expect(plugins.YvoLocation.listenerCount('reportStatus')).toBe(1)
    const seen: unknown[] = []
    location.onReportStatus(() => {
      throw new Error('listener bug')
    })
    location.onReportStatus((e) => seen.push(e))
    const event = { message: '上报成功', success: true, time: '08:15:00', latitude: 30.1, longitude: 120.2, isYvoCoord: false }
    plugins.YvoLocation.emit('reportStatus', event)
    plugins.YvoLocation.emit('reportStatus', { ...event, latitude: '30.1' })
    plugins.YvoLocation.emit('reportStatus', { ...event, longitude: undefined })
    plugins.YvoLocation.emit('reportStatus', { latitude: 1, longitude: 2, isYvoCoord: true })
    expect(seen).toEqual([event, { message: '', success: false, time: '', latitude: 1, longitude: 2, isYvoCoord: true }])
  })
})

describe('NativeStorageService', () => {
  it('answers the stored text, null when missing or failing, and turns a failed write into a warning', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const storage = new NativeStorageService()
    plugins.Preferences.answer('get', (o: unknown) => ((o as { key: string }).key === 'yvo_audio_volume' ? { value: '80' } : { value: null }))
    expect(await storage.get('yvo_audio_volume')).toBe('80')
    expect(await storage.get('yvo_never_written')).toBeNull()
    expect(await storage.read('yvo_never_written')).toBeNull()
    plugins.Preferences.fail('get')
    expect(await storage.get('yvo_audio_volume')).toBeNull()
    await expect(storage.read('yvo_audio_volume')).rejects.toThrow()
    await storage.set('yvo_location_report_interval', '900')
    expect(lastOptions(plugins.Preferences)).toEqual({ key: 'yvo_location_report_interval', value: '900' })
    plugins.Preferences.fail('set')
    await expect(storage.set('k', 'v')).resolves.toBeUndefined()
    expect(warn).toHaveBeenCalledWith('[NativeStorageService] set failed:', expect.any(Error))
  })
})

describe('createNativeServices', () => {
  it('builds every member over its plugin with all four flags true', () => {
    const services = createNativeServices()
    expect(services.capabilities).toEqual({ hasNativeEvents: true, hasNativeAudio: true, hasNativeAprs: true, hasNativeLocation: true })
    expect(Object.isFrozen(services.capabilities)).toBe(true)
    expect(services.events).toBeInstanceOf(NativeEventsService)
    expect(services.audio).toBeInstanceOf(NativeAudioService)
    expect(services.aprs).toBeInstanceOf(NativeAprsService)
    expect(services.grid).toBeInstanceOf(NativeGridService)
    expect(services.background).toBeInstanceOf(NativeBackgroundService)
    expect(services.location).toBeInstanceOf(NativeLocationService)
    expect(services.storage).toBeInstanceOf(NativeStorageService)
    // Only the location member listens at once; events and audio wait for their first use.
    expect(plugins.YvoLocation.addListener).toHaveBeenCalledTimes(1)
    expect(plugins.YvoEvents.addListener).not.toHaveBeenCalled()
    expect(plugins.YvoAudio.addListener).not.toHaveBeenCalled()
  })
})
