// One platform service set per page load, chosen by the host: the Android host
// gets its native plugin wrappers, every other host (desktop shell, browsers, an
// iOS host) the web set.
import { WebEventsService } from '../station/eventsService'
import { WebAudioService } from '../dashboard/audioService'
import { WebGridService } from '../dashboard/gridService'
import { getHostPlatform, isNativeHost } from './host'
import { createNativeServices } from './nativeServices'
import type { PlatformCapabilities, PlatformServices } from './types'
import { BackgroundService, WebAprsService, WebLocationService, WebStorageService } from './webMembers'

export const WEB_CAPABILITIES: Readonly<PlatformCapabilities> = Object.freeze({
  hasNativeEvents: false,
  hasNativeAudio: false,
  hasNativeAprs: false,
  hasNativeLocation: false,
})

export function createWebServices(): PlatformServices {
  // Built in this order; the grid member starts its cache sweep here.
  const events = new WebEventsService()
  const audio = new WebAudioService()
  const aprs = new WebAprsService()
  const grid = new WebGridService()
  const background = new BackgroundService()
  const location = new WebLocationService()
  const storage = new WebStorageService()
  return { events, audio, aprs, grid, background, location, storage, capabilities: Object.freeze({ ...WEB_CAPABILITIES }) }
}

let instance: PlatformServices | null = null

export function getPlatformServices(): PlatformServices {
  if (instance) return instance
  instance = isNativeHost() && getHostPlatform() === 'android' ? createNativeServices() : createWebServices()
  return instance
}
