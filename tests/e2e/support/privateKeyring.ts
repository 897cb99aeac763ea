// A private session bus with a keyring daemon of its own, for window tests that store
// secrets: nothing reaches the user's keyring, and closing it ends the bus and the daemon.
import { spawn, type ChildProcess } from 'node:child_process'
import path from 'node:path'
import { repoRoot } from './browser'

export interface PrivateKeyring {
  /** DBUS_SESSION_BUS_ADDRESS of the private bus. */
  busAddress: string
  close(): Promise<void>
}

const script = path.join(repoRoot, 'tests', 'e2e', 'support', 'private-keyring.sh')

/** Without `loginKeyring` the daemon holds no keyring yet: the first secret stored asks for one. */
export async function startPrivateKeyring(startMs = 30_000, { loginKeyring = true } = {}): Promise<PrivateKeyring> {
  const env: NodeJS.ProcessEnv = { ...process.env }
  delete env.DBUS_SESSION_BUS_ADDRESS
  delete env.DISPLAY
  const args = ['--', 'bash', script, ...(loginKeyring ? [] : ['no-login-keyring'])]
  const proc: ChildProcess = spawn('dbus-run-session', args, {
    env,
    stdio: ['pipe', 'pipe', 'pipe'],
    detached: true,
  })
  let out = ''
  let err = ''
  proc.stderr!.on('data', (d) => (err += String(d)))
  const ended = new Promise<void>((resolve) => proc.once('close', () => resolve()))
  const close = async () => {
    proc.stdin!.end()
    const kill = setTimeout(() => {
      if (proc.pid) {
        try {
          process.kill(-proc.pid, 'SIGKILL')
        } catch {
          // already gone
        }
      }
    }, 5000)
    await ended
    clearTimeout(kill)
  }
  try {
    const busAddress = await new Promise<string>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('private keyring did not start: ' + err)), startMs)
      proc.stdout!.on('data', (d) => {
        out += String(d)
        const bus = /^bus (\S+)$/m.exec(out)?.[1]
        if (bus && /^ready$/m.test(out)) {
          clearTimeout(timer)
          resolve(bus)
        }
      })
      proc.once('close', (code) => {
        clearTimeout(timer)
        reject(new Error(`private keyring ended with ${code}: ${err}`))
      })
    })
    return { busAddress, close }
  } catch (e) {
    await close()
    throw e
  }
}
