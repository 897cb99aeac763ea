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
    const data = this.buffer ? this.buffer.getChannelData(0) : new Float32Array(0)
    let peak = 0
    for (let i = 0; i < data.length; i++) peak = Math.max(peak, Math.abs(data[i]))
    scheduled.push([when, this.buffer ? this.buffer.duration : 0, this.context.currentTime, peak])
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
  /** [when, duration, currentTime at the call, peak sample] per buffer, in call order. */
  scheduled: [number, number, number, number][]
  /** Lengths of the thread's stalls over 60 ms, in ms. */
  stalls: number[]
}

/**
 * Silences the schedule leaves before a buffer with sound in it, after the first buffer, in
 * seconds (late starts count). Silence added before a silent buffer lengthens a pause of the
 * stream and is no dropout.
 */
export function scheduleGaps(scheduled: [number, number, number, number][], minSec = 0.002, silentPeak = 0.002): number[] {
  const gaps: number[] = []
  let end: number | null = null
  for (const [when, duration, now, peak] of scheduled) {
    const start = Math.max(when, now)
    if (end !== null && start - end > minSec && peak >= silentPeak) gaps.push(start - end)
    end = Math.max(end ?? 0, start + duration)
  }
  return gaps
}
