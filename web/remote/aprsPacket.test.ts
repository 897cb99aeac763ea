import { describe, expect, it } from 'vitest'
import {
  APRS_PATTERNS,
  aprsPasscode,
  buildControlPacket,
  controlSignature,
  formatAddressee,
  nextControlCounter,
  parseCallsign,
  passcodeMatches,
  timeSlotOf,
} from './aprsPacket'

// Reference values made outside this code:
//   printf %s 'BG7ABC7CONTROLNORMAL295920000' | openssl dgst -sha1 -hmac ABCDEF123456
//     -> 7af8ab54342a6ceb9a8ff2c69287215d3ef5d3f9
//   printf %s 'BA1AB0CONTROLREBOOT295920003' | openssl dgst -sha1 -hmac ABCDEF123456
//     -> 53b1bcd0de74e4bba13b67194ee2527e81217481
const SIGNATURE_VECTORS = [
  { call: 'BG7ABC', ssid: 7, action: 'NORMAL', slot: 29592000, counter: 0, key: 'ABCDEF123456', sig: '7AF8AB54342A6CEB' },
  { call: 'BA1AB', ssid: 0, action: 'REBOOT', slot: 29592000, counter: 3, key: 'ABCDEF123456', sig: '53B1BCD0DE74E4BB' },
]

// APRS-IS passcodes worked out by hand from the published hash (0x73E2, XOR of the
// character pairs as high/low byte, 15 bits); N0CALL 13023 is the widely quoted one.
const PASSCODE_VECTORS: [string, number][] = [
  ['N0CALL', 13023],
  ['BG7ABC', 17575],
  ['BA1AB', 17122],
  ['BA1ABC', 17057],
  ['bd4xyz', 23716],
  ['BA1AB-7', 17122],
  ['AA1A', 994],
  ['AB1CDEFGHIJKL', 18856], // cut to its first 10 characters
  ['', 0],
]

describe('parseCallsign', () => {
  it.each([
    ['ba1ab', { call: 'BA1AB', ssid: 0 }],
    ['  bg7abc  ', { call: 'BG7ABC', ssid: 0 }],
    ['BG7ABC-7', { call: 'BG7ABC', ssid: 7 }],
    ['BG7ABC-7-3', { call: 'BG7ABC', ssid: 7 }],
    ['BG7ABC-15', { call: 'BG7ABC', ssid: 15 }],
    ['BG7ABC-0', { call: 'BG7ABC', ssid: 0 }],
    ['BG7ABC- +9', { call: 'BG7ABC', ssid: 9 }],
    ['BG7ABC-12X', { call: 'BG7ABC', ssid: 12 }],
  ])('%j parses', (text, expected) => {
    expect(parseCallsign(text)).toEqual(expected)
  })

  it.each([
    ['', '呼号为空'],
    ['   ', '呼号为空'],
    ['-7', '呼号缺失'],
    ['BG7ABC-', 'SSID 必须是 0-15 的数字'],
    ['BG7ABC-16', 'SSID 必须是 0-15 的数字'],
    ['BG7ABC-X', 'SSID 必须是 0-15 的数字'],
    ['BG7ABC--3', 'SSID 必须是 0-15 的数字'],
  ])('%j fails with %s', (text, message) => {
    expect(() => parseCallsign(text)).toThrow(new Error(message))
  })
})

describe('formatAddressee', () => {
  it.each([
    ['BA1AB', 0, 'BA1AB    '],
    ['BG7ABC', 0, 'BG7ABC   '],
    ['BA1AB', 7, 'BA1AB-7  '],
    ['BG7ABC', 10, 'BG7ABC-10'],
  ])('%s with SSID %d gives %j', (call, ssid, field) => {
    expect(formatAddressee(call, ssid)).toBe(field)
    expect(field).toHaveLength(9)
  })

  it('refuses a field longer than 9 characters', () => {
    expect(() => formatAddressee('BG7ABCD', 10)).toThrow(new Error('目标呼号过长: BG7ABCD-10'))
  })
})

describe('controlSignature', () => {
  it.each(SIGNATURE_VECTORS)('matches openssl for $call-$ssid $action', (v) => {
    expect(controlSignature(v.call, v.ssid, 'CONTROL', v.action, v.slot, v.counter, v.key)).toBe(v.sig)
  })

  it('is always 16 upper-case hexadecimal digits and depends on every field', () => {
    const base = controlSignature('BG7ABC', 7, 'CONTROL', 'NORMAL', 29592000, 0, 'ABCDEF123456')
    const variants = [
      controlSignature('BG7ABC', 8, 'CONTROL', 'NORMAL', 29592000, 0, 'ABCDEF123456'),
      controlSignature('BG7ABC', 7, 'CONTROL', 'STANDBY', 29592000, 0, 'ABCDEF123456'),
      controlSignature('BG7ABC', 7, 'CONTROL', 'NORMAL', 29592001, 0, 'ABCDEF123456'),
      controlSignature('BG7ABC', 7, 'CONTROL', 'NORMAL', 29592000, 1, 'ABCDEF123456'),
      controlSignature('BG7ABC', 7, 'CONTROL', 'NORMAL', 29592000, 0, 'abcdef123456'),
    ]
    for (const sig of [base, ...variants]) expect(sig).toMatch(/^[0-9A-F]{16}$/)
    expect(new Set([base, ...variants]).size).toBe(6)
  })
})

describe('buildControlPacket', () => {
  it('keeps -0 in the source and drops it in the addressee', () => {
    const packet = buildControlPacket({
      mycall: 'BA1AB',
      mySSID: 0,
      tocall: 'BA1AB',
      toSSID: 0,
      action: 'REBOOT',
      secret: 'ABCDEF123456',
      timeSlot: 29592000,
      counter: 3,
    })
    expect(packet).toBe('BA1AB-0>APYVO0,TCPIP*::BA1AB    :CONTROL,REBOOT,29592000,3,53B1BCD0DE74E4BB')
  })

  it('signs with the sender and addresses the station', () => {
    const packet = buildControlPacket({
      mycall: 'BG7ABC',
      mySSID: 7,
      tocall: 'BG7ABC',
      toSSID: 0,
      action: 'NORMAL',
      secret: 'ABCDEF123456',
      timeSlot: 29592000,
      counter: 0,
    })
    expect(packet).toBe('BG7ABC-7>APYVO0,TCPIP*::BG7ABC   :CONTROL,NORMAL,29592000,0,7AF8AB54342A6CEB')
    expect(packet.endsWith('\n')).toBe(false)
  })

  it('throws the addressee error for a station field over 9 characters', () => {
    expect(() =>
      buildControlPacket({
        mycall: 'BG7ABC', mySSID: 7, tocall: 'BG7ABCD', toSSID: 10,
        action: 'NORMAL', secret: 'ABCDEF123456', timeSlot: 1, counter: 0,
      }),
    ).toThrow('目标呼号过长: BG7ABCD-10')
  })
})

describe('nextControlCounter', () => {
  const saved = (slot: number, counter: number) => ({ time_slot: slot, counter, last_updated: '' })
  it.each([
    ['no saved state', null, 100, 0],
    ['same minute', saved(100, 0), 100, 1],
    ['same minute again', saved(100, 1), 100, 2],
    ['next minute', saved(100, 5), 101, 0],
    ['clock set back', saved(100, 5), 99, 0],
  ])('%s', (_label, state, slot, expected) => {
    expect(nextControlCounter(state, slot)).toEqual({ counter: expected, next: { time_slot: slot, counter: expected } })
  })

  it('takes the slot as whole minutes since the epoch', () => {
    expect(timeSlotOf(29592000 * 60000 + 59999)).toBe(29592000)
    expect(timeSlotOf(29592001 * 60000)).toBe(29592001)
  })
})

describe('APRS-IS passcode', () => {
  it.each(PASSCODE_VECTORS)('%j gives %d', (call, code) => {
    expect(aprsPasscode(call)).toBe(code)
  })

  it.each([
    ['BG7ABC', 17575, true],
    ['BG7ABC', '17575', true],
    ['BG7ABC', '17576', false],
    ['AA1A', '00994', true],
    ['AA1A', '994', true],
    ['BA1AB', '017122', true], // value matches; the five-digit pattern refuses it separately
    ['BG7ABC', '', false],
    ['BG7ABC', null, false],
    ['BG7ABC', 'abc', false],
    ['', '29666', false],
    ['', 0, false],
  ])('passcodeMatches(%j, %j) is %s', (call, code, expected) => {
    expect(passcodeMatches(call, code as string | number | null)).toBe(expected)
  })

  it('the passcode pattern takes 1 to 5 digits only', () => {
    expect(APRS_PATTERNS.PASSCODE.test('017122')).toBe(false)
    expect(APRS_PATTERNS.PASSCODE.test('00994')).toBe(true)
    expect(APRS_PATTERNS.PASSCODE.test(' 17122')).toBe(false)
  })

  it.each([
    ['BA1AB', true],
    ['BG7ABC', true],
    ['BG7ABCD', false],
    ['BG7A', false],
    ['bg7abc', false],
    ['N0CALL', false],
  ])('callsign pattern on %s is %s', (call, ok) => {
    expect(APRS_PATTERNS.CALLSIGN.test(call)).toBe(ok)
  })
})
