// A log of the given size for the benchmarks' pages, as page-script source that declares
// `list`: one own callsign, 90 contacts a day from a pool of 4,000 callsigns, newest day
// today (UTC), the same records for the same size on every run.
export function logRecordsSource(records, own = 'BA1BEN') {
  return `
  const OWN = ${JSON.stringify(own)}
  const PER_DAY = 90
  let seed = ${records}
  const rnd = (n) => {
    seed = (seed + 0x6d2b79f5) | 0
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed)
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t
    return Math.floor((((t ^ (t >>> 14)) >>> 0) / 4294967296) * n)
  }
  const prefixes = ['BA', 'BD', 'BG', 'BH', 'BI', 'BY', 'BV', 'JA', 'HL']
  const pool = new Set()
  while (pool.size < 4000) {
    let c = prefixes[rnd(prefixes.length)] + rnd(10)
    for (let i = 0, n = 2 + rnd(2); i < n; i++) c += 'ABCDEFGHIJKLMNOPQRSTUVWXYZ'[rnd(26)]
    pool.add(c)
  }
  const calls = [...pool]
  const today = Math.floor(Date.now() / 86400000) * 86400
  const list = []
  for (let d = 0; list.length < ${records}; d++) {
    const used = new Set()
    while (used.size < PER_DAY && list.length < ${records}) {
      const call = calls[rnd(calls.length)]
      if (used.has(call)) continue
      used.add(call)
      list.push({ timestamp: today - d * 86400 + rnd(86400), freqHz: 1440000 + rnd(40) * 125, fromCallsign: OWN,
        fromGrid: 'OM89', toCallsign: call, toGrid: 'PN' + rnd(100), toComment: 'comment ' + rnd(1000), mode: 'FM',
        relayName: 'Relay ' + rnd(50), relayAdmin: 'admin' + rnd(5) })
    }
  }
`
}
