// Runs the shell's test harness (the shell library with scripted dialog answers) on
// page scripts (the k-th on the k-th page load) under an Xvfb display of its own, with
// a fresh home per run unless a run restarts in the home of an earlier one, and a session
// bus of its own unless the run brings one.
import { spawn, type ChildProcess } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { buildDir, repoRoot } from './browser'
import { clockOffsetMs, pinnedNowMs, shiftedDateScript } from './clock'
import { processesWithEnv } from './processTree'
import { sleep } from './wait'

export const shellHarness = path.join(buildDir, 'tests', 'shell', 'yvo-shell-harness')
const withXvfb = path.join(repoRoot, 'scripts', 'with-xvfb.sh')

export interface HarnessRun {
  /** The run's home, for a later run that restarts in it. */
  home: string
  code: number | null
  out: string
  err: string
}

export interface HarnessOptions {
  /** Directory the run's fresh home is made in. */
  tmp: string
  /**
   * Arguments after the script, e.g. dialog answers or "--screenshot FILE"; after a "--", the
   * arguments a user gave the program (the harness, like the program, takes none of them).
   */
  args: string[]
  /** Kill the whole group after this long so a page that never answers cannot hang the suite. */
  boundMs: number
  /** Sees the process as soon as it starts, so a suite can end it in its own teardown. */
  onSpawn?: (proc: ChildProcess) => void
  /** A home of an earlier run to start in again (a restart), instead of a fresh one. */
  home?: string
  /** Further environment, e.g. the session bus of a private keyring. */
  env?: NodeJS.ProcessEnv
  /** The display's size, WIDTHxHEIGHT (default 1280x1024), for windows taller than that. */
  screen?: string
}

/** One script runs on the first page load; several run one per load, in order. */
export function runHarness(script: string | string[], opts: HarnessOptions): Promise<HarnessRun> {
  const home = opts.home ?? fs.mkdtempSync(path.join(opts.tmp, 'home-'))
  const scriptArgs = (Array.isArray(script) ? script : [script]).flatMap((body, i) => {
    const file = path.join(home, `script-${i + 1}.js`)
    fs.writeFileSync(file, body)
    return ['--script', file]
  })
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: home,
    GTK_A11Y: 'none',
    NO_AT_BRIDGE: '1',
    ...opts.env,
  }
  delete env.DISPLAY
  env.YVO_XVFB_SCREEN = `${opts.screen ?? '1280x1024'}x24`
  // The page keeps the tests' clock when it is pinned.
  const clockArgs: string[] = []
  if (pinnedNowMs !== null) {
    const file = path.join(home, 'pinned-clock.js')
    fs.writeFileSync(file, shiftedDateScript(clockOffsetMs()))
    clockArgs.push('--init-script', file)
  }
  // A run that brings no session bus gets one of its own, started inside its display. Without
  // one, the program autolaunches a bus (dbus-launch) that forks into a session of its own, and
  // that bus starts the accessibility bus there: both outlived a kill of the run's group. The
  // daemon of dbus-run-session, and what it starts, stay in the group and go with the run.
  const ownBus = opts.env?.DBUS_SESSION_BUS_ADDRESS !== undefined
  const args = [...(ownBus ? [] : ['dbus-run-session', '--']), shellHarness, ...scriptArgs, ...clockArgs, ...opts.args]
  return new Promise((resolve, reject) => {
    // Its own process group with its Xvfb, so one kill ends both.
    const proc = spawn(withXvfb, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true })
    opts.onSpawn?.(proc)
    let out = ''
    let err = ''
    proc.stdout!.on('data', (d) => (out += String(d)))
    proc.stderr!.on('data', (d) => (err += String(d)))
    const bound = setTimeout(() => {
      if (proc.pid) process.kill(-proc.pid, 'SIGKILL')
    }, opts.boundMs)
    proc.on('error', reject)
    proc.on('close', (code) => {
      clearTimeout(bound)
      resolve({ home, code, out, err })
    })
  })
}

/**
 * The script's returned value, or an error carrying the harness output when it failed.
 * With several scripts, `k` (from 1) picks the script: their lines carry its number.
 */
export function harnessResult(run: HarnessRun, k?: number): unknown {
  const tag = k === undefined ? '' : `${k} `
  const line = run.out.split('\n').find((l) => l.startsWith('RESULT ' + tag) || l.startsWith('SCRIPT-ERROR ' + tag))
  if (!line?.startsWith('RESULT ' + tag)) throw new Error(`no result${tag ? ' of script ' + k : ''}: ` + run.out + '\n' + run.err)
  return JSON.parse(line.slice(('RESULT ' + tag).length))
}

/**
 * The processes of an ended run still running after up to `ms`, as "PID NAME", each then ended
 * so that a failed check leaves nothing behind either. A run's processes carry its home in their
 * environment, which tells them from those of other runs on the machine, also once they have
 * left its process group. Call it before another run starts in the same home.
 */
export async function endLeftBehind(run: HarnessRun, ms = 5000): Promise<string[]> {
  const end = Date.now() + ms
  let left = processesWithEnv('HOME', run.home)
  while (left.length > 0 && Date.now() < end) {
    await sleep(100)
    left = processesWithEnv('HOME', run.home)
  }
  for (const p of left) {
    try {
      process.kill(p.pid, 'SIGKILL')
    } catch {
      // ended meanwhile
    }
  }
  return left.map((p) => `${p.pid} ${p.comm}`)
}

/**
 * The start of a page script: `until(what, probe, ms)`, a bounded wait that polls `probe`
 * (which may answer a promise) every `everyMs`, then the wait for the app's mount.
 */
export function pageUntilMounted(everyMs = 100): string {
  return `
  const until = async (what, probe, ms = 20000) => {
    const end = Date.now() + ms
    for (;;) {
      const v = await probe()
      if (v) return v
      if (Date.now() > end) throw new Error('timed out waiting for ' + what)
      await new Promise((r) => setTimeout(r, ${everyMs}))
    }
  }
  await until('app-mounted', () => document.documentElement.classList.contains('app-mounted'))
`
}

/**
 * What every suite of harness runs sets up and tears down: the harness checked as built,
 * a temp dir for the runs' homes, and a run still going at teardown (a failed or timed-out
 * test) ended with its whole process group, its Xvfb with it.
 */
export class HarnessSuite {
  tmp = ''
  private running: ChildProcess | null = null

  constructor(private readonly prefix: string) {}

  /** In beforeAll, before anything that uses the temp dir. */
  setUp(): void {
    if (!fs.existsSync(shellHarness)) throw new Error(`shell harness not built: ${shellHarness} (set YVO_BUILD_DIR)`)
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), this.prefix))
  }

  /** A run with its home in the suite's temp dir, ended at teardown if it is still going. */
  run(script: string | string[], opts: Omit<HarnessOptions, 'tmp'>): Promise<HarnessRun> {
    return runHarness(script, {
      ...opts,
      tmp: this.tmp,
      onSpawn: (proc) => {
        this.running = proc
        opts.onSpawn?.(proc)
      },
    })
  }

  /** In afterAll, before the stations and daemons the runs talk to are stopped. */
  endRun(): void {
    const child = this.running
    if (child?.pid && child.exitCode === null && child.signalCode === null) {
      try {
        process.kill(-child.pid, 'SIGKILL')
      } catch {
        // already gone
      }
    }
  }

  /** In afterAll, last. */
  removeTmp(): void {
    if (this.tmp) fs.rmSync(this.tmp, { recursive: true, force: true })
  }
}
