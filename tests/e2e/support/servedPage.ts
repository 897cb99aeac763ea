// The set-up a browser suite shares: a built page served on loopback and a Chromium to
// open it in, ended together (and the build's temp dir removed) by one close().
import fs from 'node:fs'
import path from 'node:path'
import type { Browser } from 'playwright-core'
import { launchChromium, repoRoot, serveDirectory, type StaticServer } from './browser'
import { buildConfiguredPage, type EntryPage } from './testPage'

export interface ServedPage extends EntryPage {
  /** Base URL of the served page: "http://127.0.0.1:PORT". */
  url: string
  browser: Browser
  /** Closes the browser and the server, then removes the temp dir. */
  close(): Promise<void>
}

/** Serves `built.out` and launches Chromium; on a failure here the temp dir is removed too. */
export async function serveWithChromium(built: EntryPage): Promise<ServedPage> {
  let server: StaticServer | null = null
  const close = async (browser?: Browser) => {
    await browser?.close()
    await server?.close()
    fs.rmSync(built.tmp, { recursive: true, force: true })
  }
  try {
    server = await serveDirectory(built.out)
    const browser = await launchChromium()
    return { ...built, url: server.url, browser, close: () => close(browser) }
  } catch (e) {
    await close()
    throw e
  }
}

/** The interface as it ships (the repository's own Vite config), built into "dist" of a temp dir. */
export function buildShippedInterface(prefix: string): Promise<EntryPage> {
  return buildConfiguredPage(prefix, path.join(repoRoot, 'vite.config.ts'), { subdir: 'dist' })
}

/** The interface under the main layout with its test harness in the settings route. */
export const mainHarnessConfig = path.join(repoRoot, 'tests', 'e2e', 'mainHarness', 'vite.config.ts')
