// Live status and live audio in headless Chromium against the simulator: speaker events
// travel the real events socket into the speaker-status store (place from the grid
// stand-in), and the "/audio" stream plays through a real audio context whose scheduled
// buffers the page records.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import path from 'node:path'
import type { Page } from 'playwright-core'
import { repoRoot } from './support/browser'
import { serveWithChromium, type ServedPage } from './support/servedPage'
import { until } from './support/wait'
import { buildEntryPage } from './support/testPage'
import { startSim, type Sim } from './support/sim'

interface LiveApi {
  speaking: {
    connectEventWs(host: string, protocol: string): Promise<void>
    disconnectAllEventWs(): Promise<void>
    isAddressConnected(id: string): boolean
    currentSpeaker: string
    currentSpeakerAddress: string
    isHostSpeaking: boolean
    speakingHistory: { callsign: string; endTime: number | null }[]
  }
  audio: {
    startAudio(host: string, protocol: string): Promise<void>
    stopAudio(): Promise<void>
    isPlaying: boolean
  }
  /** Buffers handed to the output: length and peak of each. */
  scheduled: { length: number; peak: number; rate: number }[]
  contextStates: () => string[]
  /** Audio member statuses other than playing and idle, in order. */
  statuses: string[]
}

declare global {
  interface Window {
    live: LiveApi
  }
}

let sim: Sim
let ui: ServedPage | null = null
let page: Page

const web = (p: string) => JSON.stringify(path.join(repoRoot, 'web', p))

async function audioStreams(): Promise<unknown[]> {
  return (await sim.control<{ streams: unknown[] }>('GET', '/audio/state')).streams
}
/** Audio sockets the simulator accepted so far (refused attempts not counted). */
async function audioSockets(): Promise<number> {
  return (await sim.log()).connections.filter((c) => c.path === '/audio' && c.kind === 'ws').length
}

beforeAll(async () => {
  sim = await startSim({ callsign: 'BG5ZZZ' })
  const built = await buildEntryPage({
    prefix: 'yvo-live-e2e-',
    entry: `
const scheduled: { length: number; peak: number; rate: number }[] = []
const contexts: AudioContext[] = []
const RealContext = window.AudioContext
;(window as any).AudioContext = class extends RealContext {
  constructor(...args: any[]) { super(...args); contexts.push(this) }
}
const realStart = AudioBufferSourceNode.prototype.start
AudioBufferSourceNode.prototype.start = function (this: AudioBufferSourceNode, ...args: any[]) {
  const b = this.buffer
  if (b) {
    const d = b.getChannelData(0)
    let peak = 0
    for (let i = 0; i < d.length; i++) peak = Math.max(peak, Math.abs(d[i]))
    scheduled.push({ length: b.length, peak, rate: b.sampleRate })
  }
  return (realStart as any).apply(this, args)
}
const grid = new URLSearchParams(location.search).get('grid')
if (grid) localStorage.setItem('yvo_setting_gridApiBase', grid)
const { createPinia, setActivePinia } = await import(${JSON.stringify(path.join(repoRoot, 'node_modules', 'pinia'))})
await import(${web('app/platformServices.ts')})
const { useSpeakingStatusStore } = await import(${web('live/speakingStatus.ts')})
const { useAudioPlayerStore } = await import(${web('dashboard/audioPlayer.ts')})
const { getPlatformServices } = await import(${web('platform/services.ts')})
const statuses: string[] = []
getPlatformServices().audio.onStatus((s: string) => { if (s !== 'playing' && s !== 'idle') statuses.push(s) })
setActivePinia(createPinia())
;(window as any).live = {
  statuses,
  speaking: useSpeakingStatusStore(),
  audio: useAudioPlayerStore(),
  scheduled,
  contextStates: () => contexts.map((c) => c.state),
}
`,
    resolve: { alias: { '@': path.join(repoRoot, 'web') } },
    build: { target: 'es2022' },
  })
  ui = await serveWithChromium(built)
  page = await (await ui.browser.newContext()).newPage()
  await page.goto(`${ui.url}/?grid=${encodeURIComponent('http://' + sim.stationUrl)}`)
  await page.waitForFunction(() => 'live' in window)
})

afterAll(async () => {
  await ui?.close()
  await sim?.stop()
})

describe('live speaker status', () => {
  it('events become the current speaker with the place from the grid stand-in', async () => {
    await page.evaluate((host) => window.live.speaking.connectEventWs(host, 'ws'), sim.stationUrl)
    await page.waitForFunction(() => window.live.speaking.isAddressConnected('single'))

    await sim.pushEvents([{ callsign: 'BG1ABC', isSpeaking: true, grid: 'PM00' }])
    await page.waitForFunction(() => window.live.speaking.currentSpeakerAddress !== '')
    expect(
      await page.evaluate(() => [window.live.speaking.currentSpeaker, window.live.speaking.currentSpeakerAddress]),
    ).toEqual(['BG1ABC', '嘉兴市'])

    // The station's own operator takes over; then everybody stops, in one glued frame.
    await sim.pushEvents([{ callsign: 'BG5ZZZ', isSpeaking: true, isHost: true }])
    await page.waitForFunction(() => window.live.speaking.currentSpeaker === 'BG5ZZZ')
    expect(await page.evaluate(() => window.live.speaking.isHostSpeaking)).toBe(true)
    await sim.pushEvents([
      { callsign: 'BG4XYZ', isSpeaking: true },
      { callsign: 'BG4XYZ', isSpeaking: false },
    ])
    await page.waitForFunction(() => window.live.speaking.speakingHistory.length === 3)
    const history = await page.evaluate(() => window.live.speaking.speakingHistory)
    expect(history.map((e) => e.callsign)).toEqual(['BG4XYZ', 'BG5ZZZ', 'BG1ABC'])
    expect(history.every((e) => e.endTime !== null)).toBe(true)
    expect(await page.evaluate(() => window.live.speaking.currentSpeaker)).toBe('')
    await page.evaluate(() => window.live.speaking.disconnectAllEventWs())
  })
})

describe('push frames the store must not trust', () => {
  it('a binary frame is read as text; a megabyte callsign is ignored and never stored', async () => {
    await page.evaluate(() => localStorage.clear())
    await page.evaluate((host) => window.live.speaking.connectEventWs(host, 'ws'), sim.stationUrl)
    await page.waitForFunction(() => window.live.speaking.isAddressConnected('single'))
    const speaker = (callsign: string) =>
      JSON.stringify({ type: 'qso', subType: 'callsign', data: { callsign, isSpeaking: true, isHost: false } })

    await sim.pushFrame(speaker('BG2BIN'), true)
    await page.waitForFunction(() => window.live.speaking.currentSpeaker === 'BG2BIN')

    await sim.pushFrame(speaker('B'.repeat(1_000_000)))
    // Frames on one socket arrive in order: once this one is handled, so was the huge one.
    await sim.pushFrame(speaker('BG3OK'))
    await page.waitForFunction(() => window.live.speaking.currentSpeaker === 'BG3OK')
    expect(await page.evaluate(() => window.live.speaking.speakingHistory.map((e) => e.callsign))).toEqual(['BG3OK', 'BG2BIN'])
    const stored = await page.evaluate(() => localStorage.getItem('yvo_speaking_history_single') ?? '')
    expect(stored.length).toBeLessThan(1000)
    await page.evaluate(() => window.live.speaking.disconnectAllEventWs())
  })
})

describe('live audio', () => {
  it('opens the stream and schedules the tone as 8 kHz buffers on a running output', async () => {
    await page.evaluate((host) => window.live.audio.startAudio(host, 'ws'), sim.stationUrl)
    await page.waitForFunction(() => window.live.scheduled.length >= 20)
    const scheduled = await page.evaluate(() => window.live.scheduled)
    expect(await page.evaluate(() => window.live.audio.isPlaying)).toBe(true)
    expect(await page.evaluate(() => window.live.contextStates())).toEqual(['running'])
    expect(new Set(scheduled.map((s) => s.rate))).toEqual(new Set([8000]))
    expect(scheduled.every((s) => s.length === 160)).toBe(true)
    // The tone sequence arrives at the simulator's level (-26 dBFS peak), not as silence.
    expect(Math.max(...scheduled.map((s) => s.peak))).toBeCloseTo(10 ** (-26 / 20), 2)
  })

  it('drops odd and empty frames and keeps playing', async () => {
    const before = await page.evaluate(() => window.live.scheduled.length)
    await sim.control('POST', '/audio/control', { action: 'odd' })
    await sim.control('POST', '/audio/control', { action: 'empty' })
    await sim.control('POST', '/audio/control', { action: 'text' })
    await page.waitForFunction((n) => window.live.scheduled.length > n + 10, before)
    const after = await page.evaluate((n) => window.live.scheduled.slice(n), before)
    expect(after.every((s) => s.length === 160)).toBe(true)
  })

  it('stays closed after a stop, even when a socket error left the player reconnecting', async () => {
    expect(await audioSockets()).toBe(1)
    // The next connection attempt is refused with an HTTP error: the page's socket reports an
    // error. Cutting the current connection makes the player try again after 3 s.
    await sim.addFault({ kind: '/audio', status: 500, times: 1 })
    await sim.control('POST', '/audio/control', { action: 'drop' })
    await page.waitForFunction(() => window.live.statuses.includes('error'), undefined, { timeout: 10_000 })
    expect(await page.evaluate(() => window.live.audio.isPlaying)).toBe(true)
    // A failed attempt does not end the stream the user asked for: the store still counts it
    // as playing while the player goes on reconnecting, and a stop must still end it.
    await until(async () => (await audioSockets()) === 2 && (await audioStreams()).length === 1, 'the reconnect', 10_000, 50)
    const before = await page.evaluate(() => window.live.scheduled.length)
    await page.waitForFunction((n) => window.live.scheduled.length > n, before)
    await page.evaluate(() => window.live.audio.stopAudio())
    await until(async () => (await audioStreams()).length === 0, 'the socket to close', 10_000, 50)
    await new Promise((r) => setTimeout(r, 4000)) // longer than the 3 s reconnect delay
    expect(await audioStreams()).toEqual([])
    expect(await audioSockets()).toBe(2)
    expect(await page.evaluate(() => window.live.statuses)).toEqual([
      'connected',
      'reconnecting',
      'error',
      'reconnecting',
      'connected',
      'disconnected',
    ])
    expect(await page.evaluate(() => window.live.contextStates())).toEqual(['closed'])
  })
})
