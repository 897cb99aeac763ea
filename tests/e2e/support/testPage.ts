// Test pages built with Vite into a temp dir of their own, for a suite to serve and
// open in Chromium; the suite removes the dir in its teardown.
import { build, type BuildEnvironmentOptions, type InlineConfig } from 'vite'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'

export interface EntryPage {
  /** The temp dir holding the page's source and build. */
  tmp: string
  /** The built page, ready to serve. */
  out: string
}

export interface EntryPageOptions {
  /** Name prefix of the temp dir. */
  prefix: string
  /** Where the temp dir is made; defaults to the system temp dir. */
  parent?: string
  /** Source of the page's module script. */
  entry: string
  /** Markup before the module script in the page body. */
  body?: string
  plugins?: InlineConfig['plugins']
  resolve?: InlineConfig['resolve']
  /** Build settings beyond the common ones (unminified, into "out"). */
  build?: BuildEnvironmentOptions
}

/** Builds a page whose only script is `entry`. */
export async function buildEntryPage(opts: EntryPageOptions): Promise<EntryPage> {
  const tmp = fs.mkdtempSync(path.join(opts.parent ?? os.tmpdir(), opts.prefix))
  const src = path.join(tmp, 'src')
  fs.mkdirSync(src)
  fs.writeFileSync(path.join(src, 'entry.ts'), opts.entry)
  fs.writeFileSync(
    path.join(src, 'index.html'),
    `<!doctype html><html><body>${opts.body ?? ''}<script type="module" src="./entry.ts"></script></body></html>`,
  )
  const out = path.join(tmp, 'out')
  try {
    await build({
      root: src,
      configFile: false,
      logLevel: 'silent',
      plugins: opts.plugins,
      resolve: opts.resolve,
      build: { outDir: out, emptyOutDir: true, minify: false, ...opts.build },
    })
  } catch (e) {
    // The suite never learns the dir when the build fails, so it cannot clean up.
    fs.rmSync(tmp, { recursive: true, force: true })
    throw e
  }
  return { tmp, out }
}

/** Builds the page a Vite config file describes, into the temp dir itself or `subdir` of it. */
export async function buildConfiguredPage(
  prefix: string,
  configFile: string,
  opts: { parent?: string; subdir?: string } = {},
): Promise<EntryPage> {
  const tmp = fs.mkdtempSync(path.join(opts.parent ?? os.tmpdir(), prefix))
  const out = opts.subdir ? path.join(tmp, opts.subdir) : tmp
  try {
    await build({ configFile, logLevel: 'silent', build: { outDir: out, emptyOutDir: true } })
  } catch (e) {
    fs.rmSync(tmp, { recursive: true, force: true })
    throw e
  }
  return { tmp, out }
}
