// Where the live audio's cost goes in the web process: per thread (the page's main thread,
// the audio render thread, GStreamer and PulseAudio threads, the compositor), for small pages
// that each add one piece of the audio path, in the real shell under Xvfb, playing into a
// private PulseAudio null sink:
//   page        a bare page, no audio output
//   context     a running audio output with nothing connected
//   oscillator  an oscillator through the destination
//   buffers     the simulator's stream, each block placed on the output clock as the player
//               does it (0.1 s start, 0.5 s lead, a 60 ms tick), straight to the destination
//   chain       the same through the voice filters, the compressor and the volume
//   limited     the same with the limiter in front of the destination (the player's chain)
//   interface   the built interface on the log page, its live audio playing
//   interface-off  the same with the voice mode "off" (no output at all)
// An interface variant takes a page (`interface:/dashboard`) and one of the suffixes `+beep`
// (the voice mode to "alert" and back to "radio" on the dashboard first), `+restartN` (to
// "off" and back N times) or `+voicetest` (the settings page's voice test played first),
// optionally followed by `+gesture` (then, back on the dashboard, its first pointer press);
// its result lists the state of every audio output the page made.
// and, for the output's rate, `context@R`/`limited@R` (an output made at R Hz). Each variant
// is measured in its own window (a fresh web process), a settle of 5 s and then a window of
// the given seconds; the median over the rounds, each thread's share beside the total.
// `tail-suspend` and `tail-close` play the limited chain and then suspend (or close) the
// output and print the web process's share in 10 s steps afterwards.
//
//   node bench/idle/audioThreads.mjs [seconds] [rounds]     (default 15 s, 3 rounds)
// AUDIO_THREADS_VARIANTS=page,context,... picks the variants. Prints figures only.
import { spawn, spawnSync } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { shellEnv } from '../shellEnv.mjs'
import { addressBookScript, below, startNullSink, threadCpu } from '../shellProcesses.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.resolve(here, '..', '..')
const buildDir = path.resolve(process.env.YVO_BUILD_DIR ?? path.join(repo, 'build'))
const harness = path.join(buildDir, 'tests', 'shell', 'yvo-shell-harness')
const simBin = path.join(buildDir, 'sim', 'yvo-station-sim')
const withXvfb = path.join(repo, 'scripts', 'with-xvfb.sh')
const windowS = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 15
// Consecutive windows per variant, so a cost that grows while the stream plays shows.
const WINDOWS = Number(process.env.AUDIO_THREADS_WINDOWS) > 0 ? Number(process.env.AUDIO_THREADS_WINDOWS) : 4
const rounds = Number(process.argv[3]) > 0 ? Number(process.argv[3]) : 3
const SETTLE_MS = 5000
const TAIL_STEPS = 9

const ALL = ['page', 'context', 'oscillator', 'buffers', 'chain', 'limited', 'limited-drop', 'interface', 'interface-off', 'context@16000', 'limited@16000', 'limited@22050', 'tail-suspend', 'tail-close']
const variants = (process.env.AUDIO_THREADS_VARIANTS ?? ALL.join(',')).split(',').filter(Boolean)

const load = () => os.loadavg().map((l) => l.toFixed(2)).join(' ')

async function startSim() {
  const child = spawn(simBin, ['--port', '0', '--control-port', '0', '--exit-on-stdin-close', '--quiet', '--callsign', 'BG5ZZZ', '--contacts', '300', '--timeline', 'none'], {
    stdio: ['pipe', 'pipe', 'ignore'],
  })
  let out = ''
  await new Promise((resolve) => child.stdout.on('data', (d) => ((out += d), /^ready$/m.test(out) && resolve())))
  return { station: /^station (\S+)$/m.exec(out)[1], stop: () => child.kill('SIGTERM') }
}

/** The player's chain and schedule, written out so each piece can be left out. */
function throwawayScript(variant, station, markUrl) {
  const [kind, rate] = variant.split('@')
  return `
    const mark = (what) => fetch(${JSON.stringify(markUrl)} + '?' + encodeURIComponent(what), { method: 'POST' }).then((r) => r.text())
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
    const kind = ${JSON.stringify(kind)}
    const rate = ${rate ? Number(rate) : 0}
    let ctx = null
    if (kind !== 'page') {
      ctx = rate ? new AudioContext({ sampleRate: rate }) : new AudioContext()
      await Promise.race([ctx.resume(), sleep(2000)])
    }
    if (kind === 'oscillator') {
      const osc = ctx.createOscillator()
      const g = ctx.createGain()
      g.gain.value = 0.1
      osc.connect(g)
      g.connect(ctx.destination)
      osc.start()
    }
    const streams = ['buffers', 'chain', 'limited', 'tail-suspend', 'tail-close']
    // A played source left connected stays in the graph until the page's garbage collector
    // takes it; "-drop" disconnects each once its time on the output clock has passed.
    const base = kind.replace(/-drop$/, '')
    const drop = kind.endsWith('-drop')
    if (streams.includes(base)) {
      let out = ctx.destination
      if (base !== 'buffers') {
        const nodes = [ctx.createGain()]
        for (const [type, f, q, gain] of [['highpass', 220, 0.5], ['lowpass', 3000, 0.5], ['lowshelf', 180, 0, 0.5], ['peaking', 1400, 0.8, 1], ['highshelf', 2600, 0, 0]]) {
          const b = ctx.createBiquadFilter()
          b.type = type
          b.frequency.value = f
          if (q) b.Q.value = q
          if (gain !== undefined) b.gain.value = gain
          nodes.push(b)
        }
        const comp = ctx.createDynamicsCompressor()
        comp.threshold.value = -22; comp.knee.value = 24; comp.ratio.value = 2; comp.attack.value = 0.006; comp.release.value = 0.3
        const volume = ctx.createGain()
        volume.gain.value = 5
        nodes.push(comp, volume)
        let last = ctx.destination
        if (base !== 'chain') {
          const lim = ctx.createDynamicsCompressor()
          lim.threshold.value = -3; lim.knee.value = 0; lim.ratio.value = 20; lim.attack.value = 0; lim.release.value = 0.1
          const level = ctx.createGain()
          const shaper = ctx.createWaveShaper()
          const curve = new Float32Array(4097)
          for (let i = 0; i < curve.length; i++) { const x = (i / 4096) * 2 - 1; curve[i] = Math.sign(x) * Math.min(Math.abs(x), 0.94) }
          shaper.curve = curve
          lim.connect(level); level.connect(shaper); shaper.connect(ctx.destination)
          last = lim
        }
        nodes.push(last)
        for (let i = 0; i + 1 < nodes.length; i++) nodes[i].connect(nodes[i + 1])
        out = nodes[0]
      }
      const queue = []
      let queued = 0, end = 0, buffering = true, tick = null
      const playing = []
      const schedule = () => {
        const now = ctx.currentTime
        while (drop && playing.length && playing[0].end <= now) playing.shift().src.disconnect()
        if (end < now) end = now
        if (buffering) { if (queued < 800) return; buffering = false }
        while (end - now < 0.5 && queue.length) {
          const block = queue.shift()
          queued -= block.length
          const buf = ctx.createBuffer(1, block.length, 8000)
          buf.getChannelData(0).set(block)
          const src = ctx.createBufferSource()
          src.buffer = buf
          src.connect(out)
          src.start(end)
          end += block.length / 8000
          if (drop) playing.push({ src, end })
        }
        clearTimeout(tick)
        tick = setTimeout(schedule, 60)
      }
      const ws = new WebSocket('ws://${station}/audio')
      ws.binaryType = 'arraybuffer'
      ws.onmessage = (ev) => {
        const view = new DataView(ev.data)
        const block = new Float32Array(ev.data.byteLength / 2)
        for (let i = 0; i < block.length; i++) block[i] = view.getInt16(i * 2, true) / 32768
        queue.push(block); queued += block.length
        schedule()
      }
      if (kind.startsWith('tail')) {
        await sleep(10000)
        ws.onmessage = null
        ws.close()
        clearTimeout(tick)
        if (kind === 'tail-suspend') await ctx.suspend()
        else await ctx.close()
        for (let i = 0; i <= ${TAIL_STEPS}; i++) { await mark('tail ' + i); if (i < ${TAIL_STEPS}) await sleep(10000) }
        return { state: ctx.state }
      }
    }
    await sleep(${SETTLE_MS})
    for (let i = 0; i <= ${WINDOWS}; i++) { await mark('w' + i); if (i < ${WINDOWS}) await sleep(${windowS * 1000}) }
    return { state: ctx ? ctx.state : 'none', rate: ctx ? ctx.sampleRate : 0 }
  `
}

/**
 * The built interface, its live audio playing (or the voice off), on the log page or the
 * page the variant names ("interface:/about"); "+beep" first turns the voice mode to "alert"
 * and back to "radio" on the dashboard, which makes the dashboard's beep output.
 */
function interfaceScript(markUrl, variant) {
  const voice = variant.startsWith('interface-off') ? 'off' : 'radio'
  const route = /:(\/[^+]*)/.exec(variant)?.[1] ?? '/logs'
  const gesture = variant.endsWith('+gesture')
  const steps = gesture ? variant.slice(0, -'+gesture'.length) : variant
  const beep = steps.endsWith('+beep')
  const voiceTest = steps.endsWith('+voicetest')
  const restarts = Number(/\+restart(\d*)$/.exec(steps)?.[1] || (steps.endsWith('+restart') ? 1 : 0))
  return `
    const mark = (what) => fetch(${JSON.stringify(markUrl)} + '?' + encodeURIComponent(what), { method: 'POST' }).then((r) => r.text())
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
    const until = async (what, probe, ms = 30000) => {
      const end = Date.now() + ms
      while (!probe()) { if (Date.now() > end) throw new Error('timed out waiting for ' + what); await sleep(100) }
    }
    await until('app-mounted', () => document.documentElement.classList.contains('app-mounted'))
    const app = document.querySelector('#app').__vue_app__
    const router = app.config.globalProperties.$router
    const pinia = app.config.globalProperties.$pinia
    const audio = () => pinia._s.get('audioPlayer')
    const made = []
    const AC = window.AudioContext
    window.AudioContext = class extends AC { constructor(...a) { super(...a); made.push(this) } }
    await router.push('/dashboard')
    await until('dashboard', () => document.querySelector('[data-test="voice-mode"]'))
    await until('the live audio', () => audio()?.isPlaying, 30000)
    const choose = async (mode) => {
      const select = document.querySelector('[data-test="voice-mode"]')
      select.value = mode
      select.dispatchEvent(new Event('change', { bubbles: true }))
      await sleep(2000)
    }
    if (${beep}) {
      await choose('alert')
      await choose('radio')
      await until('the live audio again', () => audio()?.isPlaying, 30000)
    }
    for (let i = 0; i < ${restarts}; i++) {
      await choose('off')
      await choose('radio')
      await until('the live audio again', () => audio()?.isPlaying, 30000)
    }
    if (${JSON.stringify(voice)} !== 'radio') await choose(${JSON.stringify(voice)})
    if (${JSON.stringify(route)} !== '/dashboard') await router.push(${JSON.stringify(route)})
    if (${voiceTest}) {
      await router.push('/settings')
      await until('voice test', () => document.querySelector('button.voice-test'))
      document.querySelector('button.voice-test').click()
      await sleep(1000)
      await until('voice test done', () => !document.querySelector('button.voice-test').disabled, 30000)
      await router.push(${JSON.stringify(route)})
    }
    if (${gesture}) {
      // The dashboard wakes the outputs at its first pointer press, where a web view holds them suspended.
      await router.push('/dashboard')
      await until('dashboard', () => document.querySelector('[data-test="voice-mode"]'))
      await sleep(3000)
      document.querySelector('.dashboard').dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))
      await sleep(500)
      if (${JSON.stringify(route)} !== '/dashboard') await router.push(${JSON.stringify(route)})
    }
    // Past the first sync tick (and, with the voice off, past the wind-down the bare pages show).
    await sleep(${voice === 'radio' ? 15000 : 90000})
    for (let i = 0; i <= ${WINDOWS}; i++) { await mark('w' + i); if (i < ${WINDOWS}) await sleep(${windowS * 1000}) }
    return { playing: !!audio()?.isPlaying, route: location.pathname, states: made.map((c) => c.state).join(' ') }
  `
}

async function runVariant(variant, tmp, pulse, sim) {
  const home = fs.mkdtempSync(path.join(tmp, 'home-'))
  fs.chmodSync(home, 0o700)
  let proc = null
  const samples = new Map()
  const tail = []
  const marks = await new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      const what = decodeURIComponent(req.url.split('?')[1] ?? '')
      const [web] = below(proc.pid, 'WebKitWebProces')
      samples.set(what, { at: performance.now(), threads: threadCpu(web), pulse: threadCpu(pulse.pid) })
      if (what.startsWith('tail ')) {
        const prev = samples.get('tail ' + (Number(what.slice(5)) - 1))
        const cur = samples.get(what)
        if (prev) tail.push(share(prev, cur).total)
      }
      res.setHeader('Access-Control-Allow-Origin', '*')
      res.end('ok')
    })
    server.listen(0, '127.0.0.1', () => resolve({ url: `http://127.0.0.1:${server.address().port}/mark`, close: () => server.close() }))
  })
  let scripts
  const args = []
  if (variant.startsWith('interface')) {
    scripts = [addressBookScript(sim.station, 'thr1'), `setTimeout(() => location.reload(), 60000); return {}`, interfaceScript(marks.url, variant)]
  } else {
    const dir = path.join(home, 'page')
    fs.mkdirSync(dir)
    fs.writeFileSync(path.join(dir, 'index.html'), '<!doctype html><html><head><meta charset="utf-8"><title>audio threads</title></head><body><p>audio threads</p></body></html>')
    args.push('--serve-dir', dir)
    scripts = [throwawayScript(variant, sim.station, marks.url)]
  }
  const files = scripts.flatMap((body, i) => {
    const file = path.join(home, `s${i}.js`)
    fs.writeFileSync(file, body)
    return ['--script', file]
  })
  const env = shellEnv(home, { PULSE_SERVER: pulse.server })
  proc = spawn('dbus-run-session', ['--', withXvfb, harness, ...files, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
  let out = ''
  proc.stdout.on('data', (d) => (out += d))
  proc.stderr.on('data', () => {})
  const bound = setTimeout(() => process.kill(-proc.pid, 'SIGKILL'), 300_000 + windowS * 1000)
  await new Promise((r) => proc.on('close', r))
  clearTimeout(bound)
  marks.close()
  fs.rmSync(home, { recursive: true, force: true })
  if (process.env.AUDIO_THREADS_DEBUG) console.log(out)
  const windows = []
  for (let i = 1; i <= WINDOWS; i++) {
    const a = samples.get('w' + (i - 1))
    const b = samples.get('w' + i)
    if (a && b) windows.push(share(a, b))
  }
  const res = /RESULT (?:\d+ )?(\{.*\})\s*$/m.exec(out.trim().split('\n').at(-1) ?? '')
  return { windows, tail, note: res ? res[1] : out.split('\n').filter((l) => l.includes('ERROR')).join(' ') }
}

/** Shares of a core between two samples: per thread name, the whole process, and the sound server. */
function share(a, b) {
  const ms = b.at - a.at
  const per = new Map()
  let total = 0
  for (const [name, cpu] of b.threads) {
    const d = cpu - (a.threads.get(name) ?? 0)
    if (d > 0) per.set(name, (d / ms) * 100)
    total += d
  }
  let pulse = 0
  for (const [name, cpu] of b.pulse) pulse += cpu - (a.pulse.get(name) ?? 0)
  return { total: (total / ms) * 100, per, pulse: (pulse / ms) * 100 }
}

const median = (v) => {
  const s = [...v].filter(Number.isFinite).sort((x, y) => x - y)
  return s.length ? s[Math.floor(s.length / 2)] : NaN
}
const pct = (v) => (Number.isFinite(v) ? v.toFixed(1).padStart(5) + ' %' : '    -  ')

async function main() {
  if (!fs.existsSync(harness)) throw new Error(`shell harness not built: ${harness}`)
  if (spawnSync('sh', ['-c', 'command -v pulseaudio']).status !== 0) throw new Error('needs pulseaudio')
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-audio-threads-'))
  const pulse = await startNullSink(path.join(tmp, 'pulse'), 'yvo_threads')
  const sim = await startSim()
  console.log(`the web process's share of one core, ${os.cpus().length} cores, ${WINDOWS} windows of ${windowS} s after a ${SETTLE_MS / 1000} s settle, median of ${rounds} round(s), per thread in each window; load average at the start ${load()}`)
  try {
    for (const variant of variants) {
      const runs = []
      for (let r = 0; r < rounds; r++) runs.push(await runVariant(variant, tmp, pulse, sim))
      if (variant.startsWith('tail')) {
        for (const [r, run] of runs.entries()) console.log(`${variant.padEnd(14)} round ${r + 1}, 10 s steps after the output was ${variant === 'tail-close' ? 'closed' : 'suspended'}: ${run.tail.map((v) => v.toFixed(1) + ' %').join(', ')}  ${run.note}`)
        continue
      }
      const ok = runs.filter((r) => r.windows.length === WINDOWS)
      const byWindow = Array.from({ length: WINDOWS }, (_, i) => median(ok.map((r) => r.windows[i].total)))
      const threads = (i) => {
        const names = new Set(ok.flatMap((r) => [...r.windows[i].per.keys()]))
        return [...names]
          .map((n) => [n, median(ok.map((r) => r.windows[i].per.get(n) ?? 0))])
          .filter(([, v]) => v >= 0.1)
          .sort((x, y) => y[1] - x[1])
          .map(([n, v]) => `${n} ${v.toFixed(1)}`)
          .join(', ') || '-'
      }
      console.log(
        `${variant.padEnd(14)} ${byWindow.map(pct).join(' ')}   [last window per round: ${ok.map((r) => r.windows.at(-1).total.toFixed(1)).join(', ')}]  pulseaudio ${pct(median(ok.map((r) => r.windows.at(-1).pulse))).trim()}  load ${load()}  ${ok.at(-1)?.note ?? runs.at(-1)?.note}`,
      )
      if (ok.length) for (let i = 0; i < WINDOWS; i++) console.log(`               window ${i + 1}: ${threads(i)}`)
    }
  } finally {
    sim.stop()
    pulse.stop()
    fs.rmSync(tmp, { recursive: true, force: true })
  }
}

await main()
