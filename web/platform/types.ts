// The contracts every host's platform service set satisfies. Stores and pages
// depend on these shapes only, never on a concrete set.
import type { GridAddress } from './gridService'

export type { GridAddress }

/** What the `audio` member reports about the live stream. */
export type AudioStatus =
  | 'connecting'
  | 'connected'
  | 'playing'
  | 'reconnecting'
  | 'error'
  | 'disconnected'
  | 'idle'

/** Flags telling callers which members are native; constant for the page's life. */
export interface PlatformCapabilities {
  hasNativeEvents: boolean
  hasNativeAudio: boolean
  hasNativeAprs: boolean
  hasNativeLocation: boolean
}

/** Unregisters the listener it was returned for; calling it again is harmless. */
export type Unsubscribe = () => void

export interface EventsConnectionConfig {
  /** "single" or an address-book entry id. */
  addressId: string
  /** The address's "/events" socket URL. */
  url: string
  /** The address's "/ws" URL. */
  apiUrl: string
}

export type EventsStatus = 'connected' | 'reconnecting' | 'disconnected'

export interface EventsSnapshot {
  connections: unknown[]
}

export interface ServerInfo {
  uid: number | string
  name: string
}

export interface EventsService {
  connect(config: EventsConnectionConfig): Promise<void>
  disconnect(addressId: string): Promise<void>
  disconnectAll(): Promise<void>
  setPrimary(addressId: string): Promise<void>
  getSnapshot(addressId?: string): Promise<EventsSnapshot>
  updateServerName(addressId: string, name: string): Promise<void>
  refreshServerInfo(addressId: string): Promise<void>
  onMessage(listener: (addressId: string, frame: string) => void): Unsubscribe
  /** `reason` says, for "reconnecting", why the station is not reachable. */
  onStatus(listener: (addressId: string, status: EventsStatus, reason?: string) => void): Unsubscribe
  onServerInfo(listener: (addressId: string, server: ServerInfo) => void): Unsubscribe
}

export interface AudioStartOptions {
  url: string
  volumePercent?: number
  muted?: boolean
}

export interface AudioService<Status = string> {
  start(options: AudioStartOptions): Promise<void>
  stop(): Promise<void>
  setVolume(percent: number): Promise<void>
  setMuted(muted: boolean): Promise<void>
  resume(): Promise<void>
  onStatus(listener: (status: Status) => void): Unsubscribe
  onMuteChanged(listener: (muted: boolean) => void): Unsubscribe
}

/** The fields of a control-server send request, as the direct APRS member takes them. */
export interface AprsSendRequest {
  mycall: string
  passcode: string
  tocall?: string
  rawPacket: string
  waitAck?: number
}

export interface AprsService {
  isAvailable(): boolean
  sendCommand(request: AprsSendRequest): Promise<unknown>
}

export interface GridService {
  gridToAddress(locator: string): Promise<GridAddress | null>
  clearCache(): Promise<void>
}

export interface BackgroundKeepAlive {
  enable(): Promise<void>
  disable(): Promise<void>
}

export interface LocationPermissionState {
  granted: boolean
}

export interface PositionFix {
  latitude: number
  longitude: number
  /** Metres; a host may leave it out. */
  accuracy?: number
}

export interface ReportStatusEvent {
  message: string
  success: boolean
  /** Local time of day, HH:MM:SS. */
  time: string
  latitude: number
  longitude: number
  /** The event carries the station's own coordinate, not a report result. */
  isYvoCoord: boolean
}

export interface LocationService {
  checkPermission(): Promise<LocationPermissionState>
  requestPermission(): Promise<boolean>
  requestBackgroundPermission(): Promise<boolean>
  getCurrentPosition(): Promise<PositionFix | null>
  setYvoConfig(url: string, intervalSeconds: number): Promise<void>
  startForegroundService(title: string, text: string, intervalSeconds: number): Promise<void>
  stopForegroundService(): Promise<void>
  onReportStatus(listener: (event: ReportStatusEvent) => void): void
}

export interface KeyValueStorage {
  /** The stored text, or null when absent or unreadable. */
  get(key: string): Promise<string | null>
  /** The stored text, or null when absent; rejects when the storage cannot be read. */
  read(key: string): Promise<string | null>
  set(key: string, value: string): Promise<void>
}

export interface PlatformServices {
  events: EventsService
  audio: AudioService
  aprs: AprsService
  grid: GridService
  background: BackgroundKeepAlive
  location: LocationService
  storage: KeyValueStorage
  capabilities: PlatformCapabilities
}
