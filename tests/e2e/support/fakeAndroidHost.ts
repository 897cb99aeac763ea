// A stand-in for the Android host's runtime, installed into a page before its scripts
// run: the platform query answers native "android" and the plugin registry holds
// fakes that record every call and fire events on the test's request. The location
// plugin grants its permissions and answers the fix the test sets; the preferences
// plugin keeps its values for the page's life; every other call answers an empty object.
import type { Page } from 'playwright-core'

export interface FakeFix {
  latitude: number
  longitude: number
  accuracy?: number
}

export interface FakeHostCall {
  plugin: string
  method: string
  options: unknown
}

interface FakeHostControl {
  fix: FakeFix | null
  calls: FakeHostCall[]
  emit(plugin: string, event: string, data: unknown): number
}

declare global {
  interface Window {
    __fakeAndroidHost?: FakeHostControl
  }
}

function installFakeAndroidHost(fix: FakeFix | null): void {
  const listeners = new Map<string, ((data: unknown) => void)[]>()
  const preferences = new Map<string, string>()
  const control: FakeHostControl = {
    fix,
    calls: [],
    emit(plugin, event, data) {
      const list = listeners.get(plugin + ':' + event) ?? []
      for (const listener of list) listener(data)
      return list.length
    },
  }
  const answers: Record<string, Record<string, (options: Record<string, unknown>) => unknown>> = {
    YvoLocation: {
      checkPermission: () => ({ granted: true }),
      requestPermission: () => ({ granted: true }),
      requestBackgroundPermission: () => ({ granted: true }),
      getCurrentPosition: () => {
        if (!control.fix) throw new Error('no fix')
        return { ...control.fix }
      },
    },
    Preferences: {
      get: (o) => ({ value: preferences.has(String(o.key)) ? preferences.get(String(o.key)) : null }),
      set: (o) => void preferences.set(String(o.key), String(o.value)),
    },
    YvoEvents: { getSnapshot: () => ({ connections: [] }) },
    YvoSystemUi: { getSafeAreaInsets: () => ({ top: 0, bottom: 0, left: 0, right: 0 }) },
  }
  const plugin = (name: string) =>
    new Proxy(
      {},
      {
        get(_target, method) {
          if (typeof method !== 'string' || method === 'then') return undefined
          if (method === 'addListener') {
            return (event: string, listener: (data: unknown) => void) => {
              const key = name + ':' + event
              listeners.set(key, [...(listeners.get(key) ?? []), listener])
              return Promise.resolve({ remove: () => {} })
            }
          }
          return async (options: Record<string, unknown> = {}) => {
            control.calls.push({ plugin: name, method, options })
            const answer = answers[name]?.[method]
            return answer ? answer(options) : {}
          }
        },
      },
    )
  const names = ['App', 'Preferences', 'Filesystem', 'Share', 'BackgroundMode', 'YvoGrid', 'YvoAprs', 'YvoAudio', 'YvoEvents', 'YvoLocation', 'YvoSpeech', 'YvoSystemUi']
  const plugins: Record<string, unknown> = {}
  for (const name of names) plugins[name] = plugin(name)
  ;(window as unknown as { Capacitor: unknown }).Capacitor = {
    isNativePlatform: () => true,
    getPlatform: () => 'android',
    Plugins: plugins,
  }
  window.__fakeAndroidHost = control
}

/** Installs the fake host into every document the page loads from now on. */
export async function useFakeAndroidHost(page: Page, fix: FakeFix | null): Promise<void> {
  await page.addInitScript(installFakeAndroidHost, fix)
}

export async function setFakeFix(page: Page, fix: FakeFix | null): Promise<void> {
  await page.evaluate((f) => {
    window.__fakeAndroidHost!.fix = f
  }, fix)
}

/** Fires a plugin event in the page; answers how many listeners got it. */
export function emitHostEvent(page: Page, plugin: string, event: string, data: unknown): Promise<number> {
  return page.evaluate(([p, e, d]) => window.__fakeAndroidHost!.emit(p as string, e as string, d), [plugin, event, data] as const)
}

export function hostCalls(page: Page, plugin: string): Promise<FakeHostCall[]> {
  return page.evaluate((p) => window.__fakeAndroidHost!.calls.filter((c) => c.plugin === p), plugin)
}
