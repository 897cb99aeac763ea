// What the page itself placed on its audio output, read back from a page script: every
// buffer source start (where on the output clock it was asked to start, how long it plays,
// and the output clock at the call), and every time the page's thread was held. A gap in
// the schedule that no stall of the thread explains is the program's own fault; a gap the
// machine's load causes downstream of the schedule is not.

/** Page-script lines that start recording; they must run before the audio starts. */
export const recordScheduleScript = `
  const scheduled = []
  const realStart = AudioBufferSourceNode.prototype.start
  AudioBufferSourceNode.prototype.start = function (when = 0, ...rest) {
    scheduled.push([when, this.buffer ? this.buffer.duration : 0, this.context.currentTime])
    return realStart.call(this, when, ...rest)
  }
  const stalls = []
  let lastBeat = performance.now()
  setInterval(() => {
    const t = performance.now()
    if (t - lastBeat > 60) stalls.push(Math.round(t - lastBeat))
    lastBeat = t
  }, 10)
  const holdThread = (ms) => {
    const end = performance.now() + ms
    while (performance.now() < end) {}
  }
`

export interface ScheduleReport {
  /** [when, duration, currentTime at the call] per buffer, in call order. */
  scheduled: [number, number, number][]
  /** Lengths of the thread's stalls over 60 ms, in ms. */
  stalls: number[]
}

/** Silences the schedule leaves between buffers after the first one, in seconds (late starts count). */
export function scheduleGaps(scheduled: [number, number, number][], minSec = 0.002): number[] {
  const gaps: number[] = []
  let end: number | null = null
  for (const [when, duration, now] of scheduled) {
    const start = Math.max(when, now)
    if (end !== null && start - end > minSec) gaps.push(start - end)
    end = Math.max(end ?? 0, start + duration)
  }
  return gaps
}
