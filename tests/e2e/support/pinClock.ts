// Setup file of the whole-program suite: with YVO_E2E_NOW set, Date in Node starts at that
// instant for every test file and runs on at the machine's pace (a fixed offset, so
// elapsed times stay true); timers are untouched.
import { pinnedNowMs } from './clock'

if (pinnedNowMs !== null) {
  const RealDate = Date
  const offset = pinnedNowMs - RealDate.now()
  class ShiftedDate extends RealDate {
    constructor(...args: unknown[]) {
      if (args.length === 0) super(RealDate.now() + offset)
      else super(...(args as [string | number | Date]))
    }
    static override now(): number {
      return RealDate.now() + offset
    }
  }
  // Called without new, Date gives the current time as text.
  globalThis.Date = new Proxy(ShiftedDate, { apply: () => new ShiftedDate().toString() }) as DateConstructor
}
