// Setup file of the whole-program suite: with YVO_E2E_NOW set, Date in Node starts at that
// instant for every test file and runs on at the machine's pace; timers are untouched.
import { pinnedNowMs, shiftedDateScript } from './clock'

if (pinnedNowMs !== null) new Function(shiftedDateScript(pinnedNowMs - Date.now()))()
