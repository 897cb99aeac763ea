// Live audio in the real window: the shell harness (packaged interface) plays the
// simulator's "/audio" stream into a private PulseAudio null sink, and the benchmark records
// the sink's monitor. The page posts a mark to the benchmark when it makes a choice; the
// first sound in the recording after a mark gives the time to sound. Figures: time to sound
// for the first start, a toggle, a mode switch (from "alert", and from "off" on a dashboard
// just opened), a station switch and a reload; dropouts and the delay's drift over 60 s of
// play with a 300 ms hold of the page's thread every 10 s; full-scale samples at -26 and
// -6 dBFS sources at volumes 100 and 200.
// Run by hand: YVO_BUILD_DIR=build node bench/audio/run.mjs
// (AUDIO_BENCH_PARTS=timing: the times to sound and the steps only, without the level runs;
// AUDIO_BENCH_TRIES=n: n tries of each choice but the first start, 3 by default;
// AUDIO_BENCH_GST=warm: see gstRegistry below).
// Prints figures only; never fails a build.
import { spawn, spawnSync } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { shellEnv } from '../shellEnv.mjs'
import { startNullSink } from '../shellProcesses.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.resolve(here, '..', '..')
const buildDir = process.env.YVO_BUILD_DIR ?? path.join(repo, 'build')
const harness = path.join(buildDir, 'tests', 'shell', 'yvo-shell-harness')
const simBin = path.join(buildDir, 'sim', 'yvo-station-sim')
const withXvfb = path.join(repo, 'scripts', 'with-xvfb.sh')
const RATE = 16000
const NOTE_HZ = [523.25, 659.25, 783.99, 1046.5]
const PERIOD_MS = 1500
const TRIES = Math.max(1, Math.floor(Number(process.env.AUDIO_BENCH_TRIES)) || 3)

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function startPulse(dir) {
  const { server, env, stop } = await startNullSink(dir, 'yvo_bench')
  return {
    server,
    record() {
      const chunks = []
      let firstAt = null
      let heard = () => {}
      const ready = new Promise((resolve) => (heard = resolve))
      const rec = spawn('parec', [`--server=${server}`, '--device=yvo_bench.monitor', '--format=s16le', `--rate=${RATE}`, '--channels=1', '--latency-msec=20'], { env, stdio: ['ignore', 'pipe', 'ignore'] })
      rec.stdout.on('data', (d) => {
        if (firstAt === null) {
          firstAt = performance.now() - (d.length / 2 / RATE) * 1000
          heard()
        }
        chunks.push(d)
      })
      return {
        /** Settles once the recorder delivers: on a busy machine that can take over a second. */
        ready,
        stop: () =>
          new Promise((resolve) => {
            rec.once('exit', () => {
              const all = new Uint8Array(Buffer.concat(chunks))
              resolve({ samples: new Int16Array(all.buffer, 0, Math.floor(all.length / 2)), firstAt })
            })
            rec.kill('SIGTERM')
          }),
      }
    },
    stop,
  }
}

async function startSim(level) {
  const child = spawn(simBin, ['--port', '0', '--control-port', '0', '--exit-on-stdin-close', '--quiet', '--callsign', 'BG5ZZZ', '--contacts', '0', '--audio-level', String(level)], { stdio: ['pipe', 'pipe', 'ignore'] })
  let out = ''
  await new Promise((resolve) => child.stdout.on('data', (d) => ((out += d), /^ready$/m.test(out) && resolve())))
  return { station: /^station (\S+)$/m.exec(out)[1], stop: () => child.kill('SIGTERM') }
}

// Marks from the page, timed on arrival.
function markServer() {
  const marks = []
  const server = http.createServer((req, res) => {
    const at = performance.now()
    const [what, pageAt] = decodeURIComponent(req.url.split('?')[1] ?? '').split('@')
    let body = ''
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      marks.push({ what, at, pageAt: Number(pageAt), page: pageLoads, body: body ? JSON.parse(body) : null })
      if (what === 'reload') pageLoads++
      res.setHeader('Access-Control-Allow-Origin', '*')
      res.end('ok')
    })
  })
  let pageLoads = 0
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}/mark`, marks, close: () => server.close() })))
}

/** Per 10 ms frame: -1 silence, else the strongest note. */
function frames(samples) {
  const n = RATE / 100
  const out = []
  for (let s = 0; s + n <= samples.length; s += n) {
    let sum = 0
    for (let i = 0; i < n; i++) sum += (samples[s + i] / 32768) ** 2
    if (Math.sqrt(sum / n) < 0.01) {
      out.push(-1)
      continue
    }
    let best = -1
    let label = -1
    NOTE_HZ.forEach((f, k) => {
      const w = (2 * Math.PI * f) / RATE
      const c = 2 * Math.cos(w)
      let s1 = 0
      let s2 = 0
      for (let i = 0; i < n; i++) {
        const s0 = samples[s + i] / 32768 + c * s1 - s2
        s2 = s1
        s1 = s0
      }
      const p = s1 * s1 + s2 * s2 - c * s1 * s2
      if (p > best) {
        best = p
        label = k
      }
    })
    out.push(label)
  }
  return out
}

const setup = () => `
  const mark = (what) => fetch(MARK + '?' + what + '@' + performance.now()).catch(() => {})
  // Stalls of the page's thread over 50 ms: [page time at the end, length].
  const stalls = []
  let beat = performance.now()
  setInterval(() => { const t = performance.now(); if (t - beat > 60) stalls.push([Math.round(t), Math.round(t - beat)]); beat = t }, 10)
  const sendStalls = () =>
    Promise.all([
      fetch(MARK + '?stalls@' + performance.now(), { method: 'POST', body: JSON.stringify(stalls) }),
      fetch(MARK + '?trace@' + performance.now(), { method: 'POST', body: JSON.stringify(window.__audioTrace ?? []) }),
    ]).catch(() => {})
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
  const until = async (probe, ms = 30000) => { const end = Date.now() + ms; while (!(await probe())) { if (Date.now() > end) throw new Error('timed out'); await sleep(20) } }
  await until(() => document.documentElement.classList.contains('app-mounted'))
  const app = document.querySelector('#app').__vue_app__
  const router = app.config.globalProperties.$router
  const pinia = app.config.globalProperties.$pinia
  const settings = pinia._s.get('settings')
  const audio = pinia._s.get('audioPlayer')
  const holdThread = (ms) => { const end = performance.now() + ms; while (performance.now() < end) {} }
  // The stores' actions on the way to the audio start, with how long each took to settle.
  const traced = /^(audioPlayer[.]|settings[.]initYvoAddress|speakingStatus[.]connect|sync[.]startAutoSyncTask)/
  for (const [id, store] of pinia._s)
    store.$onAction(({ name, after }) => {
      if (!traced.test(id + '.' + name)) return
      const t = performance.now()
      window.__audioT(id + '.' + name, 0)
      after(() => window.__audioT(id + '.' + name + ' done', performance.now() - t))
    })
  const voiceSelect = () => document.querySelector('[data-test="voice-mode"]')
  const chooseMode = (mode) => { const s = voiceSelect(); s.value = mode; s.dispatchEvent(new Event('change')) }
`


// Runs at document start of every load: times each step of the audio set-up in the page
// (context, nodes, connections, resume, wake lock, socket, first frame, first placed buffer).
const traceScript = `(() => {
  const trace = (window.__audioTrace = [])
  const T = (window.__audioT = (what, ms, extra) => (ms < 2 && /^(connect|createBuffer|createBufferSource)$/.test(what)) || trace.push([what, Math.round(performance.now() * 10) / 10, Math.round(ms * 10) / 10, extra]))
  const timed = (proto, name, label = name) => {
    const orig = proto[name]
    if (typeof orig !== 'function') return
    proto[name] = function (...args) {
      const t = performance.now()
      try { return orig.apply(this, args) } finally { T(label, performance.now() - t) }
    }
  }
  const AC = window.AudioContext
  if (AC) {
    window.AudioContext = class extends AC {
      constructor(...a) {
        const t = performance.now()
        super(...a)
        T('context', performance.now() - t, this.state)
        this.addEventListener('statechange', () => T('state ' + this.state, 0))
      }
    }
    for (const n of ['createGain', 'createBiquadFilter', 'createDynamicsCompressor', 'createWaveShaper', 'createBufferSource', 'createBuffer', 'createOscillator'])
      timed(BaseAudioContext.prototype, n)
    timed(AudioNode.prototype, 'connect')
    const resume = AC.prototype.resume
    AC.prototype.resume = function () {
      const t = performance.now()
      const p = resume.call(this)
      T('resume call', performance.now() - t, this.state)
      const s = performance.now()
      p.then(() => T('resume done', performance.now() - s), () => T('resume failed', performance.now() - s))
      return p
    }
    const start = AudioBufferSourceNode.prototype.start
    let lastStart = -1e9
    AudioBufferSourceNode.prototype.start = function (at, ...rest) {
      // The first buffer of a stream (the streams of a run are seconds apart).
      const now = performance.now()
      if (now - lastStart > 500) T('buffer start', 0, Math.round(((at ?? 0) - this.context.currentTime) * 1000))
      lastStart = now
      return start.call(this, at, ...rest)
    }
  }
  const WS = window.WebSocket
  window.WebSocket = class extends WS {
    constructor(url, ...rest) {
      const t = performance.now()
      super(url, ...rest)
      if (!String(url).endsWith('/audio')) return void T('socket ' + new URL(url).pathname, performance.now() - t)
      T('socket', performance.now() - t)
      let first = true
      this.addEventListener('open', () => T('socket open', 0))
      this.addEventListener('message', () => { if (first) T('first frame', 0); first = false })
    }
  }
  // The layout's mount: the audio starts from it.
  let layout = false
  new MutationObserver(() => {
    const now = Boolean(document.querySelector('.main-layout'))
    if (now !== layout) T(now ? 'layout shown' : 'layout gone', 0)
    layout = now
  }).observe(document, { childList: true, subtree: true })
  const wl = navigator.wakeLock
  if (wl && wl.request) {
    const req = wl.request.bind(wl)
    wl.request = (...a) => { const t = performance.now(); T('wake lock call', 0); const p = req(...a); p.then(() => T('wake lock', performance.now() - t), () => T('wake lock failed', performance.now() - t)); return p }
  }
})()`

function timingScripts(markUrl, host, host2) {
  const first = `const MARK = ${JSON.stringify(markUrl)}
  ${setup()}
  await settings.setAudioVolume(100)
  await settings.addYvoAddress('sim', ${JSON.stringify(host)}, 'ws')
  await router.push('/nowhere')
  await until(() => !document.querySelector('.main-layout'))
  await sleep(2000)
  await mark('first')
  await router.push('/dashboard')
  await until(() => audio.isPlaying)
  await sleep(4000)
  for (let i = 0; i < ${TRIES}; i++) {
    await audio.stopAudio(); await sleep(2000)
    await mark('toggle'); await audio.toggleAudio(${JSON.stringify(host)}, 'ws'); await sleep(3000)
  }
  await until(() => voiceSelect())
  for (let i = 0; i < ${TRIES}; i++) {
    await mark('alert'); chooseMode('alert'); await sleep(2000)
    await mark('mode'); chooseMode('radio'); await sleep(3000)
  }
  // "radio" chosen on a dashboard just opened with the mode "off": the dashboard makes its
  // beep output in the same turn as the stream's.
  for (let i = 0; i < ${TRIES}; i++) {
    chooseMode('off'); await sleep(1000)
    await router.push('/about'); await until(() => !voiceSelect())
    await router.push('/dashboard'); await until(() => voiceSelect()); await sleep(1500)
    await mark('radio'); chooseMode('radio'); await sleep(3000)
  }
  for (let i = 0; i < ${TRIES}; i++) {
    await audio.stopAudio(); await sleep(2000)
    await mark('station'); await audio.startAudio(i % 2 ? ${JSON.stringify(host)} : ${JSON.stringify(host2)}, 'ws'); await sleep(3000)
  }
  await audio.stopAudio(); await sleep(2000)
  await sendStalls()
  await mark('reload')
  location.reload()
  return {}`
  // The other reloads, each from a stopped stream.
  const again = `const MARK = ${JSON.stringify(markUrl)}
  ${setup()}
  await until(() => audio.isPlaying)
  await sleep(3000)
  await audio.stopAudio(); await sleep(2000)
  await sendStalls()
  await mark('reload')
  location.reload()
  return {}`
  const second = `const MARK = ${JSON.stringify(markUrl)}
  ${setup()}
  await until(() => audio.isPlaying)
  await sleep(4000)
  // Steady play with a 300 ms hold of the thread every 10 s.
  await mark('steady')
  for (let i = 0; i < 6; i++) { await sleep(9700); holdThread(300) }
  await mark('steady-end')
  await sendStalls()
  return {}`
  return [first, ...Array(TRIES - 1).fill(again), second]
}

// A launch with the station's address stored: the layout's start starts the stream, in a new
// web process, so the engine's audio set-up happens inside that start.
function launchScript(markUrl) {
  return `const MARK = ${JSON.stringify(markUrl)}
  ${setup()}
  await mark('launch')
  await until(() => audio.isPlaying)
  await sleep(3000)
  await sendStalls()
  return {}`
}

function levelScript(markUrl, host, volume) {
  return `const MARK = ${JSON.stringify(markUrl)}
  ${setup()}
  await settings.setAudioVolume(${volume})
  await settings.addYvoAddress('sim', ${JSON.stringify(host)}, 'ws')
  await router.push('/nowhere')
  await until(() => !document.querySelector('.main-layout'))
  await router.push('/dashboard')
  await until(() => audio.isPlaying)
  await sleep(2500)
  await mark('level')
  await sleep(8000)
  await mark('level-end')
  return {}`
}

// A fresh home rebuilds GStreamer's plugin registry at the web view's first audio set-up;
// AUDIO_BENCH_GST=warm keeps one registry for every run, built by a first run, as a user's
// home has it after the program's first start.
let gstRegistry = null

async function runShell(scripts, pulse, tmp, boundMs, home = fs.mkdtempSync(path.join(tmp, 'home-'))) {
  const args = scripts.flatMap((body, i) => {
    const file = path.join(home, `s${i}.js`)
    fs.writeFileSync(file, body)
    return ['--script', file]
  })
  const traceFile = path.join(home, 'trace.js')
  fs.writeFileSync(traceFile, traceScript)
  args.unshift('--init-script', traceFile)
  const env = shellEnv(home, { PULSE_SERVER: pulse.server, ...(gstRegistry ? { GST_REGISTRY: gstRegistry } : {}) })
  const proc = spawn('dbus-run-session', ['--', withXvfb, harness, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
  let out = ''
  proc.stdout.on('data', (d) => (out += d))
  proc.stderr.on('data', () => {})
  const bound = setTimeout(() => process.kill(-proc.pid, 'SIGKILL'), boundMs)
  await new Promise((r) => proc.on('close', r))
  clearTimeout(bound)
  return { out, home }
}

const median = (v) => {
  const s = [...v].filter(Number.isFinite).sort((a, b) => a - b)
  return s.length ? s[Math.floor(s.length / 2)] : NaN
}
const fmt = (v) => (Number.isFinite(v) ? Math.round(v) + ' ms' : 'none')

function soundAfter(fr, firstAt, at, withinMs = 5000) {
  // A choice made before the recording began: its sound cannot be timed.
  if (!(at >= firstAt)) return NaN
  const start = Math.max(0, Math.floor((at - firstAt) / 10))
  for (let i = start; i < Math.min(fr.length, start + withinMs / 10); i++) if (fr[i] >= 0) return (i - start) * 10 + ((at - firstAt) % 10 >= 0 ? 0 : 0)
  return NaN
}

async function main() {
  if (spawnSync('sh', ['-c', 'command -v pulseaudio && command -v parec']).status !== 0) {
    console.log('pulseaudio or parec is not installed')
    return
  }
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-audio-bench-'))
  const pulse = await startPulse(path.join(tmp, 'pulse'))
  const marks = await markServer()
  console.log(`live audio benchmark: ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}, build ${buildDir}`)
  try {
    if (process.env.AUDIO_BENCH_GST === 'warm') {
      gstRegistry = path.join(tmp, 'gst-registry.bin')
      await runShell(['await new Promise((r) => setTimeout(r, 1000)); return {}'], pulse, tmp, 60_000)
      console.log(`GStreamer registry kept across runs (${fs.existsSync(gstRegistry) ? 'built' : 'not built'} by a first run)`)
    } else console.log('GStreamer registry: a fresh one each run (AUDIO_BENCH_GST=warm keeps one)')
    // Timing: first start, toggles, mode switches, station switches, reload, then 60 s of play.
    const simA = await startSim(-26)
    const simB = await startSim(-26)
    const rec = pulse.record()
    const { home } = await runShell(timingScripts(marks.url, simA.station, simB.station), pulse, tmp, 180_000 + TRIES * 50_000)
    const { samples, firstAt } = await rec.stop()
    // Launches of the program with the address the timing run stored.
    const launches = []
    for (let i = 0; i < TRIES; i++) {
      const before = marks.marks.length
      const r = pulse.record()
      // The launch is timed from the page's start, so the recording must be under way by then.
      await Promise.race([r.ready, sleep(10_000)])
      await runShell([launchScript(marks.url)], pulse, tmp, 60_000, home)
      const { samples: all, firstAt: f } = await r.stop()
      const mine = marks.marks.splice(before)
      const m = mine.find((x) => x.what === 'launch')
      const trace = mine.find((x) => x.what === 'trace')?.body ?? []
      const stalls = mine.find((x) => x.what === 'stalls')?.body ?? []
      // The load began pageAt before the mark arrived.
      const began = m ? m.at - m.pageAt : NaN
      const gain = trace.find(([what]) => what === 'createGain')
      launches.push({ sound: m ? soundAfter(frames(all), f, began, 10_000) : NaN, gain: gain ? gain[2] : NaN, gainAt: gain ? gain[1] : NaN, stall: Math.max(0, ...stalls.map(([, ms]) => ms)) })
    }
    simA.stop()
    simB.stop()
    const fr = frames(samples)
    const byKind = {}
    for (const m of marks.marks) (byKind[m.what] ??= []).push(soundAfter(fr, firstAt, m.at))
    console.log('time to sound (median, lowest-highest, each try in brackets):')
    const spread = (v) => {
      const heard = v.filter(Number.isFinite)
      return `${fmt(median(v))} (${fmt(Math.min(...heard))}-${fmt(Math.max(...heard))})  [${v.map(fmt).join(', ')}]`
    }
    for (const kind of ['first', 'toggle', 'mode', 'radio', 'station', 'reload']) console.log(`  ${kind.padEnd(8)} ${spread(byKind[kind] ?? [])}`)
    console.log(`  launch   ${spread(launches.map((l) => l.sound))} after the load began (a new program with the address stored)`)
    console.log(`launch with the address stored: first createGain held the thread [${launches.map((l) => `${fmt(l.gain)} at +${Math.round(l.gainAt)}`).join(', ')}]; longest stall of the page's thread [${launches.map((l) => l.stall + ' ms').join(', ')}]`)
    // The longest stall of the page's thread in the 2 s after each choice (audio set-up, and
    // for the first start and the reload the layout's mount too).
    console.log("longest stall of the page's thread within 2 s of the choice:")
    const stallsOf = (page) => marks.marks.find((m) => m.what === 'stalls' && m.page === page)?.body ?? []
    for (const kind of ['first', 'toggle', 'mode', 'radio', 'station']) {
      const worst = marks.marks
        .filter((m) => m.what === kind)
        .map((m) => Math.max(0, ...stallsOf(m.page).filter(([end, ms]) => end - ms >= m.pageAt - 20 && end - ms <= m.pageAt + 2000).map(([, ms]) => ms)))
      console.log(`  ${kind.padEnd(8)} [${worst.map((w) => w + ' ms').join(', ')}]`)
    }

    // Where the time goes: each traced step of the audio set-up after the choice, in page
    // time (ms after the choice, how long the call held the thread), then the sound.
    const traceOf = (page) => marks.marks.find((m) => m.what === 'trace' && m.page === page)?.body ?? []
    const firstTry = (kind) => marks.marks.find((m) => m.what === kind)
    const load = traceOf(0).filter(([, t]) => t < (firstTry('first')?.pageAt ?? 0))
    console.log(`steps of the first page load (ms since it began): ${load.map(([what, t, ms, extra]) => `+${Math.round(t)} ${what}${ms >= 1 ? ` (${Math.round(ms)})` : ''}${extra != null ? ' ' + extra : ''}`).join(', ')}`)
    console.log('steps after the choice (+ms after it, the call held the thread for (ms)):')
    // "alert" builds the beep output (a second context); no sound is expected after it.
    for (const m of ['first', 'toggle', 'alert', 'mode', 'radio', 'station'].map(firstTry).concat(marks.marks.filter((m) => m.what === 'reload'))) {
      if (!m) continue
      const kind = m.what
      // The reload's steps are on the next page, whose clock starts at the reload.
      const page = kind === 'reload' ? m.page + 1 : m.page
      const from = kind === 'reload' ? 0 : m.pageAt
      const steps = traceOf(page).filter(([, t]) => t >= from - 5 && t <= from + 3000)
      const merged = []
      for (const [what, t, ms, extra] of steps) {
        const last = merged.at(-1)
        if (last && last.what === what && extra == null) {
          last.n++
          last.ms += ms
        } else merged.push({ what, t: t - from, ms, extra, n: 1 })
      }
      const text = merged.map((e) => `+${Math.round(e.t)} ${e.what}${e.n > 1 ? ' x' + e.n : ''}${e.ms >= 1 ? ` (${Math.round(e.ms)})` : ''}${e.extra != null ? ' ' + e.extra : ''}`)
      const stalls = stallsOf(page).filter(([end, ms]) => end - ms >= from - 20 && end - ms <= from + 3000).map(([end, ms]) => `${Math.round(end - ms - from)}+${ms}`)
      console.log(`  ${kind.padEnd(8)} ${text.join(', ')}; sound +${fmt(soundAfter(fr, firstAt, m.at))}; stalls [${stalls.join(', ')}]`)
    }

    const s0 = marks.marks.find((m) => m.what === 'steady')
    const s1 = marks.marks.find((m) => m.what === 'steady-end')
    if (s0 && s1) {
      const a = Math.floor((s0.at - firstAt) / 10)
      const b = Math.floor((s1.at - firstAt) / 10)
      const span = fr.slice(a, b)
      // Runs of silence longer than the signal's own 50 ms gaps, other than its 500 ms pause.
      const dropouts = []
      const onsets = []
      let i = 0
      while (i < span.length) {
        let j = i
        while (j < span.length && span[j] === span[i]) j++
        const ms = (j - i) * 10
        if (span[i] === -1 && i > 0 && j < span.length) {
          const pause = span[i - 1] === 3 && span[j] === 0 && ms >= 350 && ms <= 650
          if (!pause && ms > 100) dropouts.push(ms)
        }
        if (span[i] === 0 && i > 0 && span[i - 1] === -1 && (j - i) * 10 >= 100) onsets.push(i * 10)
        i = j
      }
      // Delay drift: where each period starts, against the station's steady 1.5 s.
      const drift = onsets.map((t) => t - onsets[0] - Math.round((t - onsets[0]) / PERIOD_MS) * PERIOD_MS)
      console.log(`60 s of play with six 300 ms holds: ${dropouts.length} dropouts ${JSON.stringify(dropouts)} ms; delay drift at the end ${drift.at(-1) ?? NaN} ms, largest ${Math.max(...drift.map(Math.abs))} ms`)
    } else console.log('60 s of play: no marks (the run did not get that far)')

    if (process.env.AUDIO_BENCH_PARTS === 'timing') return
    console.log('full-scale samples (|v| >= 32767) over 8 s, with the peak:')
    for (const level of [-26, -6])
      for (const volume of [100, 200]) {
        marks.marks.length = 0
        const sim = await startSim(level)
        const r = pulse.record()
        await runShell([levelScript(marks.url, sim.station, volume)], pulse, tmp, 120_000)
        const { samples: all, firstAt: f } = await r.stop()
        sim.stop()
        const m0 = marks.marks.find((m) => m.what === 'level')
        const m1 = marks.marks.find((m) => m.what === 'level-end')
        if (!m0 || !m1) {
          console.log(`  ${level} dBFS at volume ${volume}: the run did not get that far`)
          continue
        }
        const part = all.subarray(Math.max(0, Math.round(((m0.at - f) / 1000) * RATE)), Math.round(((m1.at - f) / 1000) * RATE))
        let full = 0
        let peak = 0
        for (const v of part) {
          if (v >= 32767 || v <= -32768) full++
          peak = Math.max(peak, Math.abs(v))
        }
        console.log(`  ${String(level).padStart(3)} dBFS at volume ${volume}: ${full} of ${part.length} (${((full / Math.max(1, part.length)) * 100).toFixed(2)} %), peak ${(peak / 32768).toFixed(3)}`)
      }
  } finally {
    marks.close()
    pulse.stop()
    fs.rmSync(tmp, { recursive: true, force: true })
  }
}

await main()
