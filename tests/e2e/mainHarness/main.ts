// The real interface with one change: the settings route shows a stand-in page that
// sends the view contract's requests on the test's behalf, so the layout's side of
// each request is tested apart from the settings page's own controls.
import '../../../web/frame/frame.css'
import { startApplicationWith } from '../../../web/frame/bootstrap'
import { buildAppRoutes, createAppRouter } from '../../../web/frame/routes'
import HarnessSettings from './HarnessSettings.vue'

startApplicationWith(createAppRouter(buildAppRoutes(false, { settings: HarnessSettings })))
