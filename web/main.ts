// The interface's main module: styles, then the start-up sequence.
import './frame/frame.css'
import { startApplication } from './frame/bootstrap'

startApplication()
