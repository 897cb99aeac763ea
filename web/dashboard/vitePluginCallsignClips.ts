// Build-time only (imported by vite.config.ts, never by the interface): generates the
// 36 callsign clips and packs them under /speech/callsign/en/, and serves them to the
// development server.
import type { Plugin } from 'vite'
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { cachedClips } from '../../tools/callsign-clips/callsignClips'

export function callsignClipsPlugin(): Plugin {
  let clips: Map<string, Buffer> | null = null
  const all = (): Map<string, Buffer> => {
    if (!clips) {
      const cacheRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../node_modules/.cache/yvo-callsign-clips')
      fs.mkdirSync(cacheRoot, { recursive: true })
      clips = cachedClips(cacheRoot)
    }
    return clips
  }
  return {
    name: 'yvo-callsign-clips',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const match = /^\/(speech\/callsign\/en\/[^/?#]+\.wav)/.exec(req.url ?? '')
        const clip = match ? all().get(decodeURIComponent(match[1])) : undefined
        if (!clip) return next()
        res.setHeader('Content-Type', 'audio/wav')
        res.end(clip)
      })
    },
    generateBundle() {
      for (const [fileName, source] of all()) this.emitFile({ type: 'asset', fileName, source })
    },
  }
}
