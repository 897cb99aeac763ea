// What the page itself placed on its audio output, read back from a page script: every
// buffer source start (where on the output clock it was asked to start, how long it plays,
// and the output clock at the call), and every time the page's thread was held. A gap in
// the schedule that no stall of the thread explains is the program's own fault; a gap the
// machine's load causes downstream of the schedule is not, and neither is one the output
// made by running its clock ahead of real time (some sinks, as they start, sit still for
// half a second and then take in 0.6 s of audio at once).

/** Page-script lines that start recording; they must run before the audio starts. */
export const recordScheduleScript = `
  const scheduled = []
  let output = null
  const realStart = AudioBufferSourceNode.prototype.start
  AudioBufferSourceNode.prototype.start = function (when = 0, ...rest) {
    const data = this.buffer ? this.buffer.getChannelData(0) : new Float32Array(0)
    let peak = 0
    for (let i = 0; i < data.length; i++) peak = Math.max(peak, Math.abs(data[i]))
    scheduled.push([when, this.buffer ? this.buffer.duration : 0, this.context.currentTime, peak])
    output ??= this.context
    return realStart.call(this, when, ...rest)
  }
  const stalls = []
  // How far the output's clock got ahead of real time within a quarter of a second at most:
  // a clock that sat still, then rendered what it missed at once. (Over a whole run it drifts
  // from the page's clock by a little; within one window that is nothing.)
  let ahead = 0
  // the output clock where that lead was reached: the silence it made lies before it
  let aheadUntil = 0
  let firstBeat = null
  const recent = []
  let lastBeat = performance.now()
  setInterval(() => {
    const t = performance.now()
    if (t - lastBeat > 60) stalls.push(Math.round(t - lastBeat))
    lastBeat = t
    if (!output) return
    firstBeat ??= { t, clock: output.currentTime }
    const lead = output.currentTime - firstBeat.clock - (t - firstBeat.t) / 1000
    recent.push([t, lead])
    while (recent[0][0] < t - 250) recent.shift()
    const rise = lead - Math.min(...recent.map(([, l]) => l))
    if (rise > ahead) {
      ahead = rise
      aheadUntil = output.currentTime
    }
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
  /** Seconds the output's clock got ahead of real time within a quarter of a second, at most. */
  ahead: number
  /** The output clock when it was that far ahead. */
  aheadUntil: number
}

/**
 * Silences the schedule leaves before a buffer with sound in it, after the first buffer: how
 * long each is and the output time it ends at, in seconds (late starts count). Silence added
 * before a silent buffer lengthens a pause of the stream and is no dropout.
 */
export function scheduleGaps(scheduled: [number, number, number, number][], minSec = 0.002, silentPeak = 0.002): { endsAt: number; sec: number }[] {
  const gaps: { endsAt: number; sec: number }[] = []
  let end: number | null = null
  for (const [when, duration, now, peak] of scheduled) {
    const start = Math.max(when, now)
    if (end !== null && start - end > minSec && peak >= silentPeak) gaps.push({ endsAt: start, sec: start - end })
    end = Math.max(end ?? 0, start + duration)
  }
  return gaps
}
