// The real interface with two test hooks: the settings route shows a stand-in page that
// sends the view contract's requests on the test's behalf (the settings page itself is
// not part of the build yet), and window.__logStore writes station records into the
// local log the way a full sync pass stores them, for suites that need thousands of
// contacts without waiting out the passes' pacing.
import '../../../web/frame/frame.css'
import { startApplicationWith } from '../../../web/frame/bootstrap'
import { buildAppRoutes, createAppRouter } from '../../../web/frame/routes'
import { addRecords } from '../../../web/logstore/logDatabase'
import HarnessSettings from './HarnessSettings.vue'

declare global {
  interface Window {
    __logStore?: { addRecords: typeof addRecords }
  }
}
window.__logStore = { addRecords }

startApplicationWith(createAppRouter(buildAppRoutes(false, { settings: HarnessSettings })))
