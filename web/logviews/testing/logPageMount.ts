// A log page mounted the way the main layout wires it: its execute-query runs the query
// on the page's `dataQuery` for the own callsign, and `settle` waits until the query on
// fake-indexeddb is done and drawn. Fake timers must be installed.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import type { Pinia } from 'pinia'
import { vi } from 'vitest'
import type { Component } from 'vue'
import { createDataQuery, type DataQuery } from '../dataQuery'

export interface LogPageMount {
  /** execute-query requests since the last mount; a test may reset it. */
  queries: number
  wrapper: VueWrapper | null
  mount(component: Component, pinia: Pinia, dq?: DataQuery, props?: Record<string, unknown>): { w: VueWrapper; dq: DataQuery }
  /** Lets the debounce (after `ms`), the query on fake-indexeddb and the drawing finish. */
  settle(ms?: number): Promise<void>
  unmount(): void
}

export function logPageMount(own: string): LogPageMount {
  let current: DataQuery | null = null
  const page: LogPageMount = {
    queries: 0,
    wrapper: null,
    mount(component, pinia, dq = createDataQuery(), props = {}) {
      page.queries = 0
      current = dq
      const w = mount(component, {
        global: { plugins: [pinia] },
        props: {
          dbLoaded: true,
          selectedFromCallsign: own,
          dataQuery: dq,
          onExecuteQuery: () => {
            page.queries++
            void dq.executeQuery(own, true)
          },
          ...props,
        },
      })
      page.wrapper = w
      return { w, dq }
    },
    async settle(ms = 0) {
      if (ms) await vi.advanceTimersByTimeAsync(ms)
      // fake-indexeddb answers on real macrotasks; a query runs until `loading` clears
      for (let i = 0; i < 1000 && (i < 40 || current?.loading); i++) {
        await new Promise<void>((r) => setImmediate(r))
        await vi.advanceTimersByTimeAsync(0)
      }
      await flushPromises()
    },
    unmount() {
      page.wrapper?.unmount()
      page.wrapper = null
    },
  }
  return page
}
