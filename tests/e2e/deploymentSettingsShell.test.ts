// Deployment settings given to the real desktop shell the ways the README tells a user:
// a settings file in the program's configuration folder and --setting options on its
// command line (which win over the file). With the simulator's grid stand-in set as
// the grid service, the dashboard shows the speaker's place; with its control server
// set, the remote-control page offers it.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import { HarnessSuite, harnessResult, pageUntilMounted } from './support/shellHarness'
import { startSim, type Sim } from './support/sim'
import { sleep } from './support/wait'

const suite = new HarnessSuite('yvo-deploy-settings-')
let sim: Sim | null = null

beforeAll(async () => {
  suite.setUp()
  sim = await startSim({ callsign: 'BG1ABC', contacts: 0, relays: 3, pinned: 1 })
}, 60_000)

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
    const given = { ...window.shellSettings }
    const frozen = Object.isFrozen(window.shellSettings)
    window.shellSettings = { gridApiBase: 'http://elsewhere' }
    const kept = window.shellSettings.gridApiBase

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
    // The misspelt name is named in the diagnostic log.
    await router.push('/diagnostic')
    const typo = await until('the unknown name in the log', () => document.body.textContent.includes('[settings] 忽略未知的设置项: gridApiBse'), 10000)
      .then(() => true, () => false)
    return { given, frozen, kept, qth, servers, typo, report: (document.querySelector(".diagnostic-report")?.textContent ?? "none").slice(0, 1500) }
  `
}

describe('deployment settings in the desktop shell', () => {
  it('come from the settings file and the command line, the command line winning, and reach the pages', async () => {
    const station = sim!.stationUrl
    const home = fs.mkdtempSync(path.join(suite.tmp, 'home-'))
    const file = path.join(home, 'config', 'net.tavlox.yvodashboard', 'settings.ini')
    fs.mkdirSync(path.dirname(file), { recursive: true })
    fs.writeFileSync(
      file,
      ['# The simulator stands in for the grid service', '[settings]', `gridApiBase=http://${station}`, 'voiceTestCallsign=BG5FILE', 'gridApiBse=typo', ''].join('\n'),
    )
    const controlServer = `ws://${station}/api/ws`
    let finished = false
    const run = suite
      .run(pageScript(station), {
        home,
        args: ['--setting', `defaultControlServer=${controlServer}`, '--setting', 'voiceTestCallsign=BG5CMD'],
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
    expect(r.given).toEqual({
      gridApiBase: `http://${station}`,
      voiceTestCallsign: 'BG5CMD',
      defaultControlServer: controlServer,
      gridApiBse: 'typo',
    })
    // Read-only for the page's own scripts.
    expect(r.frozen).toBe(true)
    expect(r.kept).toBe(`http://${station}`)
    expect(r.qth).toBe('QTH：北京市东城区')
    expect(r.servers).toContain(controlServer)
    expect(r.typo, String(r.report)).toBe(true)
    // The grid stand-in was asked by the page.
    const asks = (await sim!.log()).requests.filter((q) => q.kind === '/api/grid2addr/')
    expect(asks.map((q) => String(q.data.target))).toContain('/api/grid2addr/OM89')
  }, 150_000)
})
