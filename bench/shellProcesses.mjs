// What the benchmarks read about the shell's processes and give them: the processes below
// one (the web process below the harness), the CPU time of a process and of its threads, a private
// PulseAudio sound server with a null sink, and the first page load that stores a station
// in the address book.
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'

const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim())
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

function processes() {
  const out = []
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8')
      out.push({ pid: Number(name), ppid: Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]), comm: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) })
    } catch {
      // gone
    }
  }
  return out
}

/** Pids of the processes named `comm` anywhere below `root`. */
export function below(root, comm) {
  const all = processes()
  const found = []
  const queue = [root]
  while (queue.length) {
    const p = queue.shift()
    for (const c of all)
      if (c.ppid === p) {
        if (c.comm === comm) found.push(c.pid)
        queue.push(c.pid)
      }
  }
  return found
}

/** utime + stime of a process in ms, or NaN once it is gone. */
export function cpuMs(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8')
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
    return (Number(f[11]) + Number(f[12])) * TICK_MS
  } catch {
    return NaN
  }
}

/** CPU ms of every thread of a process, summed by thread name (the main thread as "main"). */
export function threadCpu(pid) {
  const byName = new Map()
  let dir
  try {
    dir = fs.readdirSync(`/proc/${pid}/task`)
  } catch {
    return byName
  }
  for (const tid of dir) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8')
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      const name = Number(tid) === pid ? 'main' : stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'))
      byName.set(name, (byName.get(name) ?? 0) + (Number(f[11]) + Number(f[12])) * TICK_MS)
    } catch {
      // ended meanwhile
    }
  }
  return byName
}

/**
 * A PulseAudio server of the benchmark's own in `dir`, its default sink a null sink named
 * `sink` (48 kHz stereo), so the window plays without a sound card and nothing is heard.
 */
export async function startNullSink(dir, sink) {
  fs.mkdirSync(dir, { recursive: true })
  const socket = path.join(dir, 'native')
  const config = path.join(dir, 'default.pa')
  fs.writeFileSync(config, `load-module module-null-sink sink_name=${sink} rate=48000 channels=2\nset-default-sink ${sink}\nload-module module-native-protocol-unix auth-anonymous=1 socket=${socket}\n`)
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CONFIG_HOME: dir, DBUS_SESSION_BUS_ADDRESS: 'disabled:' }
  const daemon = spawn('pulseaudio', ['-n', '-F', config, '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--disable-shm=yes'], { env, stdio: 'ignore' })
  for (let i = 0; i < 200 && !fs.existsSync(socket); i++) await sleep(50)
  return { server: 'unix:' + socket, pid: daemon.pid, env, stop: () => daemon.kill('SIGTERM') }
}

/** First load: the station's address stored as the settings page stores it, then a fresh start on it. */
export function addressBookScript(host, id) {
  const book = { addresses: [{ id, numId: 1, name: 'sim', host, protocol: 'ws' }], activeId: id, selectedIds: [id], multiSelectMode: false }
  return `
    await new Promise((resolve, reject) => {
      const open = indexedDB.open('YvoLogsStorage', 1)
      open.onupgradeneeded = () => open.result.createObjectStore('dirHandles')
      open.onerror = () => reject(open.error)
      open.onsuccess = () => {
        const tx = open.result.transaction('dirHandles', 'readwrite')
        tx.objectStore('dirHandles').put(${JSON.stringify(JSON.stringify(book))}, 'yvoAddress')
        tx.oncomplete = () => { open.result.close(); resolve() }
        tx.onerror = () => reject(tx.error)
      }
    })
    setTimeout(() => location.reload(), 200)
    return {}
  `
}
