// The dashboard's new-callsign announcer: in "alert" mode a new live speaker's
// callsign is spoken (clips, then the host's or the web view's speech) and followed
// by beeps telling how new the callsign is for the own log.
import { appendDiagnosticLog } from '../frame'
import { getHostPlatform, getHostPlugin, isNativeHost } from '../platform/host'
import { limitedDestination } from './audioLimiter'
import {
  cancelSpeech,
  createAudioOutput,
  pickSpeechVoice,
  playBuiltinCallsign,
  resumeClipOutput,
  resumeForGesture,
  forgetOutput,
  holdOutput,
  resumeOutput,
  spaceLetters,
  speakUtterance,
  spellCallsignPhonetic,
  voiceLabel,
  waitForSpeechVoices,
} from './callsignSpeech'

export type VoiceMode = 'alert' | 'radio' | 'off'

export const VOICE_HISTORY_KEY = 'yvo_dashboard_voice_history'
export const ANNOUNCE_REPEAT_MS = 600_000
export const VOICE_HISTORY_KEEP_MS = 86_400_000
export const DEDUPE_MS = 3000
export const BEEP_HZ = 920
export const BEEP_GAIN = 0.112
export const BEEP_LENGTH_S = 0.12
export const BEEP_SPACING_MS = 210

export type VoiceHistory = Record<string, number>

export interface AlertDecision {
  beepCount: 3 | 2 | 0
}

export function loadVoiceHistory(): VoiceHistory {
  try {
    const text = localStorage.getItem(VOICE_HISTORY_KEY)
    if (!text) return {}
    const value = JSON.parse(text) as unknown
    if (!value || typeof value !== 'object' || Array.isArray(value)) return {}
    const out: VoiceHistory = {}
    for (const [k, v] of Object.entries(value as Record<string, unknown>)) {
      if (typeof v === 'number' && Number.isFinite(v)) out[k] = v
    }
    return out
  } catch {
    return {}
  }
}

export function saveVoiceHistory(history: VoiceHistory, now = Date.now()): void {
  const kept: VoiceHistory = {}
  for (const [k, v] of Object.entries(history)) {
    if (now - v < VOICE_HISTORY_KEEP_MS) kept[k] = v
  }
  try {
    localStorage.setItem(VOICE_HISTORY_KEY, JSON.stringify(kept))
  } catch (err) {
    console.warn('[CallsignAnnouncer] voice history not saved', err)
  }
}

interface YvoSpeechPlugin {
  speak(options: { text: string; lang: string; rate: number; pitch: number }): Promise<{ ok?: boolean; error?: string }>
}

function errorMessage(err: unknown): string {
  if (err instanceof Error) return err.message
  return String(err)
}

export type TodaySet = ReadonlySet<string> | Record<string, unknown> | null | undefined

export interface AnnouncerContext {
  voiceMode(): VoiceMode
  contactCountOf(callsign: string): number
  todayContactedCallsigns(): TodaySet
  isSelf(callsign: string): boolean
  /** The current speaking entry of the primary address, or null. */
  currentSpeakingEntry(): { callsign: string; startTime: number } | null
}

/** Whether the callsign (as given or in lower case) is among today's contacted callsigns. */
export function contactedTodayIn(today: TodaySet, callsign: string): boolean {
  if (!today) return false
  const keys = [callsign, callsign.toLowerCase()]
  if (today instanceof Set) return keys.some((k) => today.has(k))
  const obj = today as Record<string, unknown>
  return keys.some((k) => obj[k] === true)
}

export function createCallsignAnnouncer(ctx: AnnouncerContext) {
  const dedupe = new Map<string, number>()
  let beepOutput: AudioContext | null = null
  let disposed = false

  function contactedToday(callsign: string): boolean {
    return contactedTodayIn(ctx.todayContactedCallsigns(), callsign)
  }

  function decideNewCallsignAlert(callsign: string, now = Date.now()): AlertDecision | null {
    const key = callsign.trim().toUpperCase()
    const last = loadVoiceHistory()[key] ?? 0
    if (last !== 0 && now - last < ANNOUNCE_REPEAT_MS) return null
    if (ctx.contactCountOf(callsign) <= 0) return { beepCount: 3 }
    if (contactedToday(callsign)) return { beepCount: 0 }
    return { beepCount: 2 }
  }

  async function speakWithSystem(callsign: string, text: string, rate: number): Promise<'done' | 'failed'> {
    await waitForSpeechVoices()
    const voice = pickSpeechVoice()
    const outcome = await speakUtterance({ text, rate, voice })
    if (outcome.kind === 'unavailable') return 'failed'
    if (outcome.kind === 'timeout') {
      appendDiagnosticLog('warn', '呼号播报超时，已继续播放提示音', { callsign, voice: voiceLabel(voice), text })
    } else if (outcome.kind === 'error') {
      appendDiagnosticLog('warn', '呼号播报失败', { callsign, error: outcome.error })
    }
    return outcome.kind === 'end' ? 'done' : 'failed'
  }

  async function speakCallsignDesktop(callsign: string): Promise<void> {
    try {
      await playBuiltinCallsign(callsign)
      return
    } catch (err) {
      appendDiagnosticLog('warn', '内置呼号语音播放失败，尝试系统语音', { callsign, error: errorMessage(err) })
    }
    const spaced = spaceLetters(callsign)
    if (isNativeHost() && getHostPlatform() === 'android') {
      try {
        const plugin = getHostPlugin<YvoSpeechPlugin>('YvoSpeech')
        if (!plugin) throw new Error('安卓系统语音未播放')
        const result = await plugin.speak({ text: spaced, lang: 'en-US', rate: 0.42, pitch: 1 })
        if (result?.ok === false) throw new Error(result.error || '安卓系统语音未播放')
        return
      } catch (err) {
        appendDiagnosticLog('warn', '安卓原生呼号播报失败，尝试网页语音', { callsign, error: errorMessage(err) })
      }
    }
    if (!(globalThis as { speechSynthesis?: unknown }).speechSynthesis) {
      appendDiagnosticLog('warn', '当前 WebView 不支持语音合成，无法播报呼号')
      return
    }
    await speakWithSystem(callsign, spaced, 0.33)
  }

  async function clipFallback(callsign: string, text: string, reason: string): Promise<void> {
    cancelSpeech()
    try {
      await playBuiltinCallsign(callsign)
      appendDiagnosticLog('info', '已使用内置呼号音频保底播报', { callsign, text, reason })
    } catch (err) {
      appendDiagnosticLog('warn', '内置呼号音频保底播报失败', { callsign, text, reason, error: errorMessage(err) })
    }
  }

  async function speakCallsignIos(callsign: string): Promise<void> {
    const text = spellCallsignPhonetic(callsign)
    cancelSpeech()
    try {
      await playBuiltinCallsign(callsign)
      appendDiagnosticLog('info', 'iOS 已使用内置呼号音频播报', { callsign, text })
      return
    } catch (err) {
      appendDiagnosticLog('warn', 'iOS 内置呼号音频不可用，尝试系统语音', { callsign, text, error: errorMessage(err) })
    }
    await waitForSpeechVoices()
    if (!(globalThis as { speechSynthesis?: unknown }).speechSynthesis) {
      appendDiagnosticLog('warn', '当前 WebView 不支持语音合成，尝试内置呼号语音')
      await clipFallback(callsign, text, 'web-speech-unavailable')
      return
    }
    const voice = pickSpeechVoice()
    const outcome = await speakUtterance({ text, rate: 1, voice })
    if (outcome.kind === 'error') {
      appendDiagnosticLog('warn', '呼号播报失败', { callsign, error: outcome.error })
      await clipFallback(callsign, text, 'web-speech-error:' + (outcome.error || 'unknown'))
    } else if (outcome.kind === 'timeout') {
      appendDiagnosticLog('warn', '呼号播报超时，已继续播放提示音', { callsign, voice: voiceLabel(voice), text })
      await clipFallback(callsign, text, 'web-speech-timeout')
    }
  }

  /** Speaks the callsign by the fallback chain; never fails. */
  async function speakCallsign(callsign: string): Promise<void> {
    try {
      if (getHostPlatform() === 'ios') await speakCallsignIos(callsign)
      else await speakCallsignDesktop(callsign)
    } catch (err) {
      console.warn('[CallsignAnnouncer] speech failed', err)
    }
  }

  function ensureBeepOutput(): AudioContext | null {
    if (!beepOutput) beepOutput = createAudioOutput()
    return beepOutput
  }

  async function playAlertBeeps(count: number): Promise<void> {
    if (count <= 0) return
    const out = ensureBeepOutput()
    if (!out) return
    const release = holdOutput(out)
    try {
      await resumeOutput(out)
      for (let i = 0; i < count; i++) {
        if (disposed) return
        const osc = out.createOscillator()
        const gain = out.createGain()
        osc.type = 'sine'
        osc.frequency.value = BEEP_HZ
        gain.gain.value = BEEP_GAIN
        osc.connect(gain)
        gain.connect(limitedDestination(out))
        const start = out.currentTime
        osc.start(start)
        osc.stop(start + BEEP_LENGTH_S)
        if (i < count - 1) await new Promise((resolve) => setTimeout(resolve, BEEP_SPACING_MS))
      }
    } finally {
      // the idle suspend comes long after the last beep has ended
      release()
    }
  }

  async function announceNewSpeaker(callsign: string, now = Date.now()): Promise<void> {
    const name = String(callsign ?? '').trim().toUpperCase()
    if (ctx.voiceMode() !== 'alert' || name === '' || ctx.isSelf(name)) return
    const entry = ctx.currentSpeakingEntry()
    const key = entry ? name + ':' + entry.startTime : name
    const seen = dedupe.get(key)
    if (seen !== undefined && now - seen < DEDUPE_MS) return
    dedupe.set(key, now)
    const decision = decideNewCallsignAlert(name, now)
    if (!decision) {
      dedupe.delete(key)
      return
    }
    const history = loadVoiceHistory()
    history[name] = now
    saveVoiceHistory(history, now)
    await speakCallsign(name)
    // The user may have muted the alerts while the callsign was spoken.
    if (disposed || ctx.voiceMode() !== 'alert') return
    await playAlertBeeps(decision.beepCount)
  }

  async function onVoiceModeChange(mode: VoiceMode): Promise<void> {
    cancelSpeech()
    if (mode === 'alert') {
      const voices = await waitForSpeechVoices()
      appendDiagnosticLog('info', '新呼号提示已开启', {
        speechSynthesis: Boolean((globalThis as { speechSynthesis?: unknown }).speechSynthesis),
        voices: voices.length,
      })
    }
    if (mode === 'alert' || mode === 'radio') {
      try {
        const out = ensureBeepOutput()
        if (out) {
          const release = holdOutput(out)
          await resumeOutput(out).finally(release)
        }
      } catch {
        // a later beep tries again
      }
    }
  }

  /** First-gesture fallback for web views that start audio suspended. */
  function resumeOutputs(): void {
    resumeClipOutput()
    if (beepOutput) resumeForGesture(beepOutput)
  }

  function dispose(): void {
    disposed = true
    cancelSpeech()
    const out = beepOutput
    beepOutput = null
    if (out) forgetOutput(out)
    out?.close().catch(() => {})
  }

  return { contactedToday, decideNewCallsignAlert, speakCallsign, playAlertBeeps, announceNewSpeaker, onVoiceModeChange, resumeOutputs, dispose }
}

export type CallsignAnnouncer = ReturnType<typeof createCallsignAnnouncer>
