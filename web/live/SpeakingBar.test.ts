import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import SpeakingBar from './SpeakingBar.vue'
import { addressTagText } from './addressTag'
import type { AddressEntry } from './types'

const book: AddressEntry[] = [
  { id: 'a', numId: 1, name: 'Home', host: '10.0.0.1', protocol: 'ws' },
  { id: 'b', numId: 2, name: 'Club', host: '10.0.0.2', protocol: 'ws' },
  { id: 'c', name: 'Old', host: '10.0.0.3', protocol: 'ws' },
]

describe('addressTagText', () => {
  it.each([
    ['a', 'a', '主'],
    ['b', 'a', '2'],
    ['c', 'a', '3'],
    ['zz', 'a', '?'],
    ['a', null, '1'],
  ])('%s with active %s reads %s', (id, active, tag) => {
    expect(addressTagText(id, book, active)).toBe(tag)
  })
})

const base = { yvoAddress: '10.0.0.1', eventsConnected: true }

function text(wrapper: ReturnType<typeof mount>): string {
  return wrapper.find('.speaker-text').text()
}

describe('SpeakingBar', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('holds the last speaker for 5 s after the speaking stops, then shows the label alone', async () => {
    const w = mount(SpeakingBar, { props: { ...base, currentSpeaker: 'BG5AAA', currentSpeakerAddress: '杭州市' } })
    expect(text(w)).toBe('正在发言: BG5AAA 杭州市')
    await w.setProps({ currentSpeaker: '', currentSpeakerAddress: '' })
    expect(text(w)).toBe('最后发言: BG5AAA 杭州市')
    await vi.advanceTimersByTimeAsync(4999)
    expect(text(w)).toBe('最后发言: BG5AAA 杭州市')
    await vi.advanceTimersByTimeAsync(1)
    expect(text(w)).toBe('最后发言')
  })

  it('a new speaker within the 5 s replaces the held one at once and cancels its timer', async () => {
    const w = mount(SpeakingBar, { props: { ...base, currentSpeaker: 'BG5AAA', currentSpeakerAddress: 'A' } })
    await w.setProps({ currentSpeaker: '' })
    await vi.advanceTimersByTimeAsync(3000)
    await w.setProps({ currentSpeaker: 'BG5BBB', currentSpeakerAddress: '' })
    expect(text(w)).toBe('正在发言: BG5BBB')
    // The old timer would fire here.
    await vi.advanceTimersByTimeAsync(2500)
    expect(text(w)).toBe('正在发言: BG5BBB')
    // The place lookup answers later.
    await w.setProps({ currentSpeakerAddress: '宁波市' })
    expect(text(w)).toBe('正在发言: BG5BBB 宁波市')
    await w.setProps({ currentSpeaker: '', currentSpeakerAddress: '' })
    expect(text(w)).toBe('最后发言: BG5BBB 宁波市')
  })

  it('removing the bar cancels the hold timer', async () => {
    const clear = vi.spyOn(globalThis, 'clearTimeout')
    const w = mount(SpeakingBar, { props: { ...base, currentSpeaker: 'BG5AAA' } })
    await w.setProps({ currentSpeaker: '' })
    const before = clear.mock.calls.length
    w.unmount()
    expect(clear.mock.calls.length).toBeGreaterThan(before)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('shows the badges in order: You, star, count', () => {
    const w = mount(SpeakingBar, {
      props: {
        ...base,
        currentSpeaker: 'BG5AAA',
        selectedFromCallsign: 'BG5AAA',
        todayContactedCallsigns: new Set(['BG5AAA']),
        contactCounts: new Map([['BG5AAA', 4]]),
      },
    })
    expect(text(w)).toBe('正在发言: BG5AAA您★ x4')
  })

  it('multi-address mode lists every current speaker with its address tag', () => {
    const w = mount(SpeakingBar, {
      props: {
        ...base,
        currentSpeaker: 'BG5AAA',
        multiSelectMode: true,
        addressList: book,
        activeAddressId: 'a',
        allCurrentSpeakers: [
          { addressId: 'a', callsign: 'BG5AAA', address: '' },
          { addressId: 'b', callsign: 'BG5BBB', address: '温州市' },
        ],
      },
    })
    expect(w.find('.speaker-text').element.textContent).toBe('正在发言: BG5AAA[主]    BG5BBB[2] 温州市')
  })

  it.each([
    ['no station address', { yvoAddress: '', eventsConnected: true }, false],
    ['no socket and no history', { yvoAddress: 'x', eventsConnected: false }, false],
    ['history only', { yvoAddress: 'x', eventsConnected: false, speakingHistory: [{ callsign: 'A', grid: '', startTime: 1, endTime: 2 }] }, true],
    ['connected', { yvoAddress: 'x', eventsConnected: true }, true],
  ])('is drawn only with an address and a socket or history: %s', (_n, props, drawn) => {
    const w = mount(SpeakingBar, { props })
    expect(w.find('.speaking-bar').exists()).toBe(drawn)
  })

  it('the audio button and the voice-mode choice do not count as clicks on the bar', async () => {
    const w = mount(SpeakingBar, { props: { ...base, voiceMode: 'radio' } })
    await w.find('.audio-btn').trigger('click')
    await w.find('select').trigger('click')
    await w.find('select').setValue('alert')
    expect(w.emitted('click')).toBeUndefined()
    expect(w.emitted('toggle-audio')).toHaveLength(1)
    expect(w.emitted('update-voice-mode')).toEqual([['alert']])
    await w.find('.hint').trigger('click')
    expect(w.emitted('click')).toHaveLength(1)
  })

  it.each([
    [true, true, '■', '已静音'],
    [true, false, '■', '关闭所有播报'],
    [false, false, '▶', '开启通联播报'],
  ])('audio button playing=%s muted=%s', (playing, muted, icon, title) => {
    const w = mount(SpeakingBar, { props: { ...base, isAudioPlaying: playing, isAudioMuted: muted } })
    const btn = w.find('.audio-btn')
    expect(btn.text()).toBe(icon)
    expect(btn.attributes('title')).toBe(title)
  })
})
