// Speaking callsigns: the packaged letter clips, the phonetic speller and the speech
// synthesis helpers. Shared by the dashboard announcer and the settings voice test.
import { appendDiagnosticLog } from '../frame'
import { limitedDestination } from './audioLimiter'

export interface PlayBuiltinOptions {
  volume?: number
  gapMs?: number
}

export const CLIP_FOLDER = 'speech/callsign/en/'
/** Extra time a clip gets beyond its own length before it counts as not played. */
export const CLIP_END_GRACE_MS = 1000
const RESUME_WAIT_MS = 1000

type AudioContextCtor = new () => AudioContext

function audioContextClass(): AudioContextCtor | undefined {
  const g = globalThis as { AudioContext?: AudioContextCtor; webkitAudioContext?: AudioContextCtor }
  return g.AudioContext ?? g.webkitAudioContext
}

/** Creates an audio output, or null where the web view has none. */
export function createAudioOutput(): AudioContext | null {
  const Ctor = audioContextClass()
  return Ctor ? new Ctor() : null
}

/**
 * Resumes a suspended output without waiting for ever: a web view that refuses to
 * start audio leaves resume() pending, and the caller must still move on.
 */
export async function resumeOutput(ctx: AudioContext): Promise<void> {
  if (ctx.state !== 'suspended') return
  let timer: ReturnType<typeof setTimeout> | undefined
  await Promise.race([
    ctx.resume().catch(() => {}),
    new Promise<void>((resolve) => {
      timer = setTimeout(resolve, RESUME_WAIT_MS)
    }),
  ])
  clearTimeout(timer)
}

/** How long an output with nothing to play keeps running before it is suspended. */
export const OUTPUT_IDLE_SUSPEND_MS = 2000
const outputUsers = new Map<AudioContext, number>()
const idleTimers = new Map<AudioContext, ReturnType<typeof setTimeout>>()

/**
 * Marks an output as in use until the returned release is called. An output left running
 * with nothing to play still renders silence, a steady share of a core in the web view, so
 * once no one has used it for a while it is suspended; the next use resumes it.
 */
export function holdOutput(ctx: AudioContext): () => void {
  clearTimeout(idleTimers.get(ctx))
  idleTimers.delete(ctx)
  outputUsers.set(ctx, (outputUsers.get(ctx) ?? 0) + 1)
  let released = false
  return () => {
    if (released) return
    released = true
    const users = (outputUsers.get(ctx) ?? 1) - 1
    if (users > 0) {
      outputUsers.set(ctx, users)
      return
    }
    outputUsers.delete(ctx)
    idleTimers.set(
      ctx,
      setTimeout(() => {
        idleTimers.delete(ctx)
        if (!outputUsers.has(ctx) && ctx.state === 'running') ctx.suspend().catch(() => {})
      }, OUTPUT_IDLE_SUSPEND_MS),
    )
  }
}

/** Drops an output's pending idle suspend (it is being closed). */
export function forgetOutput(ctx: AudioContext): void {
  clearTimeout(idleTimers.get(ctx))
  idleTimers.delete(ctx)
  outputUsers.delete(ctx)
}

const clipCache = new Map<string, AudioBuffer>()
let clipOutput: AudioContext | null = null

/** Forgets the decoded clips and the clip output (tests and a fresh page). */
export function resetClipPlayer(): void {
  clipCache.clear()
  if (clipOutput) forgetOutput(clipOutput)
  clipOutput = null
}

/**
 * Resumes an output for a user gesture where the web view held it suspended. Held for
 * the resume like any other use, so once nothing plays it is suspended again.
 */
export function resumeForGesture(ctx: AudioContext): void {
  const release = holdOutput(ctx)
  void resumeOutput(ctx).finally(release)
}

/** Resumes the clip output after a user gesture where the web view held it suspended. */
export function resumeClipOutput(): void {
  if (clipOutput) resumeForGesture(clipOutput)
}

function clipUrl(char: string): string {
  const file = CLIP_FOLDER + encodeURIComponent(char) + '.wav'
  const base = typeof document !== 'undefined' ? document.baseURI : undefined
  return base ? new URL(file, base).href : file
}

async function loadClip(ctx: AudioContext, char: string): Promise<AudioBuffer> {
  const cached = clipCache.get(char)
  if (cached) return cached
  let reply: Response
  try {
    reply = await fetch(clipUrl(char))
  } catch {
    throw new Error('缺少呼号语音片段：' + char)
  }
  if (!reply.ok) throw new Error('缺少呼号语音片段：' + char)
  const bytes = await reply.arrayBuffer()
  const buffer = await ctx.decodeAudioData(bytes)
  clipCache.set(char, buffer)
  return buffer
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

function playOnce(ctx: AudioContext, buffer: AudioBuffer, volume: number, char: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const source = ctx.createBufferSource()
    const gain = ctx.createGain()
    source.buffer = buffer
    gain.gain.value = volume
    source.connect(gain)
    // Through the output's limiter: clips at this gain, or several announcements at once, would clip.
    gain.connect(limitedDestination(ctx))
    // A suspended output never fires "ended"; give up after the clip's length and a
    // second so the caller falls back to speech and the beeps still follow.
    const timer = setTimeout(() => {
      source.onended = null
      try {
        source.stop()
      } catch {
        // not started or already stopped
      }
      reject(new Error('呼号语音片段未能播放：' + char))
    }, buffer.duration * 1000 + CLIP_END_GRACE_MS)
    source.onended = () => {
      clearTimeout(timer)
      resolve()
    }
    source.start(0)
  })
}

/** Speaks a callsign with the packaged clips, one per letter or digit. */
export async function playBuiltinCallsign(text: string, options: PlayBuiltinOptions = {}): Promise<void> {
  const volume = options.volume ?? 1.35
  const gapMs = options.gapMs ?? 55
  const chars = String(text ?? '')
    .trim()
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, '')
  if (chars === '') return
  if (!clipOutput) clipOutput = createAudioOutput()
  const ctx = clipOutput
  if (!ctx) throw new Error('当前环境不支持音频播放')
  const release = holdOutput(ctx)
  try {
    await resumeOutput(ctx)
    appendDiagnosticLog('info', '开始播放内置呼号语音', { callsign: text, chars })
    for (const char of chars) {
      const buffer = await loadClip(ctx, char)
      await playOnce(ctx, buffer, volume, char)
      await sleep(gapMs)
    }
  } finally {
    release()
  }
}

export const phoneticAlphabet: Readonly<Record<string, string>> = Object.freeze({
  A: 'Alpha', B: 'Bravo', C: 'Charlie', D: 'Delta', E: 'Echo', F: 'Foxtrot', G: 'Golf', H: 'Hotel',
  I: 'India', J: 'Juliett', K: 'Kilo', L: 'Lima', M: 'Mike', N: 'November', O: 'Oscar', P: 'Papa',
  Q: 'Quebec', R: 'Romeo', S: 'Sierra', T: 'Tango', U: 'Uniform', V: 'Victor', W: 'Whiskey', X: 'X ray',
  Y: 'Yankee', Z: 'Zulu', '0': 'Zero', '1': 'One', '2': 'Two', '3': 'Three', '4': 'Four', '5': 'Five',
  '6': 'Six', '7': 'Seven', '8': 'Eight', '9': 'Nine',
})

export function spellCallsignPhonetic(text: string): string {
  const chars = [...String(text ?? '').trim().toUpperCase().replace(/\s+/g, '')]
  return chars.map((c) => phoneticAlphabet[c] ?? c).join(', ')
}

/** The characters of a callsign separated by single spaces: "BA1ABC" -> "B A 1 A B C". */
export function spaceLetters(text: string): string {
  return [...String(text ?? '').trim().toUpperCase().replace(/\s+/g, '')].join(' ')
}

function synthesis(): SpeechSynthesis | undefined {
  return (globalThis as { speechSynthesis?: SpeechSynthesis }).speechSynthesis
}

const FEMALE_HINTS = ['female', 'woman', 'samantha', 'victoria', 'karen', 'susan', 'zira', 'jenny', 'aria', 'ava', 'emma']

export function pickSpeechVoice(): SpeechSynthesisVoice | null {
  const synth = synthesis()
  if (!synth) return null
  const voices = synth.getVoices() ?? []
  const english = voices.filter((v) => /^en[-_]/i.test(v.lang ?? ''))
  const female = english.find((v) => {
    const name = (v.name ?? '').toLowerCase()
    return FEMALE_HINTS.some((hint) => name.includes(hint))
  })
  return female ?? english.find((v) => /en-us/i.test(v.lang ?? '')) ?? english[0] ?? voices[0] ?? null
}

export function waitForSpeechVoices(waitMs = 1800): Promise<SpeechSynthesisVoice[]> {
  const synth = synthesis()
  if (!synth) return Promise.resolve([])
  const now = synth.getVoices() ?? []
  if (now.length > 0) return Promise.resolve(now)
  return new Promise((resolve) => {
    const done = (): void => {
      clearTimeout(timer)
      synth.removeEventListener?.('voiceschanged', done)
      resolve(synth.getVoices() ?? [])
    }
    const timer = setTimeout(done, waitMs)
    synth.addEventListener?.('voiceschanged', done)
  })
}

export function speechTimeoutMs(text: string): number {
  return Math.max(20_000, String(text ?? '').length * 1800)
}

export function cancelSpeech(): void {
  try {
    synthesis()?.cancel()
  } catch {
    // nothing to cancel
  }
}

export type SpeechOutcome = { kind: 'end' } | { kind: 'error'; error: string } | { kind: 'timeout' } | { kind: 'unavailable' }

export interface UtteranceOptions {
  text: string
  rate: number
  voice: SpeechSynthesisVoice | null
}

/**
 * Speaks one utterance and settles on its end, its error or the time-out, whichever
 * comes first; the synthesis is nudged with resume() every second because some web
 * views pause long utterances.
 */
export function speakUtterance(options: UtteranceOptions): Promise<SpeechOutcome> {
  const synth = synthesis()
  const Utterance = (globalThis as { SpeechSynthesisUtterance?: typeof SpeechSynthesisUtterance }).SpeechSynthesisUtterance
  if (!synth || !Utterance) return Promise.resolve({ kind: 'unavailable' })
  return new Promise((resolve) => {
    let settled = false
    const utterance = new Utterance(options.text)
    if (options.voice) utterance.voice = options.voice
    utterance.lang = 'en-US'
    utterance.rate = options.rate
    utterance.volume = 1
    utterance.pitch = 1
    const resumer = setInterval(() => synth.resume(), 1000)
    const finish = (outcome: SpeechOutcome): void => {
      if (settled) return
      settled = true
      clearInterval(resumer)
      clearTimeout(timer)
      resolve(outcome)
    }
    const timer = setTimeout(() => finish({ kind: 'timeout' }), speechTimeoutMs(options.text))
    utterance.onend = () => finish({ kind: 'end' })
    utterance.onerror = (event: SpeechSynthesisErrorEvent) => finish({ kind: 'error', error: String(event?.error ?? '') })
    synth.cancel()
    synth.speak(utterance)
    synth.resume()
  })
}

export function voiceLabel(voice: SpeechSynthesisVoice | null): string {
  return voice ? voice.name + ' (' + voice.lang + ')' : '未选择语音'
}
