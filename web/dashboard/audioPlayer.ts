// The `audioPlayer` store: what the main layout drives while the voice mode is "radio".
// It talks only to the platform `audio` member, so the same store runs the web player on
// the desktop and the native player in the Android host.
import { defineStore } from 'pinia'
import { readonly, ref } from 'vue'
import { getPlatformServices } from '../platform/services'
import { buildStationUrl, normalizeHost } from '../station/address'

// Read once while the modules load: the native player silences itself while the
// station's own operator talks, so the store must not do it a second time.
const hasNativeAudio = getPlatformServices().capabilities.hasNativeAudio

export const useAudioPlayerStore = defineStore('audioPlayer', () => {
  const isPlaying = ref(false)
  const isMuted = ref(false)
  const hostMuted = ref(false)
  let lastVolume = 100
  let memberListenersAttached = false
  let visibilityListenerAttached = false

  const services = () => getPlatformServices()

  function attachListeners(): void {
    if (!memberListenersAttached) {
      memberListenersAttached = true
      const audio = services().audio
      audio.onStatus((status) => {
        // A socket error is not the end of the stream: the member goes on reconnecting, and
        // volume and ducking must still reach the stream that comes back.
        if (status === 'disconnected') {
          isPlaying.value = false
          isMuted.value = false
        } else if ((status === 'playing' || status === 'connected') && playingUrl !== '' && !isPlaying.value) {
          isPlaying.value = true
          void applyLevel()
        }
      })
      audio.onMuteChanged((muted) => {
        isMuted.value = muted
      })
    }
    if (!visibilityListenerAttached && typeof document !== 'undefined') {
      visibilityListenerAttached = true
      document.addEventListener('visibilitychange', () => {
        if (document.visibilityState === 'visible' && isPlaying.value) {
          services()
            .audio.resume()
            .catch(() => {})
        }
      })
    }
  }

  // Starts and stops run one after another, each deciding from the state it finds when its
  // turn comes: two starts that overlap leave one stream, never toggle each other off.
  let queue: Promise<void> = Promise.resolve()
  function inTurn(step: () => Promise<void>): Promise<void> {
    const run = queue.then(step)
    queue = run.catch(() => {})
    return run
  }

  let playingUrl = ''

  function audioUrl(host: string, protocol: string): string {
    return buildStationUrl(normalizeHost(host), protocol, '/audio')
  }

  async function start(host: string, protocol: string): Promise<void> {
    if (!host) return
    attachListeners()
    await stop()
    const url = audioUrl(host, protocol)
    playingUrl = url
    lastVolume = 100
    isPlaying.value = true
    isMuted.value = false
    const { audio, background } = services()
    await background.enable().catch(() => {})
    try {
      await audio.start({ url, volumePercent: 100, muted: false })
    } catch (err) {
      console.warn('[Audio] start failed', err)
      playingUrl = ''
      isPlaying.value = false
      await background.disable().catch(() => {})
    }
  }

  // Stops the member whatever isPlaying says: after an error report the web player keeps
  // reconnecting, and a stop must still end that stream.
  async function stop(): Promise<void> {
    playingUrl = ''
    const { audio, background } = services()
    try {
      await audio.stop()
    } catch {
      // nothing more to stop
    }
    isPlaying.value = false
    isMuted.value = false
    hostMuted.value = false
    await background.disable().catch(() => {})
  }

  const startAudio = (host: string, protocol: string): Promise<void> => inTurn(() => start(host, protocol))
  const stopAudio = (): Promise<void> => inTurn(stop)

  function toggleAudio(host: string, protocol: string): Promise<void> {
    return inTurn(() => (isPlaying.value ? stop() : start(host, protocol)))
  }

  /** Plays the stream of this address unless it already plays: safe to call any number of times. */
  function ensureAudio(host: string, protocol: string): Promise<void> {
    return inTurn(async () => {
      if (!host || (isPlaying.value && playingUrl === audioUrl(host, protocol))) return
      await start(host, protocol)
    })
  }

  // The level the stream should have now: silent while the station's operator talks.
  async function applyLevel(): Promise<void> {
    if (isMuted.value) return
    await services()
      .audio.setVolume(hostMuted.value ? 0 : lastVolume)
      .catch(() => {})
  }

  async function setVolume(percent: number): Promise<void> {
    if (!isPlaying.value || isMuted.value) return
    lastVolume = percent
    if (!hostMuted.value) await services().audio.setVolume(percent)
  }

  async function setHostMuted(flag: boolean): Promise<void> {
    if (hasNativeAudio) return
    hostMuted.value = flag
    if (!isPlaying.value) return
    if (flag) await services().audio.setVolume(0)
    else if (!isMuted.value) await services().audio.setVolume(lastVolume)
  }

  async function resumeAudio(): Promise<void> {
    await services()
      .audio.resume()
      .catch(() => {})
  }

  return {
    isPlaying: readonly(isPlaying),
    isMuted: readonly(isMuted),
    hostMuted: readonly(hostMuted),
    startAudio,
    stopAudio,
    toggleAudio,
    ensureAudio,
    setVolume,
    setHostMuted,
    resumeAudio,
  }
})
