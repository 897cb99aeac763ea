// The last stage of every sound the page plays: a peak limiter in front of the output
// destination, so no gain before it (the volume goes up to x14) and no number of overlapping
// clips can drive a sample to full scale. Below the limit the signal passes at its own level.

/** Level above which the limiter holds peaks, in dBFS. */
export const LIMIT_DB = -3
const LIMIT_RATIO = 20
/** The safety curve is linear up to here and never reaches this ceiling (fractions of full scale). */
const SHAPER_KNEE = 0.75
const SHAPER_CEILING = 0.94
const CURVE_POINTS = 4097

/**
 * The compressor node adds its own make-up gain (the gain its curve takes away from a
 * full-scale input, raised to 0.6); this undoes it, so signals under the limit keep their level.
 */
export function makeupCompensation(thresholdDb = LIMIT_DB, ratio = LIMIT_RATIO): number {
  const fullScaleOutDb = thresholdDb - thresholdDb / ratio
  const makeup = Math.pow(1 / Math.pow(10, fullScaleOutDb / 20), 0.6)
  return 1 / makeup
}

/** Linear up to the knee, then bending smoothly towards the ceiling; inputs beyond +-1 hold the ends. */
export function safetyCurve(points = CURVE_POINTS): Float32Array<ArrayBuffer> {
  const curve = new Float32Array(points)
  const room = SHAPER_CEILING - SHAPER_KNEE
  for (let i = 0; i < points; i++) {
    const x = (i / (points - 1)) * 2 - 1
    const a = Math.abs(x)
    const y = a <= SHAPER_KNEE ? a : SHAPER_KNEE + room * Math.tanh((a - SHAPER_KNEE) / room)
    curve[i] = Math.sign(x) * y
  }
  return curve
}

const limiters = new WeakMap<BaseAudioContext, AudioNode>()

/**
 * The node to connect a sound to instead of the context's destination: a fast compressor
 * holds peaks at the limit, and a static curve catches what slips through its attack.
 * Built once per audio context.
 */
export function limitedDestination(ctx: BaseAudioContext): AudioNode {
  const existing = limiters.get(ctx)
  if (existing) return existing
  const limiter = ctx.createDynamicsCompressor()
  limiter.threshold.value = LIMIT_DB
  limiter.knee.value = 0
  limiter.ratio.value = LIMIT_RATIO
  limiter.attack.value = 0
  limiter.release.value = 0.1
  const level = ctx.createGain()
  level.gain.value = makeupCompensation()
  const shaper = ctx.createWaveShaper()
  shaper.curve = safetyCurve()
  shaper.oversample = 'none'
  limiter.connect(level)
  level.connect(shaper)
  shaper.connect(ctx.destination)
  limiters.set(ctx, limiter)
  return limiter
}
