// The dashboard as the program shows it: the built interface, its main layout and the
// route "/dashboard", against the simulator. The layout owns the events socket; the
// dashboard must not open a second one, and the voice-mode choice goes through the
// layout and back.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { buildShippedInterface, serveWithChromium, type ServedPage } from './support/servedPage'
import { startSim, type Sim } from './support/sim'
import { oneStationBook, storeAddressBook } from './support/addressBook'

let sim: Sim | null = null
let ui: ServedPage | null = null

const stubSpeechAndObserveBeeps = `
  window.beeps = 0
  const C = window.AudioContext
  const osc = C.prototype.createOscillator
  C.prototype.createOscillator = function () {
    const o = osc.call(this)
    const start = o.start.bind(o)
    o.start = (...a) => { window.beeps++; return start(...a) }
    return o
  }
  const synth = { getVoices: () => [], speak: (u) => setTimeout(() => u.onend && u.onend(), 10),
    cancel() {}, resume() {}, addEventListener() {}, removeEventListener() {} }
  Object.defineProperty(window, 'speechSynthesis', { value: synth, configurable: true })
`

beforeAll(async () => {
  sim = await startSim({ lat: 39.9, lon: 116.4, contacts: 40, callsign: 'BG5ZZZ' })
  ui = await serveWithChromium(await buildShippedInterface('yvo-dashboard-layout-e2e-'))
}, 180_000)

afterAll(async () => {
  await ui?.close()
  await sim?.stop()
})

describe('dashboard under the main layout', () => {
  it('one events socket, the speaker shown with bearing, and alert beeps after the voice-mode choice', async () => {
    const context = await ui!.browser.newContext({ viewport: { width: 1200, height: 800 } })
    await context.addInitScript(
      ({ script, grid }) => {
        localStorage.setItem('yvo_setting_gridApiBase', grid)
        new Function(script)()
      },
      { script: stubSpeechAndObserveBeeps, grid: 'http://' + sim!.stationUrl },
    )
    const page = await context.newPage()
    await page.goto(ui!.url + '/dashboard')
    await page.waitForSelector('[data-test=current-card]', { timeout: 30_000 })
    // The address book as the settings page would store it, then a fresh start.
    await storeAddressBook(page, oneStationBook({ host: sim!.stationUrl }))
    await sim!.clearLog()
    await page.reload()
    // The first automatic sync fills the empty local log and reloads the page once.
    await page.waitForEvent('framenavigated', { timeout: 40_000 })
    await page.waitForFunction(() => document.querySelector('[data-test=address-label]')?.textContent === 'ws://局域网地址', null, { timeout: 30_000 })
    await page.waitForFunction(() => document.querySelectorAll('[data-test=recent-table] tbody tr').length > 0, null, { timeout: 30_000 })

    await page.selectOption('[data-test=voice-mode]', 'alert')
    await page.waitForFunction(() => (document.querySelector('[data-test=voice-mode]') as HTMLSelectElement).value === 'alert')
    await sim!.pushEvents([{ callsign: 'BA1ABC', isSpeaking: true, grid: 'OM89' }])
    await page.waitForFunction(() => document.querySelector('[data-test=current-callsign]')?.textContent === 'BA1ABC', null, { timeout: 15_000 })
    await page.waitForFunction(() => document.querySelector('[data-test=bearing-figures]')?.textContent?.includes('67.9 km'), null, { timeout: 15_000 })
    expect(await page.textContent('[data-test=bearing-direction]')).toBe('东南')
    await page.waitForFunction(() => (window as unknown as { beeps: number }).beeps >= 3, null, { timeout: 20_000 })

    const log = await sim!.log()
    const events = log.connections.filter((c) => c.path === '/events')
    // One socket per page load (the sync's reload ends the first): never two at once.
    const open = events.filter((c) => c.closedAtMs === null)
    expect(open).toHaveLength(1)
    for (const a of events) {
      for (const b of events) {
        if (a !== b) expect(a.atMs < b.atMs ? (a.closedAtMs ?? Infinity) <= b.atMs : (b.closedAtMs ?? Infinity) <= a.atMs).toBe(true)
      }
    }
    await context.close()
  }, 120_000)
})
