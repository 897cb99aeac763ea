// The clock the whole-program tests run under. YVO_E2E_NOW pins it (an ISO time such as
// "2026-12-16T00:05:00Z", or Unix milliseconds): each test file then starts at that
// instant and time flows on from there, in Node, in the simulator (--now) and in the pages
// of Chromium and of the shell harness (a shifted Date; timers stay real).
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

/**
 * A page script, run before the page's own, that makes the page's Date keep the tests'
 * clock: the machine's time plus a fixed offset, so timers and elapsed times stay true.
 */
export function shiftedDateScript(offsetMs: number): string {
  return `(() => {
  const RealDate = Date
  const offset = ${Math.round(offsetMs)}
  class ShiftedDate extends RealDate {
    constructor(...a) { if (a.length === 0) super(RealDate.now() + offset); else super(...a) }
    static now() { return RealDate.now() + offset }
  }
  globalThis.Date = new Proxy(ShiftedDate, { apply: () => new ShiftedDate().toString() })
})()`
}

/** How far the tests' clock stands from the machine's; 0 unless pinned. */
export function clockOffsetMs(): number {
  return pinnedNowMs === null ? 0 : Math.round(Date.now() - realNowMs())
}

/**
 * Unix seconds `ago` seconds before `nowSeconds`, but never before the start of its UTC
 * day: contacts meant for "today" stay in today when a test runs in a day's first minutes.
 */
export function earlierToday(nowSeconds: number, ago: number): number {
  return Math.max(nowSeconds - (nowSeconds % 86400), nowSeconds - ago)
}
