// Deployment settings in the real desktop shell are the build's. The interface built with the
// simulator's grid stand-in as its grid service shows the speaker's place, and a settings file
// in the program's configuration folder and settings on its command line, which the program
// does not take, change nothing.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import { build } from 'vite'
import { repoRoot } from './support/browser'
import { HarnessSuite, harnessResult, pageUntilMounted } from './support/shellHarness'
import { startSim, type Sim } from './support/sim'
import { sleep } from './support/wait'

const suite = new HarnessSuite('yvo-deploy-settings-')
let sim: Sim | null = null
let pageDir = ''

beforeAll(async () => {
  suite.setUp()
  sim = await startSim({ callsign: 'BG1ABC', contacts: 0, relays: 3, pinned: 1 })
  // The way the README builds it: the variable in the build's environment.
  pageDir = path.join(suite.tmp, 'page')
  process.env.VITE_YVO_GRID_API_BASE = `http://${sim.stationUrl}`
  try {
    await build({
      configFile: path.join(repoRoot, 'vite.config.ts'),
      logLevel: 'silent',
      build: { outDir: pageDir, emptyOutDir: true },
    })
  } finally {
    delete process.env.VITE_YVO_GRID_API_BASE
  }
}, 180_000)

afterAll(async () => {
  suite.endRun()
  await sim?.stop()
  suite.removeTmp()
})

function pageScript(host: string): string {
  return `${pageUntilMounted()}
    const app = document.querySelector('#app').__vue_app__
    const router = app.config.globalProperties.$router
    const settings = app.config.globalProperties.$pinia._s.get('settings')
    const text = (selector) => document.querySelector(selector)?.textContent?.trim() ?? ''
    const handedOver = 'shellSettings' in window

    // The layout connects to the stored book when it mounts.
    await router.push('/logs')
    await until('logs page', () => document.querySelector('.main-layout'))
    await settings.addYvoAddress('模拟台站', ${JSON.stringify(host)}, 'ws')
    await router.push('/nowhere-' + Date.now())
    await until('layout gone', () => !document.querySelector('.main-layout'))
    await router.push('/dashboard')
    await until('the speaker', () => text('[data-test="current-callsign"]') === 'BA1SPK', 30000)
    // The locator stands there until its place has come back.
    const placed = () => { const q = text('[data-test="current-qth"]'); return q && q !== 'QTH：OM89' ? q : '' }
    const qth = await until('the speaker\\'s place', placed, 30000).catch(() => text('[data-test="current-qth"]'))

    await router.push('/remote-control')
    await until('control servers', () => document.querySelector('.server-select option'))
    const servers = [...document.querySelectorAll('.server-select option')].map((o) => o.textContent.trim())
    return { handedOver, qth, servers }
  `
}

describe('deployment settings in the desktop shell', () => {
  it('are the build\'s, whatever the command line and a settings file say', async () => {
    const station = sim!.stationUrl
    const home = fs.mkdtempSync(path.join(suite.tmp, 'home-'))
    const elsewhere = 'http://127.0.0.1:9'
    const controlServer = `ws://${station}/api/ws`
    const file = path.join(home, 'config', 'net.tavlox.yvodashboard', 'settings.ini')
    fs.mkdirSync(path.dirname(file), { recursive: true })
    fs.writeFileSync(file, ['[settings]', `gridApiBase=${elsewhere}`, `defaultControlServer=${controlServer}`, ''].join('\n'))
    let finished = false
    const run = suite
      .run(pageScript(station), {
        home,
        args: ['--serve-dir', pageDir, '--', '--help', '--setting', `gridApiBase=${elsewhere}`, '--setting', `defaultControlServer=${controlServer}`, 'stray'],
        boundMs: 100_000,
      })
      .finally(() => {
        finished = true
      })
    // The station's speaker, in Beijing's locator, for as long as the program listens.
    while (!finished) {
      if ((await sim!.openSockets('/events')) > 0) await sim!.pushEvents([{ callsign: 'BA1SPK', isSpeaking: true, grid: 'OM89' }])
      await sleep(500)
    }
    const result = await run
    const r = harnessResult(result) as Record<string, unknown>
    expect(r.handedOver).toBe(false)
    // The build's grid service, the simulator's stand-in, was asked for the place.
    expect(r.qth).toBe('QTH：北京市东城区')
    const asks = (await sim!.log()).requests.filter((q) => q.kind === '/api/grid2addr/')
    expect(asks.map((q) => String(q.data.target))).toContain('/api/grid2addr/OM89')
    expect(r.servers).not.toContain(controlServer)
    expect(result.err).not.toMatch(/ignored|settings\.ini|--setting/)
  }, 150_000)
})
