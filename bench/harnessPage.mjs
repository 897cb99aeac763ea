// The interface with its test hooks (tests/e2e/mainHarness), built for the benchmarks that
// store a log through it before they measure.
import { build } from 'vite'
import path from 'node:path'
import { fileURLToPath } from 'node:url'

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..')

export async function buildHarnessPage(outDir) {
  await build({
    configFile: path.join(repo, 'tests', 'e2e', 'mainHarness', 'vite.config.ts'),
    logLevel: 'silent',
    build: { outDir, emptyOutDir: true },
  })
  return outDir
}
