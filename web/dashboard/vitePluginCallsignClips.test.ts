// @vitest-environment node
import { describe, expect, it } from 'vitest'
import { CLIP_CHARACTERS, generateAllClips } from '../../tools/callsign-clips/callsignClips'

// Runs espeak-ng and sox 72 times: slow on a busy machine.
describe('callsign clip generator', { timeout: 120_000 }, () => {
  const first = generateAllClips()

  it('makes one clip per letter and digit in the packaged layout', () => {
    expect([...first.keys()]).toEqual(CLIP_CHARACTERS.map((c) => `speech/callsign/en/${c}.wav`))
    for (const [name, wav] of first) {
      expect(wav.toString('ascii', 0, 4), name).toBe('RIFF')
      expect(wav.readUInt32LE(4)).toBe(wav.length - 8)
      expect(wav.toString('ascii', 8, 16)).toBe('WAVEfmt ')
      expect(wav.readUInt32LE(16)).toBe(16)
      expect([wav.readUInt16LE(20), wav.readUInt16LE(22), wav.readUInt32LE(24), wav.readUInt16LE(34)]).toEqual([1, 1, 22050, 16])
      expect(wav.toString('ascii', 36, 40)).toBe('FLLR')
      expect(wav.readUInt32LE(40)).toBe(4044)
      expect(wav.toString('ascii', 4088, 4092)).toBe('data')
      const seconds = wav.readUInt32LE(4092) / 2 / 22050
      expect(seconds, name).toBeGreaterThanOrEqual(0.39)
      expect(seconds, name).toBeLessThanOrEqual(0.85)
      // Not silence: some sample is loud.
      const pcm = wav.subarray(4096)
      let peak = 0
      for (let i = 0; i + 1 < pcm.length; i += 2) peak = Math.max(peak, Math.abs(pcm.readInt16LE(i)))
      expect(peak, name).toBeGreaterThan(3000)
    }
  })

  it('is reproducible', () => {
    const again = generateAllClips()
    for (const [name, wav] of first) expect(again.get(name)!.equals(wav), name).toBe(true)
  })
})
