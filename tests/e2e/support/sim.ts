// Starts yvo-station-sim for a whole-program test and drives its control interface.
// Each call gets its own simulator on fresh loopback ports; stop() ends it.
import { spawn, type ChildProcess } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { buildDir } from './browser'

export interface SimOptions {
  callsign?: string | string[]
  contacts?: number
  years?: number
  now?: number
  relays?: number
  pinned?: number
  seed?: number
  lat?: number
  lon?: number
  /** "none", "random" or a JSON file path. */
  timeline?: string
  /** Further raw flags. */
  args?: string[]
  /** Milliseconds to wait for "ready" (default 20000). */
  startTimeoutMs?: number
}

export interface SimFault {
  kind: string
  delayMs?: number
  noReply?: boolean
  code?: number
  reply?: unknown
  status?: number
  close?: boolean
  hang?: boolean
  times?: number
}

export interface SimLogConnection {
  id: number
  path: string
  kind: string
  remotePort: number
  atMs: number
  closedAtMs: number | null
}

export interface SimLogRequest {
  connection: number
  kind: string
  data: Record<string, unknown>
  atMs: number
}

export interface SimLog {
  connections: SimLogConnection[]
  requests: SimLogRequest[]
  nowMs: number
}

export interface SpeakerShorthand {
  callsign: string
  isSpeaking?: boolean
  isHost?: boolean
  grid?: string
}

export interface Sim {
  /** The station address as a user types it: "127.0.0.1:PORT". */
  stationUrl: string
  /** Base URL of the control interface: "http://127.0.0.1:PORT". */
  controlUrl: string
  process: ChildProcess
  control<T = unknown>(method: string, route: string, body?: unknown): Promise<T>
  pushEvents(events: SpeakerShorthand[]): Promise<{ sent: number; frame: string }>
  /** One raw frame on every "/events" socket; a binary frame when `binary`. */
  pushFrame(frame: string, binary?: boolean): Promise<{ sent: number; frame: string }>
  addFault(fault: SimFault | SimFault[]): Promise<void>
  clearFaults(): Promise<void>
  log(): Promise<SimLog>
  /** How many sockets on `path` (e.g. "/events") are open now, by the log. */
  openSockets(path: string): Promise<number>
  clearLog(): Promise<void>
  drop(path?: string): Promise<number>
  refuse(ms: number): Promise<void>
  reset(): Promise<void>
  state(): Promise<Record<string, unknown>>
  addContacts(body: { contacts: Record<string, unknown>[] } | { count: number; newest?: number }): Promise<{ added: number; logIds: number[]; total: number }>
  stop(): Promise<void>
}

export const simBinary = () => path.join(buildDir, 'sim', 'yvo-station-sim')

function flags(o: SimOptions): string[] {
  const out: string[] = ['--port', '0', '--control-port', '0', '--exit-on-stdin-close', '--quiet']
  const add = (name: string, v: unknown) => {
    if (v !== undefined) out.push(name, String(v))
  }
  add('--callsign', Array.isArray(o.callsign) ? o.callsign.join(',') : o.callsign)
  add('--contacts', o.contacts)
  add('--years', o.years)
  // The simulator keeps the tests' clock, so its newest contact is "now" for the page too.
  add('--now', o.now ?? Math.floor(Date.now() / 1000))
  add('--relays', o.relays)
  add('--pinned', o.pinned)
  add('--seed', o.seed)
  add('--lat', o.lat)
  add('--lon', o.lon)
  add('--timeline', o.timeline)
  return out.concat(o.args ?? [])
}

export async function startSim(options: SimOptions = {}): Promise<Sim> {
  const bin = simBinary()
  if (!fs.existsSync(bin)) throw new Error(`simulator not built: ${bin} (set YVO_BUILD_DIR)`)
  const child = spawn(bin, flags(options), { stdio: ['pipe', 'pipe', 'pipe'] })
  let stderr = ''
  child.stderr!.on('data', (d) => {
    stderr += String(d)
  })

  const ports = await new Promise<{ station: string; control: string }>((resolve, reject) => {
    let out = ''
    const timer = setTimeout(() => {
      child.kill('SIGKILL')
      reject(new Error('simulator did not become ready: ' + stderr))
    }, options.startTimeoutMs ?? 20_000)
    child.stdout!.on('data', (d) => {
      out += String(d)
      if (!/^ready$/m.test(out)) return
      clearTimeout(timer)
      const station = /^station (\S+)$/m.exec(out)?.[1]
      const control = /^control (\S+)$/m.exec(out)?.[1]
      if (station && control) resolve({ station, control })
      else reject(new Error('unexpected simulator output: ' + out))
    })
    child.once('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`simulator exited with ${code}: ${stderr}`))
    })
  })

  const controlUrl = `http://${ports.control}`
  const control = async <T>(method: string, route: string, body?: unknown): Promise<T> => {
    const res = await fetch(controlUrl + route, {
      method,
      headers: body === undefined ? undefined : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const text = await res.text()
    if (!res.ok) throw new Error(`control ${method} ${route}: ${res.status} ${text}`)
    return (text ? JSON.parse(text) : undefined) as T
  }

  let stopped: Promise<void> | null = null
  const stop = () => {
    stopped ??= new Promise<void>((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) return resolve()
      const kill = setTimeout(() => child.kill('SIGKILL'), 3000)
      child.once('exit', () => {
        clearTimeout(kill)
        resolve()
      })
      child.kill('SIGTERM')
    })
    return stopped
  }

  return {
    stationUrl: ports.station,
    controlUrl,
    process: child,
    control,
    pushEvents: (events) => control('POST', '/events/push', { events }),
    pushFrame: (frame, binary = false) => control('POST', '/events/push', { frame, binary }),
    addFault: async (fault) => {
      await control('POST', '/faults', Array.isArray(fault) ? { faults: fault } : fault)
    },
    clearFaults: async () => {
      await control('DELETE', '/faults')
    },
    log: () => control<SimLog>('GET', '/log'),
    openSockets: async (p) => (await control<SimLog>('GET', '/log')).connections.filter((c) => c.path === p && c.closedAtMs === null).length,
    clearLog: async () => {
      await control('DELETE', '/log')
    },
    drop: async (p) => (await control<{ dropped: number }>('POST', '/drop', p ? { path: p } : {})).dropped,
    refuse: async (ms) => {
      await control('POST', '/refuse', { ms })
    },
    reset: async () => {
      await control('POST', '/reset')
    },
    state: () => control('GET', '/state'),
    addContacts: (body) => control('POST', '/contacts', body),
    stop,
  }
}
