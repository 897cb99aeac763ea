import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { appendDiagnosticLog, clearDiagnosticLog, readDiagnosticLog } from '../frame/diagnosticLog'
import { setSetting } from '../platform/settings'
import { createVoiceTest, speakWithWebSpeech, type VoiceTestDeps } from './voiceTest'

function deps(over: Partial<VoiceTestDeps> = {}) {
  const logs: [string, string, Record<string, unknown>][] = []
  const d: VoiceTestDeps = {
    playClips: vi.fn(async () => {}),
    speakWeb: vi.fn(async () => {}),
    hostPlatform: () => 'web',
    androidSpeech: () => undefined,
    log: (level, message, detail) => logs.push([level, message, detail]),
    ...over,
  }
  return { d, logs }
}

const fail = (message: string) => vi.fn(async () => Promise.reject(new Error(message)))

afterEach(() => {
  localStorage.clear()
  vi.useRealTimers()
  delete (globalThis as { speechSynthesis?: unknown }).speechSynthesis
  delete (globalThis as { SpeechSynthesisUtterance?: unknown }).SpeechSynthesisUtterance
})

describe('voiceTest', () => {
  it('starts from the configured callsign', () => {
    expect(createVoiceTest(deps().d).state.callsign).toBe('TAVLOX')
    setSetting('voiceTestCallsign', 'BG5ZZZ')
    expect(createVoiceTest(deps().d).state.callsign).toBe('BG5ZZZ')
  })

  it.each(['', '   '])('an empty field (%j) asks for a callsign and plays nothing', async (typed) => {
    const { d } = deps()
    const v = createVoiceTest(d)
    v.state.callsign = typed
    await v.voiceTest()
    expect(v.state.status).toBe('请先输入一个呼号')
    expect(d.playClips).not.toHaveBeenCalled()
    expect(v.state.playing).toBe(false)
  })

  it.each([
    ['---', 'web'],
    ['中文', 'android'],
    ['/', 'ios'],
  ])('a callsign with nothing to speak (%j on %s) says so, logs it and plays nothing', async (typed, platform) => {
    const { d, logs } = deps({ hostPlatform: () => platform })
    const v = createVoiceTest(d)
    v.state.callsign = typed
    await v.voiceTest()
    expect(v.state.status).toBe('呼号中没有可播报的字母或数字：' + typed)
    expect(logs).toEqual([['warn', '语音测试：呼号中没有可播报的字母或数字', { callsign: typed }]])
    expect(d.playClips).not.toHaveBeenCalled()
    expect(d.speakWeb).not.toHaveBeenCalled()
    expect(v.state.playing).toBe(false)
  })

  it('writes the callsign back in capitals, shows playing while it runs, and ends with the clips', async () => {
    let release!: () => void
    const { d } = deps({ playClips: vi.fn(() => new Promise<void>((r) => (release = r))) })
    const v = createVoiceTest(d)
    v.state.callsign = ' ba1abc '
    const run = v.voiceTest()
    expect(v.state).toMatchObject({ callsign: 'BA1ABC', playing: true, status: '正在测试播报...' })
    // A second start while one plays does nothing.
    await v.voiceTest()
    expect(d.playClips).toHaveBeenCalledTimes(1)
    release()
    await run
    expect(v.state).toMatchObject({ playing: false, status: '已播放内置呼号语音：BA1ABC' })
    expect(d.speakWeb).not.toHaveBeenCalled()
  })

  const paths: [string, Partial<VoiceTestDeps>, string, string[][]][] = [
    [
      'web: clips fail, web speech works',
      { playClips: fail('缺少呼号语音片段：B') },
      '已调用网页语音：BA1ABC',
      [['warn', '语音测试：内置呼号语音失败，尝试系统语音'], ['info', '语音测试成功：网页 speechSynthesis']],
    ],
    [
      'web: everything fails',
      { playClips: fail('缺少呼号语音片段：B'), speakWeb: fail('语音播报超时，请检查系统文字转语音或浏览器语音权限') },
      '播报失败：语音播报超时，请检查系统文字转语音或浏览器语音权限',
      [['warn', '语音测试：内置呼号语音失败，尝试系统语音'], ['warn', '语音测试失败']],
    ],
    [
      'android: host speech works',
      {
        hostPlatform: () => 'android',
        playClips: fail('x'),
        androidSpeech: () => ({ speak: vi.fn(async () => ({ ok: true, engine: 'tts' })) }),
      },
      '已调用安卓系统语音：BA1ABC',
      [['warn', '语音测试：内置呼号语音失败，尝试系统语音'], ['info', '语音测试成功：安卓原生 TTS']],
    ],
    [
      'android: host speech says no, web speech works',
      {
        hostPlatform: () => 'android',
        playClips: fail('x'),
        androidSpeech: () => ({ speak: vi.fn(async () => ({ ok: false })) }),
      },
      '已调用网页语音：BA1ABC',
      [
        ['warn', '语音测试：内置呼号语音失败，尝试系统语音'],
        ['warn', '语音测试：安卓原生 TTS 失败，尝试网页语音'],
        ['info', '语音测试成功：网页 speechSynthesis'],
      ],
    ],
    [
      'ios: system speech works',
      { hostPlatform: () => 'ios' },
      '已调用 iOS 系统语音：BA1ABC',
      [['info', 'iOS 语音测试成功：speechSynthesis']],
    ],
    [
      'ios: system speech fails, clips work',
      { hostPlatform: () => 'ios', speakWeb: fail('not-allowed') },
      'iOS 系统语音失败，已使用内置呼号音频：BA1ABC',
      [['warn', 'iOS 语音测试：系统语音失败，尝试内置呼号音频'], ['info', 'iOS 语音测试成功：内置呼号音频']],
    ],
    [
      'ios: both fail',
      { hostPlatform: () => 'ios', speakWeb: fail('not-allowed'), playClips: fail('当前环境不支持音频播放') },
      '播报失败：not-allowed；内置音频也失败：当前环境不支持音频播放',
      [['warn', 'iOS 语音测试：系统语音失败，尝试内置呼号音频'], ['warn', 'iOS 语音测试失败：内置呼号音频不可用']],
    ],
  ]
  it.each(paths)('%s', async (_name, over, status, logged) => {
    const { d, logs } = deps(over)
    const v = createVoiceTest(d)
    v.state.callsign = 'BA1ABC'
    await v.voiceTest()
    expect(v.state).toMatchObject({ status, playing: false })
    expect(logs.map(([level, message]) => [level, message])).toEqual(logged)
  })

  it('speaks spaced letters on the web and Android paths and phonetic words on iOS', async () => {
    const speak = vi.fn(async () => ({ ok: false, error: 'no engine' }))
    const android = deps({ hostPlatform: () => 'android', playClips: fail('x'), androidSpeech: () => ({ speak }) })
    const a = createVoiceTest(android.d)
    a.state.callsign = 'BA1ABC'
    await a.voiceTest()
    expect(speak).toHaveBeenCalledWith({ text: 'B A 1 A B C', lang: 'en-US', rate: 0.42, pitch: 1 })
    expect(android.d.speakWeb).toHaveBeenCalledWith('B A 1 A B C', { rate: 0.33 })
    expect(android.logs[1][2]).toEqual({ callsign: 'BA1ABC', error: 'no engine' })

    const ios = deps({ hostPlatform: () => 'ios' })
    const i = createVoiceTest(ios.d)
    i.state.callsign = 'BA1'
    await i.voiceTest()
    expect(ios.d.speakWeb).toHaveBeenCalledWith('Bravo, Alpha, One', { rate: 1 })
  })

  it('on the desktop, a failing clip and no speech in the web view end in the failure, both logged', async () => {
    clearDiagnosticLog()
    const v = createVoiceTest({
      ...deps().d,
      playClips: fail('缺少呼号语音片段：T'),
      speakWeb: (text, options) => speakWithWebSpeech(text, options),
      log: (level, message, detail) => appendDiagnosticLog(level, message, detail),
    })
    await v.voiceTest()
    expect(v.state.status).toBe('播报失败：当前浏览器不支持语音合成')
    const entries = readDiagnosticLog().map((e) => e.message)
    expect(entries).toContain('语音测试：内置呼号语音失败，尝试系统语音')
    expect(entries).toContain('语音测试失败')
  })
})

describe('speakWithWebSpeech', () => {
  class FakeUtterance {
    text: string
    voice: unknown = null
    lang = ''
    rate = 0
    volume = 0
    pitch = 0
    onend: (() => void) | null = null
    onerror: ((e: { error?: string }) => void) | null = null
    constructor(text: string) {
      this.text = text
    }
  }

  function installSpeech(onSpeak: (u: FakeUtterance) => void) {
    const synth = {
      getVoices: () => [{ name: 'Jenny', lang: 'en-US' }],
      speak: vi.fn(onSpeak),
      cancel: vi.fn(),
      resume: vi.fn(),
      addEventListener: vi.fn(),
      removeEventListener: vi.fn(),
    }
    Object.assign(globalThis, { speechSynthesis: synth, SpeechSynthesisUtterance: FakeUtterance })
    return synth
  }

  beforeEach(() => clearDiagnosticLog())

  it('speaks with the picked English voice and ends with the utterance', async () => {
    let spoken: FakeUtterance | null = null
    const synth = installSpeech((u) => {
      spoken = u
      setTimeout(() => u.onend?.(), 0)
    })
    await speakWithWebSpeech('B A 1', { rate: 0.33 })
    expect(spoken).toMatchObject({ text: 'B A 1', lang: 'en-US', rate: 0.33, volume: 1, pitch: 1, voice: { name: 'Jenny' } })
    expect(synth.cancel).toHaveBeenCalled()
    expect(readDiagnosticLog().find((e) => e.message === '网页语音测试已发起')?.detail).toMatchObject({
      voices: 1,
      voice: 'Jenny (en-US)',
      text: 'B A 1',
    })
  })

  it('fails with the error code, or the plain text when there is none', async () => {
    installSpeech((u) => setTimeout(() => u.onerror?.({ error: 'synthesis-failed' }), 0))
    await expect(speakWithWebSpeech('A')).rejects.toThrow('synthesis-failed')
    installSpeech((u) => setTimeout(() => u.onerror?.({}), 0))
    await expect(speakWithWebSpeech('A')).rejects.toThrow('语音播报失败')
  })

  it('a 6-character callsign spoken as 11 characters times out after 20 s, resuming every second meanwhile', async () => {
    vi.useFakeTimers()
    const synth = installSpeech(() => {})
    const run = speakWithWebSpeech('B A 1 A B C')
    const outcome = run.then(
      () => 'ended',
      (e: Error) => e.message,
    )
    await vi.advanceTimersByTimeAsync(19_999)
    expect(synth.resume.mock.calls.length).toBeGreaterThanOrEqual(19)
    let settled = false
    void outcome.then(() => (settled = true))
    await Promise.resolve()
    expect(settled).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(await outcome).toBe('语音播报超时，请检查系统文字转语音或浏览器语音权限')
    // Nothing keeps nudging the synthesis afterwards.
    const calls = synth.resume.mock.calls.length
    await vi.advanceTimersByTimeAsync(5000)
    expect(synth.resume.mock.calls.length).toBe(calls)
  })
})
