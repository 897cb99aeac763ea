import { describe, expect, it } from 'vitest'
import { JitterBuffer } from './jitterBuffer'

const RATE = 8000
const block = (ms: number, value = 0) => new Float32Array((RATE * ms) / 1000).fill(value)
/** Like the station's signal: sound, with a silent block every fifth. */
const signal = (k: number) => block(20, k % 5 === 4 ? 0 : 0.1)

/** Drives the buffer like the station and the output do: one 20 ms block every 20 ms of output time. */
function driver(buffer: JitterBuffer) {
  const d = {
    now: 0,
    placed: [] as { at: number; end: number; silent: boolean }[],
    sent: 0,
    take() {
      for (const p of buffer.take(d.now)) d.placed.push({ at: p.at, end: p.at + p.block.length / RATE, silent: p.block[0] === 0 })
    },
    realTime(ms: number) {
      for (let t = 0; t < ms; t += 20) {
        d.now += 0.02
        buffer.push(signal(d.sent++))
        d.take()
      }
    },
    // The page's thread is held: the output plays on, the blocks wait in the socket and come in a rush.
    stall(ms: number) {
      d.now += ms / 1000
      for (let t = 0; t < ms; t += 20) {
        buffer.push(signal(d.sent++))
        d.take()
      }
    },
  }
  return d
}

describe('JitterBuffer', () => {
  it('waits for 0.1 s of audio, then plays it 0.15 s ahead, back to back', () => {
    const buffer = new JitterBuffer({ rate: RATE })
    buffer.push(block(60, 0.1))
    expect(buffer.take(1)).toEqual([])
    expect(buffer.isBuffering).toBe(true)
    buffer.push(block(40, 0.1))
    const placed = buffer.take(1)
    expect(placed.map((p) => p.at)).toEqual([1.05, 1.05 + 0.06])
    expect(buffer.leadSec(1)).toBeCloseTo(0.15, 9)
  })

  it('grows the delay to 0.4 s by lengthening silent blocks only', () => {
    const buffer = new JitterBuffer({ rate: RATE })
    const d = driver(buffer)
    d.realTime(1500)
    expect(buffer.leadSec(d.now)).toBeGreaterThanOrEqual(0.38)
    expect(buffer.leadSec(d.now)).toBeLessThanOrEqual(0.45)
    // Sound blocks follow each other without a gap; the added silence sits before silent blocks.
    const sound = d.placed.filter((p) => p.silent === false)
    for (let i = 1; i < d.placed.length; i++) {
      if (!d.placed[i].silent) expect(d.placed[i].at).toBeCloseTo(d.placed[i - 1].end, 9)
    }
    expect(sound.length).toBeGreaterThan(0)
  })

  it.each([
    // stall, silence heard, audio dropped (both the stall less the 0.4 s ahead when it began)
    { stallMs: 200, underrunSec: 0, droppedSec: 0 },
    { stallMs: 300, underrunSec: 0, droppedSec: 0 },
    { stallMs: 380, underrunSec: 0, droppedSec: 0 },
    { stallMs: 700, underrunSec: 0.3, droppedSec: 0.3 },
    { stallMs: 2000, underrunSec: 1.6, droppedSec: 1.6 },
  ])('a $stallMs ms stall: $underrunSec s of silence, $droppedSec s dropped, delay at target 3 s later', ({ stallMs, underrunSec, droppedSec }) => {
    const buffer = new JitterBuffer({ rate: RATE })
    const d = driver(buffer)
    d.realTime(2000)
    d.stall(stallMs)
    d.realTime(3000)
    const { now, placed } = d
    const stats = buffer.statistics
    expect(stats.underrunSec).toBeCloseTo(underrunSec, 2)
    expect(stats.droppedSec).toBeCloseTo(droppedSec, 2)
    expect(stats.underruns).toBe(underrunSec > 0 ? 1 : 0)
    expect(buffer.leadSec(now)).toBeGreaterThanOrEqual(0.38)
    expect(buffer.leadSec(now)).toBeLessThanOrEqual(0.45)
    // Placed audio never overlaps.
    for (let i = 1; i < placed.length; i++) expect(placed[i].at).toBeGreaterThanOrEqual(placed[i - 1].end - 1e-9)
  })

  it('a small excess left by a burst is cut back after 2 s, a large one at once', () => {
    const buffer = new JitterBuffer({ rate: RATE })
    const d = driver(buffer)
    d.realTime(2000)
    buffer.push(block(150, 0.1)) // a burst of 0.15 s: within the slack
    d.take()
    expect(buffer.leadSec(d.now)).toBeCloseTo(0.55, 1)
    d.realTime(1500)
    expect(buffer.statistics.droppedSec).toBe(0)
    d.realTime(600)
    expect(buffer.statistics.droppedSec).toBeCloseTo(0.15, 1)
    expect(buffer.leadSec(d.now)).toBeLessThanOrEqual(0.4 + 1e-9)

    buffer.push(block(500, 0.1)) // far over the slack
    d.take()
    expect(buffer.statistics.droppedSec).toBeCloseTo(0.65, 1)
    expect(buffer.leadSec(d.now)).toBeLessThanOrEqual(0.4 + 1e-9)
  })
})
