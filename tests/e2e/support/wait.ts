// Bounded waits for whole-program tests: every wait ends by itself.
export const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms))

/** Polls `check` until it holds; throws naming `what` once `ms` have passed. */
export async function until(check: () => unknown, what: string, ms = 10_000, everyMs = 20): Promise<void> {
  const end = Date.now() + ms
  for (;;) {
    if (await check()) return
    if (Date.now() > end) throw new Error('timed out waiting for ' + what)
    await sleep(everyMs)
  }
}
