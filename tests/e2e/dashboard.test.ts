// The dashboard in headless Chromium against the simulator and its grid stand-in:
// a speaker event becomes the current contact with place, bearing and distance; in
// "alert" mode the callsign clips play and the beeps follow. Speech is stubbed, the
// audio output is observed through the page's own AudioContext.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import vue from '@vitejs/plugin-vue'
import fs from 'node:fs'
import path from 'node:path'
import type { BrowserContext, Page } from 'playwright-core'
import { repoRoot } from './support/browser'
import { serveWithChromium, type ServedPage } from './support/servedPage'
import { shotDirFor } from './support/shots'
import { buildEntryPage } from './support/testPage'
import { startSim, type Sim } from './support/sim'
import { callsignClipsPlugin } from '../../web/dashboard/vitePluginCallsignClips'
import { formatAddressText } from '../../web/dashboard/frequency'

interface AudioEvent {
  kind: 'clip' | 'beep' | 'fetch' | 'speak'
  detail: string
  at: number
}

declare global {
  interface Window {
    audioEvents: AudioEvent[]
  }
}

let sim: Sim | null = null
let ui: ServedPage | null = null

// Runs before any page script: records clip fetches, buffer plays and beeps, and
// replaces speech synthesis so no test depends on the machine's voices.
const observeAudio = `
  window.audioEvents = []
  const push = (kind, detail) => window.audioEvents.push({ kind, detail, at: performance.now() })
  const realFetch = window.fetch.bind(window)
  window.fetch = (input, init) => { push('fetch', String(input)); return realFetch(input, init) }
  const C = window.AudioContext
  const src = C.prototype.createBufferSource
  C.prototype.createBufferSource = function () {
    const s = src.call(this)
    const start = s.start.bind(s)
    s.start = (...a) => { push('clip', String(s.buffer && s.buffer.duration)); return start(...a) }
    return s
  }
  const osc = C.prototype.createOscillator
  C.prototype.createOscillator = function () {
    const o = osc.call(this)
    const start = o.start.bind(o)
    o.start = (...a) => { push('beep', String(o.frequency.value)); return start(...a) }
    return o
  }
  const synth = { getVoices: () => [], speak: (u) => { push('speak', u.text); setTimeout(() => u.onend && u.onend(), 10) },
    cancel() {}, resume() {}, addEventListener() {}, removeEventListener() {} }
  Object.defineProperty(window, 'speechSynthesis', { value: synth, configurable: true })
`

async function openDashboard(opts: { width: number; height: number; theme?: string; voiceMode?: string }): Promise<{ context: BrowserContext; page: Page }> {
  const context = await ui!.browser.newContext({ viewport: { width: opts.width, height: opts.height } })
  await context.addInitScript(
    ({ script, grid, theme }) => {
      localStorage.setItem('yvo_setting_gridApiBase', grid)
      if (theme) localStorage.setItem('yvo_theme', theme)
      new Function(script)()
    },
    { script: observeAudio, grid: 'http://' + sim!.stationUrl, theme: opts.theme ?? 'light' },
  )
  const page = await context.newPage()
  const q = new URLSearchParams({ station: sim!.stationUrl, mode: opts.voiceMode ?? 'alert' })
  await page.goto(ui!.url + '/?' + q.toString())
  await page.waitForSelector('[data-test=current-card]')
  return { context, page }
}

beforeAll(async () => {
  sim = await startSim({ lat: 39.9, lon: 116.4, contacts: 40, callsign: 'BG5ZZZ' })
  // Inside the repository so the page's own imports (vue, pinia) resolve from node_modules.
  const cache = path.join(repoRoot, 'node_modules', '.cache')
  fs.mkdirSync(cache, { recursive: true })
  const web = path.join(repoRoot, 'web')
  // A page that mounts the dashboard alone, in "alert" mode from the start; the main
  // layout route is covered by dashboardLayout.test.ts.
  const built = await buildEntryPage({
    prefix: 'yvo-dashboard-e2e-',
    parent: cache,
    body: '<div id="app"></div>',
    entry: `import '${web}/app/platformServices'
import '${web}/frame/frame.css'
import { createApp, h, reactive } from 'vue'
import { createPinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import DashboardView from '${web}/dashboard/DashboardView.vue'
const q = new URLSearchParams(location.search)
const state = reactive({ voiceMode: q.get('mode') || 'alert' })
;(window as any).dashboardState = state
const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { render: () => null } }] })
router.push('/dashboard')
createApp({ render: () => h(DashboardView, { yvoAddress: q.get('station'), protocol: 'ws', selectedFromCallsign: 'BG5ZZZ',
  ownCallsign: 'BG5ZZZ', voiceMode: state.voiceMode, 'onUpdate-dashboard-voice-mode': (m: string) => (state.voiceMode = m) }) })
  .use(createPinia()).use(router).mount('#app')
`,
    plugins: [vue(), callsignClipsPlugin()],
    resolve: { alias: { '@': web } },
    build: { assetsInlineLimit: 0 },
  })
  // The app icon the top bar shows.
  const icon = path.join(repoRoot, 'dist', 'app-icon-384.png')
  if (fs.existsSync(icon)) fs.copyFileSync(icon, path.join(built.out, 'app-icon-384.png'))
  ui = await serveWithChromium(built)
}, 180_000)

afterAll(async () => {
  await ui?.close()
  await sim?.stop()
})

async function waitForEventsSocket(): Promise<void> {
  for (let i = 0; i < 100; i++) {
    if ((await sim!.openSockets('/events')) > 0) return
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error('no events socket')
}

describe('dashboard against the simulator', () => {
  it('a speaker with a grid: callsign, place, bearing, compass point and distance; clips then beeps', async () => {
    const { context, page } = await openDashboard({ width: 1200, height: 800 })
    await waitForEventsSocket()
    // The station's coordinate arrives with the first refresh.
    await page.waitForFunction(() => document.querySelector('[data-test=address-label]')?.textContent?.includes('ws://'))
    await page.waitForFunction(() => !document.querySelector('.refresh-button')?.hasAttribute('disabled'))
    await sim!.pushEvents([{ callsign: 'BA1ABC', isSpeaking: true, grid: 'OM89' }])
    await page.waitForFunction(() => document.querySelector('[data-test=current-callsign]')?.textContent === 'BA1ABC')
    const answer = (await (await fetch('http://' + sim!.stationUrl + '/api/grid2addr/OM89')).json()) as { data: Record<string, string> }
    const place = formatAddressText(answer.data)
    expect(place).not.toBe('')
    await page.waitForFunction((text) => document.querySelector('[data-test=current-qth]')?.textContent === 'QTH：' + text, place)
    const card = await page.evaluate(() => ({
      qth: document.querySelector('[data-test=current-qth]')?.textContent,
      direction: document.querySelector('[data-test=bearing-direction]')?.textContent,
      figures: document.querySelector('[data-test=bearing-figures]')?.textContent?.trim(),
    }))
    expect(card).toEqual({ qth: 'QTH：' + place, direction: '东南', figures: '131° · 67.9 km' })

    await page.waitForFunction(() => window.audioEvents.filter((e) => e.kind === 'beep').length >= 3, null, { timeout: 20_000 })
    await new Promise((r) => setTimeout(r, 500))
    const events = await page.evaluate(() => window.audioEvents)
    const clipFetches = events.filter((e) => e.kind === 'fetch' && e.detail.includes('/speech/callsign/en/')).map((e) => e.detail.split('/').pop())
    expect(clipFetches).toEqual(['B.wav', 'A.wav', '1.wav', 'C.wav'])
    const plays = events.filter((e) => e.kind === 'clip')
    const beeps = events.filter((e) => e.kind === 'beep')
    expect(plays).toHaveLength(6)
    expect(beeps).toHaveLength(3)
    expect(beeps.every((b) => b.detail === '920')).toBe(true)
    expect(beeps[0].at).toBeGreaterThan(plays[5].at)
    expect(events.some((e) => e.kind === 'speak')).toBe(false)
    const gridAsks = events.filter((e) => e.kind === 'fetch' && e.detail.includes('/api/grid2addr/'))
    // The contact list's locators are looked up as well: each one once.
    const asked = gridAsks.map((e) => e.detail.split('/').pop())
    expect(asked).toContain('OM89')
    expect(new Set(asked).size).toBe(asked.length)

    // A second locator is asked once too; the first is not asked again.
    await sim!.pushEvents([{ callsign: 'BA1ABC', isSpeaking: false, grid: 'OM89' }])
    await sim!.pushEvents([{ callsign: 'BD4XYZ', isSpeaking: true, grid: 'PM01' }])
    await page.waitForFunction(() => document.querySelector('[data-test=current-callsign]')?.textContent === 'BD4XYZ')
    await page.waitForFunction(() => document.querySelector('[data-test=bearing-figures]')?.textContent?.includes('1022 km'))
    // The distance needs no lookup; the place lookup waits its turn behind the contact list's
    // locators, one every 600 ms, so on a slow machine it can come a few seconds later.
    const askedFor = (grid: string) =>
      window.audioEvents.some((e) => e.kind === 'fetch' && e.detail.endsWith('/api/grid2addr/' + grid))
    await page.waitForFunction(askedFor, 'PM01', { timeout: 20_000 })
    const asks = await page.evaluate(() => window.audioEvents.filter((e) => e.kind === 'fetch' && e.detail.includes('/api/grid2addr/')).map((e) => e.detail.split('/').pop()))
    expect(asks.filter((g) => g === 'OM89')).toHaveLength(1)
    expect(asks.filter((g) => g === 'PM01')).toHaveLength(1)
    expect(new Set(asks).size).toBe(asks.length)
    await context.close()
  })

  it('screenshots in both themes at 1200x800 and 390x844', async () => {
    // YVO_DASHBOARD_SHOT_DIR=docs refreshes the committed pictures; other runs keep them to themselves.
    const docs = shotDirFor('YVO_DASHBOARD_SHOT_DIR', ui!.tmp)
    for (const theme of ['light', 'dark']) {
      for (const [name, width, height] of [['wide', 1200, 800], ['phone', 390, 844]] as const) {
        const { context, page } = await openDashboard({ width, height, theme, voiceMode: 'off' })
        await page.waitForFunction(() => document.querySelectorAll('[data-test=recent-table] tbody tr').length > 0, null, { timeout: 20_000 })
        await sim!.pushEvents([{ callsign: 'BA1ABC', isSpeaking: true, grid: 'OM89' }])
        await page.waitForFunction(() => document.querySelector('[data-test=bearing-figures]') !== null, null, { timeout: 20_000 })
        await page.waitForFunction(() => !document.querySelector('[data-test=current-qth]')?.textContent?.endsWith('OM89'), null, { timeout: 20_000 })
        await page.waitForTimeout(300)
        expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe(theme)
        await page.screenshot({ path: path.join(docs, `dashboard-${name}-${theme}.png`) })
        await sim!.pushEvents([{ callsign: 'BA1ABC', isSpeaking: false, grid: 'OM89' }])
        await context.close()
      }
    }
  }, 120_000)
})
