// Splits recorded audio into runs of 10 ms frames: silence (-1) or the index of the
// strongest of the given tone frequencies (Goertzel power per frame).
export interface ToneRun {
  label: number
  startMs: number
  ms: number
}

function goertzel(frame: Float64Array, freq: number, rate: number): number {
  const w = (2 * Math.PI * freq) / rate
  const c = 2 * Math.cos(w)
  let s1 = 0
  let s2 = 0
  for (const x of frame) {
    const s0 = x + c * s1 - s2
    s2 = s1
    s1 = s0
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2
}

export function toneRuns(samples: Int16Array, rate: number, freqs: readonly number[], silenceRms = 0.01, frameMs = 10): ToneRun[] {
  const n = Math.round((rate * frameMs) / 1000)
  const runs: ToneRun[] = []
  for (let start = 0; start + n <= samples.length; start += n) {
    const frame = new Float64Array(n)
    let sum = 0
    for (let i = 0; i < n; i++) {
      frame[i] = samples[start + i] / 32768
      sum += frame[i] * frame[i]
    }
    let label = -1
    if (Math.sqrt(sum / n) >= silenceRms) {
      let best = -1
      freqs.forEach((f, k) => {
        const p = goertzel(frame, f, rate)
        if (p > best) {
          best = p
          label = k
        }
      })
    }
    const last = runs.at(-1)
    if (last && last.label === label) last.ms += frameMs
    else runs.push({ label, startMs: (start / rate) * 1000, ms: frameMs })
  }
  return runs
}

/** The peak sample of the recording as a fraction of full scale. */
export function peakLevel(samples: Int16Array): number {
  let peak = 0
  for (const v of samples) peak = Math.max(peak, Math.abs(v))
  return peak / 32768
}
