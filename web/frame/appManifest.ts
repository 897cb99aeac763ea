// The application's package description as compiled into the interface; only the
// version is read (diagnostic report, start entry, usage ping, exported ADIF).
import { version } from '../../package.json'

export const appManifest: Readonly<{ version: string }> = Object.freeze({ version })
