// The one platform service set of a page load. Which set a host gets is decided at the top
// of the program (web/app), before any store loads; everything else reaches the platform
// through getPlatformServices() and never names a concrete set.
import type { PlatformServices } from './types'

let choose: (() => PlatformServices) | null = null
let instance: PlatformServices | null = null

/** Says how the set is built; it is built on the first getPlatformServices() call. */
export function choosePlatformServices(build: () => PlatformServices): void {
  choose = build
}

export function getPlatformServices(): PlatformServices {
  if (instance) return instance
  if (!choose) throw new Error('[PlatformServices] no service set has been chosen')
  instance = choose()
  return instance
}
