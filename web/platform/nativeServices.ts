// The Android host's service set: thin wrappers around the app's native plugins. The
// plugins do the long-running work (sockets that survive a dark screen, the media
// player, the position service); the wrappers only shape what goes in and out and
// turn plugin failures into the member contracts: some reach the caller, the rest
// become a warning, a null or a false.
import { getHostPlatform, isNativeHost, requireHostPlugin } from './host'
import { ListenerSet } from './listeners'
import type {
  AudioStatus,
  AprsSendRequest,
  AprsService,
  AudioService,
  AudioStartOptions,
  BackgroundKeepAlive,
  EventsConnectionConfig,
  EventsService,
  EventsSnapshot,
  EventsStatus,
  GridAddress,
  GridService,
  KeyValueStorage,
  LocationPermissionState,
  LocationService,
  PlatformCapabilities,
  PlatformServices,
  PositionFix,
  ReportStatusEvent,
  ServerInfo,
  Unsubscribe,
} from './types'

export const NATIVE_CAPABILITIES: Readonly<PlatformCapabilities> = Object.freeze({
  hasNativeEvents: true,
  hasNativeAudio: true,
  hasNativeAprs: true,
  hasNativeLocation: true,
})

export const NATIVE_APRS_UNAVAILABLE = 'YvoAprs 原生插件仅在 Android 端可用'
export const DEFAULT_APRS_WAIT_ACK = 20

/** Shown by the host while live audio keeps playing in the background. */
export const backgroundNotificationSettings = Object.freeze({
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

type Listener<T> = (data: T) => void

interface EventSource {
  addListener(event: string, listener: Listener<never>): unknown
}

/** Adds a plugin listener for the page's life; the host may answer a handle or a promise of one. */
function listen<T>(pluginName: string, source: () => EventSource, event: string, listener: Listener<T>): void {
  try {
    const answer = source().addListener(event, listener as Listener<never>)
    if (answer && typeof (answer as Promise<unknown>).then === 'function') {
      ;(answer as Promise<unknown>).then(undefined, (err: unknown) => console.warn(`[${pluginName}] addListener(${event}) failed:`, err))
    }
  } catch (err) {
    console.warn(`[${pluginName}] addListener(${event}) failed:`, err)
  }
}

const present = (value: unknown) => value !== undefined && value !== null && value !== ''
const record = (value: unknown): Record<string, unknown> =>
  value && typeof value === 'object' ? (value as Record<string, unknown>) : {}

// ---- events ----

interface EventsPlugin extends EventSource {
  connect(options: { addressId: string; url: string; apiUrl: string }): Promise<unknown>
  disconnect(options: { addressId: string }): Promise<unknown>
  disconnectAll(): Promise<unknown>
  setPrimary(options: { addressId: string }): Promise<unknown>
  refreshServerInfo(options: { addressId: string }): Promise<unknown>
  getSnapshot(options: { addressId?: string }): Promise<{ connections?: unknown }>
  updateServerName(options: { addressId: string; name: string }): Promise<unknown>
}

export class NativeEventsService implements EventsService {
  private readonly messageListeners = new ListenerSet<[string, string]>('[Events] msg')
  private readonly statusListeners = new ListenerSet<[string, EventsStatus]>('[Events] status')
  private readonly infoListeners = new ListenerSet<[string, ServerInfo]>('[Events] info')
  private listening = false

  private plugin(): EventsPlugin {
    return requireHostPlugin<EventsPlugin>('YvoEvents')
  }

  private installListeners(): void {
    if (this.listening) return
    this.listening = true
    const source = () => this.plugin()
    listen<{ addressId?: string; data?: string }>('YvoEvents', source, 'message', (e) => {
      if (present(e?.addressId)) this.messageListeners.emit(String(e.addressId), e.data as string)
    })
    listen<{ addressId?: string; status?: EventsStatus }>('YvoEvents', source, 'status', (e) => {
      if (present(e?.addressId)) this.statusListeners.emit(String(e.addressId), e.status as EventsStatus)
    })
    listen<{ addressId?: string; uid?: number | string; name?: string }>('YvoEvents', source, 'serverInfo', (e) => {
      if (!present(e?.addressId) || !present(e?.uid)) return
      this.infoListeners.emit(String(e.addressId), { uid: e.uid as number | string, name: typeof e.name === 'string' ? e.name : '' })
    })
  }

  async connect(config: EventsConnectionConfig): Promise<void> {
    this.installListeners()
    await this.plugin().connect({ addressId: config.addressId, url: config.url, apiUrl: config.apiUrl })
  }

  async disconnect(addressId: string): Promise<void> {
    try {
      await this.plugin().disconnect({ addressId })
    } catch (err) {
      console.warn('[Events] disconnect(' + addressId + ') failed', err)
    }
  }

  async disconnectAll(): Promise<void> {
    try {
      await this.plugin().disconnectAll()
    } catch (err) {
      console.warn('[Events] disconnectAll failed', err)
    }
  }

  async setPrimary(addressId: string): Promise<void> {
    try {
      await this.plugin().setPrimary({ addressId: addressId || '' })
    } catch {
      // the native service keeps its previous primary
    }
  }

  async refreshServerInfo(addressId: string): Promise<void> {
    try {
      await this.plugin().refreshServerInfo({ addressId })
    } catch {
      // the next poll reports the relay anyway
    }
  }

  async getSnapshot(addressId?: string): Promise<EventsSnapshot> {
    try {
      const answer = await this.plugin().getSnapshot(addressId ? { addressId } : {})
      const connections = record(answer).connections
      return { connections: Array.isArray(connections) ? connections : [] }
    } catch (err) {
      console.warn('[Events] getSnapshot failed', err)
      return { connections: [] }
    }
  }

  async updateServerName(addressId: string, name: string): Promise<void> {
    if (!addressId || !name) return
    try {
      await this.plugin().updateServerName({ addressId, name })
    } catch {
      // only the notification text is affected
    }
  }

  onMessage(listener: (addressId: string, frame: string) => void): Unsubscribe {
    this.installListeners()
    return this.messageListeners.add(listener)
  }

  onStatus(listener: (addressId: string, status: EventsStatus) => void): Unsubscribe {
    this.installListeners()
    return this.statusListeners.add(listener)
  }

  onServerInfo(listener: (addressId: string, server: ServerInfo) => void): Unsubscribe {
    this.installListeners()
    return this.infoListeners.add(listener)
  }
}

// ---- audio ----

interface AudioPlugin extends EventSource {
  start(options: { url: string; volumePercent: number; muted: boolean }): Promise<unknown>
  stop(): Promise<unknown>
  setVolume(options: { volumePercent: number }): Promise<unknown>
  setMuted(options: { muted: boolean }): Promise<unknown>
}

const KEPT_AUDIO_STATUSES: readonly AudioStatus[] = ['connecting', 'connected', 'playing', 'reconnecting', 'error']

/** The player's status text as the audio store knows it; anything unknown is "disconnected". */
export function toAudioStatus(status: unknown): AudioStatus {
  return KEPT_AUDIO_STATUSES.includes(status as AudioStatus) ? (status as AudioStatus) : 'disconnected'
}

export class NativeAudioService implements AudioService<AudioStatus> {
  private readonly statusListeners = new ListenerSet<[AudioStatus]>('[Audio] status')
  private readonly muteListeners = new ListenerSet<[boolean]>('[Audio] mute')
  private listening = false

  private plugin(): AudioPlugin {
    return requireHostPlugin<AudioPlugin>('YvoAudio')
  }

  private installListeners(): void {
    if (this.listening) return
    this.listening = true
    const source = () => this.plugin()
    listen<{ status?: unknown }>('YvoAudio', source, 'status', (e) => this.statusListeners.emit(toAudioStatus(e?.status)))
    listen<{ muted?: unknown }>('YvoAudio', source, 'muteChanged', (e) => this.muteListeners.emit(Boolean(e?.muted)))
  }

  async start(options: AudioStartOptions): Promise<void> {
    this.installListeners()
    await this.plugin().start({
      url: options.url,
      volumePercent: options.volumePercent ?? 100,
      muted: Boolean(options.muted),
    })
  }

  async stop(): Promise<void> {
    try {
      await this.plugin().stop()
    } catch (err) {
      console.warn('[Audio] stop failed', err)
    }
  }

  async setVolume(volumePercent: number): Promise<void> {
    try {
      await this.plugin().setVolume({ volumePercent })
    } catch {
      // the player keeps its volume
    }
  }

  async setMuted(muted: boolean): Promise<void> {
    try {
      await this.plugin().setMuted({ muted })
    } catch {
      // the player keeps its mute state and reports it through muteChanged
    }
  }

  /** The native player keeps playing in the background; nothing to resume. */
  async resume(): Promise<void> {}

  onStatus(listener: (status: AudioStatus) => void): Unsubscribe {
    this.installListeners()
    return this.statusListeners.add(listener)
  }

  onMuteChanged(listener: (muted: boolean) => void): Unsubscribe {
    this.installListeners()
    return this.muteListeners.add(listener)
  }
}

// ---- APRS ----

interface AprsPlugin {
  sendCommand(options: { mycall: string; passcode: string; tocall: string; rawPacket: string; waitAck: number }): Promise<unknown>
}

export class NativeAprsService implements AprsService {
  isAvailable(): boolean {
    return isNativeHost() && getHostPlatform() === 'android'
  }

  async sendCommand(request: AprsSendRequest): Promise<unknown> {
    if (!this.isAvailable()) throw new Error(NATIVE_APRS_UNAVAILABLE)
    return requireHostPlugin<AprsPlugin>('YvoAprs').sendCommand({
      mycall: request.mycall,
      passcode: request.passcode,
      tocall: request.tocall ?? '',
      rawPacket: request.rawPacket,
      waitAck: typeof request.waitAck === 'number' ? request.waitAck : DEFAULT_APRS_WAIT_ACK,
    })
  }
}

// ---- grid ----

interface GridPlugin {
  gridToAddress(options: { grid: string }): Promise<unknown>
  clearCache(): Promise<unknown>
}

export class NativeGridService implements GridService {
  private plugin(): GridPlugin {
    return requireHostPlugin<GridPlugin>('YvoGrid')
  }

  async gridToAddress(locator: string): Promise<GridAddress | null> {
    const answer = await this.plugin().gridToAddress({ grid: locator })
    return answer && typeof answer === 'object' ? (answer as GridAddress) : null
  }

  async clearCache(): Promise<void> {
    await this.plugin().clearCache()
  }
}

// ---- background ----

interface BackgroundModePlugin {
  setSettings(settings: typeof backgroundNotificationSettings): Promise<unknown>
  enable(): Promise<unknown>
  disable(): Promise<unknown>
  disableWebViewOptimizations(): Promise<unknown>
  enableWebViewOptimizations(): Promise<unknown>
}

export class NativeBackgroundService implements BackgroundKeepAlive {
  private plugin(): BackgroundModePlugin {
    return requireHostPlugin<BackgroundModePlugin>('BackgroundMode')
  }

  async enable(): Promise<void> {
    try {
      const plugin = this.plugin()
      await plugin.setSettings(backgroundNotificationSettings)
      await plugin.enable()
      await plugin.disableWebViewOptimizations()
    } catch (err) {
      console.debug('[NativeBackgroundService] enable 失败:', err)
    }
  }

  async disable(): Promise<void> {
    try {
      await this.plugin().enableWebViewOptimizations()
    } catch {
      // the host turns its optimisations back on by itself once disabled
    }
    try {
      await this.plugin().disable()
    } catch (err) {
      console.debug('[NativeBackgroundService] disable 失败:', err)
    }
  }
}

// ---- location ----

interface LocationPlugin extends EventSource {
  checkPermission(): Promise<{ granted?: unknown }>
  requestPermission(): Promise<{ granted?: unknown }>
  requestBackgroundPermission(): Promise<{ granted?: unknown }>
  getCurrentPosition(): Promise<PositionFix>
  setYvoConfig(options: { url: string; intervalSeconds: number }): Promise<unknown>
  startForegroundService(options: { title: string; text: string; intervalSeconds: number }): Promise<unknown>
  stopForegroundService(): Promise<unknown>
}

const isCoordinate = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value)

/** A plugin "reportStatus" event as the store reads it, or null when it carries no position. */
export function toReportStatusEvent(raw: unknown): ReportStatusEvent | null {
  const e = record(raw)
  if (!isCoordinate(e.latitude) || !isCoordinate(e.longitude)) return null
  return {
    message: typeof e.message === 'string' ? e.message : '',
    success: e.success === true,
    time: typeof e.time === 'string' ? e.time : '',
    latitude: e.latitude,
    longitude: e.longitude,
    isYvoCoord: e.isYvoCoord === true,
  }
}

export class NativeLocationService implements LocationService {
  private readonly reportListeners: ((event: ReportStatusEvent) => void)[] = []

  constructor() {
    listen<unknown>('YvoLocation', () => this.plugin(), 'reportStatus', (raw) => {
      const event = toReportStatusEvent(raw)
      if (!event) return
      for (const listener of [...this.reportListeners]) {
        try {
          listener(event)
        } catch {
          // a failing listener must not keep the event from the others
        }
      }
    })
  }

  private plugin(): LocationPlugin {
    return requireHostPlugin<LocationPlugin>('YvoLocation')
  }

  private async granted(ask: () => Promise<{ granted?: unknown }>): Promise<boolean> {
    try {
      return record(await ask()).granted === true
    } catch {
      return false
    }
  }

  async checkPermission(): Promise<LocationPermissionState> {
    return { granted: await this.granted(() => this.plugin().checkPermission()) }
  }

  requestPermission(): Promise<boolean> {
    return this.granted(() => this.plugin().requestPermission())
  }

  requestBackgroundPermission(): Promise<boolean> {
    return this.granted(() => this.plugin().requestBackgroundPermission())
  }

  async getCurrentPosition(): Promise<PositionFix | null> {
    try {
      const fix = record(await this.plugin().getCurrentPosition())
      // An answer without a position is no fix.
      if (!isCoordinate(fix.latitude) || !isCoordinate(fix.longitude)) return null
      const accuracy = typeof fix.accuracy === 'number' ? fix.accuracy : undefined
      return accuracy === undefined ? { latitude: fix.latitude, longitude: fix.longitude } : { latitude: fix.latitude, longitude: fix.longitude, accuracy }
    } catch {
      return null
    }
  }

  async setYvoConfig(url: string, intervalSeconds: number): Promise<void> {
    try {
      await this.plugin().setYvoConfig({ url, intervalSeconds })
    } catch {
      // the service keeps reporting to the station it knew
    }
  }

  async startForegroundService(title: string, text: string, intervalSeconds: number): Promise<void> {
    await this.plugin().startForegroundService({ title, text, intervalSeconds })
  }

  async stopForegroundService(): Promise<void> {
    await this.plugin().stopForegroundService()
  }

  onReportStatus(listener: (event: ReportStatusEvent) => void): void {
    this.reportListeners.push(listener)
  }
}

// ---- storage ----

interface PreferencesPlugin {
  get(options: { key: string }): Promise<{ value?: unknown }>
  set(options: { key: string; value: string }): Promise<unknown>
}

export class NativeStorageService implements KeyValueStorage {
  private plugin(): PreferencesPlugin {
    return requireHostPlugin<PreferencesPlugin>('Preferences')
  }

  async get(key: string): Promise<string | null> {
    try {
      return await this.read(key)
    } catch {
      return null
    }
  }

  async read(key: string): Promise<string | null> {
    const value = record(await this.plugin().get({ key })).value
    return typeof value === 'string' ? value : null
  }

  async set(key: string, value: string): Promise<void> {
    try {
      await this.plugin().set({ key, value })
    } catch (err) {
      console.warn('[NativeStorageService] set failed:', err)
    }
  }
}

export function createNativeServices(): PlatformServices {
  // Built in this order; the location member listens to its plugin from here on.
  const events = new NativeEventsService()
  const audio = new NativeAudioService()
  const aprs = new NativeAprsService()
  const grid = new NativeGridService()
  const background = new NativeBackgroundService()
  const location = new NativeLocationService()
  const storage = new NativeStorageService()
  return { events, audio, aprs, grid, background, location, storage, capabilities: Object.freeze({ ...NATIVE_CAPABILITIES }) }
}
