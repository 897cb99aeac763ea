// Live audio in the real window: the shell harness (packaged interface) plays the
// simulator's "/audio" stream into a private PulseAudio null sink, and the benchmark records
// the sink's monitor. The page posts a mark to the benchmark when it makes a choice; the
// first sound in the recording after a mark gives the time to sound. Figures: time to sound
// for the first start, a toggle, a mode switch, a station switch and a reload; dropouts and
// the delay's drift over 60 s of play with a 300 ms hold of the page's thread every 10 s;
// full-scale samples at -26 and -6 dBFS sources at volumes 100 and 200.
// Run by hand: YVO_BUILD_DIR=build node bench/audio/run.mjs
// Prints figures only; never fails a build.
import { spawn, spawnSync } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { shellEnv } from '../shellEnv.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.resolve(here, '..', '..')
const buildDir = process.env.YVO_BUILD_DIR ?? path.join(repo, 'build')
const harness = path.join(buildDir, 'tests', 'shell', 'yvo-shell-harness')
const simBin = path.join(buildDir, 'sim', 'yvo-station-sim')
const withXvfb = path.join(repo, 'scripts', 'with-xvfb.sh')
const RATE = 16000
const NOTE_HZ = [523.25, 659.25, 783.99, 1046.5]
const PERIOD_MS = 1500

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function startPulse(dir) {
  fs.mkdirSync(dir, { recursive: true })
  const socket = path.join(dir, 'native')
  const config = path.join(dir, 'default.pa')
  fs.writeFileSync(config, `load-module module-null-sink sink_name=yvo_bench rate=48000 channels=2\nset-default-sink yvo_bench\nload-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\n`)
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir, DBUS_SESSION_BUS_ADDRESS: 'disabled:' }
  const daemon = spawn('pulseaudio', ['-n', '-F', config, '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--disable-shm=yes'], { env, stdio: 'ignore' })
  for (let i = 0; i < 200 && !fs.existsSync(socket); i++) await sleep(50)
  const server = 'unix:' + socket
  return {
    server,
    record() {
      const chunks = []
      let firstAt = null
      const rec = spawn('parec', [`--server=${server}`, '--device=yvo_bench.monitor', '--format=s16le', `--rate=${RATE}`, '--channels=1', '--latency-msec=20'], { env, stdio: ['ignore', 'pipe', 'ignore'] })
      rec.stdout.on('data', (d) => {
        if (firstAt === null) firstAt = performance.now() - (d.length / 2 / RATE) * 1000
        chunks.push(d)
      })
      return {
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
    stop: () => daemon.kill('SIGTERM'),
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
  const sendStalls = () => fetch(MARK + '?stalls@' + performance.now(), { method: 'POST', body: JSON.stringify(stalls) }).catch(() => {})
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
  const until = async (probe, ms = 30000) => { const end = Date.now() + ms; while (!(await probe())) { if (Date.now() > end) throw new Error('timed out'); await sleep(20) } }
  await until(() => document.documentElement.classList.contains('app-mounted'))
  const app = document.querySelector('#app').__vue_app__
  const router = app.config.globalProperties.$router
  const pinia = app.config.globalProperties.$pinia
  const settings = pinia._s.get('settings')
  const audio = pinia._s.get('audioPlayer')
  const holdThread = (ms) => { const end = performance.now() + ms; while (performance.now() < end) {} }
  const voiceSelect = () => document.querySelector('[data-test="voice-mode"]')
  const chooseMode = (mode) => { const s = voiceSelect(); s.value = mode; s.dispatchEvent(new Event('change')) }
`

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
  for (let i = 0; i < 3; i++) {
    await audio.stopAudio(); await sleep(2000)
    await mark('toggle'); await audio.toggleAudio(${JSON.stringify(host)}, 'ws'); await sleep(3000)
  }
  await until(() => voiceSelect())
  for (let i = 0; i < 3; i++) {
    chooseMode('alert'); await sleep(2000)
    await mark('mode'); chooseMode('radio'); await sleep(3000)
  }
  for (let i = 0; i < 3; i++) {
    await audio.stopAudio(); await sleep(2000)
    await mark('station'); await audio.startAudio(i % 2 ? ${JSON.stringify(host)} : ${JSON.stringify(host2)}, 'ws'); await sleep(3000)
  }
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
  return [first, second]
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

async function runShell(scripts, pulse, tmp, boundMs) {
  const home = fs.mkdtempSync(path.join(tmp, 'home-'))
  const args = scripts.flatMap((body, i) => {
    const file = path.join(home, `s${i}.js`)
    fs.writeFileSync(file, body)
    return ['--script', file]
  })
  const env = shellEnv(home, { PULSE_SERVER: pulse.server })
  const proc = spawn('dbus-run-session', ['--', withXvfb, harness, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
  let out = ''
  proc.stdout.on('data', (d) => (out += d))
  proc.stderr.on('data', () => {})
  const bound = setTimeout(() => process.kill(-proc.pid, 'SIGKILL'), boundMs)
  await new Promise((r) => proc.on('close', r))
  clearTimeout(bound)
  return out
}

const median = (v) => {
  const s = [...v].filter(Number.isFinite).sort((a, b) => a - b)
  return s.length ? s[Math.floor(s.length / 2)] : NaN
}
const fmt = (v) => (Number.isFinite(v) ? Math.round(v) + ' ms' : 'none')

function soundAfter(fr, firstAt, at, withinMs = 5000) {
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
    // Timing: first start, toggles, mode switches, station switches, reload, then 60 s of play.
    const simA = await startSim(-26)
    const simB = await startSim(-26)
    const rec = pulse.record()
    await runShell(timingScripts(marks.url, simA.station, simB.station), pulse, tmp, 240_000)
    const { samples, firstAt } = await rec.stop()
    simA.stop()
    simB.stop()
    const fr = frames(samples)
    const byKind = {}
    for (const m of marks.marks) (byKind[m.what] ??= []).push(soundAfter(fr, firstAt, m.at))
    console.log('time to sound (median of the tries, each try in brackets):')
    for (const kind of ['first', 'toggle', 'mode', 'station', 'reload'])
      console.log(`  ${kind.padEnd(8)} ${fmt(median(byKind[kind] ?? []))}  [${(byKind[kind] ?? []).map(fmt).join(', ')}]`)
    // The longest stall of the page's thread in the 2 s after each choice (audio set-up, and
    // for the first start and the reload the layout's mount too).
    console.log("longest stall of the page's thread within 2 s of the choice:")
    const stallsOf = (page) => marks.marks.find((m) => m.what === 'stalls' && m.page === page)?.body ?? []
    for (const kind of ['first', 'toggle', 'mode', 'station']) {
      const worst = marks.marks
        .filter((m) => m.what === kind)
        .map((m) => Math.max(0, ...stallsOf(m.page).filter(([end, ms]) => end - ms >= m.pageAt - 20 && end - ms <= m.pageAt + 2000).map(([, ms]) => ms)))
      console.log(`  ${kind.padEnd(8)} [${worst.map((w) => w + ' ms').join(', ')}]`)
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
