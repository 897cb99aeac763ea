// The processes below one a test started, read from /proc (Linux), so a test can act on a
// helper process a program started for itself, such as the web content process of the shell.
import fs from 'node:fs'

export interface ProcessEntry {
  pid: number
  ppid: number
  /** The kernel's name of the process: the first 15 bytes of its program name. */
  comm: string
  /** The kernel's state letter: Z for one that has ended and waits to be reaped. */
  state: string
}

function readProcesses(): ProcessEntry[] {
  const out: ProcessEntry[] = []
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    let stat: string
    try {
      stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8')
    } catch {
      continue // ended while we looked
    }
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses itself.
    const open = stat.indexOf('(')
    const close = stat.lastIndexOf(')')
    if (open < 0 || close < 0) continue
    const [state, ppid] = stat.slice(close + 2).split(' ')
    out.push({ pid: Number(name), ppid: Number(ppid), comm: stat.slice(open + 1, close), state })
  }
  return out
}

/** Every process below `root`, children before grandchildren. */
export function descendantsOf(root: number): ProcessEntry[] {
  const all = readProcesses()
  const found: ProcessEntry[] = []
  const parents = [root]
  while (parents.length > 0) {
    const parent = parents.shift()!
    for (const p of all)
      if (p.ppid === parent) {
        found.push(p)
        parents.push(p.pid)
      }
  }
  return found
}

/** The processes below `root` whose kernel name is `comm`. */
export function descendantsNamed(root: number, comm: string): number[] {
  return descendantsOf(root)
    .filter((p) => p.comm === comm)
    .map((p) => p.pid)
}

/** WebKit's web content processes below `root` (their kernel name is cut to 15 bytes). */
export const webContentProcesses = (root: number) => descendantsNamed(root, 'WebKitWebProces')
/** The shell harness below `root` (its name cut likewise). */
export const shellHarnessProcesses = (root: number) => descendantsNamed(root, 'yvo-shell-harne')

/**
 * The processes still running (ended ones waiting to be reaped aside) whose environment, as
 * they were started with it, holds `name`=`value`: e.g. those of one run, by the home it was
 * given, whatever their parent or process group became.
 */
export function processesWithEnv(name: string, value: string): ProcessEntry[] {
  const wanted = `${name}=${value}`
  return readProcesses().filter((p) => {
    if (p.state === 'Z') return false
    try {
      return fs.readFileSync(`/proc/${p.pid}/environ`, 'utf8').split('\0').includes(wanted)
    } catch {
      return false // ended while we looked, or another user's
    }
  })
}
