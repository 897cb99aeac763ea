// The live audio as a user hears it: the packaged interface in the real shell plays the
// simulator's stream into a private PulseAudio null sink, and the test records the sink's
// monitor. The simulator's signal repeats four 200 ms notes (50 ms apart) and a 500 ms
// pause. Adding the address and remounting the layout is the start-up that once ran two
// overlapping starts, which toggled the stream off again.
//
// Judged is what the program controls, with margins that hold on a busy machine: one
// stream, every note at its frequency, no sample at full scale, and no gap in what the page
// placed on its output that a stall of its thread does not explain (the page holds its
// thread 300 ms three times, which the jitter buffer must ride out). Timing figures (time to
// sound, dropouts heard, delay) are the benchmark's: bench/audio/run.mjs.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import path from 'node:path'
import { HarnessSuite, harnessResult, pageUntilMounted } from './support/shellHarness'
import { startPrivatePulse, type PrivatePulse } from './support/pulseAudio'
import { startSim, type Sim } from './support/sim'
import { sleep } from './support/wait'
import { peakLevel, toneRuns } from './support/toneRuns'
import { recordScheduleScript, scheduleGaps, type ScheduleReport } from './support/audioSchedule'

const NOTE_HZ = [523.25, 659.25, 783.99, 1046.5]
const RATE = 16000
/** The delay the player keeps ahead of its output, less a block that may be due. */
const RIDE_OUT_SEC = 0.38
/** How soon after the output ran dry the player has placed audio again, at the latest. */
const RESTART_SEC = 0.3

const suite = new HarnessSuite('yvo-audio-shell-')
let sim: Sim | null = null
let pulse: PrivatePulse | null = null
let skipWhy = ''

beforeAll(async () => {
  suite.setUp()
  const started = await startPrivatePulse(path.join(suite.tmp, 'pulse'))
  pulse = started.pulse
  skipWhy = started.why
}, 60_000)

afterAll(async () => {
  suite.endRun()
  await sim?.stop()
  await pulse?.stop()
  suite.removeTmp()
})

function pageScript(host: string, volume: number): string {
  return `${pageUntilMounted(50)}
    ${recordScheduleScript}
    const app = document.querySelector('#app').__vue_app__
    const router = app.config.globalProperties.$router
    const pinia = app.config.globalProperties.$pinia
    const settings = pinia._s.get('settings')
    await settings.setAudioVolume(${volume})
    await settings.addYvoAddress('sim', ${JSON.stringify(host)}, 'ws')
    // The layout starts its connections and the audio from the stored book when it mounts.
    await router.push('/nowhere')
    await until('layout gone', () => !document.querySelector('.main-layout'))
    await router.push('/dashboard')
    await until('layout back', () => document.querySelector('.main-layout'))
    const audio = pinia._s.get('audioPlayer')
    await until('audio playing', () => audio.isPlaying)
    await until('first buffer', () => scheduled.length > 0)
    for (let i = 0; i < 3; i++) {
      await new Promise((r) => setTimeout(r, 2500))
      holdThread(300)
    }
    await new Promise((r) => setTimeout(r, 3000))
    return { isPlaying: audio.isPlaying, scheduled, stalls, ahead, aheadUntil }
  `
}

describe('live audio in the desktop shell', () => {
  // A quiet source as a station's received audio is, at both ends of the volume, and a loud
  // one that the volume gain alone would drive far into clipping.
  it.for<{ level: number; volume: number }>([
    { level: -26, volume: 100 },
    { level: -26, volume: 200 },
    { level: -6, volume: 100 },
  ])('plays a $level dBFS stream at volume $volume once, every note, never at full scale, riding out 300 ms stalls', { timeout: 120_000 }, async ({ level, volume }, ctx) => {
    if (!pulse) {
      console.warn('[liveAudioShell] skipped: ' + skipWhy)
      ctx.skip()
      return
    }
    await sim?.stop()
    sim = await startSim({ callsign: 'BG5ZZZ', contacts: 0, relays: 3, pinned: 1, args: ['--audio-level', String(level)] })
    const recording = pulse.record(RATE)
    let finished = false
    let mostStreams = 0
    const run = suite
      .run(pageScript(sim!.stationUrl, volume), {
        args: [],
        boundMs: 100_000,
        env: { PULSE_SERVER: pulse.server },
      })
      .finally(() => (finished = true))
    while (!finished) {
      const state = (await sim!.control('GET', '/audio/state')) as { streams: unknown[] }
      mostStreams = Math.max(mostStreams, state.streams.length)
      await sleep(100)
    }
    const result = await run
    const samples = await recording.stop()
    const report = harnessResult(result) as ScheduleReport & { isPlaying: boolean }
    expect(report.isPlaying).toBe(true)
    expect(mostStreams).toBe(1)

    // The program's schedule: any silence it left must be one a stall of the thread longer
    // than the player's delay explains (a busy machine may hold the thread for longer than
    // the 300 ms the page asked for), or an output clock that sat still and then took in what
    // was placed in one go: a silence that ends by the time the player can have seen it and
    // started again (a tick, the wait for audio in a rush, the short delay it restarts with).
    // A clock that steps by its render blocks leads real time by one now and then, which
    // explains nothing.
    const gaps = scheduleGaps(report.scheduled)
    const explained = report.stalls.reduce((s, ms) => s + Math.max(0, ms / 1000 - RIDE_OUT_SEC), 0)
    const total = (list: typeof gaps) => list.reduce((s, g) => s + g.sec, 0)
    const outputAhead = report.ahead > 0.05 ? report.ahead : 0
    const byOutput = Math.min(outputAhead, total(gaps.filter((g) => g.endsAt <= report.aheadUntil + RESTART_SEC)))
    const gapSec = total(gaps) - byOutput

    const runs = toneRuns(samples, RATE, NOTE_HZ)
    const heard = NOTE_HZ.map((_, k) => runs.filter((r) => r.label === k).reduce((ms, r) => ms + r.ms, 0))
    const fullScale = samples.reduce((n, v) => n + (v >= 32767 || v <= -32768 ? 1 : 0), 0)
    console.log(
      `[liveAudioShell] ${level} dBFS at volume ${volume}: ${(samples.length / RATE).toFixed(1)} s recorded, peak ${peakLevel(samples).toFixed(3)}, ` +
        `${fullScale} full-scale samples, notes heard ${heard.join('/')} ms, thread stalls ${JSON.stringify(report.stalls)} ms, ` +
        `output clock ahead ${Math.round(report.ahead * 1000)} ms until ${report.aheadUntil.toFixed(2)} s, ` +
        `schedule gaps ${JSON.stringify(gaps.map((g) => Math.round(g.sec * 1000) + ' ms to ' + g.endsAt.toFixed(2) + ' s'))}`,
    )
    expect(gapSec).toBeLessThanOrEqual(explained + 0.02)
    // Every note, at its own frequency: each is a quarter of the signal's sound, and over
    // ten seconds of play even a slow machine leaves most of it audible.
    for (const ms of heard) expect(ms).toBeGreaterThanOrEqual(300)
    expect(fullScale).toBe(0)
    expect(peakLevel(samples)).toBeLessThan(0.99)
  })
})

describe('live audio after refused reconnects', () => {
  it('the stream that comes back follows the operator ducking and the volume', { timeout: 120_000 }, async (ctx) => {
    if (!pulse) {
      console.warn('[liveAudioShell] skipped: ' + skipWhy)
      ctx.skip()
      return
    }
    await sim?.stop()
    sim = await startSim({ callsign: 'BG5ZZZ', contacts: 0, relays: 3, pinned: 1 })
    const script = `${pageUntilMounted(50)}
      ${recordScheduleScript}
      // Every level the page gives an audio parameter from here on.
      const levels = []
      const valueProp = Object.getOwnPropertyDescriptor(AudioParam.prototype, 'value')
      Object.defineProperty(AudioParam.prototype, 'value', {
        get() { return valueProp.get.call(this) },
        set(v) { levels.push(v); valueProp.set.call(this, v) },
        configurable: true,
      })
      const app = document.querySelector('#app').__vue_app__
      const router = app.config.globalProperties.$router
      const pinia = app.config.globalProperties.$pinia
      const settings = pinia._s.get('settings')
      await settings.addYvoAddress('sim', ${JSON.stringify(sim.stationUrl)}, 'ws')
      await router.push('/nowhere')
      await until('layout gone', () => !document.querySelector('.main-layout'))
      await router.push('/dashboard')
      await until('layout back', () => document.querySelector('.main-layout'))
      const audio = pinia._s.get('audioPlayer')
      await until('audio playing', () => audio.isPlaying)
      await until('stream heard', () => scheduled.length > 20, 40000)
      // The test cuts the stream and the station refuses connections for a while.
      let seen = scheduled.length
      let quietSince = Date.now()
      await until('stream cut', () => {
        if (scheduled.length !== seen) { seen = scheduled.length; quietSince = Date.now() }
        return Date.now() - quietSince > 1500
      }, 40000)
      const cutAt = scheduled.length
      await until('stream back', () => scheduled.length > cutAt + 10, 40000)
      let from = levels.length
      await audio.setHostMuted(true)
      const ducked = levels.slice(from)
      from = levels.length
      await audio.setHostMuted(false)
      const restored = levels.slice(from)
      return { isPlaying: audio.isPlaying, ducked, restored }
    `
    let finished = false
    const run = suite.run(script, { args: [], boundMs: 100_000, env: { PULSE_SERVER: pulse.server } }).finally(() => (finished = true))
    let cut = false
    while (!finished) {
      const state = (await sim!.control('GET', '/audio/state')) as { streams: { frames: number }[] }
      if (!cut && state.streams.some((s) => s.frames > 100)) {
        cut = true
        await sim!.refuse(4000)
        await sim!.drop('/audio')
      }
      await sleep(100)
    }
    const result = harnessResult(await run) as { isPlaying: boolean; ducked: number[]; restored: number[] }
    expect(cut).toBe(true)
    expect(result.isPlaying).toBe(true)
    expect(result.ducked).toContain(0)
    // Volume 100 is a gain of 5.
    expect(result.restored).toContain(5)
  })
})
