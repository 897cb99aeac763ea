import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { readDiagnosticLog } from '../frame'
import { createCallsignAnnouncer, loadVoiceHistory, VOICE_HISTORY_KEY, type AnnouncerContext, type VoiceMode } from './callsignAnnouncer'
import { playBuiltinCallsign, resetClipPlayer, spellCallsignPhonetic, speechTimeoutMs } from './callsignSpeech'

// What the page's audio and speech did, in order.
let events: string[] = []
// The output's state at each clip or beep start.
let startStates: string[] = []
let outputsRun = true

class Param {
  value = 0
}
class Node {
  connect(n: unknown) {
    return n
  }
}
class Source extends Node {
  buffer: { duration: number; char: string } | null = null
  onended: (() => void) | null = null
  constructor(private ctx?: Ctx) {
    super()
  }
  start() {
    events.push('clip:' + this.buffer!.char)
    if (this.ctx) startStates.push(this.ctx.state)
    if (outputsRun) setTimeout(() => this.onended?.(), this.buffer!.duration * 1000)
  }
  stop() {}
}
class Osc extends Node {
  type = ''
  frequency = new Param()
  constructor(private ctx: Ctx) {
    super()
  }
  start(at: number) {
    events.push('beep')
    startStates.push(this.ctx.state)
    this.ctx.beepStarts.push(at)
  }
  stop() {}
}
class Gain extends Node {
  gain = new Param()
}
class Ctx {
  static made = 0
  state = 'running'
  currentTime = 0
  destination = new Node()
  beepStarts: number[] = []
  constructor() {
    Ctx.made++
    Ctx.last = this
  }
  static last: Ctx | null = null
  createBufferSource() {
    return new Source(this)
  }
  createGain() {
    return new Gain()
  }
  createOscillator() {
    return new Osc(this)
  }
  createDynamicsCompressor() {
    return Object.assign(new Node(), { threshold: new Param(), knee: new Param(), ratio: new Param(), attack: new Param(), release: new Param() })
  }
  createWaveShaper() {
    return Object.assign(new Node(), { curve: null, oversample: 'none' })
  }
  async decodeAudioData(bytes: ArrayBuffer) {
    return { duration: 0.4, char: new TextDecoder().decode(bytes) }
  }
  async resume() {
    this.state = 'running'
  }
  async suspend() {
    this.state = 'suspended'
  }
  async close() {}
}

let missing = new Set<string>()
const fetchMock = vi.fn(async (url: string) => {
  const char = decodeURIComponent(/en\/(.+)\.wav$/.exec(String(url))![1])
  if (missing.has(char)) return { ok: false, status: 404, arrayBuffer: async () => new ArrayBuffer(0) }
  return { ok: true, status: 200, arrayBuffer: async () => new TextEncoder().encode(char).buffer }
})

class Utterance {
  voice: unknown = null
  lang = ''
  rate = 1
  volume = 1
  pitch = 1
  onend: (() => void) | null = null
  onerror: ((e: { error: string }) => void) | null = null
  constructor(public text: string) {}
}
let speechEnds = true
const spoken: Utterance[] = []
const synth = {
  getVoices: () => [{ name: 'English (America)', lang: 'en-US' }],
  speak(u: Utterance) {
    spoken.push(u)
    events.push('speak:' + u.text)
    if (speechEnds) setTimeout(() => u.onend?.(), 500)
  },
  cancel: vi.fn(() => events.push('cancel')),
  resume: vi.fn(),
  addEventListener() {},
  removeEventListener() {},
}

function context(over: Partial<{ mode: VoiceMode; counts: Record<string, number>; today: Set<string> }> = {}) {
  const state = { mode: over.mode ?? ('alert' as VoiceMode), counts: over.counts ?? {}, today: over.today ?? new Set<string>() }
  const ctx: AnnouncerContext = {
    voiceMode: () => state.mode,
    contactCountOf: (c) => state.counts[c] ?? state.counts[c.toLowerCase()] ?? 0,
    todayContactedCallsigns: () => state.today,
    isSelf: (c) => c === 'BG5ZZZ',
    currentSpeakingEntry: () => null,
  }
  return { state, announcer: createCallsignAnnouncer(ctx) }
}

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(new Date('2026-03-01T10:00:00Z'))
  events = []
  startStates = []
  outputsRun = true
  speechEnds = true
  spoken.length = 0
  missing = new Set()
  localStorage.clear()
  resetClipPlayer()
  vi.stubGlobal('AudioContext', Ctx)
  vi.stubGlobal('fetch', fetchMock)
  vi.stubGlobal('speechSynthesis', synth)
  vi.stubGlobal('SpeechSynthesisUtterance', Utterance)
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

const beeps = () => events.filter((e) => e === 'beep').length

describe('announcements', () => {
  it.each([
    ['never contacted', {}, new Set<string>(), 3],
    ['contacted before, not today', { BA1ABC: 4 }, new Set<string>(), 2],
    ['contacted today', { BA1ABC: 4 }, new Set(['ba1abc']), 0],
  ])('%s: clips of each character, then the beeps', async (_name, counts, today, n) => {
    const { announcer } = context({ counts, today })
    const done = announcer.announceNewSpeaker('ba1abc')
    await vi.advanceTimersByTimeAsync(10_000)
    await done
    expect(events.filter((e) => e.startsWith('clip:'))).toEqual(['B', 'A', '1', 'A', 'B', 'C'].map((c) => 'clip:' + c))
    expect(beeps()).toBe(n)
    if (n > 0) expect(events.indexOf('beep')).toBeGreaterThan(events.lastIndexOf('clip:C'))
  })

  it('beeps start 210 ms apart', async () => {
    const { announcer } = context()
    const p = announcer.playAlertBeeps(3)
    await vi.advanceTimersByTimeAsync(0)
    expect(beeps()).toBe(1)
    await vi.advanceTimersByTimeAsync(209)
    expect(beeps()).toBe(1)
    await vi.advanceTimersByTimeAsync(1)
    expect(beeps()).toBe(2)
    await vi.advanceTimersByTimeAsync(210)
    await p
    expect(beeps()).toBe(3)
  })

  it('announces a callsign again only after 10 minutes', async () => {
    const { announcer } = context()
    void announcer.announceNewSpeaker('BA1ABC')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(loadVoiceHistory().BA1ABC).toBe(new Date('2026-03-01T10:00:00Z').getTime())
    events = []
    vi.setSystemTime(new Date('2026-03-01T10:09:00Z'))
    await announcer.announceNewSpeaker('BA1ABC')
    expect(events).toEqual([])
    vi.setSystemTime(new Date('2026-03-01T10:10:00Z'))
    void announcer.announceNewSpeaker('BA1ABC')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(events).toContain('clip:B')
  })

  it('the same event twice within 3 s gives one announcement', async () => {
    localStorage.setItem(VOICE_HISTORY_KEY, JSON.stringify({}))
    const { announcer } = context()
    void announcer.announceNewSpeaker('BA1ABC')
    localStorage.removeItem(VOICE_HISTORY_KEY) // even with the history gone
    void announcer.announceNewSpeaker('BA1ABC')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(events.filter((e) => e === 'clip:C')).toHaveLength(1)
  })

  it('never the own callsign, and nothing outside "alert"', async () => {
    const a = context().announcer
    await a.announceNewSpeaker('bg5zzz')
    const b = context({ mode: 'radio' }).announcer
    await b.announceNewSpeaker('BA1ABC')
    expect(events).toEqual([])
  })

  it('no beeps when the mode left "alert" while the callsign was spoken', async () => {
    const { state, announcer } = context()
    void announcer.announceNewSpeaker('BA1ABC')
    await vi.advanceTimersByTimeAsync(300)
    state.mode = 'off'
    await vi.advanceTimersByTimeAsync(10_000)
    expect(events).toContain('clip:C')
    expect(beeps()).toBe(0)
  })

  it('drops history entries 24 h old at the next announcement', async () => {
    const now = Date.now()
    localStorage.setItem(VOICE_HISTORY_KEY, JSON.stringify({ OLD1: now - 86_400_000, KEEP1: now - 86_399_000 }))
    const { announcer } = context()
    void announcer.announceNewSpeaker('BA1ABC')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(Object.keys(loadVoiceHistory()).sort()).toEqual(['BA1ABC', 'KEEP1'])
  })
})

describe('fallbacks', () => {
  it('a missing clip fails the clips and the system speech speaks the spaced letters at 0.33', async () => {
    missing.add('1')
    const { announcer } = context()
    void announcer.announceNewSpeaker('BA1ABC')
    await vi.advanceTimersByTimeAsync(10_000)
    expect(spoken.map((u) => [u.text, u.rate, u.lang])).toEqual([['B A 1 A B C', 0.33, 'en-US']])
    expect(beeps()).toBe(3)
    expect(readDiagnosticLog().some((e) => e.message === '内置呼号语音播放失败，尝试系统语音')).toBe(true)
  })

  it('a clip that never plays fails within its length plus a second', async () => {
    outputsRun = false
    const p = playBuiltinCallsign('A')
    const seen = p.then(
      () => 'ok',
      (e: Error) => e.message,
    )
    await vi.advanceTimersByTimeAsync(1399)
    let result: string | undefined
    void seen.then((r) => (result = r))
    await vi.advanceTimersByTimeAsync(0)
    expect(result).toBeUndefined()
    await vi.advanceTimersByTimeAsync(2)
    expect(await seen).toMatch(/未能播放/)
  })

  it('speech that never ends: the beeps follow after the time-out', async () => {
    missing.add('B')
    speechEnds = false
    const { announcer } = context()
    void announcer.announceNewSpeaker('BA1ABC')
    await vi.advanceTimersByTimeAsync(speechTimeoutMs('B A 1 A B C') - 1000)
    expect(beeps()).toBe(0)
    await vi.advanceTimersByTimeAsync(5000)
    expect(beeps()).toBe(3)
  })

  it.each([
    ['alert', 1],
    ['radio', 1],
    ['off', 0],
  ] as const)('switching the mode to %s makes %i beep output, which the beeps then play on', async (mode, made) => {
    const { announcer } = context()
    const before = Ctx.made
    await announcer.onVoiceModeChange(mode)
    expect(Ctx.made - before).toBe(made)
    await announcer.onVoiceModeChange(mode)
    const played = announcer.playAlertBeeps(2)
    await vi.advanceTimersByTimeAsync(500)
    await played
    expect(beeps()).toBe(2)
    expect(Ctx.made - before).toBe(1)
  })

  it('switching the mode cancels speech at once', async () => {
    const { announcer } = context()
    await announcer.onVoiceModeChange('off')
    expect(synth.cancel).toHaveBeenCalled()
  })
})

describe('outputs with nothing to play', () => {
  it('the beep output made on a mode change is suspended 2 s after it was last used, and the beeps wake it', async () => {
    const { announcer } = context()
    await announcer.onVoiceModeChange('radio')
    const out = Ctx.last!
    expect(out.state).toBe('running')
    await vi.advanceTimersByTimeAsync(1000)
    const played = announcer.playAlertBeeps(3)
    await vi.advanceTimersByTimeAsync(420)
    await played
    // the beeps came before the first idle deadline, which they put off
    await vi.advanceTimersByTimeAsync(1500)
    expect(out.state).toBe('running')
    await vi.advanceTimersByTimeAsync(500)
    expect(out.state).toBe('suspended')
    const again = announcer.playAlertBeeps(2)
    await vi.advanceTimersByTimeAsync(210)
    await again
    expect(startStates).toEqual(Array(5).fill('running'))
    await vi.advanceTimersByTimeAsync(2000)
    expect(out.state).toBe('suspended')
  })

  it('the clip output runs through a callsign longer than the idle time and is suspended after it', async () => {
    const p = playBuiltinCallsign('BA1ABC')
    await vi.advanceTimersByTimeAsync(0)
    const out = Ctx.last!
    // six clips of 0.4 s with 55 ms between them
    await vi.advanceTimersByTimeAsync(6 * 455)
    await p
    expect(startStates).toEqual(Array(6).fill('running'))
    await vi.advanceTimersByTimeAsync(1999)
    expect(out.state).toBe('running')
    await vi.advanceTimersByTimeAsync(1)
    expect(out.state).toBe('suspended')
    const next = playBuiltinCallsign('K1')
    await vi.advanceTimersByTimeAsync(2 * 455)
    await next
    expect(startStates.slice(6)).toEqual(['running', 'running'])
  })
})

describe('the first gesture on the dashboard', () => {
  it.each([
    [
      'the beep output',
      async (announcer: ReturnType<typeof context>['announcer']) => {
        await announcer.onVoiceModeChange('alert')
      },
    ],
    [
      'the clip output',
      async () => {
        const played = playBuiltinCallsign('K1')
        await vi.advanceTimersByTimeAsync(2 * 455)
        await played
      },
    ],
  ])('wakes %s, which is suspended again 2 s later', async (_name, use) => {
    const { announcer } = context()
    await use(announcer)
    const out = Ctx.last!
    await vi.advanceTimersByTimeAsync(2000)
    expect(out.state).toBe('suspended')
    announcer.resumeOutputs()
    await vi.advanceTimersByTimeAsync(0)
    expect(out.state).toBe('running')
    await vi.advanceTimersByTimeAsync(1999)
    expect(out.state).toBe('running')
    await vi.advanceTimersByTimeAsync(1)
    expect(out.state).toBe('suspended')
  })

  it('leaves an output in use running until its last use is over', async () => {
    const { announcer } = context()
    const played = playBuiltinCallsign('BA1ABC')
    await vi.advanceTimersByTimeAsync(455)
    const out = Ctx.last!
    announcer.resumeOutputs()
    // the rest of the callsign, longer than the idle time after the gesture
    await vi.advanceTimersByTimeAsync(5 * 455)
    await played
    expect(startStates).toEqual(Array(6).fill('running'))
    await vi.advanceTimersByTimeAsync(1999)
    expect(out.state).toBe('running')
    await vi.advanceTimersByTimeAsync(1)
    expect(out.state).toBe('suspended')
  })
})

describe('spellers', () => {
  it('phonetic spelling', () => {
    expect(spellCallsignPhonetic(' ba 1 ')).toBe('Bravo, Alpha, One')
    expect(spellCallsignPhonetic('X/9')).toBe('X ray, /, Nine')
  })
  it('a slash has no clip and is skipped', async () => {
    const p = playBuiltinCallsign('BA1/P')
    await vi.advanceTimersByTimeAsync(5000)
    await p
    expect(events).toEqual(['clip:B', 'clip:A', 'clip:1', 'clip:P'])
    expect(fetchMock.mock.calls.every(([u]) => !String(u).includes('%2F'))).toBe(true)
  })
})
