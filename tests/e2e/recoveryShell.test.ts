// The real desktop shell against a simulated station when its web content process dies: the
// test kills that process by its PID (found below the harness) while the dashboard shows the
// station's speaker. The same shell loads the interface again, which reconnects from its
// stored address book and shows the next speaker; closing the window then ends it with 0.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { ChildProcess } from 'node:child_process'
import { sleep, until } from './support/wait'
import { HarnessSuite, harnessResult } from './support/shellHarness'
import { shellHarnessProcesses, webContentProcesses } from './support/processTree'
import { startSim, type Sim } from './support/sim'

const suite = new HarnessSuite('yvo-recovery-shell-')
let sim: Sim | null = null
let child: ChildProcess | null = null

beforeAll(async () => {
  suite.setUp()
  sim = await startSim({ callsign: 'BG1ABC', contacts: 0, relays: 3, pinned: 1 })
}, 60_000)

afterAll(async () => {
  suite.endRun()
  await sim?.stop()
  suite.removeTmp()
})

const pageUntil = `
  const until = async (what, probe, ms = 30000) => {
    const end = Date.now() + ms
    for (;;) {
      const v = probe()
      if (v) return v
      if (Date.now() > end) throw new Error('timed out waiting for ' + what)
      await new Promise((r) => setTimeout(r, 100))
    }
  }
  await until('app-mounted', () => document.documentElement.classList.contains('app-mounted'))
  const app = document.querySelector('#app').__vue_app__
  const router = app.config.globalProperties.$router
  const settings = app.config.globalProperties.$pinia._s.get('settings')
  const speaking = app.config.globalProperties.$pinia._s.get('speakingStatus')
  const current = () => document.querySelector('[data-test="current-callsign"]')?.textContent?.trim() ?? ''
`

/** First load: the station goes into the address book, and the dashboard shows its speaker. */
function firstScript(host: string): string {
  return `${pageUntil}
    const added = await settings.addYvoAddress('模拟台', ${JSON.stringify(host)}, 'ws')
    // The layout connects from the stored book when it mounts: leave it and come back.
    await router.push('/nowhere-' + Date.now())
    await until('layout gone', () => !document.querySelector('.main-layout'))
    await router.push('/dashboard')
    await until('speaker on the dashboard', () => current() === 'BA1SPK')
    return { added: added.success, current: current() }
  `
}

/** Second load, after the kill: nothing is done for it, the interface comes back by itself. */
const secondScript = `${pageUntil}
  await until('speaker on the dashboard', () => current() === 'BA2NXT')
  return {
    path: location.pathname,
    current: current(),
    connected: speaking.eventsConnected,
    book: settings.addressList.map((a) => a.host),
  }
`

describe('web content process ended under the desktop shell', () => {
  it('loads the interface again in the same shell, which reconnects to the station and shows its speaker', async () => {
    let out = ''
    let finished = false
    const run = suite.run([firstScript(sim!.stationUrl), secondScript], {
      args: [],
      boundMs: 120_000,
      onSpawn: (proc) => {
        child = proc
        proc.stdout!.on('data', (d) => (out += String(d)))
      },
    }).finally(() => (finished = true))

    // The station's speaker, pushed while the page has its push-event socket open: first
    // BA1SPK, and once the web process was killed, BA2NXT.
    let killed = false
    const push = (async () => {
      while (!finished) {
        const log = await sim!.log()
        if (log.connections.some((c) => c.path === '/events' && c.closedAtMs === null))
          await sim!.pushEvents([{ callsign: killed ? 'BA2NXT' : 'BA1SPK', isSpeaking: true }])
        await sleep(500)
      }
    })()

    await until(() => out.includes('RESULT 1 ') || finished, 'the dashboard with the first speaker', 90_000, 100)
    expect(out).toContain('RESULT 1 ')
    const root = child!.pid!
    const shells = shellHarnessProcesses(root)
    const web = webContentProcesses(root)
    expect(shells).toHaveLength(1)
    expect(web).toHaveLength(1)
    process.kill(web[0], 'SIGKILL')
    killed = true

    // Still the same shell, now with a new web process: looked at as soon as that process is
    // there, since the harness ends once the second page's script has answered.
    let respawned: number[] = []
    let sameShell: number[] = []
    await until(
      () => {
        respawned = webContentProcesses(root).filter((pid) => pid !== web[0])
        if (respawned.length > 0) sameShell = shellHarnessProcesses(root)
        return respawned.length > 0 || finished
      },
      'a new web content process',
      90_000,
      20,
    )
    expect(respawned).toHaveLength(1)
    expect(sameShell).toEqual(shells)
    await until(() => out.includes('RESULT 2 ') || finished, 'the interface again', 90_000, 100)
    const result = await run
    await push

    expect(harnessResult(result, 1)).toEqual({ added: true, current: 'BA1SPK' })
    expect(harnessResult(result, 2)).toEqual({
      path: '/dashboard',
      current: 'BA2NXT',
      connected: true,
      book: [sim!.stationUrl],
    })
    // The harness closes the window after the last script.
    expect(result.code).toBe(0)
    expect(result.out.match(/^READY/gm)).toHaveLength(1)
    expect(result.out.match(/^LOADED$/gm)).toHaveLength(2)
    expect(result.err.match(/^\[shell\] .*$/gm)).toEqual([
      '[shell] the web content process of window main ended (crashed); loading the start page again',
    ])

    // The killed page's push-event socket was closed, and the new page opened its own.
    const events = (await sim!.log()).connections.filter((c) => c.path === '/events')
    expect(events.length).toBeGreaterThanOrEqual(2)
    expect(events[0].closedAtMs).not.toBeNull()
  }, 150_000)
})
