// The plain rules of location reporting: the interval choices and their slider
// stops, the plausibility checks of a manual report (distance, time of a report
// today) and the colour a status text is shown in.

export const ENABLED_KEY = 'yvo_location_report_enabled'
export const INTERVAL_KEY = 'yvo_location_report_interval'

export interface IntervalOption {
  value: number
  label: string
}

export const INTERVAL_OPTIONS: readonly IntervalOption[] = Object.freeze([
  { value: 10, label: '10秒' },
  { value: 15, label: '15秒' },
  { value: 30, label: '30秒' },
  { value: 60, label: '1分钟' },
  { value: 120, label: '2分钟' },
  { value: 180, label: '3分钟' },
  { value: 300, label: '5分钟' },
  { value: 600, label: '10分钟' },
  { value: 900, label: '15分钟' },
  { value: 1200, label: '20分钟' },
  { value: 1800, label: '30分钟' },
])

export const DEFAULT_INTERVAL_SECONDS = 600
const DEFAULT_INTERVAL_INDEX = 7

/** One position on the page's 0 to 100 slider per option, same index. */
export const INTERVAL_SLIDER_STOPS: readonly number[] = Object.freeze([0, 5, 10, 16, 23, 31, 40, 50, 64, 80, 100])

export const ACCURACY_LIMIT_M = 30
export const MIN_MOVEMENT_M = 1
export const SPEED_LIMIT_MPS = 50
export const METRES_PER_DEGREE = 111320
/** The station's coordinate is read again this long after a successful manual report. */
export const COORDINATE_REREAD_MS = 5000

const HOUR_MS = 3_600_000
const DAY_MS = 24 * HOUR_MS

export interface LatLng {
  lat: number
  lng: number
}

/** Index of an interval among the options, or that of 600 s when it is none of them. */
export function intervalIndexOf(seconds: number): number {
  const index = INTERVAL_OPTIONS.findIndex((o) => o.value === seconds)
  return index === -1 ? DEFAULT_INTERVAL_INDEX : index
}

/** The option's label, or the number of seconds for any other value. */
export function formatInterval(seconds: number): string {
  return INTERVAL_OPTIONS.find((o) => o.value === seconds)?.label ?? `${seconds}秒`
}

/** A stored interval text as an option value, or null when it is not one. */
export function parseStoredInterval(text: string): number | null {
  const value = Number.parseInt(text, 10)
  return INTERVAL_OPTIONS.some((o) => o.value === value) ? value : null
}

/** The slider stop nearest to a position; on a tie the lower one. */
export function nearestStopIndex(position: number): number {
  let best = 0
  for (let i = 1; i < INTERVAL_SLIDER_STOPS.length; i++) {
    if (Math.abs(INTERVAL_SLIDER_STOPS[i] - position) < Math.abs(INTERVAL_SLIDER_STOPS[best] - position)) best = i
  }
  return best
}

/** Metres between two nearby points on a flat projection around the first. */
export function distanceMetres(a: LatLng, b: LatLng): number {
  const dy = (b.lat - a.lat) * METRES_PER_DEGREE
  const dx = (b.lng - a.lng) * METRES_PER_DEGREE * Math.cos((a.lat * Math.PI) / 180)
  return Math.sqrt(dx * dx + dy * dy)
}

const two = (n: number) => String(n).padStart(2, '0')

/** Local time of day as HH:MM:SS. */
export function formatClock(ms: number): string {
  const d = new Date(ms)
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

/**
 * The instant of a report made today at a local HH:MM:SS, seen at `nowMs`, or null
 * when the text is no such time. A time more than an hour ahead is from yesterday
 * (a report late in the evening seen after midnight).
 */
export function reportInstantToday(text: string, nowMs: number): number | null {
  const match = /^(\d{1,2}):(\d{1,2}):(\d{1,2})$/.exec(text)
  if (!match) return null
  const d = new Date(nowMs)
  d.setHours(Number(match[1]), Number(match[2]), Number(match[3]), 0)
  const instant = d.getTime()
  return instant - nowMs > HOUR_MS ? instant - DAY_MS : instant
}

export type ResultTone = 'danger' | 'muted' | 'success' | 'normal'

const DANGER_WORDS = ['失败', '超时', '不足', '异常', '拒绝', '未配置', '疑似漂移']
const MUTED_WORDS = ['未变化', '静止', '跳过']

/** How a status text is coloured; a refused speed check (also "跳过") counts as danger. */
export function resultTone(text: string): ResultTone {
  if (DANGER_WORDS.some((w) => text.includes(w))) return 'danger'
  if (MUTED_WORDS.some((w) => text.includes(w))) return 'muted'
  if (text.includes('成功')) return 'success'
  return 'normal'
}
