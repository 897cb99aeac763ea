// The clock the whole-program tests run under. YVO_E2E_NOW pins it (an ISO time such as
// "2026-12-16T00:05:00Z", or Unix milliseconds): each test file then starts at that
// instant and time flows on from there, in Node (Date only), in the simulator (--now), in
// Chromium (its clock control) and in the shell harness (a shifted Date).
export function parsePinnedNow(text: string | undefined): number | null {
  if (!text) return null
  const ms = /^\d+$/.test(text) ? Number(text) : Date.parse(text)
  if (!Number.isFinite(ms)) throw new Error(`YVO_E2E_NOW is not a time: ${text}`)
  return ms
}

export const pinnedNowMs: number | null = parsePinnedNow(process.env.YVO_E2E_NOW)

/** The machine's own time, whatever Date says. */
export function realNowMs(): number {
  return performance.timeOrigin + performance.now()
}

/** How far the tests' clock stands from the machine's; 0 unless pinned. */
export function clockOffsetMs(): number {
  return pinnedNowMs === null ? 0 : Math.round(Date.now() - realNowMs())
}
