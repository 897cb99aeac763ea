// Log pages benchmark in the real desktop shell (WebKitGTK under a private Xvfb): the
// interface with 100,000 stored records of one own callsign; times from a click (or a
// route change) until the page shows its answer, one frame included.
// Run by hand after a build:
//   YVO_BUILD_DIR=build node bench/logstore/pages.mjs [records]   (default 100000)
// Prints figures only; never fails a build.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { buildHarnessPage } from '../harnessPage.mjs'
import { logRecordsSource } from '../logRecords.mjs'
import { shellEnv } from '../shellEnv.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.resolve(here, '..', '..')
const buildDir = path.resolve(process.env.YVO_BUILD_DIR ?? path.join(repo, 'build'))
const harness = path.join(buildDir, 'tests', 'shell', 'yvo-shell-harness')
const records = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 100000
const SEARCH_DEBOUNCE_MS = 300

// Shared by both page scripts: a bounded wait for the mount.
const prelude = `
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
  for (let i = 0; i < 600 && !document.documentElement.classList.contains('app-mounted'); i++) await sleep(100)
  if (!document.documentElement.classList.contains('app-mounted')) throw new Error('interface did not mount')
`

// First load: fill the local log, then reload so the layout opens it as at start-up.
const fillScript = `${prelude}
${logRecordsSource(records)}
  const t0 = performance.now()
  let stored = 0
  for (let i = 0; i < list.length; i += 500) stored += await window.__logStore.addRecords(list.slice(i, i + 500))
  const storeMs = performance.now() - t0
  setTimeout(() => location.reload(), 50)
  return { stored, storeMs }
`

// Second load: open each page and change each filter, timing until the answer shows.
const measureScript = `${prelude}
  const app = document.querySelector('#app').__vue_app__
  const router = app.config.globalProperties.$router
  const $ = (s) => document.querySelector(s)
  const $$ = (s) => document.querySelectorAll(s)
  const frame = () => new Promise((r) => requestAnimationFrame(() => r()))
  const shown = (pred, what, ms = 120000) => new Promise((resolve, reject) => {
    let done = false
    const check = () => {
      if (done || !pred()) return
      done = true
      observer.disconnect()
      clearTimeout(timer)
      frame().then(() => resolve(performance.now()))
    }
    const observer = new MutationObserver(check)
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
    const timer = setTimeout(() => { observer.disconnect(); reject(new Error('timed out: ' + what)) }, ms)
    check()
  })
  // [label, page ms, the same query run bare ms]; a list, as the result keeps no key order
  const times = []
  const q = window.__logStore
  const OWN = 'BA1BEN'
  const bare = async (query) => {
    if (!query) return null
    const t0 = performance.now()
    await query()
    return performance.now() - t0
  }
  const time = async (label, act, pred, query) => {
    const t0 = performance.now()
    act()
    const ms = (await shown(pred, label)) - t0
    times.push([label, ms, await bare(query)])
  }
  const count = () => $('.record-count')?.textContent ?? ''
  const friends = () => $('.friend-count')?.textContent ?? ''
  const type = (sel, text) => {
    const field = $(sel)
    field.value = text
    field.dispatchEvent(new Event('input', { bubbles: true }))
  }
  // the start-up query of the dashboard route is not timed
  for (let i = 0; i < 600 && !$('.main-layout'); i++) await sleep(100)
  await sleep(1500)

  for (const pass of ['first', 'again']) {
    const p = (name) => pass + ': ' + name
    await time(p('open log page'), () => router.push('/logs'), () => $$('.log-row').length === 20 && /\\d/.test(count()), () => q.queryLogPage(1, 20, '', OWN, null))
    const total = count()
    const first = $('.log-row .callsign').textContent
    await time(p('log: next page'), () => $('.page-btn.next').click(), () => $('.log-row .callsign')?.textContent !== first, () => q.queryLogPage(2, 20, '', OWN, null))
    const monday = () => {
      const now = Date.now()
      const weekday = new Date(now).getUTCDay()
      return new Date(now - ((weekday + 6) % 7) * 86400000).toISOString().slice(0, 10)
    }
    await time(p('log: quick filter "week"'), () => $('.quick-filters [data-filter="week"]').click(), () => count() !== total && $$('.log-row').length > 0, () => q.queryLogPage(1, 20, '', OWN, monday()))
    const week = count()
    await time(p('log: quick filter off'), () => $('.quick-filters [data-filter="week"]').click(), () => count() === total, () => q.queryLogPage(1, 20, '', OWN, null))
    await time(p('log: search "BG2" (incl. 300 ms wait)'), () => type('#search-keyword', 'BG2'), () => count() !== total, () => q.queryLogPage(1, 20, 'BG2', OWN, null))
    await time(p('log: search cleared (incl. 300 ms wait)'), () => type('#search-keyword', ''), () => count() === total)
    const ym = new Date(Date.now())
    await time(p('log: open date picker'), () => $('.date-picker .trigger').click(), () => /⭐/.test($('.month-title')?.textContent ?? ''), () => q.getMonthStats(OWN, ym.getUTCFullYear(), ym.getUTCMonth() + 1))
    const day = [...$$('.cell:not(.other)')].find((c) => c.querySelector('.badge'))
    await time(p('log: pick a date'), () => day.click(), () => count() !== total, () => q.queryLogPage(1, 20, '', OWN, day.dataset.date))
    await time(p('log: clear the date'), () => $('.date-picker .clear').click(), () => count() === total)
    await time(p('open TOP20 page'), () => router.push('/top20'), () => $$('.card-callsign .entry').length > 0, () => q.queryTop20(OWN))
    await time(p('open old-friends page'), () => router.push('/old-friends'), () => $$('.friend-card').length > 0 && /\\d/.test(friends()), () => q.queryOldFriends('', OWN))
    const all = friends()
    await time(p('friends: search "BG1" (incl. 300 ms wait)'), () => type('#old-friends-search', 'BG1'), () => friends() !== all, () => q.queryOldFriends('BG1', OWN))
    await time(p('friends: search cleared (incl. 300 ms wait)'), () => type('#old-friends-search', ''), () => friends() === all)
    const before = $('.today-first').classList.contains('active')
    await time(p('friends: today-first switch'), () => $('.today-first').click(), () => $('.today-first').classList.contains('active') !== before)
    await time(p('friends: today-first switch back'), () => $('.today-first').click(), () => $('.today-first').classList.contains('active') === before)
    await time(p('back to the dashboard'), () => router.push('/dashboard'), () => !$('.friend-card'))
    times.push([p('shown: ' + total.trim() + ', week ' + week.trim()), null, null])
  }
  return times
`

function runShell(pageDir, home) {
  const scripts = [fillScript, measureScript].map((body, i) => {
    const file = path.join(home, `script-${i + 1}.js`)
    fs.writeFileSync(file, body)
    return ['--script', file]
  })
  const env = shellEnv(home, { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '1' })
  const args = [path.join(repo, 'scripts', 'with-xvfb.sh'), harness, ...scripts.flat(), '--serve-dir', pageDir]
  return new Promise((resolve, reject) => {
    const proc = spawn('dbus-run-session', ['--', ...args], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
    let out = ''
    let err = ''
    proc.stdout.on('data', (d) => (out += String(d)))
    proc.stderr.on('data', (d) => (err += String(d)))
    // A page that never answers must not keep the benchmark going.
    const bound = setTimeout(() => proc.pid && process.kill(-proc.pid, 'SIGKILL'), 15 * 60_000)
    proc.on('error', reject)
    proc.on('close', (code) => {
      clearTimeout(bound)
      resolve({ code, out, err })
    })
  })
}

function result(out, k) {
  const line = out.split('\n').find((l) => l.startsWith(`RESULT ${k} `) || l.startsWith(`SCRIPT-ERROR ${k} `))
  if (!line?.startsWith(`RESULT ${k} `)) throw new Error(`script ${k} gave no result: ${line ?? out.slice(-2000)}`)
  return JSON.parse(line.slice(`RESULT ${k} `.length))
}

async function main() {
  if (!fs.existsSync(harness)) throw new Error('shell harness not built: ' + harness)
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-logpages-bench-'))
  try {
    const pageDir = await buildHarnessPage(path.join(tmp, 'page'))
    const home = fs.mkdtempSync(path.join(tmp, 'home-'))
    const run = await runShell(pageDir, home)
    const filled = result(run.out, 1)
    const times = result(run.out, 2)
    console.log(`log pages benchmark: real shell (WebKitGTK under Xvfb), ${os.cpus().length} cores (${os.cpus()[0]?.model ?? '?'})`)
    console.log(`${filled.stored} records stored in batches of 500 in ${(filled.storeMs / 1000).toFixed(1)} s`)
    console.log('  step'.padEnd(50) + 'page ms'.padStart(9) + 'less wait'.padStart(11) + 'query ms'.padStart(10))
    for (const [name, ms, query] of times) {
      if (ms === null) {
        console.log('  ' + name)
        continue
      }
      const net = name.includes('300 ms') ? (ms - SEARCH_DEBOUNCE_MS).toFixed(0) : ''
      console.log(('  ' + name).padEnd(50) + ms.toFixed(0).padStart(9) + net.padStart(11) + (query === null ? '' : query.toFixed(0)).padStart(10))
    }
    console.log('  (page ms: from the click or route change until the answer is drawn, one frame included;')
    console.log('   query ms: the same query run bare right after, on a warm store)')
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true })
  }
}

main().catch((e) => {
  console.error('[bench/logstore] failed:', e)
})
