// The README's pictures, taken from the real program's window: the packaged interface in the
// shell harness (its --screenshot) against a simulated station. Runs only when asked for:
//
//   YVO_SHELL_SHOT_DIR=docs YVO_BUILD_DIR=$PWD/build npx vitest run --config vitest.e2e.config.ts tests/e2e/shellScreenshots.test.ts
//
// (scripts/screenshots.sh builds first and does the same). One run prepares a home with the
// station in the address book and its recent log synced; every picture is then one start of
// the window in that home at the row's size. A new picture is a new row in SHOTS.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import { repoRoot } from './support/browser'
import { sleep } from './support/wait'
import { HarnessSuite, harnessResult } from './support/shellHarness'
import { startSim, type Sim, type SpeakerShorthand } from './support/sim'

interface Shot {
  /** File name in the picture folder. */
  file: string
  /** The interface's address of the page. */
  route: string
  /** The window's inner size; below 769 px wide the interface takes its phone layout. */
  size: [number, number]
  theme?: 'light' | 'dark'
  /** Page-script expression that holds once the page shows what the picture is for. */
  ready: string
  /** Page-script statements run after `ready`, as a user would act (open a dialog...); may await `until`. */
  before?: string
}

const dashboardReady =
  "document.querySelector('[data-test=current-qth]') && document.querySelectorAll('.recent-table tbody tr').length >= 5"
const openRelayList = `
  document.querySelector('.detail-card').click()
  await until('relay list', () => document.querySelectorAll('.tile').length >= 20)
`
const openRecords = `
  const other = [...document.querySelectorAll('.recent-table tbody tr:not(.speaking) .col-callsign .link-button')][0]
  other.click()
  await until('records', () => document.querySelector('.record-card'))
`
const openHistory = `
  document.querySelector('.speaking-bar .speaker-text').click()
  await until('history', () => document.querySelectorAll('.history-row').length >= 2)
`
const messagesReady = "document.querySelectorAll('[data-test=message-entry]').length >= 6"
const openMessage = `
  document.querySelector('[data-test=message-entry]').click()
  await until('detail', () => document.querySelector('[data-test=detail-text]'))
`

const SHOTS: Shot[] = [
  { file: 'dashboard-wide-light.png', route: '/dashboard', size: [1200, 800], ready: dashboardReady },
  { file: 'dashboard-wide-dark.png', route: '/dashboard', size: [1200, 800], theme: 'dark', ready: dashboardReady },
  { file: 'dashboard-phone-light.png', route: '/dashboard', size: [390, 844], ready: dashboardReady },
  { file: 'dashboard-phone-dark.png', route: '/dashboard', size: [390, 844], theme: 'dark', ready: dashboardReady },
  { file: 'dialogs-relay-list-1200.png', route: '/dashboard', size: [1200, 800], ready: dashboardReady, before: openRelayList },
  { file: 'dialogs-relay-list-390.png', route: '/dashboard', size: [390, 844], ready: dashboardReady, before: openRelayList },
  { file: 'dialogs-records-1200.png', route: '/dashboard', size: [1200, 800], ready: dashboardReady, before: openRecords },
  { file: 'dialogs-records-390.png', route: '/dashboard', size: [390, 844], ready: dashboardReady, before: openRecords },
  // The speaking bar belongs to the phone layout of the pages beside the dashboard.
  { file: 'dialogs-history-390.png', route: '/more', size: [390, 844], ready: "/BA1ABC/.test(document.querySelector('.speaking-bar')?.textContent ?? '')", before: openHistory },
  { file: 'messages-wide.png', route: '/messages', size: [1200, 800], ready: messagesReady, before: openMessage },
  { file: 'messages-phone-list.png', route: '/messages', size: [390, 844], ready: messagesReady },
  { file: 'more-390.png', route: '/more', size: [390, 844], ready: "document.querySelectorAll('.more-row').length > 0" },
  {
    file: 'about-1200.png',
    route: '/about',
    size: [1200, 1240],
    ready: "document.querySelector('.about-icon')?.complete",
    before: "document.querySelector('.about-coffee-toggle').click()\n  await until('donation codes', () => document.querySelectorAll('.about-qr img').length >= 2)",
  },
  { file: 'diagnostic-1200.png', route: '/diagnostic', size: [1200, 860], ready: "document.querySelector('.diagnostic-count')" },
  { file: 'settings-1200.png', route: '/settings', size: [1200, 900], ready: "document.querySelector('.address-card .card-user')" },
  { file: 'settings-390.png', route: '/settings', size: [390, 844], ready: "document.querySelector('.address-card .card-user')" },
  { file: 'logs-1200.png', route: '/logs', size: [1200, 800], ready: "document.querySelectorAll('.table-scroll tbody tr').length >= 10" },
  { file: 'logs-390.png', route: '/logs', size: [390, 844], ready: "document.querySelectorAll('.table-scroll tbody tr').length >= 10" },
  { file: 'top20-1200.png', route: '/top20', size: [1200, 800], ready: "document.querySelectorAll('.top20-summary .rank').length >= 10" },
  { file: 'old-friends-1200.png', route: '/old-friends', size: [1200, 800], ready: "document.querySelectorAll('.friend-card').length >= 6" },
  { file: 'old-friends-390.png', route: '/old-friends', size: [390, 844], ready: "document.querySelectorAll('.friend-card').length >= 3" },
  { file: 'remote-control-1200.png', route: '/remote-control', size: [1200, 900], ready: "document.querySelectorAll('.card').length >= 2" },
  { file: 'remote-control-390.png', route: '/remote-control', size: [390, 844], ready: "document.querySelectorAll('.card').length >= 2" },
  { file: 'wish-wall-1200.png', route: '/wish-wall', size: [1200, 800], ready: "document.querySelector('.wish-title-input')" },
  { file: 'wish-wall-390.png', route: '/wish-wall', size: [390, 844], ready: "document.querySelector('.wish-title-input')" },
]

const shotDir = process.env.YVO_SHELL_SHOT_DIR ? path.resolve(repoRoot, process.env.YVO_SHELL_SHOT_DIR) : ''

// The speakers each window start hears: one who spoke and stopped, then one who speaks on.
const BEFORE: SpeakerShorthand[] = [
  { callsign: 'BH2ZUD', isSpeaking: true, grid: 'OM81' },
  { callsign: 'BH2ZUD', isSpeaking: false },
]
const SPEAKER: SpeakerShorthand = { callsign: 'BA1ABC', isSpeaking: true, grid: 'OM89' }

const MESSAGES = [
  ['BH4ABC-7', '第一行 73\n周末 438.500 见'],
  ['BA1AAA', '收到，信号 59'],
  ['BH7TST-15', '今晚 21 点中继测试'],
  ['BG2QRP', 'QSL 卡片已寄出'],
  ['BD4XYZ-9', '感谢通联，73！'],
  ['BA9NEW-3', '新手报到，请多指教'],
  ['BG5ZZZ', '明早 7 点上山架设'],
]

const suite = new HarnessSuite('yvo-shell-shots-')
let sim: Sim | null = null
let home = ''

/** The bounded wait every page script starts with; it also waits for the mount. */
const pageUntil = `
  const until = async (what, probe, ms = 30000) => {
    const end = Date.now() + ms
    for (;;) {
      const v = await probe()
      if (v) return v
      if (Date.now() > end) throw new Error('timed out waiting for ' + what)
      await new Promise((r) => setTimeout(r, 100))
    }
  }
  await until('app-mounted', () => document.documentElement.classList.contains('app-mounted'))
  const app = document.querySelector('#app').__vue_app__
  const router = app.config.globalProperties.$router
  const store = (id) => app.config.globalProperties.$pinia._s.get(id)
`

/** First start: the station into the address book, the grid lookup to the simulator, a month of log. */
function prepareScript(host: string): string {
  return `${pageUntil}
    localStorage.setItem('yvo_setting_gridApiBase', ${JSON.stringify('http://' + host)})
    const settings = store('settings')
    const sync = store('sync')
    const added = await settings.addYvoAddress('模拟台', ${JSON.stringify(host)}, 'ws')
    // The manual run below, not the automatic loop, fills the empty log (and reloads after it).
    sync.stopAutoSyncTask()
    await until('no run under way', () => !sync.syncing)
    await sync.syncToday(${JSON.stringify(host)}, 'ws', 30)
    return { added: added.success, status: sync.syncStatus }
  `
}

/** After the reload that ends the sync: the header shows the stored log. */
const preparedScript = `${pageUntil}
  await until('header counts', () => Number(document.querySelector('.app-header .total, .compact-totals, .strip-totals')?.textContent?.match(/\\d+/)?.[0] ?? 0) > 0)
  return { path: location.pathname }
`

function shotScript(shot: Shot): string {
  return `${pageUntil}
    const theme = ${JSON.stringify(shot.theme ?? 'light')}
    if (document.documentElement.getAttribute('data-theme') !== theme) document.querySelector('.theme-button, .app-header .theme').click()
    await router.push(${JSON.stringify(shot.route)})
    await until('the page', () => ${shot.ready})
    ${shot.before ?? ''}
    // Notices fade, fonts and pictures load, transitions end.
    await until('notices gone', () => !document.querySelector('.toast'), 15000).catch(() => {})
    await document.fonts.ready
    await until('pictures', () => [...document.images].every((i) => i.complete))
    await new Promise((r) => setTimeout(r, 800))
    return { theme: document.documentElement.getAttribute('data-theme'), path: location.pathname, size: [innerWidth, innerHeight] }
  `
}

/** Pushes the speakers to every push-event socket the station has open, until `done`. */
async function pushWhileConnected(done: () => boolean): Promise<void> {
  let announced = 0
  while (!done()) {
    const log = await sim!.log()
    const open = log.connections.filter((c) => c.path === '/events' && c.closedAtMs === null).length
    if (open > 0) {
      // A new socket (a new window start) hears the whole sequence once.
      if (open !== announced) await sim!.pushEvents(BEFORE)
      await sim!.pushEvents([SPEAKER])
    }
    announced = open
    await sleep(1000)
  }
}

async function run(scripts: string[], args: string[], screen?: string) {
  let finished = false
  const running = suite.run(scripts, { home, args, boundMs: 120_000, screen }).finally(
    () => (finished = true),
  )
  await pushWhileConnected(() => finished)
  return running
}

describe.skipIf(!shotDir)('screenshots from the real window', () => {
  beforeAll(async () => {
    suite.setUp()
    fs.mkdirSync(shotDir, { recursive: true })
    sim = await startSim({ callsign: 'BG5ZZZ', contacts: 2000, years: 1 })
    const now = Math.floor(Date.now() / 1000)
    await sim.control('POST', '/messages', {
      messages: MESSAGES.map(([from, message], i) => ({ from, message, timestamp: now - (MESSAGES.length - i) * 420, isRead: i % 3 === 0 })),
      push: 'none',
    })
    home = fs.mkdtempSync(path.join(suite.tmp, 'home-'))
    const prepared = await run([prepareScript(sim.stationUrl), preparedScript], [])
    expect(harnessResult(prepared, 1)).toMatchObject({ added: true })
    expect(harnessResult(prepared, 2)).toMatchObject({ path: '/dashboard' })
  }, 150_000)

  afterAll(async () => {
    suite.endRun()
    await sim?.stop()
    suite.removeTmp()
  })

  it.each(SHOTS.map((s) => [s.file, s] as const))('%s', async (_name, shot) => {
    const file = path.join(shotDir, shot.file)
    const [w, h] = shot.size
    // The display a little larger than the window, so tall windows fit.
    const screen = `${Math.max(1280, w + 80)}x${Math.max(1024, h + 80)}`
    const result = await run([shotScript(shot)], ['--window-size', `${w}x${h}`, '--screenshot', file], screen)
    expect(harnessResult(result)).toEqual({ theme: shot.theme ?? 'light', path: shot.route, size: [w, h] })
    expect(result.out).toContain('SCREENSHOT ok')
    expect(result.code).toBe(0)
  }, 150_000)
})
