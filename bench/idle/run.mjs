// Idle cost of the real window: the shell harness (packaged interface, the painting the shell
// picks by itself, on a machine whose GL is software only the CPU) under its own Xvfb, with a
// simulated station connected and its live audio playing into a private PulseAudio null sink.
// For every page, reached from the log page: the web process's share of one core from 1 s to
// 6 s after the page shows (what showing it costs), then over a quiet window while nothing
// the user sees changes; beside it the shell process's share and what the page does
// meanwhile (timer callbacks, animation frames, document changes, running animations and
// transitions). Three modes: a quiet station (no speaker events) in the default voice mode;
// the same with the voice off, with the web process's share in 10 s steps after it was
// turned off; a busy station (`--timeline random`, a speaker starting or stopping every few
// seconds) in the default mode.
//
// Run by hand after a build (scripts/build.sh makes dist/ and the harness):
//   node bench/idle/run.mjs [seconds per page] [rounds]       (default 10 s, 1 round)
// IDLE_BENCH_MODES=quiet,off,busy picks the modes (all three by default). YVO_BUILD_DIR
// picks another build directory; IDLE_BENCH_DEBUG=1 prints the harness's output. Prints
// figures only; never fails a build.
import { spawn, spawnSync } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { shellEnv } from '../shellEnv.mjs'
import { addressBookScript, below, cpuMs, startNullSink } from '../shellProcesses.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.resolve(here, '..', '..')
const buildDir = path.resolve(process.env.YVO_BUILD_DIR ?? path.join(repo, 'build'))
const harness = path.join(buildDir, 'tests', 'shell', 'yvo-shell-harness')
const simBin = path.join(buildDir, 'sim', 'yvo-station-sim')
const withXvfb = path.join(repo, 'scripts', 'with-xvfb.sh')
const windowS = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 10
const rounds = Number(process.argv[3]) > 0 ? Number(process.argv[3]) : 1
// Each page: a window from 1 s to 6 s after it is shown (what showing it costs once), then
// the quiet window of its steady cost.
const SHOWN_AFTER_MS = 1000
const SHOWN_MS = 5000
const FIRST_SETTLE_MS = 15000
// Voice off: how the web process winds down after the audio stops, in 10 s steps.
const TAIL_STEPS = 9

const PAGES = [
  ['dashboard', '/dashboard'],
  ['log', '/logs'],
  ['rankings', '/top20'],
  ['old friends', '/old-friends'],
  ['messages', '/messages'],
  ['settings', '/settings'],
  ['remote control', '/remote-control'],
  ['more', '/more'],
  ['wish wall', '/wish-wall'],
  ['diagnostic', '/diagnostic'],
  ['about', '/about'],
]

const MODES = {
  quiet: { label: 'quiet station, voice mode "radio" (default)', timeline: 'none', voice: 'radio' },
  off: { label: 'quiet station, voice mode "off"', timeline: 'none', voice: 'off' },
  busy: { label: 'busy station (--timeline random), voice mode "radio"', timeline: 'random', voice: 'radio' },
}
const modes = (process.env.IDLE_BENCH_MODES ?? 'quiet,off,busy').split(',').filter((m) => MODES[m])

const load = () => os.loadavg().map((l) => l.toFixed(2)).join(' ')

async function startSim(timeline) {
  const child = spawn(simBin, ['--port', '0', '--control-port', '0', '--exit-on-stdin-close', '--quiet', '--callsign', 'BG5ZZZ', '--contacts', '300', '--timeline', timeline], {
    stdio: ['pipe', 'pipe', 'ignore'],
  })
  let out = ''
  await new Promise((resolve) => child.stdout.on('data', (d) => ((out += d), /^ready$/m.test(out) && resolve())))
  return { station: /^station (\S+)$/m.exec(out)[1], stop: () => child.kill('SIGTERM') }
}

/**
 * At document start: counts of what the page runs (timer callbacks, animation frames it
 * asks for) and of the changes to its document, with the elements changed most. The
 * benchmark's own waits use the timers saved before the counting.
 */
const countScript = `(() => {
  const c = (window.__idleCounts = { timers: 0, frames: 0, mutations: 0, targets: new Map() })
  const st = window.setTimeout.bind(window)
  const si = window.setInterval.bind(window)
  const raf = window.requestAnimationFrame.bind(window)
  window.__benchSetTimeout = st
  const counted = (fn) => (typeof fn === 'function' ? function (...a) { c.timers++; return fn.apply(this, a) } : fn)
  window.setTimeout = (fn, ...rest) => st(counted(fn), ...rest)
  window.setInterval = (fn, ...rest) => si(counted(fn), ...rest)
  window.requestAnimationFrame = (fn) => raf((t) => { c.frames++; fn(t) })
  const name = (n) => {
    const el = n && n.nodeType === 1 ? n : n && n.parentElement
    return el ? el.tagName.toLowerCase() + (el.classList.length ? '.' + [...el.classList].join('.') : '') : '?'
  }
  new MutationObserver((list) => {
    c.mutations += list.length
    for (const m of list) {
      const k = name(m.target) + ' ' + m.type + (m.attributeName ? ' ' + m.attributeName : '')
      c.targets.set(k, (c.targets.get(k) ?? 0) + 1)
    }
  }).observe(document, { subtree: true, childList: true, characterData: true, attributes: true })
})()`

/**
 * Second load: the first synchronisation into the empty log reloads the page by itself (a
 * script cut short by a reload would end the run, so it returns at once); a reload of ours
 * when that does not come.
 */
const syncScript = `
  setTimeout(() => location.reload(), 60000)
  return {}
`

/** Third load: every page in turn, marked 1 s after it shows, when its quiet window begins and when it ends. */
function measureScript(markUrl, voice) {
  return `
    const mark = (what, body) => fetch(${JSON.stringify(markUrl)} + '?' + encodeURIComponent(what), { method: 'POST', body: JSON.stringify(body ?? null) }).then((r) => r.text())
    const sleep = (ms) => new Promise((r) => window.__benchSetTimeout(r, ms))
    const until = async (what, probe, ms = 30000) => {
      const end = Date.now() + ms
      while (!probe()) {
        if (Date.now() > end) throw new Error('timed out waiting for ' + what)
        await sleep(100)
      }
    }
    await until('app-mounted', () => document.documentElement.classList.contains('app-mounted'))
    const app = document.querySelector('#app').__vue_app__
    const router = app.config.globalProperties.$router
    const pinia = app.config.globalProperties.$pinia
    const audio = () => pinia._s.get('audioPlayer')
    await router.push('/dashboard')
    await until('dashboard', () => document.querySelector('[data-test="voice-mode"]'))
    if (${JSON.stringify(voice)} !== 'radio') {
      // Once the live audio has played: the share in 10 s steps after the voice is turned off.
      await until('the live audio', () => audio()?.isPlaying, 30000)
      await sleep(5000)
      const select = document.querySelector('[data-test="voice-mode"]')
      select.value = ${JSON.stringify(voice)}
      select.dispatchEvent(new Event('change', { bubbles: true }))
      for (let i = 0; i <= ${TAIL_STEPS}; i++) {
        await mark('tail ' + i)
        if (i < ${TAIL_STEPS}) await sleep(10000)
      }
    } else {
      await until('the live audio', () => audio()?.isPlaying, 30000)
    }
    const animations = () => {
      const names = {}
      for (const a of document.getAnimations()) {
        if (a.playState !== 'running' && a.playState !== 'pending') continue
        const el = a.effect && a.effect.target
        const what = (a.animationName || a.transitionProperty || a.constructor.name) + ' on ' + (el ? el.tagName.toLowerCase() + (el.classList.length ? '.' + [...el.classList].join('.') : '') : '?')
        names[what] = (names[what] ?? 0) + 1
      }
      return names
    }
    // The first sync tick after the start (10 s) reads the station's newest contacts.
    await sleep(${FIRST_SETTLE_MS})
    const pages = ${JSON.stringify(PAGES)}
    for (const [name, route] of pages) {
      // Each page is reached from the log page, so what showing it costs does not depend on
      // the page before it.
      if (route !== '/logs') {
        await router.push('/logs')
        await sleep(2000)
      }
      await router.push(route)
      // The page's own first work (its code, its first query) is left out.
      await sleep(${SHOWN_AFTER_MS})
      await mark('shown ' + name)
      await sleep(${SHOWN_MS})
      const counts = window.__idleCounts
      const before = { timers: counts.timers, frames: counts.frames, mutations: counts.mutations }
      counts.targets.clear()
      await mark('steady ' + name)
      await sleep(${windowS * 1000})
      const per = (k) => (counts[k] - before[k]) / ${windowS}
      const changed = [...counts.targets].sort((a, b) => b[1] - a[1]).slice(0, 3).map(([k, v]) => k + ' ' + (v / ${windowS}).toFixed(1) + '/s')
      await mark('end ' + name, {
        animations: animations(),
        playing: !!audio()?.isPlaying,
        timers: per('timers'),
        frames: per('frames'),
        mutations: per('mutations'),
        changed,
      })
    }
    return { done: true }
  `
}

function markServer(onMark) {
  const server = http.createServer((req, res) => {
    const what = decodeURIComponent(req.url.split('?')[1] ?? '')
    let body = ''
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      onMark(what, body ? JSON.parse(body) : null)
      res.setHeader('Access-Control-Allow-Origin', '*')
      res.end('ok')
    })
  })
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}/mark`, close: () => server.close() })))
}

async function runMode(mode, tmp, pulse) {
  const sim = await startSim(mode.timeline)
  const home = fs.mkdtempSync(path.join(tmp, 'home-'))
  fs.chmodSync(home, 0o700)
  const results = new Map()
  let proc = null
  const samples = new Map()
  const tail = []
  const marks = await markServer((what, body) => {
    const [web] = below(proc.pid, 'WebKitWebProces')
    const [shell] = below(proc.pid, 'yvo-shell-harne')
    const sample = { at: performance.now(), web: cpuMs(web), shell: cpuMs(shell) }
    const [kind, ...rest] = what.split(' ')
    const name = rest.join(' ')
    const share = (a, b, who) => ((b[who] - a[who]) / (b.at - a.at)) * 100
    if (kind === 'tail') {
      const prev = samples.get('tail ' + (Number(name) - 1))
      samples.set('tail ' + name, sample)
      if (prev) tail.push(share(prev, sample, 'web'))
      return
    }
    if (kind === 'shown' || kind === 'steady') samples.set(kind + ' ' + name, sample)
    const shown = samples.get('shown ' + name)
    const steady = samples.get('steady ' + name)
    if (kind === 'end' && shown && steady) {
      results.set(name, {
        shownWeb: share(shown, steady, 'web'),
        web: share(steady, sample, 'web'),
        shell: share(steady, sample, 'shell'),
        animations: body.animations,
        playing: body.playing,
        timers: body.timers,
        frames: body.frames,
        mutations: body.mutations,
        changed: body.changed,
      })
    }
  })
  const init = path.join(home, 'counts.js')
  fs.writeFileSync(init, countScript)
  const files = [['--init-script', init], ...[addressBookScript(sim.station, 'idle1'), syncScript, measureScript(marks.url, mode.voice)].map((body, i) => {
    const file = path.join(home, `s${i}.js`)
    fs.writeFileSync(file, body)
    return ['--script', file]
  })]
  const env = shellEnv(home, pulse ? { PULSE_SERVER: pulse.server } : {})
  proc = spawn('dbus-run-session', ['--', withXvfb, harness, ...files.flat()], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
  let out = ''
  proc.stdout.on('data', (d) => (out += d))
  proc.stderr.on('data', () => {})
  const bound = setTimeout(() => process.kill(-proc.pid, 'SIGKILL'), 180_000 + PAGES.length * (SHOWN_AFTER_MS + SHOWN_MS + windowS * 1000 + 4000) + TAIL_STEPS * 10_000)
  await new Promise((r) => proc.on('close', r))
  clearTimeout(bound)
  marks.close()
  sim.stop()
  fs.rmSync(home, { recursive: true, force: true })
  if (process.env.IDLE_BENCH_DEBUG) console.log(out)
  results.tail = tail
  return results
}

const median = (v) => {
  const s = [...v].filter(Number.isFinite).sort((a, b) => a - b)
  return s.length ? s[Math.floor(s.length / 2)] : NaN
}
const pct = (v) => (Number.isFinite(v) ? v.toFixed(1).padStart(5) + ' %' : '    -  ')

async function main() {
  if (!fs.existsSync(harness)) throw new Error(`shell harness not built: ${harness}`)
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-idle-bench-'))
  const havePulse = spawnSync('sh', ['-c', 'command -v pulseaudio']).status === 0
  const pulse = havePulse ? await startNullSink(path.join(tmp, 'pulse'), 'yvo_idle') : null
  console.log(`idle cost of the real window, ${os.cpus().length} cores, per page the web process from 1 s to 6 s after it shows and then over ${windowS} s, ${rounds} round(s)`)
  console.log(pulse ? 'live audio into a private PulseAudio null sink' : 'no pulseaudio: the live audio has no sound server')
  try {
    for (const key of modes) {
      const mode = MODES[key]
      const runs = []
      const loads = [load()]
      for (let r = 0; r < rounds; r++) {
        runs.push(await runMode(mode, tmp, pulse))
        loads.push(load())
      }
      console.log(`\n${mode.label}; load average before and after each round: ${loads.join(' | ')}`)
      for (const [r, m] of runs.entries()) {
        if (m.tail?.length) console.log(`  round ${r + 1}, the web process in 10 s steps after the voice was turned off: ${m.tail.map((v) => v.toFixed(1) + ' %').join(', ')}`)
      }
      console.log('  page            shown  steady [rounds]  shell   audio  timers/s  frames/s  changes/s   running animations and transitions; the elements changed most')
      for (const [name] of PAGES) {
        const of = (f) => median(runs.map((m) => m.get(name)?.[f]))
        const last = runs.map((m) => m.get(name)).filter(Boolean).at(-1)
        const anim = last ? Object.entries(last.animations).map(([k, v]) => `${k} (${v})`).join(', ') || 'none' : '-'
        const each = rounds > 1 ? ' [' + runs.map((m) => pct(m.get(name)?.web).trim()).join(', ') + ']' : ''
        const num = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-').padStart(7)
        console.log(
          `  ${name.padEnd(14)} ${pct(of('shownWeb'))} ${pct(of('web'))}${each}  ${pct(of('shell'))}   ${last?.playing ? 'on ' : 'off'}  ${num(of('timers'))}   ${num(of('frames'))}   ${num(of('mutations'))}    ${anim}; ${last?.changed?.join(', ') || '-'}`,
        )
      }
    }
  } finally {
    pulse?.stop()
    fs.rmSync(tmp, { recursive: true, force: true })
  }
}

await main()
