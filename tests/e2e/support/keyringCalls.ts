// Watches what a program asks of the Secret Service on a private session bus (dbus-monitor):
// the items it stores, by secret name, and the prompts the keyring puts up for it. A page
// reads the counts from a loopback address, so it can tell when a write reached the keyring.
import { spawn, type ChildProcess } from 'node:child_process'
import http from 'node:http'
import type { AddressInfo } from 'node:net'

export interface KeyringCounts {
  /** CreateItem calls per value of the item's "name" attribute. */
  writes: Record<string, number>
  /** Prompt calls: each is a dialog of the keyring's own on a desktop. */
  prompts: number
}

export interface KeyringCalls {
  /** http://127.0.0.1:PORT/ answers the counts as JSON, to any origin. */
  url: string
  counts(): KeyringCounts
  reset(): void
  close(): Promise<void>
}

const watched = [
  "type='method_call',interface='org.freedesktop.Secret.Collection',member='CreateItem'",
  "type='method_call',interface='org.freedesktop.Secret.Prompt',member='Prompt'",
]

export async function watchKeyringCalls(busAddress: string, startMs = 10_000): Promise<KeyringCalls> {
  let counts: KeyringCounts = { writes: {}, prompts: 0 }
  const proc: ChildProcess = spawn('dbus-monitor', ['--address', busAddress, ...watched], {
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let pending = ''
  let creating = false // inside a CreateItem call whose name line has not come yet
  let monitoring: () => void = () => {}
  const becameMonitor = new Promise<void>((resolve) => (monitoring = resolve))
  proc.stdout!.on('data', (d) => {
    pending += String(d)
    const lines = pending.split('\n')
    pending = lines.pop() ?? ''
    for (const line of lines) {
      if (/^(method call|method return|signal|error) /.test(line)) {
        creating = false
        // The monitor's own name is taken from it once it watches the bus.
        if (/member=NameLost\b/.test(line)) monitoring()
        if (!line.startsWith('method call')) continue
        if (/member=Prompt\b/.test(line)) counts.prompts += 1
        else if (/member=CreateItem\b/.test(line)) creating = true
      } else if (creating) {
        const name = /string "(aprs_[a-z_]+)"/.exec(line)?.[1]
        if (name) {
          counts.writes[name] = (counts.writes[name] ?? 0) + 1
          creating = false
        }
      }
    }
  })
  let err = ''
  proc.stderr!.on('data', (d) => (err += String(d)))
  const ended = new Promise<void>((resolve) => proc.once('close', () => resolve()))
  let timer: NodeJS.Timeout | undefined
  const started = await Promise.race([
    becameMonitor.then(() => true),
    ended.then(() => false),
    new Promise<boolean>((resolve) => (timer = setTimeout(() => resolve(false), startMs))),
  ])
  clearTimeout(timer)
  if (!started) {
    proc.kill()
    throw new Error('dbus-monitor did not start: ' + err)
  }
  const current = (): KeyringCounts => ({ writes: { ...counts.writes }, prompts: counts.prompts })
  const server = http.createServer((_, res) => {
    res.writeHead(200, { 'content-type': 'application/json', 'access-control-allow-origin': '*', 'cache-control': 'no-store' })
    res.end(JSON.stringify(current()))
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address() as AddressInfo
  return {
    url: `http://127.0.0.1:${port}/`,
    counts: current,
    reset: () => {
      counts = { writes: {}, prompts: 0 }
    },
    close: async () => {
      await new Promise<void>((resolve) => server.close(() => resolve()))
      proc.kill()
      await ended
    },
  }
}
