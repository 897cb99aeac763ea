// One platform service set per page load, chosen by the host: the Android host gets its
// native plugin wrappers, every other host (desktop shell, browsers, an iOS host) the web
// set. Imported first by every entry, so the choice stands before any store module loads.
import { WebAudioService } from '../dashboard/audioService'
import { WebGridService } from '../platform/gridService'
import { getHostPlatform, isNativeHost } from '../platform/host'
import { createNativeServices } from '../platform/nativeServices'
import { choosePlatformServices } from '../platform/services'
import type { PlatformCapabilities, PlatformServices } from '../platform/types'
import { BackgroundService, WebAprsService, WebLocationService, WebStorageService } from '../platform/webMembers'
import { WebEventsService } from '../station/eventsService'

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

export function servicesForHost(): PlatformServices {
  return isNativeHost() && getHostPlatform() === 'android' ? createNativeServices() : createWebServices()
}

choosePlatformServices(servicesForHost)
