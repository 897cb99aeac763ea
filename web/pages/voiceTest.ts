// The settings page's voice test: speaks a typed callsign through the announcer's
// paths (the packaged clips, the Android host's speech, the web view's speech) and,
// unlike the announcer, reports every outcome in its status line and the diagnostic
// log so that a path that fails on this machine shows.
import { reactive } from 'vue'
import { appendDiagnosticLog } from '../frame/diagnosticLog'
import {
  pickSpeechVoice,
  playBuiltinCallsign,
  spaceLetters,
  speakUtterance,
  spellCallsignPhonetic,
  voiceLabel,
  waitForSpeechVoices,
} from '../dashboard/callsignSpeech'
import { getHostPlatform, getHostPlugin, isNativeHost } from '../platform/host'
import { getSetting } from '../platform/settings'

export const WEB_SPEECH_RATE = 0.33
export const ANDROID_SPEECH_RATE = 0.42
export const IOS_SPEECH_RATE = 1

interface YvoSpeechPlugin {
  speak(options: { text: string; lang: string; rate: number; pitch: number }): Promise<{ ok?: boolean; error?: string; engine?: string }>
}

function errorText(err: unknown): string {
  if (err instanceof Error) return err.message
  return String(err)
}

function hasWebSpeech(): boolean {
  const g = globalThis as { speechSynthesis?: unknown; SpeechSynthesisUtterance?: unknown }
  return !!g.speechSynthesis && !!g.SpeechSynthesisUtterance
}

/** Speaks through the web view's synthesis; fails on its error, its time-out, or without it. */
export async function speakWithWebSpeech(text: string, options: { rate?: number } = {}): Promise<void> {
  const rate = options.rate ?? WEB_SPEECH_RATE
  const voices = await waitForSpeechVoices(1800)
  if (!hasWebSpeech()) throw new Error('当前浏览器不支持语音合成')
  const voice = pickSpeechVoice()
  appendDiagnosticLog('info', '网页语音测试已发起', { voices: voices.length, voice: voiceLabel(voice), text })
  const outcome = await speakUtterance({ text, rate, voice })
  if (outcome.kind === 'end') return
  if (outcome.kind === 'error') throw new Error(outcome.error || '语音播报失败')
  if (outcome.kind === 'timeout') throw new Error('语音播报超时，请检查系统文字转语音或浏览器语音权限')
  throw new Error('当前浏览器不支持语音合成')
}

export interface VoiceTestDeps {
  playClips(callsign: string): Promise<void>
  speakWeb(text: string, options: { rate: number }): Promise<void>
  /** "ios", "android" or "web" (every host without a native runtime). */
  hostPlatform(): string
  androidSpeech(): YvoSpeechPlugin | undefined
  log(level: 'info' | 'warn', message: string, detail: Record<string, unknown>): void
}

export const defaultVoiceTestDeps: VoiceTestDeps = {
  playClips: (callsign) => playBuiltinCallsign(callsign),
  speakWeb: (text, options) => speakWithWebSpeech(text, options),
  hostPlatform: () => (isNativeHost() ? getHostPlatform() : 'web'),
  androidSpeech: () => getHostPlugin<YvoSpeechPlugin>('YvoSpeech'),
  log: (level, message, detail) => appendDiagnosticLog(level, message, detail),
}

export function createVoiceTest(deps: VoiceTestDeps = defaultVoiceTestDeps) {
  const state = reactive({
    callsign: getSetting('voiceTestCallsign'),
    playing: false,
    status: '',
  })

  async function iosTest(callsign: string): Promise<void> {
    const text = spellCallsignPhonetic(callsign)
    try {
      await deps.speakWeb(text, { rate: IOS_SPEECH_RATE })
      state.status = '已调用 iOS 系统语音：' + callsign
      deps.log('info', 'iOS 语音测试成功：speechSynthesis', { callsign, text, rate: IOS_SPEECH_RATE })
      return
    } catch (err) {
      const a = errorText(err)
      deps.log('warn', 'iOS 语音测试：系统语音失败，尝试内置呼号音频', { callsign, text, error: a })
      try {
        await deps.playClips(callsign)
        state.status = 'iOS 系统语音失败，已使用内置呼号音频：' + callsign
        deps.log('info', 'iOS 语音测试成功：内置呼号音频', { callsign, text })
      } catch (clipErr) {
        const b = errorText(clipErr)
        state.status = '播报失败：' + a + '；内置音频也失败：' + b
        deps.log('warn', 'iOS 语音测试失败：内置呼号音频不可用', { callsign, text, error: b })
      }
    }
  }

  async function androidSpeech(callsign: string): Promise<boolean> {
    try {
      const plugin = deps.androidSpeech()
      if (!plugin) throw new Error('安卓系统语音未播放')
      const result = await plugin.speak({ text: spaceLetters(callsign), lang: 'en-US', rate: ANDROID_SPEECH_RATE, pitch: 1 })
      if (!result || result.ok === false) throw new Error(result?.error || '安卓系统语音未播放')
      state.status = '已调用安卓系统语音：' + callsign
      deps.log('info', '语音测试成功：安卓原生 TTS', { callsign, engine: result.engine ?? '' })
      return true
    } catch (err) {
      deps.log('warn', '语音测试：安卓原生 TTS 失败，尝试网页语音', { callsign, error: errorText(err) })
      return false
    }
  }

  async function otherHostTest(callsign: string, platform: string): Promise<void> {
    try {
      await deps.playClips(callsign)
      state.status = '已播放内置呼号语音：' + callsign
      return
    } catch (err) {
      deps.log('warn', '语音测试：内置呼号语音失败，尝试系统语音', { callsign, error: errorText(err) })
    }
    if (platform === 'android' && (await androidSpeech(callsign))) return
    try {
      await deps.speakWeb(spaceLetters(callsign), { rate: WEB_SPEECH_RATE })
      state.status = '已调用网页语音：' + callsign
      deps.log('info', '语音测试成功：网页 speechSynthesis', { callsign })
    } catch (err) {
      const message = errorText(err)
      state.status = '播报失败：' + message
      deps.log('warn', '语音测试失败', { callsign, error: message })
    }
  }

  /** One test at a time; never fails and never leaves `playing` set. */
  async function voiceTest(): Promise<void> {
    if (state.playing) return
    const callsign = String(state.callsign ?? '').trim().toUpperCase()
    if (callsign === '') {
      state.status = '请先输入一个呼号'
      return
    }
    state.callsign = callsign
    // Clips and speech only know letters and digits: "---" or "中文" would play nothing
    // and still look like a success.
    if (!/[A-Z0-9]/.test(callsign)) {
      state.status = '呼号中没有可播报的字母或数字：' + callsign
      deps.log('warn', '语音测试：呼号中没有可播报的字母或数字', { callsign })
      return
    }
    state.playing = true
    state.status = '正在测试播报...'
    try {
      const platform = deps.hostPlatform()
      if (platform === 'ios') await iosTest(callsign)
      else await otherHostTest(callsign, platform)
    } catch (err) {
      // Every path reports itself; this only guards the playing flag.
      console.error('[VoiceTest] 语音测试异常:', err)
    } finally {
      state.playing = false
    }
  }

  return { state, voiceTest }
}

export type VoiceTest = ReturnType<typeof createVoiceTest>
