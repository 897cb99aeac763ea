import { afterEach, describe, expect, it, vi } from 'vitest'
import { createBackToTop, createPullToRefresh, isOnRangeInput } from './mainLayoutFrame'

afterEach(() => {
  vi.useRealTimers()
})

function pullWith(scrollTop = 0) {
  let finish: () => void = () => {}
  const refresh = vi.fn(() => new Promise<void>((r) => (finish = r)))
  const pull = createPullToRefresh({ scrollTop: () => scrollTop, refresh })
  return { pull, refresh, finish: () => finish() }
}

describe('pull-to-refresh', () => {
  it.each([
    [150, 60, 'pull'],
    [200, 80, 'release'],
    [500, 140, 'release'],
  ])('%i px of finger movement gives a %i px band saying %s', (move, distance, label) => {
    const { pull } = pullWith()
    pull.touchStart(100, null)
    pull.touchMove(100 + move)
    expect(pull.distance.value).toBe(distance)
    expect(pull.label.value).toBe(label)
  })

  it('moving back above the start keeps the distance; a short pull returns to 0 without refreshing', async () => {
    const { pull, refresh } = pullWith()
    pull.touchStart(100, null)
    pull.touchMove(200)
    pull.touchMove(50)
    expect(pull.distance.value).toBe(40)
    await pull.touchEnd()
    expect(pull.distance.value).toBe(0)
    expect(refresh).not.toHaveBeenCalled()
  })

  it('a long pull refreshes once, holds 80 px meanwhile, and ignores touches while it runs', async () => {
    const { pull, refresh, finish } = pullWith()
    pull.touchStart(0, null)
    pull.touchMove(300)
    const ended = pull.touchEnd()
    expect(pull.refreshing.value).toBe(true)
    expect(pull.distance.value).toBe(80)
    expect(pull.label.value).toBe('refreshing')
    pull.touchStart(0, null)
    pull.touchMove(400)
    expect(pull.distance.value).toBe(80)
    finish()
    await ended
    expect(refresh).toHaveBeenCalledTimes(1)
    expect(pull.distance.value).toBe(0)
  })

  it('a pull that starts on a volume slider or away from the top never refreshes', async () => {
    const slider = { tagName: 'INPUT', type: 'range', parentElement: null }
    const thumb = { tagName: 'SPAN', parentElement: { tagName: 'DIV', parentElement: slider } }
    expect(isOnRangeInput(thumb)).toBe(true)
    const { pull, refresh } = pullWith()
    pull.touchStart(0, thumb)
    pull.touchMove(400)
    await pull.touchEnd()
    const scrolled = pullWith(10)
    scrolled.pull.touchStart(0, null)
    scrolled.pull.touchMove(400)
    await scrolled.pull.touchEnd()
    expect(refresh).not.toHaveBeenCalled()
    expect(scrolled.refresh).not.toHaveBeenCalled()
  })
})

describe('back-to-top', () => {
  it('shows 100 ms after the last scroll past 200 px and hides again near the top', () => {
    vi.useFakeTimers()
    let top = 250
    const b = createBackToTop(() => top)
    b.onScroll()
    vi.advanceTimersByTime(99)
    expect(b.visible.value).toBe(false)
    vi.advanceTimersByTime(1)
    expect(b.visible.value).toBe(true)
    top = 200
    b.onScroll()
    vi.advanceTimersByTime(100)
    expect(b.visible.value).toBe(false)
  })
})
