// The real interface with two test hooks: the settings route shows a stand-in page that
// sends the view contract's requests on the test's behalf, so the layout's side of each
// request is tested apart from the settings page's own controls; and window.__logStore
// writes station records into the local log the way a full sync pass stores them (and saves
// the summary when asked), for suites that need thousands of contacts without waiting out
// the passes' pacing (and runs the log pages' queries bare, for the benchmark to set beside
// the pages' own times); and window.__notices is the interface's own notices, for suites that
// show and remove them as the interface does.
import '../../../web/app/platformServices'
import '../../../web/frame/frame.css'
import { startApplicationWith } from '../../../web/app/bootstrap'
import { buildAppRoutes, createAppRouter } from '../../../web/app/routes'
import { addRecords, saveLogSummaries } from '../../../web/logstore/logDatabase'
import { getMonthStats, queryLogPage, queryOldFriends, queryTop20 } from '../../../web/logstore/logQueries'
import { ToastService } from '../../../web/frame/toastService'
import HarnessSettings from './HarnessSettings.vue'

declare global {
  interface Window {
    __logStore?: {
      addRecords: typeof addRecords
      saveLogSummaries: typeof saveLogSummaries
      queryLogPage: typeof queryLogPage
      queryTop20: typeof queryTop20
      queryOldFriends: typeof queryOldFriends
      getMonthStats: typeof getMonthStats
    }
    __notices?: typeof ToastService
  }
}
window.__logStore = { addRecords, saveLogSummaries, queryLogPage, queryTop20, queryOldFriends, getMonthStats }
window.__notices = ToastService

startApplicationWith(createAppRouter(buildAppRoutes(false, { settings: HarnessSettings })))
