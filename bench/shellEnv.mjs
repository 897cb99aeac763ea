// The environment a benchmark gives the shell harness: a private home, no accessibility bus,
// a screen of its own (the harness starts Xvfb through scripts/with-xvfb.sh, so the caller's
// display is dropped).
import path from 'node:path'

export function shellEnv(home, extra = {}) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_RUNTIME_DIR: home,
    GTK_A11Y: 'none',
    NO_AT_BRIDGE: '1',
    YVO_XVFB_SCREEN: '1280x1024x24',
    ...extra,
  }
  delete env.DISPLAY
  return env
}
