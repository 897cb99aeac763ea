import { describe, expect, it } from 'vitest'
import { nextTick, ref } from 'vue'
import { useSpinningIcon, type FrameSource } from './useSpinningIcon'

/** Display frames run by hand, at chosen times. */
function manualFrames() {
  let clock = 0
  let nextHandle = 1
  const pending = new Map<number, (now: number) => void>()
  const source: FrameSource = {
    request: (callback) => {
      pending.set(nextHandle, callback)
      return nextHandle++
    },
    cancel: (handle) => void pending.delete(handle),
    now: () => clock,
  }
  return {
    source,
    pendingCount: () => pending.size,
    /** Runs one display frame `ms` after the last one. */
    frame(ms: number) {
      clock += ms
      const callbacks = [...pending.values()]
      pending.clear()
      for (const callback of callbacks) callback(clock)
    },
  }
}

describe('useSpinningIcon', () => {
  it('turns 0.4 degrees per millisecond, at most 50 ms per frame', async () => {
    const busy = ref(false)
    const frames = manualFrames()
    const icon = useSpinningIcon(() => busy.value, frames.source)
    expect(frames.pendingCount()).toBe(0)
    busy.value = true
    await nextTick()
    frames.frame(16)
    expect(icon.angle.value).toBeCloseTo(6.4)
    frames.frame(500) // a stalled frame counts 50 ms
    expect(icon.angle.value).toBeCloseTo(26.4)
    expect(icon.style.value).toEqual({ transform: `rotate(${icon.angle.value}deg)` })
  })

  it('finishes its turn after the work ends and rests there for the next spin', async () => {
    const busy = ref(true)
    const frames = manualFrames()
    const icon = useSpinningIcon(() => busy.value, frames.source)
    for (let i = 0; i < 25; i++) frames.frame(40) // 1000 ms: 400 degrees
    expect(icon.angle.value).toBeCloseTo(400)
    busy.value = false
    await nextTick()
    expect(icon.spinning.value).toBe(true)
    for (let i = 0; i < 40 && icon.spinning.value; i++) frames.frame(40)
    expect(icon.angle.value).toBe(720)
    expect(icon.spinning.value).toBe(false)
    expect(frames.pendingCount()).toBe(0)

    // A quick job still shows one whole turn, from where the last one rested.
    busy.value = true
    await nextTick()
    busy.value = false
    await nextTick()
    for (let i = 0; i < 40 && icon.spinning.value; i++) frames.frame(40)
    expect(icon.angle.value).toBe(1080)
  })

  it('is not started twice, and keeps turning when the work starts again before it rests', async () => {
    const busy = ref(true)
    const frames = manualFrames()
    const icon = useSpinningIcon(() => busy.value, frames.source)
    frames.frame(40)
    busy.value = false
    await nextTick()
    busy.value = true
    await nextTick()
    expect(frames.pendingCount()).toBe(1)
    for (let i = 0; i < 30; i++) frames.frame(40)
    expect(icon.angle.value).toBeGreaterThan(360)
    expect(icon.spinning.value).toBe(true)
  })

  it('stops at once when its icon goes away', () => {
    const frames = manualFrames()
    const icon = useSpinningIcon(() => true, frames.source)
    frames.frame(40)
    icon.stop()
    expect(frames.pendingCount()).toBe(0)
    expect(icon.spinning.value).toBe(false)
  })
})
