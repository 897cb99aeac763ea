// Build-time only (imported by vite.config.ts, never by the interface): copies the
// Intel One Mono WOFF2 files from the npm font package to /fonts/ under fixed names,
// so the style sheet can point at them and nothing is fetched at run time.
import fs from 'node:fs'
import { createRequire } from 'node:module'
import path from 'node:path'
import type { Plugin } from 'vite'

const require = createRequire(import.meta.url)

/** Served path under /fonts/ -> file of @fontsource/intel-one-mono (latin subset). */
export const PACKAGED_FONTS: Readonly<Record<string, string>> = {
  'IntelOneMono-Regular.woff2': 'intel-one-mono-latin-400-normal.woff2',
  'IntelOneMono-Medium.woff2': 'intel-one-mono-latin-500-normal.woff2',
  'IntelOneMono-Bold.woff2': 'intel-one-mono-latin-700-normal.woff2',
}

function fontSourceDir(): string {
  return path.join(path.dirname(require.resolve('@fontsource/intel-one-mono/package.json')), 'files')
}

export function packagedFontsPlugin(): Plugin {
  return {
    name: 'yvo-packaged-fonts',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const match = /^\/fonts\/([^/?#]+)/.exec(req.url ?? '')
        // Only the listed names reach a path; inherited members such as "constructor" do not.
        const source = match && Object.prototype.hasOwnProperty.call(PACKAGED_FONTS, match[1]) ? PACKAGED_FONTS[match[1]] : undefined
        if (!source) return next()
        res.setHeader('Content-Type', 'font/woff2')
        fs.createReadStream(path.join(fontSourceDir(), source)).pipe(res)
      })
    },
    // Fetched beside the main script instead of once the first layout asks for them: that
    // layout then has the faces at hand instead of laying out again when they come (the
    // first paint about 40 ms sooner in WebKitGTK, and 1 MB less in its web process).
    transformIndexHtml: {
      order: 'pre',
      handler: () =>
        Object.keys(PACKAGED_FONTS).map((name) => ({
          tag: 'link',
          attrs: { rel: 'preload', href: `/fonts/${name}`, as: 'font', type: 'font/woff2', crossorigin: '' },
          injectTo: 'head' as const,
        })),
    },
    generateBundle() {
      const dir = fontSourceDir()
      for (const [name, source] of Object.entries(PACKAGED_FONTS)) {
        this.emitFile({ type: 'asset', fileName: `fonts/${name}`, source: fs.readFileSync(path.join(dir, source)) })
      }
    },
  }
}
