// Headless Chromium and a static file server for whole-program tests. Everything
// listens on loopback only and is closed by the caller.
import { chromium, type Browser } from 'playwright-core'
import http from 'node:http'
import fs from 'node:fs'
import path from 'node:path'
import type { AddressInfo } from 'node:net'
import { clockOffsetMs, pinnedNowMs, shiftedDateScript } from './clock'

export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  '--no-first-run',
  '--autoplay-policy=no-user-gesture-required',
]

export async function launchChromium(): Promise<Browser> {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM_PATH ?? '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
    headless: true,
  })
  if (pinnedNowMs !== null) pinPageClocks(browser)
  return browser
}

// Under a pinned test clock every page keeps the tests' own time (which flows on). Not
// Playwright's clock control: its fake timers run late under load. A test that installs
// a clock of its own replaces this one.
function pinPageClocks(browser: Browser): void {
  const newContext = browser.newContext.bind(browser)
  browser.newContext = async (...args: Parameters<Browser['newContext']>) => {
    const context = await newContext(...args)
    await context.addInitScript(shiftedDateScript(clockOffsetMs()))
    return context
  }
  browser.newPage = async (...args: Parameters<Browser['newPage']>) => {
    const context = await browser.newContext(...args)
    const page = await context.newPage()
    page.once('close', () => void context.close())
    return page
  }
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
  '.wav': 'audio/wav',
  '.woff2': 'font/woff2',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
}

export interface StaticServer {
  url: string
  close(): Promise<void>
}

/** Serves a directory on 127.0.0.1; unknown paths fall back to index.html like the shell. */
export async function serveDirectory(root: string): Promise<StaticServer> {
  const base = path.resolve(root)
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)
    let file = path.resolve(base, '.' + urlPath)
    if (!file.startsWith(base) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      const asIndex = path.join(file, 'index.html')
      file = file.startsWith(base) && fs.existsSync(asIndex) ? asIndex : path.join(base, 'index.html')
    }
    res.setHeader('Content-Type', TYPES[path.extname(file)] ?? 'application/octet-stream')
    fs.createReadStream(file).pipe(res)
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address() as AddressInfo
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  }
}

export const repoRoot = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../..')
export const buildDir = process.env.YVO_BUILD_DIR ?? path.join(repoRoot, 'build')
export const distDir = path.join(repoRoot, 'dist')
