// The preview of a station's own web page inside the settings page. Every opening
// gets a fresh frame (the view keys it by `frameKey`) on a fresh URL. Back never
// touches the window's history: from inside a frame that has not added entries of
// its own, a history step would leave the settings page instead.
import { reactive } from 'vue'
import { normalizeHost } from '../station/address'

/**
 * What the frame may do: the station's page runs its own scripts and forms. No modal
 * dialogs: a station page's alert or prompt would stand over the window as if it were ours.
 */
export const PREVIEW_SANDBOX = 'allow-scripts allow-forms allow-same-origin allow-popups'

export function previewUrl(entry: { host: string; protocol: string }, nowMs: number): string {
  const host = normalizeHost(entry.host)
  const scheme = entry.protocol === 'wss' ? 'https' : 'http'
  return scheme + '://' + host + (host.includes('?') ? '&' : '?') + '_t=' + nowMs
}

/**
 * A page of our own origin framed with scripts and same-origin access could lift its
 * own sandbox and reach the bridge, so such an address is never previewed.
 */
export function isOwnOrigin(url: string, ownOrigin: string): boolean {
  try {
    return new URL(url).origin === ownOrigin
  } catch {
    return false
  }
}

/** The frame's address when its page lets us read it (same origin only), else null. */
function readableAddress(frame: Window | null | undefined): string | null {
  try {
    const href = frame?.location?.href
    return typeof href === 'string' && href !== '' && href !== 'about:blank' ? href : null
  } catch {
    return null
  }
}

export interface PreviewDeps {
  now: () => number
  ownOrigin: () => string
}

export function createStationPreview(deps: PreviewDeps) {
  const state = reactive({
    open: false,
    url: '',
    /** The address the current frame was made with. */
    frameUrl: '',
    frameKey: 0,
    loadCount: 0,
    backCount: 0,
  })
  // Addresses the frame is known to have shown, oldest first; cross-origin pages hide
  // theirs, so often only the first is known.
  let shown: string[] = []

  function freshFrame(url: string): void {
    state.frameUrl = url
    state.frameKey += 1
    state.loadCount = 0
  }

  /** False when the address is our own origin (nothing opens). */
  function open(entry: { host: string; protocol: string }): boolean {
    const url = previewUrl(entry, deps.now())
    if (isOwnOrigin(url, deps.ownOrigin())) return false
    state.url = url
    state.backCount = 0
    shown = [url]
    freshFrame(url)
    state.open = true
    return true
  }

  function onFrameLoad(frame?: Window | null): void {
    state.loadCount += 1
    if (state.loadCount === 1) return
    state.backCount += 1
    const address = readableAddress(frame)
    if (address && address !== shown[shown.length - 1]) shown.push(address)
  }

  /**
   * Steps back through the addresses the frame is known to have shown, each in a
   * fresh frame (a fresh frame adds no history entry); past what is known, the first
   * address is loaded again.
   */
  function back(): void {
    if (!state.open) return
    if (shown.length > 1) {
      shown.pop()
      state.backCount = Math.max(0, state.backCount - 1)
      freshFrame(shown[shown.length - 1])
      return
    }
    if (state.backCount > 0) {
      state.backCount = 0
      freshFrame(shown[0] ?? state.url)
    }
  }

  function close(): void {
    state.open = false
    state.url = ''
    state.frameUrl = ''
    state.loadCount = 0
    state.backCount = 0
    shown = []
  }

  return { state, open, onFrameLoad, back, close }
}

export type StationPreview = ReturnType<typeof createStationPreview>
