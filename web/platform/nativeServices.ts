// The Android host's service set (thin wrappers around its plugins) comes with the
// Android build. Until then the selector must never pick it outside that host.
import type { PlatformServices } from './types'

export function createNativeServices(): PlatformServices {
  throw new Error('Android 原生服务集尚未接入')
}
