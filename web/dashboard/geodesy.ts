// Locator, distance, bearing and host helpers of the dashboard. Pure functions: the
// dashboard model passes in the station coordinate and the current language.
import { locale, t } from '../frame'

export interface Coordinate {
  lat: number
  lng: number
}

export interface BearingInfo {
  bearing: number
  direction: string
  distanceKm: number
  distanceText: string
}

export type HostClass = 'local' | 'external'

const EARTH_RADIUS_KM = 6371
const LNG_STEPS = [20, 2, 5 / 60, 5 / 600]
const LAT_STEPS = [10, 1, 2.5 / 60, 2.5 / 600]

/** Centre of the finest Maidenhead square the locator gives (read to 8 characters), or null. */
export function gridToLatLng(locator: unknown): Coordinate | null {
  if (typeof locator !== 'string') return null
  const text = locator.trim().toUpperCase()
  if (text.length < 4 || text.length % 2 !== 0) return null
  const pairs = Math.min(4, text.length / 2)
  let lng = -180
  let lat = -90
  for (let k = 0; k < pairs; k++) {
    const a = text[2 * k]
    const b = text[2 * k + 1]
    let x: number
    let y: number
    if (k % 2 === 0) {
      x = a.charCodeAt(0) - 65
      y = b.charCodeAt(0) - 65
      if (x < 0 || y < 0) return null
    } else {
      if (!/^[0-9]$/.test(a) || !/^[0-9]$/.test(b)) return null
      x = Number(a)
      y = Number(b)
    }
    lng += x * LNG_STEPS[k]
    lat += y * LAT_STEPS[k]
  }
  return { lat: lat + LAT_STEPS[pairs - 1] / 2, lng: lng + LNG_STEPS[pairs - 1] / 2 }
}

const rad = (deg: number): number => (deg * Math.PI) / 180

export function haversineKm(from: Coordinate, to: Coordinate): number {
  const dLat = rad(to.lat - from.lat)
  const dLng = rad(to.lng - from.lng)
  const a = Math.sin(dLat / 2) ** 2 + Math.cos(rad(from.lat)) * Math.cos(rad(to.lat)) * Math.sin(dLng / 2) ** 2
  return EARTH_RADIUS_KM * 2 * Math.atan2(Math.sqrt(a), Math.sqrt(1 - a))
}

/** Initial great-circle course in whole degrees, 0 to 360 (360 for courses just below north). */
export function initialBearingDeg(from: Coordinate, to: Coordinate): number {
  const dLng = rad(to.lng - from.lng)
  const y = Math.sin(dLng) * Math.cos(rad(to.lat))
  const x = Math.cos(rad(from.lat)) * Math.sin(rad(to.lat)) - Math.sin(rad(from.lat)) * Math.cos(rad(to.lat)) * Math.cos(dLng)
  const deg = (Math.atan2(y, x) * 180) / Math.PI
  return Math.round((deg + 360) % 360)
}

export function formatDistance(km: number): string {
  if (km < 1) return Math.round(km * 1000) + ' m'
  if (km < 100) return (Math.round(km * 10) / 10).toFixed(1) + ' km'
  return Math.round(km) + ' km'
}

const COMPASS_ZH = ['北', '东北偏北', '东北', '东北偏东', '东', '东南偏东', '东南', '东南偏南', '南', '西南偏南', '西南', '西南偏西', '西', '西北偏西', '西北', '西北偏北']
const COMPASS_EN = ['N', 'NNE', 'NE', 'ENE', 'E', 'ESE', 'SE', 'SSE', 'S', 'SSW', 'SW', 'WSW', 'W', 'WNW', 'NW', 'NNW']

/** Sixteen-point compass text; `language` is "en" or Chinese (anything else). */
export function bearingToCompassPoint(degrees: number, language: string): string {
  const index = ((Math.round(degrees / 22.5) % 16) + 16) % 16
  if (language === 'en') return t('dashboard.direction.' + COMPASS_EN[index], COMPASS_EN[index])
  return COMPASS_ZH[index]
}

export function bearingInfo(locator: unknown, isSelf: boolean, station: Coordinate | null): BearingInfo | null {
  if (isSelf) {
    return { bearing: 0, direction: t('dashboard.selfPosition', '本机位置'), distanceKm: 0, distanceText: '0 m' }
  }
  if (!station) return null
  const target = gridToLatLng(locator)
  if (!target) return null
  const bearing = initialBearingDeg(station, target)
  const distanceKm = haversineKm(station, target)
  return { bearing, direction: bearingToCompassPoint(bearing, locale.value), distanceKm, distanceText: formatDistance(distanceKm) }
}

export function bearingHint(locator: unknown, isSelf: boolean, station: Coordinate | null): string {
  if (isSelf) return t('dashboard.selfPosition', '本机位置')
  if (typeof locator !== 'string' || locator.trim() === '') return t('dashboard.waitingLocation', '缺少对方网格')
  if (!station) return t('dashboard.noYvoCoordinate', '未读取到 YVO 坐标')
  return t('dashboard.invalidGrid', '网格格式不可用')
}

function isPrivateIpv4(host: string): boolean {
  const parts = host.split('.')
  if (parts.length !== 4 || !parts.every((p) => /^\d+$/.test(p))) return false
  const [a, b] = parts.map(Number)
  return a === 10 || a === 127 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254)
}

/** Host part of "host[:port]" or "[v6]:port", lower-cased. */
export function stationHostPart(host: unknown): string {
  const text = String(host ?? '').trim()
  if (text.startsWith('[')) {
    const end = text.indexOf(']')
    return (end >= 0 ? text.slice(1, end) : text.slice(1)).toLowerCase()
  }
  const colon = text.indexOf(':')
  return (colon >= 0 ? text.slice(0, colon) : text).toLowerCase()
}

export function classifyStationHost(host: unknown): HostClass {
  const part = stationHostPart(host)
  if (part === 'localhost' || part.endsWith('.local') || part === '::1' || isPrivateIpv4(part)) return 'local'
  return 'external'
}
