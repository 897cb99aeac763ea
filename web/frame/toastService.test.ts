import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createToastService } from './toastService'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('ToastService', () => {
  it.each([
    ['error', 4000],
    ['warning', 3500],
    ['success', 3000],
    ['info', 3000],
  ] as const)('%s without a duration stays %i ms', (kind, ms) => {
    const toasts = createToastService()
    toasts[kind]('x')
    vi.advanceTimersByTime(ms - 1)
    expect(toasts.toasts).toHaveLength(1)
    expect(toasts.toasts[0].type).toBe(kind)
    vi.advanceTimersByTime(1)
    expect(toasts.toasts).toHaveLength(0)
  })

  it('show defaults to info for 3000 ms', () => {
    const toasts = createToastService()
    toasts.show('hello')
    expect(toasts.toasts[0]).toMatchObject({ message: 'hello', type: 'info' })
    vi.advanceTimersByTime(2999)
    expect(toasts.toasts).toHaveLength(1)
    vi.advanceTimersByTime(1)
    expect(toasts.toasts).toHaveLength(0)
  })

  it.each([0, -1, -5000])('duration %i keeps the notice until removed', (duration) => {
    const toasts = createToastService()
    const id = toasts.show('stay', 'warning', duration)
    vi.advanceTimersByTime(24 * 3600 * 1000)
    expect(toasts.toasts.map((t) => t.id)).toEqual([id])
    toasts.remove(id)
    expect(toasts.toasts).toHaveLength(0)
  })

  it('numbers notices from 1, keeps them oldest first and ignores stale removals', () => {
    const toasts = createToastService()
    const a = toasts.info('a')
    const b = toasts.error('b', 100)
    const c = toasts.success('c')
    expect([a, b, c]).toEqual([1, 2, 3])
    expect(toasts.toasts.map((t) => t.message)).toEqual(['a', 'b', 'c'])
    toasts.remove(b) // clicked before its timer
    toasts.remove(99)
    vi.advanceTimersByTime(100) // the timer finds nothing to remove
    expect(toasts.toasts.map((t) => t.id)).toEqual([a, c])
  })
})
