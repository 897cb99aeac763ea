import { describe, expect, it } from 'vitest'
import { canSend, lengthCounter, replyPrefill, sendArguments, SSID_CHOICES, type SendForm } from './sendForm'

const form = (callsign: string, message: string, ssid = 1): SendForm => ({ callsign, ssid, message })

describe('reply prefill', () => {
  it.each([
    ['BH4ABC-7', 'BH4ABC', 7],
    ['BH4ABC-15', 'BH4ABC', 15],
    ['BH4ABC-0', 'BH4ABC', 0],
    ['BH4ABC-07', 'BH4ABC', 7],
    ['BG1XYZ', 'BG1XYZ', 0],
    // Out of the station's 0 to 15: the callsign is taken, the SSID is not.
    ['BH4ABC-16', 'BH4ABC', 0],
    ['BH4ABC-123456789012345678901', 'BH4ABC', 0],
    // Anything else is kept whole, with SSID 0.
    ['bh4abc-7', 'bh4abc-7', 0],
    ['BH4ABC-', 'BH4ABC-', 0],
    ['BH4ABC-7A', 'BH4ABC-7A', 0],
    ['BH4/ABC', 'BH4/ABC', 0],
    [' BH4ABC-7', ' BH4ABC-7', 0],
    ['', '', 0],
  ])('%j -> %j SSID %d', (from, callsign, ssid) => {
    expect(replyPrefill(from)).toEqual({ callsign, ssid })
  })

  it('a missing sender gives an empty callsign', () => {
    expect(replyPrefill(undefined)).toEqual({ callsign: '', ssid: 0 })
  })
})

describe('send button', () => {
  it.each([
    ['a valid callsign and text', form('BG5ABC', 'hello'), false, true],
    ['lower case, trimmed', form('  bg5abc ', ' hi '), false, true],
    ['15 characters', form('A'.repeat(15), 'x'), false, true],
    ['while sending', form('BG5ABC', 'hello'), true, false],
    ['no callsign', form('', 'hello'), false, false],
    ['a blank callsign', form('   ', 'hello'), false, false],
    ['no text', form('BG5ABC', ''), false, false],
    ['blank text', form('BG5ABC', ' \n\t '), false, false],
    ['16 characters', form('A'.repeat(16), 'x'), false, false],
    ['a hyphen', form('BG5ABC-7', 'x'), false, false],
    ['a slash', form('BG5/ABC', 'x'), false, false],
    ['a blank inside', form('BG5 ABC', 'x'), false, false],
  ])('%s: %j', (_name, f, sending, enabled) => {
    expect(canSend(f, sending)).toBe(enabled)
  })
})

describe('send arguments', () => {
  it('upper-cases and trims the callsign, trims the text, and sends the SSID as an integer', () => {
    expect(sendArguments({ callsign: ' bg5abc ', ssid: '7' as unknown as number, message: '  73\nde BG5ZZZ ' })).toEqual({
      callsign: 'BG5ABC',
      ssid: 7,
      message: '73\nde BG5ZZZ',
    })
    expect(sendArguments(form('BG5ABC', 'x', 0)).ssid).toBe(0)
  })

  it('offers SSID 1 to 15', () => {
    expect(SSID_CHOICES).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15])
  })

  it('counts the text against 500', () => {
    expect(lengthCounter('')).toBe('0/500')
    expect(lengthCounter('x'.repeat(500))).toBe('500/500')
  })
})
