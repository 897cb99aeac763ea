import { beforeEach, describe, expect, it, vi } from 'vitest'
import {
  APRS_STORAGE_KEYS,
  appendAprsHistory,
  clearStoredAprsHistory,
  loadActiveServerId,
  loadAprsCounter,
  loadAprsHistory,
  loadAprsParams,
  loadControlServers,
  saveActiveServerId,
  saveAprsCounter,
  saveControlServers,
} from './aprsStorage'

beforeEach(() => {
  localStorage.clear()
  vi.useRealTimers()
})

function entry(n: number) {
  return { operationType: 'send' as const, success: null, type: 'send', message: 'm' + n, raw: 'p' + n }
}

describe('history', () => {
  it('keeps the newest 20, newest first, stamped with the time of recording', () => {
    vi.useFakeTimers()
    vi.setSystemTime(new Date('2025-01-31T08:00:00.000Z'))
    for (let i = 1; i <= 21; i++) appendAprsHistory(entry(i))
    const list = loadAprsHistory()
    expect(list).toHaveLength(20)
    expect(list[0].message).toBe('m21')
    expect(list[19].message).toBe('m2')
    expect(list[0].timestamp).toBe('2025-01-31T08:00:00.000Z')
  })

  it('ignores a time carried by the entry', () => {
    appendAprsHistory({ ...entry(1), timestamp: '1999-01-01T00:00:00.000Z' })
    expect(loadAprsHistory()[0].timestamp).not.toBe('1999-01-01T00:00:00.000Z')
  })

  it('clears and survives unreadable content', () => {
    appendAprsHistory(entry(1))
    clearStoredAprsHistory()
    expect(localStorage.getItem(APRS_STORAGE_KEYS.history)).toBeNull()
    localStorage.setItem(APRS_STORAGE_KEYS.history, '{nope')
    expect(loadAprsHistory()).toEqual([])
    appendAprsHistory(entry(2))
    expect(loadAprsHistory().map((e) => e.message)).toEqual(['m2'])
  })
})

describe('counter', () => {
  it('round-trips with the time of writing', () => {
    vi.useFakeTimers()
    vi.setSystemTime(new Date('2025-01-31T08:00:00.000Z'))
    saveAprsCounter({ time_slot: 29592000, counter: 4 })
    expect(loadAprsCounter()).toEqual({ time_slot: 29592000, counter: 4, last_updated: '2025-01-31T08:00:00.000Z' })
  })

  it.each(['{bad', '"text"', '{"time_slot":"1","counter":0}', 'null'])('reads %j as absent', (raw) => {
    localStorage.setItem(APRS_STORAGE_KEYS.counter, raw)
    expect(loadAprsCounter()).toBeNull()
  })
})

describe('control servers', () => {
  it('always lists the built-in entry first and never stores it', () => {
    localStorage.setItem('yvo_setting_defaultControlServer', 'wss://control.example/api/ws')
    saveControlServers([
      { id: 'default', url: 'wss://control.example/api/ws', isDefault: true },
      { id: '1700000000000', url: 'ws://127.0.0.1:8090/api/ws', isDefault: false },
    ])
    const stored = JSON.parse(localStorage.getItem(APRS_STORAGE_KEYS.serverList) as string)
    expect(stored).toEqual([{ id: '1700000000000', url: 'ws://127.0.0.1:8090/api/ws', isDefault: false }])
    expect(loadControlServers()).toEqual([
      { id: 'default', url: 'wss://control.example/api/ws', isDefault: true },
      { id: '1700000000000', url: 'ws://127.0.0.1:8090/api/ws', isDefault: false },
    ])
  })

  it('reads unreadable content as no servers of the user', () => {
    localStorage.setItem(APRS_STORAGE_KEYS.serverList, 'oops')
    expect(loadControlServers().map((s) => s.id)).toEqual(['default'])
  })

  it('the active id is plain text and defaults to "default"', () => {
    expect(loadActiveServerId()).toBe('default')
    saveActiveServerId('')
    expect(loadActiveServerId()).toBe('default')
    saveActiveServerId('1700000000000')
    expect(localStorage.getItem(APRS_STORAGE_KEYS.activeServerId)).toBe('1700000000000')
    expect(loadActiveServerId()).toBe('1700000000000')
  })
})

describe('parameters', () => {
  it.each(['{bad', '[]', '5'])('reads %j as none', async (raw) => {
    localStorage.setItem(APRS_STORAGE_KEYS.params, raw)
    expect(await loadAprsParams()).toBeNull()
  })
})
