// The real interface with one change: the settings route shows a stand-in page that
// sends the view contract's requests on the test's behalf (the settings page itself
// is not part of the build yet).
import '../../../web/frame/frame.css'
import { startApplicationWith } from '../../../web/frame/bootstrap'
import { buildAppRoutes, createAppRouter } from '../../../web/frame/routes'
import HarnessSettings from './HarnessSettings.vue'

startApplicationWith(createAppRouter(buildAppRoutes(false, { settings: HarnessSettings })))
