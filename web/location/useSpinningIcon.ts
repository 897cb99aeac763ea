// A refresh icon that turns while its card is busy and, once the work is done,
// finishes its turn instead of snapping back: it advances by the time between
// display frames and always comes to rest on a whole turn.
import { computed, getCurrentInstance, onBeforeUnmount, ref, watch } from 'vue'

export const SPIN_DEGREES_PER_MS = 0.4
export const MAX_FRAME_STEP_MS = 50

export interface FrameSource {
  request(callback: (now: number) => void): number
  cancel(handle: number): void
  now(): number
}

const browserFrames: FrameSource = {
  request: (callback) => requestAnimationFrame(callback),
  cancel: (handle) => cancelAnimationFrame(handle),
  now: () => performance.now(),
}

export function useSpinningIcon(busy: () => boolean, frames: FrameSource = browserFrames) {
  const angle = ref(0)
  const spinning = ref(false)
  let handle: number | null = null
  let lastFrame = 0
  let turnAtStart = 0
  let restAt: number | null = null

  function step(now: number): void {
    handle = null
    const elapsed = Math.min(Math.max(now - lastFrame, 0), MAX_FRAME_STEP_MS)
    lastFrame = now
    const next = angle.value + elapsed * SPIN_DEGREES_PER_MS
    if (restAt !== null && next >= restAt) {
      angle.value = restAt
      restAt = null
      spinning.value = false
      return
    }
    angle.value = next
    handle = frames.request(step)
  }

  function start(): void {
    restAt = null
    if (spinning.value) return
    spinning.value = true
    turnAtStart = Math.floor(angle.value / 360)
    lastFrame = frames.now()
    handle = frames.request(step)
  }

  function finish(): void {
    if (!spinning.value) return
    // The next whole turn, and at least one full turn per spin so a quick answer still shows.
    restAt = Math.max(Math.ceil(angle.value / 360), turnAtStart + 1) * 360
  }

  function stop(): void {
    if (handle !== null) frames.cancel(handle)
    handle = null
    restAt = null
    spinning.value = false
  }

  watch(busy, (isBusy) => (isBusy ? start() : finish()), { immediate: true })
  if (getCurrentInstance()) onBeforeUnmount(stop)

  const style = computed(() => ({ transform: `rotate(${angle.value}deg)` }))
  return { angle, spinning, style, stop }
}
