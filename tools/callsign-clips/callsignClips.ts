// Build-time only: speaks the 36 callsign characters with espeak-ng, trims and bounds
// them with sox, and writes each as a RIFF/WAVE file (PCM, mono, 16 bit, 22,050 Hz)
// with the chunks "fmt " (16 bytes), "FLLR" (4044 zero bytes) and "data", so the
// samples start at byte 4096. Same tools and inputs give byte-identical files:
// espeak-ng is deterministic and sox runs without dither.
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'

export const CLIP_CHARACTERS = [...'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789']
export const CLIP_DIR = 'speech/callsign/en'
export const SAMPLE_RATE = 22050
export const MIN_SECONDS = 0.39
export const MAX_SECONDS = 0.85
const FILLER_BYTES = 4044

function run(command: string, args: string[]): void {
  execFileSync(command, args, { stdio: ['ignore', 'ignore', 'pipe'] })
}

/** The PCM samples of a plain RIFF/WAVE file (first "data" chunk). */
export function readWavData(file: Buffer): Buffer {
  if (file.toString('ascii', 0, 4) !== 'RIFF' || file.toString('ascii', 8, 12) !== 'WAVE') throw new Error('not a WAVE file')
  let at = 12
  while (at + 8 <= file.length) {
    const id = file.toString('ascii', at, at + 4)
    const size = file.readUInt32LE(at + 4)
    if (id === 'data') return file.subarray(at + 8, Math.min(file.length, at + 8 + size))
    at += 8 + size + (size % 2)
  }
  throw new Error('no data chunk')
}

/** Wraps mono 16-bit PCM at 22,050 Hz in the packaged clip layout. */
export function buildClipWav(pcm: Buffer): Buffer {
  const fmt = Buffer.alloc(8 + 16)
  fmt.write('fmt ', 0, 'ascii')
  fmt.writeUInt32LE(16, 4)
  fmt.writeUInt16LE(1, 8) // PCM
  fmt.writeUInt16LE(1, 10) // mono
  fmt.writeUInt32LE(SAMPLE_RATE, 12)
  fmt.writeUInt32LE(SAMPLE_RATE * 2, 16)
  fmt.writeUInt16LE(2, 20)
  fmt.writeUInt16LE(16, 22)
  const filler = Buffer.alloc(8 + FILLER_BYTES)
  filler.write('FLLR', 0, 'ascii')
  filler.writeUInt32LE(FILLER_BYTES, 4)
  const dataHead = Buffer.alloc(8)
  dataHead.write('data', 0, 'ascii')
  dataHead.writeUInt32LE(pcm.length, 4)
  const head = Buffer.alloc(12)
  head.write('RIFF', 0, 'ascii')
  head.writeUInt32LE(4 + fmt.length + filler.length + dataHead.length + pcm.length + (pcm.length % 2), 4)
  head.write('WAVE', 8, 'ascii')
  const pad = pcm.length % 2 ? Buffer.alloc(1) : Buffer.alloc(0)
  return Buffer.concat([head, fmt, filler, dataHead, pcm, pad])
}

/** Speaks one character into a clip (the whole file). */
export function generateClip(char: string, workDir: string): Buffer {
  if (!/^[A-Z0-9]$/.test(char)) throw new Error('no clip for ' + JSON.stringify(char))
  const raw = path.join(workDir, `raw-${char}.wav`)
  const shaped = path.join(workDir, `clip-${char}.wav`)
  // Spelled as a character, so "A" is the letter and not the article.
  run('espeak-ng', ['-m', '-v', 'en-us', '-s', '160', '-w', raw, `<speak><say-as interpret-as="characters">${char}</say-as></speak>`])
  run('sox', ['-D', raw, '-r', String(SAMPLE_RATE), '-c', '1', '-b', '16', '-e', 'signed-integer', shaped,
    'silence', '1', '0.01', '0.5%', 'reverse', 'silence', '1', '0.01', '0.5%', 'reverse'])
  let pcm = readWavData(fs.readFileSync(shaped))
  const maxSamples = Math.floor(MAX_SECONDS * SAMPLE_RATE)
  if (pcm.length / 2 > maxSamples - 441) {
    // A long name ("double-u") is sped up, not cut, to fit with a little room.
    const factor = (pcm.length / 2 / (maxSamples - 882)).toFixed(4)
    const faster = path.join(workDir, `fast-${char}.wav`)
    run('sox', ['-D', shaped, faster, 'tempo', '-s', factor])
    pcm = readWavData(fs.readFileSync(faster))
  }
  // 20 ms of lead-in, then at least the shortest clip length, never past the longest.
  pcm = Buffer.concat([Buffer.alloc(Math.round(0.02 * SAMPLE_RATE) * 2), pcm])
  const minBytes = Math.ceil(MIN_SECONDS * SAMPLE_RATE) * 2
  if (pcm.length < minBytes) pcm = Buffer.concat([pcm, Buffer.alloc(minBytes - pcm.length)])
  pcm = pcm.subarray(0, maxSamples * 2)
  return buildClipWav(pcm)
}

/** All 36 clips, keyed by their packaged path ("speech/callsign/en/A.wav"). */
export function generateAllClips(): Map<string, Buffer> {
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-clips-'))
  try {
    const out = new Map<string, Buffer>()
    for (const char of CLIP_CHARACTERS) out.set(`${CLIP_DIR}/${char}.wav`, generateClip(char, workDir))
    return out
  } finally {
    fs.rmSync(workDir, { recursive: true, force: true })
  }
}

/**
 * The clips from a cache folder keyed by this generator's source and the tool
 * versions, generated and stored there on a miss. Same key, same bytes: the cache
 * only saves the 72 tool runs on repeated builds.
 */
export function cachedClips(cacheRoot: string): Map<string, Buffer> {
  const versions = execFileSync('espeak-ng', ['--version']).toString() + execFileSync('sox', ['--version']).toString()
  const source = fs.readFileSync(new URL(import.meta.url))
  const key = createHash('sha256').update(source).update(versions).digest('hex').slice(0, 16)
  const dir = path.join(cacheRoot, key)
  const names = CLIP_CHARACTERS.map((c) => `${CLIP_DIR}/${c}.wav`)
  if (names.every((n) => fs.existsSync(path.join(dir, n)))) {
    return new Map(names.map((n) => [n, fs.readFileSync(path.join(dir, n))]))
  }
  const clips = generateAllClips()
  try {
    // Written beside and renamed, so a parallel build never reads half a folder.
    const staging = fs.mkdtempSync(path.join(cacheRoot, 'staging-'))
    for (const [name, wav] of clips) {
      fs.mkdirSync(path.dirname(path.join(staging, name)), { recursive: true })
      fs.writeFileSync(path.join(staging, name), wav)
    }
    fs.renameSync(staging, dir)
  } catch {
    // Another build stored it first, or the cache is not writable: the clips are still good.
  }
  return clips
}
