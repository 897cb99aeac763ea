// Minimal bootstrap: the frame with placeholder pages. The full start-up sequence
// and route table replace the placeholder router later.
import './frame/frame.css'
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './frame/App.vue'
import { installDiagnosticCapture } from './frame/diagnosticLog'
import { installBackListener } from './frame/modalBackStack'
import { createPlaceholderRouter } from './frame/placeholder/placeholderRouter'
import { installStartupErrorHandler, markAppMounted } from './frame/startupErrors'

installDiagnosticCapture()
// Before the router exists, so the dialog Back handling always runs ahead of it.
installBackListener()

const app = createApp(App)
installStartupErrorHandler(app)
app.use(createPinia())
app.use(createPlaceholderRouter())
app.mount('#app')
markAppMounted()
