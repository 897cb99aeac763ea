// A stand-in for the Android host's runtime in unit tests: a platform query and a
// registry of fake plugins that record their calls, answer or throw as told, and
// fire their events on demand.
import { vi } from 'vitest'

type Answer = unknown | ((options: unknown) => unknown)

export interface FakePlugin {
  /** Every call made, by method name, with its options. */
  calls: { method: string; options: unknown }[]
  /** Makes `method` answer this value (or the function's result) from now on. */
  answer(method: string, value: Answer): void
  /** Makes `method` fail with this error from now on. */
  fail(method: string, error?: Error): void
  /** Fires a plugin event at every listener added for it. */
  emit(event: string, data: unknown): void
  listenerCount(event: string): number
  [method: string]: unknown
}

/** A plugin with the given methods; each answers undefined until told otherwise. */
export function fakePlugin(methods: readonly string[]): FakePlugin {
  const answers = new Map<string, Answer>()
  const failures = new Map<string, Error>()
  const listeners = new Map<string, ((data: unknown) => void)[]>()
  const plugin: FakePlugin = {
    calls: [],
    answer(method, value) {
      failures.delete(method)
      answers.set(method, value)
    },
    fail(method, error = new Error(method + ' failed')) {
      failures.set(method, error)
    },
    emit(event, data) {
      for (const listener of [...(listeners.get(event) ?? [])]) listener(data)
    },
    listenerCount(event) {
      return listeners.get(event)?.length ?? 0
    },
    addListener: vi.fn((event: string, listener: (data: unknown) => void) => {
      listeners.set(event, [...(listeners.get(event) ?? []), listener])
      return Promise.resolve({ remove: () => {} })
    }),
  }
  for (const method of methods) {
    plugin[method] = vi.fn(async (options?: unknown) => {
      plugin.calls.push({ method, options })
      const failure = failures.get(method)
      if (failure) throw failure
      const value = answers.get(method)
      return typeof value === 'function' ? (value as (o: unknown) => unknown)(options) : value
    })
  }
  return plugin
}

/** Installs a host runtime answering `native` and `platform`, with these plugins. */
export function installFakeHost(options: { native?: boolean; platform?: string; plugins?: Record<string, unknown> } = {}): void {
  vi.stubGlobal('Capacitor', {
    isNativePlatform: () => options.native ?? true,
    getPlatform: () => options.platform ?? 'android',
    Plugins: options.plugins ?? {},
  })
}
