// The live audio as a user hears it: the packaged interface in the real shell plays the
// simulator's stream into a private PulseAudio null sink, and the test records the sink's
// monitor. The simulator's signal repeats four 200 ms notes (50 ms apart) and a 500 ms
// pause; any other silence in the recording is a dropout. Adding the address and
// remounting the layout is the start-up that once ran two overlapping starts, which
// toggled the stream off again. The limiter at the end of the chain keeps every sample
// under full scale, also for a loud source at the highest volume.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import path from 'node:path'
import { HarnessSuite, harnessResult, pageUntilMounted } from './support/shellHarness'
import { startPrivatePulse, type PrivatePulse } from './support/pulseAudio'
import { startSim, type Sim } from './support/sim'
import { sleep } from './support/wait'
import { peakLevel, toneRuns } from './support/toneRuns'
import { recordScheduleScript } from './support/audioSchedule'

const NOTE_HZ = [523.25, 659.25, 783.99, 1046.5]
const RATE = 16000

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
    await new Promise((r) => setTimeout(r, 8000))
    return { isPlaying: audio.isPlaying }
  `
}

describe('live audio in the desktop shell', () => {
  // A quiet source as a station's received audio is, at both ends of the volume, and a loud
  // one that the volume gain alone would drive far into clipping: all keep every note.
  it.for<{ level: number; volume: number }>([
    { level: -26, volume: 100 },
    { level: -26, volume: 200 },
    { level: -6, volume: 100 },
  ])('plays a $level dBFS stream at volume $volume once, with every note, no dropout longer than 100 ms and never at full scale', { timeout: 120_000, retry: 2 }, async ({ level, volume }, ctx) => {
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
    const run = suite.run(pageScript(sim!.stationUrl, volume), {
      args: [],
      boundMs: 90_000,
      env: { PULSE_SERVER: pulse.server },
    }).finally(() => (finished = true))
    while (!finished) {
      const state = (await sim!.control('GET', '/audio/state')) as { streams: unknown[] }
      mostStreams = Math.max(mostStreams, state.streams.length)
      await sleep(100)
    }
    const result = await run
    const samples = await recording.stop()
    expect(harnessResult(result)).toEqual({ isPlaying: true })
    expect(mostStreams).toBe(1)

    // A machine busy with other work can hold the page's thread past the player's lead and
    // be heard as one gap; such a run is tried again (retry above), a real fault fails every
    // time. The stream is judged from 1.5 s after the first sound: the layout's first render can
    // hold the page's only thread for a second or two on a busy machine, and a stall inside
    // the player's 100 ms start buffer is heard as one gap at the start.
    const firstSound = toneRuns(samples, RATE, NOTE_HZ).find((r) => r.label >= 0)
    expect(firstSound).toBeDefined()
    const settled = samples.subarray(Math.round(((firstSound!.startMs + 1500) / 1000) * RATE))
    const runs = toneRuns(settled, RATE, NOTE_HZ)
    const first = runs.findIndex((r) => r.label >= 0)
    const last = runs.length - 1 - [...runs].reverse().findIndex((r) => r.label >= 0)
    expect(first).toBeGreaterThanOrEqual(0)
    const span = runs.slice(first, last + 1)
    const heard = NOTE_HZ.map((_, k) => span.filter((r) => r.label === k).reduce((ms, r) => ms + r.ms, 0))
    const bad = span.filter((r, i) => {
      if (r.label >= 0 || r.ms <= 100) return false
      // The signal's own pause, between the last note and the first.
      return !(span[i - 1]?.label === 3 && span[i + 1]?.label === 0 && r.ms >= 350 && r.ms <= 650)
    })
    const fullScale = samples.reduce((n, v) => n + (v >= 32767 || v <= -32768 ? 1 : 0), 0)
    console.log(
      `[liveAudioShell] ${level} dBFS at volume ${volume}: ${(samples.length / RATE).toFixed(1)} s recorded (${(settled.length / RATE).toFixed(1)} s judged), peak ${peakLevel(settled).toFixed(3)}, ` +
        `${fullScale} full-scale samples, notes heard ${heard.join('/')} ms, dropouts ${JSON.stringify(bad)}`,
    )
    if (bad.length) console.log(JSON.stringify(span.map((r) => [r.label, Math.round(r.startMs), r.ms])))
    for (const ms of heard) expect(ms).toBeGreaterThanOrEqual(500)
    expect(bad).toEqual([])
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

describe('live audio on a port the engine refuses itself', () => {
  // WebKitGTK refuses a socket to a port it blocks (9, as a user once typed "127.0.0.1:9")
  // with an error and no close event, the socket left "connecting" for good; a refused
  // connection to any other port has both. The player must go on trying every 3 s as after
  // any failed attempt, and stop trying when the audio is stopped.
  it('tries again after every refused attempt and stops trying once stopped', { timeout: 120_000 }, async () => {
    const script = `${pageUntilMounted(50)}
      const sockets = []
      window.WebSocket = new Proxy(WebSocket, {
        construct(target, args) {
          const ws = new target(...args)
          if (String(args[0]).endsWith('/audio')) {
            const seen = { opened: false, error: false }
            sockets.push(seen)
            ws.addEventListener('open', () => (seen.opened = true))
            ws.addEventListener('error', () => (seen.error = true))
          }
          return ws
        },
      })
      const pinia = document.querySelector('#app').__vue_app__.config.globalProperties.$pinia
      await until('audio store', () => pinia._s.get('audioPlayer'))
      const audio = pinia._s.get('audioPlayer')
      await audio.startAudio('127.0.0.1:9', 'ws')
      await until('three attempts', () => sockets.length >= 3 && sockets[2].error, 30000)
      await audio.stopAudio()
      const atStop = sockets.length
      // Past the reconnect delay: a stopped player makes no further attempt.
      await new Promise((r) => setTimeout(r, 4000))
      return { refused: sockets.slice(0, 3).every((s) => s.error && !s.opened), afterStop: sockets.length - atStop }
    `
    const run = await suite.run(script, { args: [], boundMs: 90_000, env: pulse ? { PULSE_SERVER: pulse.server } : {} })
    expect(harnessResult(run)).toEqual({ refused: true, afterStop: 0 })
  })
})
