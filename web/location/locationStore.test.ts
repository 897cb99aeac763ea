import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { fakeLocation, fakePlatform, fakeSettings, fakeStation, fakeStorage, resetLocationFakes } from './testing/fakes'
import { METRES_PER_DEGREE } from './locationReport'
import { useLocationStore } from './locationStore'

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

// A fixed local date away from any daylight-saving change; every time below is local.
const at = (h: number, m: number, s: number) => new Date(2026, 0, 15, h, m, s)
const HOME = { latitude: 30, longitude: 120, accuracy: 5 }
const north = (metres: number, accuracy = 5) => ({ latitude: HOME.latitude + metres / METRES_PER_DEGREE, longitude: HOME.longitude, accuracy })
const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(at(12, 0, 0))
  resetLocationFakes()
  setActivePinia(createPinia())
  fakeLocation.granted = true
  fakeSettings.yvoAddress = '192.168.1.20:8080'
})

afterEach(() => {
  // The store watches the shared settings fake; a store of an earlier test must not answer.
  useLocationStore().$dispose()
  vi.useRealTimers()
})

describe('manual report', () => {
  it('sends a first fix without speed or movement checks, then shows what the station holds 5 s later', async () => {
    const store = useLocationStore()
    fakeLocation.fixes = [HOME]
    fakeStation.coordinate = { latitude: 1, longitude: 2 }
    expect(await store.reportLocation()).toBe(true)
    expect(fakeStation.requests).toEqual(['set 30,120'])
    expect(fakeStation.opened).toEqual(['ws://192.168.1.20:8080'])
    expect(fakeStation.closed).toBe(1)
    expect(store.lastReportResult).toBe('上报成功 (12:00:00)')
    expect(store.lastReportTime).toBe('12:00:00')
    expect(store.lastReportedPos).toEqual({ lat: 30, lng: 120 })
    expect(store.currentGps).toEqual({ lat: 30, lng: 120 })
    expect(store.reportingPhase).toBe('awaiting')
    expect(store.isManualReporting).toBe(false)

    vi.advanceTimersByTime(4999)
    expect(fakeStation.requests).toEqual(['set 30,120'])
    vi.advanceTimersByTime(1)
    await flush()
    expect(fakeStation.requests).toEqual(['set 30,120', 'get'])
    expect(store.yvoCoordinate).toEqual({ lat: 30, lng: 120 })
    expect(store.reportingPhase).toBe('')
  })

  it('goes through locating and reporting, and refuses a second report while one runs', async () => {
    const store = useLocationStore()
    let release!: () => void
    fakeLocation.gate = new Promise<void>((r) => (release = r))
    fakeLocation.fixes = [HOME]
    const first = store.reportLocation()
    expect(store.reportingPhase).toBe('locating')
    expect(store.lastReportResult).toBe('正在获取定位…')
    expect(store.isManualReporting).toBe(true)
    expect(await store.reportLocation()).toBe(false)
    release()
    expect(await first).toBe(true)
    expect(fakeLocation.member.getCurrentPosition).toHaveBeenCalledTimes(1)
  })

  it.each([
    ['31.4 m', 31.4, false, 'GPS 精度不足 (31m > 30m)'],
    ['30.6 m', 30.6, false, 'GPS 精度不足 (31m > 30m)'],
    ['exactly 30 m', 30, true, '上报成功 (12:00:00)'],
    ['no accuracy at all', undefined, true, '上报成功 (12:00:00)'],
  ])('with an accuracy of %s answers %s', async (_name, accuracy, answer, text) => {
    const store = useLocationStore()
    fakeLocation.fixes = [{ latitude: 30, longitude: 120, ...(accuracy === undefined ? {} : { accuracy }) }]
    expect(await store.reportLocation()).toBe(answer)
    expect(store.lastReportResult).toBe(text)
    expect(fakeStation.requests).toEqual(answer ? ['set 30,120'] : [])
    // The refused fix is still the phone's position.
    expect(store.currentGps).toEqual({ lat: 30, lng: 120 })
  })

  it.each([
    ['10 m in 60 s passes (0.2 m/s)', 10, 60, true, /^上报成功 \(12:01:00\)$/, true],
    ['4000 m in 60 s is refused at 66.7 m/s', 4000, 60, false, /^速度异常 \(66\.7 m\/s\)，疑似漂移，跳过上报$/, false],
    ['0.5 m is skipped and counts as done', 0.5, 60, true, /^位置未变化 \(偏移 0\.5m < 1m\)，跳过上报$/, false],
  ])('%s', async (_name, metres, seconds, answer, text, sent) => {
    const store = useLocationStore()
    fakeLocation.fixes = [HOME, north(metres)]
    expect(await store.reportLocation()).toBe(true)
    vi.setSystemTime(at(12, 0, seconds))
    expect(await store.reportLocation()).toBe(answer)
    expect(store.lastReportResult).toMatch(text)
    expect(fakeStation.requests).toHaveLength(sent ? 2 : 1)
    expect(store.lastReportTime).toBe(sent ? '12:01:00' : '12:00:00')
  })

  it('counts a report at 23:59:30 seen at 00:00:10 as 40 s ago', async () => {
    vi.setSystemTime(at(23, 59, 30))
    const store = useLocationStore()
    fakeLocation.fixes = [HOME, north(2400)]
    expect(await store.reportLocation()).toBe(true)
    vi.setSystemTime(new Date(2026, 0, 16, 0, 0, 10))
    expect(await store.reportLocation()).toBe(false)
    expect(store.lastReportResult).toBe('速度异常 (60.0 m/s)，疑似漂移，跳过上报')
  })

  it('measures speed from the last manual report, not from a later native report elsewhere', async () => {
    const store = useLocationStore()
    await store.init()
    fakeLocation.fixes = [HOME, north(1000)]
    expect(await store.reportLocation()).toBe(true)
    // The native service reported from somewhere else 5 s before the next manual report.
    vi.setSystemTime(at(12, 0, 55))
    fakeLocation.emit({ message: '自动上报成功', success: true, time: '12:00:55', latitude: 31, longitude: 121, isYvoCoord: false })
    expect(store.lastReportTime).toBe('12:00:55')
    vi.setSystemTime(at(12, 1, 0))
    // 1000 m in 60 s since the manual report: 16.7 m/s, well under the limit.
    expect(await store.reportLocation()).toBe(true)
    expect(store.lastReportResult).toBe('上报成功 (12:01:00)')
  })

  it.each([
    ['no fix', () => (fakeLocation.fixes = [null]), '获取 GPS 定位失败'],
    ['no station', () => (fakeSettings.yvoAddress = ''), '未配置 YVO 地址'],
    ['a failing station', () => (fakeStation.setError = new Error('YVO API Error: code 2')), '上报失败 (12:00:00): YVO API Error: code 2'],
  ])('answers false with %s', async (_name, arrange, text) => {
    const store = useLocationStore()
    fakeLocation.fixes = [HOME]
    arrange()
    expect(await store.reportLocation()).toBe(false)
    expect(store.lastReportResult).toBe(text)
    expect(store.reportingPhase).toBe('')
    expect(store.isManualReporting).toBe(false)
    expect(store.lastReportTime).toBe('')
    expect(fakeStation.closed).toBe(fakeStation.opened.length)
  })
})

describe('station coordinate and fixes', () => {
  it('reads the coordinate, ignores a non-numeric answer, and logs a failure', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    const store = useLocationStore()
    expect(await store.fetchYvoCoordinate()).toBe(true)
    expect(store.yvoCoordinate).toEqual({ lat: 30.2741, lng: 120.1551 })
    fakeStation.coordinate = { latitude: '31', longitude: 121 }
    expect(await store.fetchYvoCoordinate()).toBe(false)
    fakeStation.getError = new Error('Request timeout: config:getCordinate')
    expect(await store.fetchYvoCoordinate()).toBe(false)
    expect(error).toHaveBeenCalledWith('获取 YVO 坐标失败:', fakeStation.getError)
    expect(store.yvoCoordinate).toEqual({ lat: 30.2741, lng: 120.1551 })
    expect(fakeStation.closed).toBe(3)
    fakeSettings.yvoAddress = ''
    expect(await store.fetchYvoCoordinate()).toBe(false)
    expect(store.lastReportResult).toBe('未配置 YVO 地址')
  })

  it('asks for a fix only with the permission', async () => {
    const store = useLocationStore()
    fakeLocation.granted = false
    expect(await store.refreshGps()).toBe(false)
    expect(store.lastReportResult).toBe('未授予定位权限')
    expect(fakeLocation.member.getCurrentPosition).not.toHaveBeenCalled()
    fakeLocation.granted = true
    fakeLocation.fixes = [{ latitude: 31.5, longitude: 121.5, accuracy: 3 }]
    expect(await store.refreshGps()).toBe(true)
    expect(store.currentGps).toEqual({ lat: 31.5, lng: 121.5 })
  })

  it('takes native report events into the status, the station coordinate or the last report', async () => {
    const store = useLocationStore()
    await store.init()
    fakeLocation.emit({ message: 'YVO 坐标已读取', success: true, time: '12:00:01', latitude: 31, longitude: 121, isYvoCoord: true })
    expect(store.yvoCoordinate).toEqual({ lat: 31, lng: 121 })
    expect(store.lastReportTime).toBe('')
    fakeLocation.emit({ message: '上报失败: 超时', success: false, time: '12:00:02', latitude: 32, longitude: 122, isYvoCoord: false })
    expect(store.lastReportResult).toBe('上报失败: 超时')
    expect(store.lastReportTime).toBe('')
    fakeLocation.emit({ message: '自动上报成功', success: true, time: '12:00:03', latitude: 33, longitude: 123, isYvoCoord: false })
    expect(store.lastReportTime).toBe('12:00:03')
    expect(store.currentGps).toEqual({ lat: 33, lng: 123 })
    expect(store.yvoCoordinate).toEqual({ lat: 31, lng: 121 })
    // Registered once however often the page opens.
    await store.init()
    expect(fakeLocation.member.onReportStatus).toHaveBeenCalledTimes(1)
  })
})

describe('automatic reporting', () => {
  const started = () => fakeLocation.member.startForegroundService.mock.calls

  it('switches on with the permission: the station URL and the service with its notification text', async () => {
    const store = useLocationStore()
    fakeLocation.granted = false
    fakeLocation.grantOnRequest = true
    await store.toggleEnabled()
    expect(store.enabled).toBe(true)
    expect(fakeStorage.get('yvo_location_report_enabled')).toBe('true')
    expect(fakeLocation.member.setYvoConfig).toHaveBeenCalledWith('ws://192.168.1.20:8080/ws', 600)
    expect(started()).toEqual([['YVO 位置上报中', '间隔 10分钟，等待首次上报', 600]])
    expect(store.isReporting).toBe(true)
    await store.toggleEnabled()
    expect(store.isReporting).toBe(false)
    expect(fakeLocation.member.stopForegroundService).toHaveBeenCalledTimes(1)
    expect(fakeStorage.get('yvo_location_report_enabled')).toBe('false')
  })

  it('stays off when the permission prompt is refused', async () => {
    const store = useLocationStore()
    fakeLocation.granted = false
    fakeLocation.grantOnRequest = false
    await store.toggleEnabled()
    expect(store.enabled).toBe(false)
    expect(fakeStorage.get('yvo_location_report_enabled')).toBe('false')
    expect(store.lastReportResult).toBe('需要授予定位权限后才能开启自动上报')
    expect(started()).toEqual([])
  })

  it('restarts the running service on a new interval and ignores indexes that are no option', async () => {
    const store = useLocationStore()
    await store.toggleEnabled()
    await store.setIntervalByIndex(8)
    expect(store.intervalSeconds).toBe(900)
    expect(fakeStorage.get('yvo_location_report_interval')).toBe('900')
    expect(fakeLocation.member.stopForegroundService).toHaveBeenCalledTimes(1)
    expect(started().at(-1)).toEqual(['YVO 位置上报中', '间隔 15分钟，等待首次上报', 900])
    for (const index of [-1, 11, 2.5, Number.NaN]) await store.setIntervalByIndex(index)
    expect(store.intervalSeconds).toBe(900)
    expect(started()).toHaveLength(2)
    expect(store.getIntervalIndex()).toBe(8)
  })

  /** Whether the service was last started rather than stopped. */
  const serviceRuns = () => {
    const last = (fn: { mock: { invocationCallOrder: number[] } }) => Math.max(0, ...fn.mock.invocationCallOrder)
    return last(fakeLocation.member.startForegroundService) > last(fakeLocation.member.stopForegroundService)
  }

  it.each([
    ['on, off', 2, 0, false],
    ['on, off while the first asks for the permission', 2, 2, false],
    ['on, off, on', 3, 0, true],
    ['on, off, on, off while each asks for the permission', 4, 2, false],
  ])('switches made in quick succession are carried out in turn and the last wins: %s', async (_label, presses, gap, on) => {
    fakeLocation.granted = true
    const store = useLocationStore()
    const runs: Promise<void>[] = []
    for (let i = 0; i < presses; i++) {
      runs.push(store.toggleEnabled())
      for (let j = 0; j < gap; j++) await Promise.resolve()
    }
    await Promise.all(runs)
    await flush()
    expect(store.enabled).toBe(on)
    expect(store.isReporting).toBe(on)
    expect(serviceRuns()).toBe(on)
    expect(fakeStorage.get('yvo_location_report_enabled')).toBe(String(on))
  })

  /** Holds the member's next call until the returned release is called. */
  const holdNext = (fn: { mockImplementationOnce: (impl: () => Promise<never>) => unknown }, answer: unknown) => {
    let release = () => {}
    const held = new Promise<void>((resolve) => (release = resolve))
    fn.mockImplementationOnce((async () => {
      await held
      return answer
    }) as () => Promise<never>)
    return () => release()
  }

  it.each([
    [
      'start-up reads the permission',
      async (store: ReturnType<typeof useLocationStore>) => {
        fakeStorage.set('yvo_location_report_enabled', 'true')
        const release = holdNext(fakeLocation.member.checkPermission, { granted: true })
        const run = store.init()
        await flush()
        expect(fakeLocation.member.checkPermission).toHaveBeenCalledTimes(1)
        return { release, run }
      },
    ],
    [
      'a station appears and the permission is read',
      async (store: ReturnType<typeof useLocationStore>) => {
        fakeStorage.set('yvo_location_report_enabled', 'true')
        fakeSettings.yvoAddress = ''
        await store.init()
        const release = holdNext(fakeLocation.member.checkPermission, { granted: true })
        fakeSettings.yvoAddress = '10.0.0.5'
        await nextTick()
        return { release, run: flush() }
      },
    ],
    [
      'a new interval restarts the service',
      async (store: ReturnType<typeof useLocationStore>) => {
        await store.toggleEnabled()
        const release = holdNext(fakeLocation.member.stopForegroundService, undefined)
        const run = store.setIntervalByIndex(8)
        await flush()
        return { release, run }
      },
    ],
  ])('a switch-off while %s leaves the service stopped', async (_label, begin) => {
    fakeLocation.granted = true
    const store = useLocationStore()
    const { release, run } = await begin(store)
    expect(store.enabled).toBe(true)
    const off = store.toggleEnabled()
    await flush()
    release()
    await Promise.all([run, off])
    await flush()
    expect(store.enabled).toBe(false)
    expect(store.isReporting).toBe(false)
    expect(serviceRuns()).toBe(false)
    expect(fakeStorage.get('yvo_location_report_enabled')).toBe('false')
  })

  it('gives a running service the new station when the active station changes', async () => {
    const store = useLocationStore()
    await store.toggleEnabled()
    fakeSettings.yvoAddress = '10.0.0.9:8080'
    await nextTick()
    await flush()
    expect(fakeLocation.member.setYvoConfig).toHaveBeenLastCalledWith('ws://10.0.0.9:8080/ws', 600)
    expect(store.isReporting).toBe(true)
    await store.toggleEnabled()
    fakeSettings.yvoAddress = '10.0.0.10'
    await nextTick()
    await flush()
    expect(fakeLocation.member.setYvoConfig).not.toHaveBeenCalledWith('ws://10.0.0.10/ws', 600)
  })

  it('logs failed service calls and still counts the service as started', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    fakeLocation.member.setYvoConfig.mockRejectedValueOnce(new Error('a'))
    fakeLocation.member.startForegroundService.mockRejectedValueOnce(new Error('b'))
    fakeLocation.member.stopForegroundService.mockRejectedValueOnce(new Error('c'))
    const store = useLocationStore()
    await store.toggleEnabled()
    expect(store.isReporting).toBe(true)
    await store.stopReporting()
    expect(store.isReporting).toBe(false)
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      '[locationStore] setYvoConfig failed:',
      '[locationStore] 启动前台服务失败:',
      '[locationStore] 停止前台服务失败:',
    ])
    fakeLocation.granted = false
    const fresh = (setActivePinia(createPinia()), useLocationStore())
    // Switched on in the stored choice, the permission since withdrawn.
    await fresh.init()
    await fresh.startReporting()
    expect(warn).toHaveBeenLastCalledWith('[locationStore] 定位权限未授予，无法启动上报')
    expect(fresh.isReporting).toBe(false)
  })
})

describe('init', () => {
  it('reads the stored choice, asks the permissions, takes a fix, reads the station and starts the service once', async () => {
    fakeStorage.set('yvo_location_report_enabled', 'true')
    fakeStorage.set('yvo_location_report_interval', '120')
    fakeLocation.granted = false
    fakeLocation.grantOnRequest = true
    fakeLocation.fixes = [HOME]
    const store = useLocationStore()
    await store.init()
    await flush()
    expect(store.enabled).toBe(true)
    expect(store.intervalSeconds).toBe(120)
    expect(fakeLocation.member.requestPermission).toHaveBeenCalledTimes(1)
    expect(fakeLocation.member.requestBackgroundPermission).toHaveBeenCalledTimes(1)
    expect(store.currentGps).toEqual({ lat: 30, lng: 120 })
    expect(store.yvoCoordinate).toEqual({ lat: 30.2741, lng: 120.1551 })
    expect(fakeLocation.member.startForegroundService).toHaveBeenCalledWith('YVO 位置上报中', '间隔 2分钟，等待首次上报', 120)
    await store.init()
    expect(fakeLocation.member.startForegroundService).toHaveBeenCalledTimes(1)
    expect(fakeLocation.member.requestBackgroundPermission).toHaveBeenCalledTimes(2)
  })

  it.each([
    ['switched off in an earlier run', 'false', 1],
    ['never switched on', null, 0],
  ])('stops a service left running while reporting is off: %s', async (_label, stored, stops) => {
    fakeLocation.granted = true
    if (stored !== null) fakeStorage.set('yvo_location_report_enabled', stored)
    const store = useLocationStore()
    await store.init()
    await store.init()
    expect(fakeLocation.member.stopForegroundService).toHaveBeenCalledTimes(stops)
    expect(fakeLocation.member.startForegroundService).not.toHaveBeenCalled()
    expect(store.isReporting).toBe(false)
  })

  it.each([
    ['45', 600],
    ['900', 900],
    ['abc', 600],
  ])('takes a stored interval of %s as %i', async (text, seconds) => {
    fakeStorage.set('yvo_location_report_interval', text)
    const store = useLocationStore()
    await store.init()
    expect(store.intervalSeconds).toBe(seconds)
  })

  it('starts the service once a station is configured, when there was none at start', async () => {
    fakeStorage.set('yvo_location_report_enabled', 'true')
    fakeSettings.yvoAddress = ''
    const store = useLocationStore()
    await store.init()
    expect(fakeLocation.member.startForegroundService).not.toHaveBeenCalled()
    fakeSettings.yvoAddress = '10.0.0.5'
    await nextTick()
    await flush()
    expect(fakeLocation.member.setYvoConfig).toHaveBeenCalledWith('ws://10.0.0.5/ws', 600)
    expect(fakeLocation.member.startForegroundService).toHaveBeenCalledTimes(1)
    fakeSettings.yvoAddress = '10.0.0.6'
    await nextTick()
    await flush()
    expect(fakeLocation.member.startForegroundService).toHaveBeenCalledTimes(1)
  })

  it('on the desktop reads the two keys and starts nothing', async () => {
    const { WebLocationService } = await import('../platform/webMembers')
    const web = new WebLocationService()
    const spies = (['getCurrentPosition', 'setYvoConfig', 'startForegroundService', 'stopForegroundService'] as const).map((m) => vi.spyOn(web, m))
    const saved = fakePlatform.location
    fakePlatform.location = web as unknown as typeof saved
    try {
      fakeStorage.set('yvo_location_report_enabled', 'true')
      fakeStorage.set('yvo_location_report_interval', '900')
      const store = useLocationStore()
      await store.init()
      await store.init()
      await flush()
      expect(store.enabled).toBe(true)
      expect(store.intervalSeconds).toBe(900)
      expect(store.isReporting).toBe(false)
      expect(store.permissionGranted).toBe(false)
      expect(store.currentGps).toBeNull()
      expect(store.yvoCoordinate).toBeNull()
      expect(store.lastReportResult).toBe('')
      for (const spy of spies) expect(spy).not.toHaveBeenCalled()
      expect(fakeStation.opened).toEqual([])
    } finally {
      fakePlatform.location = saved
    }
  })
})

describe('interval lookups', () => {
  it('indexes and labels the options, with 600 s for anything else', () => {
    const store = useLocationStore()
    expect(store.getIntervalIndex()).toBe(7)
    expect(store.formatInterval(60)).toBe('1分钟')
    expect(store.formatInterval(45)).toBe('45秒')
    expect(store.INTERVAL_OPTIONS.map((o) => o.value)).toEqual([10, 15, 30, 60, 120, 180, 300, 600, 900, 1200, 1800])
  })
})
