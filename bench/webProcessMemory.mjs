// Memory of a harness's largest web process, for the benchmarks that start the real shell.
import fs from 'node:fs'

/**
 * Memory of the largest web process below rootPid in MB: proportional set size (shared
 * pages split among the processes mapping them), private pages (mapped by it alone) and
 * anonymous pages (what it allocated itself), else resident size for all three. The first
 * two move with whatever else runs WebKit on the machine: the engine's libraries count as
 * private while no other web process maps them (25-30 MB more here); the third does not.
 */
export function webProcessMemory(rootPid) {
  const children = new Map()
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (!children.has(ppid)) children.set(ppid, [])
      children.get(ppid).push(Number(d))
    } catch {
      // gone meanwhile
    }
  }
  const out = []
  const walk = (pid) => {
    for (const c of children.get(pid) ?? []) {
      try {
        const comm = fs.readFileSync(`/proc/${c}/comm`, 'utf8').trim()
        if (comm.startsWith('WebKitWebProces')) {
          try {
            const rollup = fs.readFileSync(`/proc/${c}/smaps_rollup`, 'utf8')
            const kb = (name) => Number(new RegExp(name + ':\\s+(\\d+)').exec(rollup)?.[1] ?? 0)
            out.push({ pss: kb('Pss') / 1024, own: (kb('Private_Clean') + kb('Private_Dirty')) / 1024, anon: kb('Anonymous') / 1024 })
          } catch {
            const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${c}/status`, 'utf8'))?.[1]) / 1024
            if (rss) out.push({ pss: rss, own: rss, anon: rss })
          }
        }
      } catch {
        // gone meanwhile
      }
      walk(c)
    }
  }
  walk(rootPid)
  return out.length ? out.reduce((a, b) => (b.pss > a.pss ? b : a)) : null
}
