// Stand-ins for what the location store reaches: the platform's location and
// storage members, the station's coordinate requests and the settings store's active
// station. Tests install them with vi.mock and steer them through these objects.
import { reactive } from 'vue'
import { vi } from 'vitest'
import type { PositionFix, ReportStatusEvent } from '../../platform/types'

export const fakeLocation = {
  granted: false,
  /** Whether the permission prompt grants what was not granted yet. */
  grantOnRequest: false,
  /** The fixes getCurrentPosition answers, in turn; the last one repeats. */
  fixes: [] as (PositionFix | null)[],
  /** When set, getCurrentPosition waits for this to resolve. */
  gate: null as Promise<void> | null,
  reportListeners: [] as ((event: ReportStatusEvent) => void)[],
  member: {
    checkPermission: vi.fn(async () => ({ granted: fakeLocation.granted })),
    requestPermission: vi.fn(async () => {
      fakeLocation.granted ||= fakeLocation.grantOnRequest
      return fakeLocation.granted
    }),
    requestBackgroundPermission: vi.fn(async () => fakeLocation.granted),
    getCurrentPosition: vi.fn(async () => {
      if (fakeLocation.gate) await fakeLocation.gate
      const fixes = fakeLocation.fixes
      return (fixes.length > 1 ? fixes.shift() : fixes[0]) ?? null
    }),
    setYvoConfig: vi.fn(async (_url: string, _interval: number) => {}),
    startForegroundService: vi.fn(async (_title: string, _text: string, _interval: number) => {}),
    stopForegroundService: vi.fn(async () => {}),
    onReportStatus: vi.fn((listener: (event: ReportStatusEvent) => void) => {
      fakeLocation.reportListeners.push(listener)
    }),
  },
  emit(event: ReportStatusEvent) {
    for (const listener of fakeLocation.reportListeners) listener(event)
  },
}

export const fakeStorage = new Map<string, string>()

export const fakePlatform = {
  location: fakeLocation.member,
  storage: {
    get: async (key: string) => fakeStorage.get(key) ?? null,
    set: async (key: string, value: string) => void fakeStorage.set(key, value),
  },
  capabilities: { hasNativeEvents: true, hasNativeAudio: true, hasNativeAprs: true, hasNativeLocation: true },
}

export const fakeStation = {
  coordinate: { latitude: 30.2741, longitude: 120.1551 } as unknown,
  getError: null as Error | null,
  setError: null as Error | null,
  /** Every request, as "get" or "set lat,lng", with the client's base URL. */
  requests: [] as string[],
  opened: [] as string[],
  closed: 0,
}

export class FakeStationClient {
  constructor(readonly baseUrl: string) {
    fakeStation.opened.push(baseUrl)
  }
  async getCoordinate() {
    fakeStation.requests.push('get')
    if (fakeStation.getError) throw fakeStation.getError
    return fakeStation.coordinate
  }
  async setCoordinate(latitude: number, longitude: number) {
    fakeStation.requests.push(`set ${latitude},${longitude}`)
    if (fakeStation.setError) throw fakeStation.setError
    fakeStation.coordinate = { latitude, longitude }
    return {}
  }
  close() {
    fakeStation.closed++
  }
}

export const fakeSettings = reactive({ yvoAddress: '', protocol: 'ws' })

export function resetLocationFakes(): void {
  fakeLocation.granted = false
  fakeLocation.grantOnRequest = false
  fakeLocation.fixes = []
  fakeLocation.gate = null
  fakeLocation.reportListeners = []
  for (const fn of Object.values(fakeLocation.member)) fn.mockClear()
  fakeStorage.clear()
  fakeStation.coordinate = { latitude: 30.2741, longitude: 120.1551 }
  fakeStation.getError = null
  fakeStation.setError = null
  fakeStation.requests = []
  fakeStation.opened = []
  fakeStation.closed = 0
  fakeSettings.yvoAddress = ''
  fakeSettings.protocol = 'ws'
}
