// The small members of the web/desktop service set. The desktop and browsers have
// no direct APRS path and no location service, so those members are inert.
import type {
  AprsSendRequest,
  AprsService,
  BackgroundKeepAlive,
  KeyValueStorage,
  LocationPermissionState,
  LocationService,
  PositionFix,
  ReportStatusEvent,
} from './types'

export const WEB_APRS_UNSUPPORTED = 'Web 端不支持 APRS 直连，请使用 WebSocket 中转服务器'

export class WebAprsService implements AprsService {
  isAvailable(): boolean {
    return false
  }

  async sendCommand(_request: AprsSendRequest): Promise<never> {
    throw new Error(WEB_APRS_UNSUPPORTED)
  }
}

interface WakeLockHandle {
  readonly released?: boolean
  release(): Promise<void>
}

interface WakeLockApi {
  request(type: 'screen'): Promise<WakeLockHandle>
}

/** Keeps the screen awake while live audio plays. */
export class BackgroundService implements BackgroundKeepAlive {
  private handle: WakeLockHandle | null = null

  async enable(): Promise<void> {
    try {
      if (typeof document === 'undefined' || document.visibilityState !== 'visible') return
      const wakeLock = (globalThis.navigator as { wakeLock?: WakeLockApi } | undefined)?.wakeLock
      if (!wakeLock || typeof wakeLock.request !== 'function') return
      // A second enable must not orphan a lock that disable could then never release.
      if (this.handle && this.handle.released !== true) return
      this.handle = await wakeLock.request('screen')
    } catch (err) {
      console.debug('[BackgroundService] WakeLock 请求失败:', err)
    }
  }

  async disable(): Promise<void> {
    const handle = this.handle
    if (!handle) return
    this.handle = null
    try {
      await handle.release()
    } catch {
      // The web view may already have dropped it when the page was hidden.
    }
  }
}

export class WebLocationService implements LocationService {
  async checkPermission(): Promise<LocationPermissionState> {
    return { granted: false }
  }
  async requestPermission(): Promise<boolean> {
    return false
  }
  async requestBackgroundPermission(): Promise<boolean> {
    return false
  }
  async getCurrentPosition(): Promise<PositionFix | null> {
    return null
  }
  async setYvoConfig(_url: string, _intervalSeconds: number): Promise<void> {}
  async startForegroundService(_title: string, _text: string, _intervalSeconds: number): Promise<void> {}
  async stopForegroundService(): Promise<void> {}
  onReportStatus(_listener: (event: ReportStatusEvent) => void): void {}
}

export class WebStorageService implements KeyValueStorage {
  async get(key: string): Promise<string | null> {
    try {
      return await this.read(key)
    } catch {
      return null
    }
  }

  async read(key: string): Promise<string | null> {
    return globalThis.localStorage.getItem(key)
  }

  async set(key: string, value: string): Promise<void> {
    try {
      globalThis.localStorage.setItem(key, value)
    } catch (err) {
      console.warn('[WebStorageService] set failed:', err)
    }
  }
}
