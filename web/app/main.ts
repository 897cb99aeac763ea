// The interface's main module: the host's platform service set first (stores read its
// flags while they load), then styles and the start-up sequence.
import './platformServices'
import '../frame/frame.css'
import { startApplication } from './bootstrap'

startApplication()
