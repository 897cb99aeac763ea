import { describe, expect, it } from 'vitest'
import { LIMIT_DB, limitedDestination, makeupCompensation, safetyCurve } from './audioLimiter'
import { FakeAudioContext, FakeCompressor, FakeGain, FakeShaper } from './testing/audioFakes'

describe('output limiter', () => {
  it('the safety curve passes quiet signals unchanged and never reaches 0.94 of full scale', () => {
    const curve = safetyCurve(2001)
    const at = (x: number) => curve[Math.round(((x + 1) / 2) * 2000)]
    for (const x of [-0.75, -0.5, 0, 0.25, 0.5, 0.75]) expect(at(x)).toBeCloseTo(x, 6)
    expect(Math.max(...curve.map(Math.abs))).toBeLessThan(0.94)
    for (let i = 1; i < curve.length; i++) expect(curve[i]).toBeGreaterThan(curve[i - 1])
  })

  it('takes back the compressor make-up gain: 1.218 for a -3 dB limit at 20:1', () => {
    expect(1 / makeupCompensation()).toBeCloseTo(1.2177, 3)
  })

  it('is built once per output: limiter, level, curve, destination', () => {
    const ctx = new FakeAudioContext()
    const node = limitedDestination(ctx as unknown as AudioContext)
    expect(limitedDestination(ctx as unknown as AudioContext)).toBe(node)
    const limiter = node as unknown as FakeCompressor
    expect(limiter).toBeInstanceOf(FakeCompressor)
    expect(limiter.threshold.value).toBe(LIMIT_DB)
    const level = limiter.outputs[0] as FakeGain
    const shaper = level.outputs[0] as FakeShaper
    expect(level.gain.value).toBeCloseTo(makeupCompensation(), 9)
    expect(shaper).toBeInstanceOf(FakeShaper)
    expect(shaper.outputs).toEqual([ctx.destination])
  })
})
