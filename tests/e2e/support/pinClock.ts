// Setup file of the whole-program suite: with YVO_E2E_NOW set, Date in Node starts at that
// instant for every test file and keeps flowing; timers stay real.
import { vi } from 'vitest'
import { pinnedNowMs } from './clock'

if (pinnedNowMs !== null) vi.useFakeTimers({ now: pinnedNowMs, toFake: ['Date'], shouldAdvanceTime: true })
