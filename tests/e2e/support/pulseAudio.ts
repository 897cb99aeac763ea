// A private PulseAudio server with one null sink, owned by the test: the shell plays into
// it and the test records the sink's monitor. Unix socket in a temp dir; nothing else
// on the machine hears it or is heard.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'
import { until } from './wait'

export interface PrivatePulse {
  /** The PULSE_SERVER value for clients. */
  server: string
  /** Starts recording the sink's monitor as mono signed 16-bit samples at `rate`. */
  record(rate: number): { stop(): Promise<Int16Array> }
  stop(): Promise<void>
}

const SINK = 'yvo_test'

/** Null when PulseAudio is not installed or does not start: the caller skips with a message. */
export async function startPrivatePulse(dir: string): Promise<{ pulse: PrivatePulse | null; why: string }> {
  if (spawnSync('sh', ['-c', 'command -v pulseaudio && command -v parec']).status !== 0) {
    return { pulse: null, why: 'pulseaudio or parec is not installed' }
  }
  fs.mkdirSync(dir, { recursive: true })
  const socket = path.join(dir, 'native')
  const config = path.join(dir, 'default.pa')
  fs.writeFileSync(
    config,
    [
      `load-module module-null-sink sink_name=${SINK} rate=48000 channels=2`,
      `set-default-sink ${SINK}`,
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      '',
    ].join('\n'),
  )
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir, DBUS_SESSION_BUS_ADDRESS: 'disabled:' }
  let log = ''
  const daemon: ChildProcess = spawn(
    'pulseaudio',
    ['-n', '-F', config, '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--disable-shm=yes', '--log-target=stderr'],
    { env, stdio: ['ignore', 'ignore', 'pipe'] },
  )
  daemon.stderr!.on('data', (d) => (log += String(d)))
  const server = 'unix:' + socket
  try {
    await until(() => daemon.exitCode === null && fs.existsSync(socket), 'the private PulseAudio socket', 10_000, 50)
  } catch {
    daemon.kill('SIGKILL')
    return { pulse: null, why: 'PulseAudio did not start: ' + log.trim().split('\n').slice(-3).join(' | ') }
  }
  const stopDaemon = () =>
    new Promise<void>((resolve) => {
      if (daemon.exitCode !== null || daemon.signalCode !== null) return resolve()
      daemon.once('exit', () => resolve())
      daemon.kill('SIGTERM')
      setTimeout(() => daemon.kill('SIGKILL'), 3000).unref()
    })
  return {
    why: '',
    pulse: {
      server,
      record(rate: number) {
        const chunks: Buffer[] = []
        const rec = spawn('parec', [`--server=${server}`, `--device=${SINK}.monitor`, '--format=s16le', `--rate=${rate}`, '--channels=1', '--latency-msec=20'], {
          env,
          stdio: ['ignore', 'pipe', 'ignore'],
        })
        rec.stdout!.on('data', (d: Buffer) => chunks.push(d))
        return {
          stop: () =>
            new Promise<Int16Array>((resolve) => {
              rec.once('exit', () => {
                const all = new Uint8Array(Buffer.concat(chunks))
                resolve(new Int16Array(all.buffer, 0, Math.floor(all.length / 2)))
              })
              rec.kill('SIGTERM')
            }),
        }
      },
      stop: stopDaemon,
    },
  }
}
