// The mobile host's platform query and plugin registry. The Android build injects
// a `Capacitor` global; the desktop shell and plain browsers have none and report
// "web". Everything native goes through these few functions, so the same code runs
// in the Android host and stays inert everywhere else.

interface HostRuntime {
  isNativePlatform?: () => boolean
  getPlatform?: () => string
  Plugins?: Record<string, unknown>
}

function runtime(): HostRuntime | undefined {
  try {
    const value = (globalThis as { Capacitor?: HostRuntime }).Capacitor
    return value && typeof value === 'object' ? value : undefined
  } catch {
    return undefined
  }
}

/** True when the page runs inside a native mobile host. */
export function isNativeHost(): boolean {
  try {
    return runtime()?.isNativePlatform?.() === true
  } catch {
    return false
  }
}

/** "android", "ios" or "web" (every host without a native runtime). */
export function getHostPlatform(): string {
  try {
    const name = runtime()?.getPlatform?.()
    return typeof name === 'string' && name !== '' ? name : 'web'
  } catch {
    return 'web'
  }
}

/** A plugin of the native host by name, or undefined outside such a host. */
export function getHostPlugin<T>(name: string): T | undefined {
  try {
    const plugin = runtime()?.Plugins?.[name]
    return plugin !== null && (typeof plugin === 'object' || typeof plugin === 'function') ? (plugin as T) : undefined
  } catch {
    return undefined
  }
}

/** The named plugin, or an error naming it, so a missing plugin fails like a failing call. */
export function requireHostPlugin<T>(name: string): T {
  const plugin = getHostPlugin<T>(name)
  if (!plugin) throw new Error(name + ' 插件不可用')
  return plugin
}
