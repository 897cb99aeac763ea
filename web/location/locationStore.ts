// The `location` store: keeps the station's coordinate up to date from the phone.
// Automatic reports run in the Android host's own service (started and stopped
// here, results posted back as events); a manual report goes through the station
// API after accuracy, speed and movement checks. Outside the Android host the
// platform's location member grants nothing, so the store stays idle.
import { defineStore } from 'pinia'
import { readonly, ref, watch } from 'vue'
import { useSettingsStore } from '../live/settings'
import { getPlatformServices } from '../platform/services'
import type { ReportStatusEvent } from '../platform/types'
import { buildStationUrl, normalizeHost } from '../station/address'
import { StationApiClient } from '../station/apiClient'
import {
  ACCURACY_LIMIT_M,
  COORDINATE_REREAD_MS,
  DEFAULT_INTERVAL_SECONDS,
  distanceMetres,
  ENABLED_KEY,
  formatClock,
  formatInterval,
  INTERVAL_KEY,
  INTERVAL_OPTIONS,
  intervalIndexOf,
  MIN_MOVEMENT_M,
  parseStoredInterval,
  reportInstantToday,
  SPEED_LIMIT_MPS,
  type LatLng,
} from './locationReport'

export { DEFAULT_INTERVAL_SECONDS, INTERVAL_OPTIONS, INTERVAL_SLIDER_STOPS } from './locationReport'

export type ReportingPhase = '' | 'locating' | 'reporting' | 'awaiting'

export const LOCATION_TEXTS = {
  noStation: '未配置 YVO 地址',
  noPermission: '未授予定位权限',
  permissionForAuto: '需要授予定位权限后才能开启自动上报',
  locating: '正在获取定位…',
  noFix: '获取 GPS 定位失败',
  reporting: '正在上报至 YVO…',
  serviceTitle: 'YVO 位置上报中',
} as const

function errorMessage(err: unknown): string {
  return err instanceof Error ? err.message : String(err)
}

const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v)

export const useLocationStore = defineStore('location', () => {
  const settings = useSettingsStore()
  const platform = () => getPlatformServices()

  const enabled = ref(false)
  const intervalSeconds = ref(DEFAULT_INTERVAL_SECONDS)
  const currentGps = ref<LatLng | null>(null)
  const yvoCoordinate = ref<LatLng | null>(null)
  const isReporting = ref(false)
  const lastReportTime = ref('')
  const lastReportResult = ref('')
  const permissionGranted = ref(false)
  const lastReportedPos = ref<LatLng | null>(null)
  const reportingPhase = ref<ReportingPhase>('')
  const isManualReporting = ref(false)
  const isRefreshingGps = ref(false)
  const isFetchingYvo = ref(false)
  const isRequestingPermission = ref(false)

  // The time of the manual report that left `lastReportedPos`: the speed check measures
  // from that report, never from a later one of the native service at another place.
  let lastReportedAt = ''
  let initialised = false
  // Starts, stops and target changes of the native service run one after another, so a
  // stop asked for while a start is still on its way always lands after it.
  let serviceChain: Promise<void> = Promise.resolve()
  let toggleChain: Promise<void> = Promise.resolve()
  /** Reporting was switched off in an earlier run, whose service may still be going. */
  let mayRunUnwanted = false

  function stationTarget(): { host: string; protocol: string } | null {
    const host = settings.yvoAddress
    return host ? { host, protocol: settings.protocol || 'ws' } : null
  }

  function clientFor(target: { host: string; protocol: string }): StationApiClient {
    return new StationApiClient(target.protocol + '://' + normalizeHost(target.host))
  }

  function onReportStatus(event: ReportStatusEvent): void {
    lastReportResult.value = event.message
    if (event.isYvoCoord) {
      yvoCoordinate.value = { lat: event.latitude, lng: event.longitude }
      return
    }
    if (event.success) {
      lastReportTime.value = event.time
      currentGps.value = { lat: event.latitude, lng: event.longitude }
    }
  }

  async function checkPermission(): Promise<boolean> {
    const { granted } = await platform().location.checkPermission()
    permissionGranted.value = granted
    return granted
  }

  async function requestPermission(): Promise<boolean> {
    if (isRequestingPermission.value) return permissionGranted.value
    isRequestingPermission.value = true
    try {
      permissionGranted.value = await platform().location.requestPermission()
      return permissionGranted.value
    } finally {
      isRequestingPermission.value = false
    }
  }

  async function fetchYvoCoordinate(): Promise<boolean> {
    if (isFetchingYvo.value) return false
    const target = stationTarget()
    if (!target) {
      lastReportResult.value = LOCATION_TEXTS.noStation
      return false
    }
    isFetchingYvo.value = true
    const client = clientFor(target)
    try {
      const answer = (await client.getCoordinate()) as { latitude?: unknown; longitude?: unknown } | null
      if (!isNumber(answer?.latitude) || !isNumber(answer?.longitude)) return false
      yvoCoordinate.value = { lat: answer.latitude, lng: answer.longitude }
      return true
    } catch (err) {
      console.error('获取 YVO 坐标失败:', err)
      return false
    } finally {
      client.close()
      isFetchingYvo.value = false
    }
  }

  async function refreshGps(): Promise<boolean> {
    if (isRefreshingGps.value) return false
    if (!permissionGranted.value && !(await checkPermission())) {
      lastReportResult.value = LOCATION_TEXTS.noPermission
      return false
    }
    isRefreshingGps.value = true
    try {
      const fix = await platform().location.getCurrentPosition()
      if (!fix) return false
      currentGps.value = { lat: fix.latitude, lng: fix.longitude }
      return true
    } finally {
      isRefreshingGps.value = false
    }
  }

  /** The checks before a manual report: a refusal text and answer, or null to go on. */
  function plausibility(fix: LatLng, accuracy: unknown, nowMs: number): { text: string; answer: boolean } | null {
    if (isNumber(accuracy) && accuracy > ACCURACY_LIMIT_M) {
      return { text: `GPS 精度不足 (${accuracy.toFixed(0)}m > ${ACCURACY_LIMIT_M}m)`, answer: false }
    }
    const previous = lastReportedPos.value
    if (!previous || !lastReportedAt) return null
    const d = distanceMetres(previous, fix)
    const instant = reportInstantToday(lastReportedAt, nowMs)
    if (instant !== null && instant < nowMs) {
      const speed = d / ((nowMs - instant) / 1000)
      if (speed > SPEED_LIMIT_MPS) return { text: `速度异常 (${speed.toFixed(1)} m/s)，疑似漂移，跳过上报`, answer: false }
    }
    if (d < MIN_MOVEMENT_M) {
      // Nothing to tell the station: counts as done.
      return { text: `位置未变化 (偏移 ${d.toFixed(1)}m < ${MIN_MOVEMENT_M}m)，跳过上报`, answer: true }
    }
    return null
  }

  async function reportLocation(): Promise<boolean> {
    if (isManualReporting.value) return false
    isManualReporting.value = true
    reportingPhase.value = 'locating'
    lastReportResult.value = LOCATION_TEXTS.locating
    try {
      const position = await platform().location.getCurrentPosition()
      const fixAt = Date.now()
      const time = formatClock(fixAt)
      if (!position) {
        lastReportResult.value = LOCATION_TEXTS.noFix
        return false
      }
      const fix = { lat: position.latitude, lng: position.longitude }
      currentGps.value = fix
      const refusal = plausibility(fix, position.accuracy, fixAt)
      if (refusal) {
        lastReportResult.value = refusal.text
        return refusal.answer
      }

      reportingPhase.value = 'reporting'
      lastReportResult.value = LOCATION_TEXTS.reporting
      const target = stationTarget()
      if (!target) {
        lastReportResult.value = LOCATION_TEXTS.noStation
        return false
      }
      const client = clientFor(target)
      try {
        await client.setCoordinate(fix.lat, fix.lng)
      } catch (err) {
        lastReportResult.value = `上报失败 (${formatClock(Date.now())}): ${errorMessage(err)}`
        return false
      } finally {
        client.close()
      }
      lastReportTime.value = time
      lastReportedPos.value = fix
      lastReportedAt = time
      lastReportResult.value = `上报成功 (${time})`
      reportingPhase.value = 'awaiting'
      setTimeout(() => {
        void fetchYvoCoordinate()
        if (reportingPhase.value === 'awaiting') reportingPhase.value = ''
      }, COORDINATE_REREAD_MS)
      return true
    } finally {
      isManualReporting.value = false
      if (reportingPhase.value !== 'awaiting') reportingPhase.value = ''
    }
  }

  async function start(): Promise<void> {
    if (!permissionGranted.value && !(await checkPermission())) {
      console.warn('[locationStore] 定位权限未授予，无法启动上报')
      return
    }
    const location = platform().location
    const seconds = intervalSeconds.value
    const target = stationTarget()
    if (target) {
      try {
        await location.setYvoConfig(buildStationUrl(target.host, target.protocol, '/ws'), seconds)
      } catch (err) {
        console.warn('[locationStore] setYvoConfig failed:', err)
      }
    }
    try {
      await location.startForegroundService(LOCATION_TEXTS.serviceTitle, `间隔 ${formatInterval(seconds)}，等待首次上报`, seconds)
    } catch (err) {
      console.warn('[locationStore] 启动前台服务失败:', err)
    }
    // Also after a failed start, so that switching off or a new interval stops it as usual.
    isReporting.value = true
  }

  function serially(op: () => Promise<void>): Promise<void> {
    const run = serviceChain.then(op)
    serviceChain = run.catch(() => {})
    return run
  }

  function startReporting(): Promise<void> {
    // Start-up, the host watch and the page may all ask at once: one start serves them.
    // Callers decide before they await; a switch-off in that wait queues its stop ahead
    // of this start, so the switch is read again here and the last choice wins.
    return serially(async () => {
      if (!isReporting.value && enabled.value) await start()
    })
  }

  function stopReporting(): Promise<void> {
    isReporting.value = false
    return serially(async () => {
      isReporting.value = false
      try {
        await platform().location.stopForegroundService()
      } catch (err) {
        console.warn('[locationStore] 停止前台服务失败:', err)
      }
    })
  }

  /** Points a running service at the station that is active now. */
  function retarget(): Promise<void> {
    return serially(async () => {
      const target = stationTarget()
      if (!isReporting.value || !target) return
      try {
        await platform().location.setYvoConfig(buildStationUrl(target.host, target.protocol, '/ws'), intervalSeconds.value)
      } catch (err) {
        console.warn('[locationStore] setYvoConfig failed:', err)
      }
    })
  }

  watch(
    () => [settings.yvoAddress, settings.protocol],
    () => void retarget(),
  )

  async function storeEnabled(): Promise<void> {
    await platform().storage.set(ENABLED_KEY, enabled.value ? 'true' : 'false')
  }

  /** Flips the switch at once; the switches are carried out in turn and the last one wins. */
  function toggleEnabled(): Promise<void> {
    enabled.value = !enabled.value
    const want = enabled.value
    const run = toggleChain.then(() => applyEnabled(want))
    toggleChain = run.catch(() => {})
    return run
  }

  async function applyEnabled(want: boolean): Promise<void> {
    // A later switch has the last word; its own turn carries it out.
    if (enabled.value !== want) return
    await storeEnabled()
    if (!want) {
      await stopReporting()
      return
    }
    const granted = permissionGranted.value || (await requestPermission())
    if (enabled.value !== want) return
    if (granted) {
      await startReporting()
      return
    }
    enabled.value = false
    await storeEnabled()
    lastReportResult.value = LOCATION_TEXTS.permissionForAuto
  }

  async function setIntervalByIndex(index: number): Promise<void> {
    const option = Number.isInteger(index) ? INTERVAL_OPTIONS[index] : undefined
    if (!option) return
    intervalSeconds.value = option.value
    await platform().storage.set(INTERVAL_KEY, String(option.value))
    if (enabled.value && isReporting.value) {
      // The service picks up the new interval and notification text on its restart.
      await stopReporting()
      await startReporting()
    }
  }

  function getIntervalIndex(): number {
    return intervalIndexOf(intervalSeconds.value)
  }

  /** Starts the service as soon as a station is configured, once. */
  function startWhenStationAppears(): void {
    const stop = watch(
      () => settings.yvoAddress,
      async (host) => {
        if (!host || !enabled.value || isReporting.value) return
        stop()
        if (await checkPermission()) await startReporting()
      },
    )
  }

  async function firstInit(): Promise<void> {
    const location = platform().location
    const storage = platform().storage
    location.onReportStatus(onReportStatus)
    const storedEnabled = await storage.get(ENABLED_KEY)
    if (storedEnabled !== null) enabled.value = storedEnabled === 'true'
    mayRunUnwanted = storedEnabled === 'false'
    const storedInterval = await storage.get(INTERVAL_KEY)
    const interval = storedInterval === null ? null : parseStoredInterval(storedInterval)
    if (interval !== null) intervalSeconds.value = interval
    if (!enabled.value) return
    if (stationTarget()) {
      if (await checkPermission()) await startReporting()
    } else {
      startWhenStationAppears()
    }
  }

  async function init(): Promise<void> {
    if (!initialised) {
      initialised = true
      await firstInit()
    }
    let granted = await checkPermission()
    if (!granted) {
      await requestPermission()
      granted = await checkPermission()
    }
    if (granted) {
      await platform().location.requestBackgroundPermission()
      granted = await checkPermission()
    }
    if (granted) {
      await refreshGps()
      if (stationTarget()) void fetchYvoCoordinate()
    }
    if (enabled.value && !isReporting.value && granted && stationTarget()) await startReporting()
    else if (!enabled.value && granted && mayRunUnwanted) {
      // Switched off in an earlier run: a service that run left going is stopped.
      mayRunUnwanted = false
      await stopReporting()
    }
  }

  return {
    INTERVAL_OPTIONS,
    enabled: readonly(enabled),
    intervalSeconds: readonly(intervalSeconds),
    currentGps: readonly(currentGps),
    yvoCoordinate: readonly(yvoCoordinate),
    isReporting: readonly(isReporting),
    lastReportTime: readonly(lastReportTime),
    lastReportResult: readonly(lastReportResult),
    permissionGranted: readonly(permissionGranted),
    lastReportedPos: readonly(lastReportedPos),
    reportingPhase: readonly(reportingPhase),
    isManualReporting: readonly(isManualReporting),
    isRefreshingGps: readonly(isRefreshingGps),
    isFetchingYvo: readonly(isFetchingYvo),
    isRequestingPermission: readonly(isRequestingPermission),
    init,
    toggleEnabled,
    setIntervalByIndex,
    getIntervalIndex,
    formatInterval,
    fetchYvoCoordinate,
    reportLocation,
    refreshGps,
    startReporting,
    stopReporting,
    checkPermission,
    requestPermission,
  }
})
