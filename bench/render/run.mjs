// Painting benchmark of the real window: the shell harness (packaged interface) under its own
// Xvfb, once with WebKit's GPU painting and once with the painting the shell chooses by itself
// (on a machine whose GL is software only: Skia on the CPU). Figures per choice, medians of the
// runs: start-up (process start to the load event and to the mounted interface), frame times
// while every frame repaints the whole window (the theme switched each frame) and while a long
// page scrolls, and the CPU time the web and shell processes spent on each.
// Run by hand: YVO_BUILD_DIR=build node bench/render/run.mjs [runs]
// Prints figures only; never fails a build.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import http from 'node:http'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { shellEnv } from '../shellEnv.mjs'
import { below, cpuMs } from '../shellProcesses.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const repo = path.resolve(here, '..', '..')
const buildDir = process.env.YVO_BUILD_DIR ?? path.join(repo, 'build')
const harness = path.join(buildDir, 'tests', 'shell', 'yvo-shell-harness')
const withXvfb = path.join(repo, 'scripts', 'with-xvfb.sh')
const runs = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 3
const FRAMES = 120
// /proc counts CPU time in clock ticks.

// The painting WebKit takes by itself, and the one the shell picks where GL is software only
// (a choice already in the environment is left alone, so "0" keeps the GPU path).
const CHOICES = [
  { name: 'GPU painting (WebKit default)', env: { WEBKIT_SKIA_ENABLE_CPU_RENDERING: '0' } },
  { name: "the shell's choice", env: {} },
]

/** How the web process paints: from its environment and the names of its painting threads. */
function paintingOf(pid) {
  let env = ''
  try {
    env = fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').find((l) => l.startsWith('WEBKIT_SKIA_ENABLE_CPU_RENDERING=')) ?? ''
  } catch {
    // gone
  }
  const threads = {}
  try {
    for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
      const comm = fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim()
      if (/^Skia/.test(comm)) threads[comm] = (threads[comm] ?? 0) + 1
    }
  } catch {
    // gone
  }
  return `${env || 'WEBKIT_SKIA_ENABLE_CPU_RENDERING unset'}; ${Object.entries(threads).map(([k, v]) => `${v} ${k}`).join(', ') || 'no Skia workers yet'}`
}

function pageScript(markUrl) {
  return `
    const mark = (what) => fetch(${JSON.stringify(markUrl)} + '?' + what).then((r) => r.text())
    const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
    const frame = () => new Promise((r) => requestAnimationFrame(r))
    for (let i = 0; i < 400 && !document.documentElement.classList.contains('app-mounted'); i++) await sleep(25)
    const out = { mountedMs: performance.now() }
    const router = document.querySelector('#app').__vue_app__.config.globalProperties.$router
    const frames = async (n, step) => {
      const times = []
      let last = await frame()
      for (let i = 0; i < n; i++) {
        step(i)
        const now = await frame()
        times.push(now - last)
        last = now
      }
      return times
    }
    await sleep(1500)
    const root = document.documentElement
    await mark('repaint-start')
    out.repaint = await frames(${FRAMES}, (i) => root.setAttribute('data-theme', i % 2 ? 'dark' : 'light'))
    await mark('repaint-end')
    root.setAttribute('data-theme', 'light')
    await router.push('/about')
    await sleep(1000)
    const scroller = [document.scrollingElement, ...document.querySelectorAll('*')]
      .filter((e) => e && e.scrollHeight > e.clientHeight + 200)
      .sort((a, b) => b.scrollHeight - a.scrollHeight)[0]
    out.scrollRange = scroller ? scroller.scrollHeight - scroller.clientHeight : 0
    await mark('scroll-start')
    out.scroll = await frames(${FRAMES}, (i) => { if (scroller) scroller.scrollTop = (i * 9) % (out.scrollRange + 1) })
    await mark('scroll-end')
    return out
  `
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b)
  return s.length ? s[Math.floor(s.length / 2)] : NaN
}
const pct = (v, p) => {
  const s = [...v].sort((a, b) => a - b)
  return s.length ? s[Math.min(s.length - 1, Math.floor(s.length * p))] : NaN
}

async function oneRun(choice, tmp, marks) {
  const home = fs.mkdtempSync(path.join(tmp, 'home-'))
  fs.chmodSync(home, 0o700)
  const script = path.join(home, 'bench.js')
  fs.writeFileSync(script, pageScript(marks.url))
  const env = shellEnv(home, choice.env)
  if (!('WEBKIT_SKIA_ENABLE_CPU_RENDERING' in choice.env)) delete env.WEBKIT_SKIA_ENABLE_CPU_RENDERING
  const t0 = performance.now()
  const proc = spawn('dbus-run-session', ['--', withXvfb, harness, '--keep-open', '--script', script], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
  const r = { loadedMs: NaN, cpu: {}, painting: '' }
  marks.onMark = (what) => {
    const [shell] = below(proc.pid, 'yvo-shell-harne')
    const [web] = below(proc.pid, 'WebKitWebProces')
    if (what === 'repaint-start') r.painting = paintingOf(web)
    r.cpu[what] = { web: cpuMs(web), shell: cpuMs(shell) }
  }
  let out = ''
  const result = await new Promise((resolve) => {
    const bound = setTimeout(() => resolve(null), 120_000)
    proc.stdout.on('data', (d) => {
      out += String(d)
      if (Number.isNaN(r.loadedMs) && /^LOADED$/m.test(out)) r.loadedMs = performance.now() - t0
      const line = out.split('\n').find((l) => l.startsWith('RESULT ') || l.startsWith('SCRIPT-ERROR '))
      if (line) {
        clearTimeout(bound)
        resolve(line.startsWith('RESULT ') ? JSON.parse(line.slice(7)) : null)
      }
    })
    proc.stderr.on('data', () => {})
  })
  try {
    process.kill(-proc.pid, 'SIGTERM')
  } catch {
    // gone
  }
  await new Promise((resolve) => proc.once('close', resolve))
  fs.rmSync(home, { recursive: true, force: true })
  if (!result) return null
  const spent = (a, b, who) => (r.cpu[b]?.[who] ?? NaN) - (r.cpu[a]?.[who] ?? NaN)
  return {
    loadedMs: r.loadedMs,
    mountedMs: result.mountedMs,
    painting: r.painting,
    repaint: result.repaint,
    scroll: result.scroll,
    repaintCpu: { web: spent('repaint-start', 'repaint-end', 'web'), shell: spent('repaint-start', 'repaint-end', 'shell') },
    scrollCpu: { web: spent('scroll-start', 'scroll-end', 'web'), shell: spent('scroll-start', 'scroll-end', 'shell') },
  }
}

async function main() {
  if (!fs.existsSync(harness)) throw new Error(`shell harness not built: ${harness}`)
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-render-bench-'))
  // The page reports the start and end of each workload here, so the CPU times are sampled then.
  const marks = { url: '', onMark: () => {} }
  const server = http.createServer((req, res) => {
    marks.onMark(new URL(req.url, 'http://x').search.slice(1))
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'text/plain' })
    res.end('ok')
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  marks.url = `http://127.0.0.1:${server.address().port}/mark`
  console.log(`cores: ${os.cpus().length}, load average: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}, runs per choice: ${runs}, ${FRAMES} frames per workload`)
  const results = new Map(CHOICES.map((c) => [c.name, []]))
  for (let i = 0; i < runs; i++)
    for (const choice of CHOICES) {
      const r = await oneRun(choice, tmp, marks)
      if (r) results.get(choice.name).push(r)
      else console.log(`${choice.name}: run ${i + 1} gave no result`)
    }
  server.close()
  fs.rmSync(tmp, { recursive: true, force: true })
  const f = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-')
  for (const choice of CHOICES) {
    const rs = results.get(choice.name)
    console.log(`\n${choice.name} (${rs.length} runs): ${rs[0]?.painting ?? ''}`)
    if (!rs.length) continue
    console.log(`  start-up: load event ${f(median(rs.map((r) => r.loadedMs)))} ms after the process start; interface mounted ${f(median(rs.map((r) => r.mountedMs)))} ms after navigation start`)
    for (const [name, key, cpu] of [['full repaint each frame', 'repaint', 'repaintCpu'], ['scrolling the about page', 'scroll', 'scrollCpu']]) {
      const all = rs.flatMap((r) => r[key])
      console.log(`  ${name}: frame median ${f(median(all))} ms, p90 ${f(pct(all, 0.9))} ms, worst ${f(Math.max(...all))} ms; ` +
        `CPU per frame: web process ${f(median(rs.map((r) => r[cpu].web)) / FRAMES)} ms, shell ${f(median(rs.map((r) => r[cpu].shell)) / FRAMES)} ms`)
    }
  }
}

main().catch((e) => {
  console.error(e)
  process.exit(0)
})
