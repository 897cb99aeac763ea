// The main layout in the real desktop shell against simulated stations: the shell's
// test harness runs under an Xvfb display of this test's own. The first run loads the
// packaged interface and one script works the address book through the settings store
// (the settings page's own clicks are settingsShell.test.ts), remounts the layout so it starts its
// connections from the stored book, and waits for the speakers the test pushes
// through the simulators' control ports. The second run serves the main-layout test
// page (its settings route sends the layout's named requests) and spans the page
// reload that ends a manual sync: one script before it, one after.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { build } from 'vite'
import fs from 'node:fs'
import path from 'node:path'
import { mainHarnessConfig } from './support/servedPage'
import { shotDirFor } from './support/shots'
import { backupZip } from './support/backupZip'
import { earlierToday } from './support/clock'
import { sleep, until } from './support/wait'
import { HarnessSuite, harnessResult, pageUntilMounted } from './support/shellHarness'
import { startSim, type Sim } from './support/sim'

// The screenshot stays in the test's own folder; the README's pictures are taken by shellScreenshots.test.ts.
let shotDir = ''

const suite = new HarnessSuite('yvo-main-shell-')
let simA: Sim | null = null
let simB: Sim | null = null
let simC: Sim | null = null

beforeAll(async () => {
  suite.setUp()
  shotDir = shotDirFor('YVO_MAIN_SHOT_DIR', suite.tmp)
  simA = await startSim({ callsign: 'BG1ABC', contacts: 0, relays: 3, pinned: 1 })
  simB = await startSim({ callsign: 'BG2XYZ', contacts: 0, relays: 3, pinned: 1 })
}, 60_000)

afterAll(async () => {
  suite.endRun()
  await simA?.stop()
  await simB?.stop()
  await simC?.stop()
  suite.removeTmp()
})

const openEventsSockets = (sim: Sim) => sim.openSockets('/events')

/** The page script: the interface's own router and stores, bounded waits throughout. */
function pageScript(hostA: string, hostB: string): string {
  return `${pageUntilMounted()}
    const app = document.querySelector('#app').__vue_app__
    const router = app.config.globalProperties.$router
    const settings = app.config.globalProperties.$pinia._s.get('settings')
    const barText = () => document.querySelector('.speaking-bar')?.textContent ?? ''
    // The layout starts its connections from the stored address book when it mounts:
    // leave it for a path outside it and come back.
    const remount = async () => {
      await router.push('/nowhere-' + Date.now())
      await until('layout gone', () => !document.querySelector('.main-layout'))
      await router.push('/logs')
      await until('layout back', () => document.querySelector('.main-layout'))
    }
    await router.push('/logs')
    await until('logs page', () => document.querySelector('.main-layout'))

    const addedA = await settings.addYvoAddress('A站', ${JSON.stringify(hostA)}, 'ws')
    await remount()
    await until('speaker of A', () => barText().includes('BA1SPK'), 30000)
    const single = barText()

    const addedB = await settings.addYvoAddress('B站', ${JSON.stringify(hostB)}, 'ws')
    await settings.setMultiSelectMode(true)
    for (const id of [addedA.id, addedB.id]) {
      if (!settings.selectedAddressIds.includes(id)) await settings.toggleAddressSelection(id)
    }
    const selected = [...settings.selectedAddressIds]
    await remount()
    await until('speakers of both', () => barText().includes('BA1SPK') && barText().includes('BA2BBB'), 30000)
    const multi = barText()
    const bar = document.querySelector('.speaking-bar')
    const barShown = getComputedStyle(bar).display !== 'none'
    // From 769 px on the layout leaves the bar out and the dashboard carries the
    // speaker; the shell's window is never narrower, so the picture shows that page.
    await router.push('/dashboard')
    const current = () => document.querySelector('[data-test="current-callsign"]')?.textContent?.trim() ?? ''
    await until('speaker on the dashboard', () => ['BA1SPK', 'BA2BBB'].includes(current()), 20000)
    await new Promise((r) => setTimeout(r, 500))
    return {
      addedA: { success: addedA.success, id: addedA.id },
      addedB: { success: addedB.success, id: addedB.id },
      selected, multiSelectMode: settings.multiSelectMode, single, multi,
      barShown, width: window.innerWidth, dashboard: current(),
    }
  `
}

/** First page: one address for the station, its push-event socket, then "sync today". */
function syncScript(host: string): string {
  return `${pageUntilMounted()}
    const app = document.querySelector('#app').__vue_app__
    const speaking = app.config.globalProperties.$pinia._s.get('speakingStatus')
    const sync = app.config.globalProperties.$pinia._s.get('sync')
    await app.config.globalProperties.$router.push('/settings')
    const harness = await until('settings stand-in', () => window.__mainHarness)
    harness.send('add-address', { name: 'B站', host: ${JSON.stringify(host)}, protocol: 'ws' })
    // Adding the address restarts the 10 s automatic loop (before its socket opens), whose
    // first run would sync the day and reload by itself (the log is empty). On a slow machine
    // that could beat the manual run, so the loop stops here: the reload can only be the
    // manual run's. The next page starts its own loop.
    await until('connected', () => speaking.eventsConnected)
    sync.stopAutoSyncTask()
    const book = harness.inputs()
    harness.send('sync-days', 1)
    // The run ends in a page reload: return once it has started, before the reload.
    const status = await until('sync started', () => harness.inputs().syncStatus)
    return { path: location.pathname, connected: speaking.eventsConnected, book: book.addressList.map((a) => a.host), status }
  `
}

/** Second page (after the sync's reload): the header counts, then a backup restored through the open dialog. */
const restoreScript = `${pageUntilMounted()}
  const text = (selector) => document.querySelector(selector)?.textContent?.trim() ?? ''
  const header = () => ({ total: text('.app-header .total'), unique: text('.app-header .unique'), today: text('.app-header .today') })
  await until('header counts', () => {
    const h = header()
    return h.total === '2' && h.unique === '2' && h.today === '/2'
  })
  const counts = header()
  const harness = await until('settings stand-in', () => window.__mainHarness)
  harness.send('select-files')
  await until('confirmation', () => document.querySelector('.confirm-card'))
  const confirmMessage = text('.confirm-message')
  document.querySelector('.confirm-ok').click()
  const toasts = () => [...document.querySelectorAll('.toast-message')].map((t) => t.textContent.trim())
  const outcome = await until('restore outcome', () => toasts().find((t) => t.includes('恢复') || t.includes('失败')))
  return { path: location.pathname, counts, confirmMessage, outcome }
`

/** Pushes each station's speaker for as long as the station has a push-event socket open. */
async function pushWhileConnected(done: () => boolean, most: number[]): Promise<void> {
  const speakers: [Sim, string][] = [
    [simA!, 'BA1SPK'],
    [simB!, 'BA2BBB'],
  ]
  while (!done()) {
    for (const [i, [sim, callsign]] of speakers.entries()) {
      const open = await openEventsSockets(sim)
      most[i] = Math.max(most[i], open)
      if (open > 0) await sim.pushEvents([{ callsign, isSpeaking: true }])
    }
    await sleep(500)
  }
}

describe('main layout in the desktop shell', () => {
  it('adds an address and connects, shows its speaker, then speakers of both stations in multi-address mode', async () => {
    const shot = path.join(shotDir, 'main-shell.png')
    let finished = false
    const run = suite.run(pageScript(simA!.stationUrl, simB!.stationUrl), {
      args: ['--screenshot', shot],
      boundMs: 100_000,
    }).finally(() => {
      finished = true
    })
    const most = [0, 0]
    await pushWhileConnected(() => finished, most)
    const result = await run
    const r = harnessResult(result) as Record<string, unknown>
    expect(r.addedA).toMatchObject({ success: true })
    expect(r.addedB).toMatchObject({ success: true })
    const idA = (r.addedA as { id: string }).id
    const idB = (r.addedB as { id: string }).id
    expect(r.multiSelectMode).toBe(true)
    expect([...(r.selected as string[])].sort()).toEqual([idA, idB].sort())
    expect(r.single).toContain('BA1SPK')
    expect(r.multi).toContain('BA1SPK')
    expect(r.multi).toContain('BA2BBB')
    expect(['BA1SPK', 'BA2BBB']).toContain(r.dashboard)
    expect(result.out).toContain('SCREENSHOT ok')
    expect(fs.statSync(shot).size).toBeGreaterThan(1000)
    // Each station saw a push-event socket, never two at once.
    expect(most).toEqual([1, 1])
  }, 150_000)

  it('syncs today across the page reload, shows the counts, and restores a backup ZIP picked in the native dialog', async () => {
    const pageDir = path.join(suite.tmp, 'page')
    await build({
      configFile: mainHarnessConfig,
      logLevel: 'silent',
      build: { outDir: pageDir, emptyOutDir: true },
    })
    simC = await startSim({ callsign: 'BG2XYZ', contacts: 0, relays: 3, pinned: 1 })
    const now = Math.floor(Date.now() / 1000)
    // Three contacts today with two callsigns: BA4AAA's two are one callsign-day.
    await simC.addContacts({
      contacts: [
        { fromCallsign: 'BG2XYZ', toCallsign: 'BA4AAA', timestamp: earlierToday(now, 600), freqHz: 438500000, mode: 'FM' },
        { fromCallsign: 'BG2XYZ', toCallsign: 'BA4BBB', timestamp: earlierToday(now, 300), freqHz: 438500000, mode: 'FM' },
        { fromCallsign: 'BG2XYZ', toCallsign: 'BA4AAA', timestamp: earlierToday(now, 120), freqHz: 438500000, mode: 'FM' },
      ],
    })
    const zipPath = path.join(suite.tmp, 'station-backup.ZIP')
    fs.writeFileSync(
      zipPath,
      await backupZip([
        { toCallsign: 'BD7AAA', timestamp: now - 7200 },
        { toCallsign: 'BD7BBB', timestamp: now - 3600 },
        { toCallsign: 'BD7CCC', timestamp: now - 1800 },
        { toCallsign: 'BD7DDD', timestamp: now - 900 },
      ]),
    )

    const run = await suite.run([syncScript(simC.stationUrl), restoreScript], {
      args: ['--serve-dir', pageDir, '--open-answer', zipPath],
      boundMs: 100_000,
    })
    const synced = harnessResult(run, 1) as Record<string, unknown>
    expect(synced).toMatchObject({ path: '/settings', connected: true, book: [simC.stationUrl] })
    expect(synced.status).toBeTruthy()
    const restored = harnessResult(run, 2) as Record<string, unknown>
    // The reload kept the page, and the counts come from the log the sync stored.
    expect(restored.path).toBe('/settings')
    expect(restored.counts).toEqual({ total: '2', unique: '2', today: '/2' })
    expect(restored.confirmMessage).toContain('将备份 ZIP 导入到当前 YVO 设备后')
    expect(restored.outcome).toContain('已提交恢复到 YVO')
    expect(run.out).toContain('DIALOG open title=选择 YVO 备份 ZIP 文件 filters=1')

    let contactCount: unknown
    await until(async () => (contactCount = (await simC!.state()).contactCount) === 4, 'the restored log on the station', 20_000, 200)
    expect(contactCount).toBe(4)
  }, 150_000)
})
