import { afterEach, describe, expect, it } from 'vitest'
import { setLocale } from '../frame'
import {
  bearingHint,
  bearingInfo,
  bearingToCompassPoint,
  classifyStationHost,
  formatDistance,
  gridToLatLng,
  haversineKm,
  initialBearingDeg,
} from './geodesy'

const station = { lat: 39.9, lng: 116.4 }

afterEach(() => setLocale('zh-CN'))

describe('gridToLatLng', () => {
  it.each([
    ['OM89', 39.5, 117.0],
    ['om89', 39.5, 117.0],
    ['  OM89 ', 39.5, 117.0],
    ['OM89EW', 39.9375, 116.375],
    ['JN58TD', 48.145833, 11.625],
  ])('%s gives the centre of its square', (grid, lat, lng) => {
    const c = gridToLatLng(grid)!
    expect(c.lat).toBeCloseTo(lat, 5)
    expect(c.lng).toBeCloseTo(lng, 5)
  })

  it('reads a long locator to eight characters', () => {
    expect(gridToLatLng('OM89EW12AB')).toEqual(gridToLatLng('OM89EW12'))
    expect(gridToLatLng('OM89EW12')).not.toEqual(gridToLatLng('OM89EW'))
  })

  it.each(['OM8', 'OM89E', '', 'O?89', 'OMX9', 'OM8Z'])('%s gives no coordinate', (grid) => {
    expect(gridToLatLng(grid)).toBeNull()
  })
})

describe('distance, bearing and compass point from the station', () => {
  it.each([
    ['OM89', '67.9 km', 131, '东南', 'SE'],
    ['PM01', '1022 km', 155, '东南偏南', 'SSE'],
    ['OM89EW', '4.7 km', 333, '西北偏北', 'NNW'],
  ])('%s', (grid, text, bearing, zh, en) => {
    const info = bearingInfo(grid, false, station)!
    expect(info.distanceText).toBe(text)
    expect(info.bearing).toBe(bearing)
    expect(info.direction).toBe(zh)
    setLocale('en')
    expect(bearingInfo(grid, false, station)!.direction).toBe(en)
  })

  it('a station at the locator centre is 0 m away', () => {
    expect(bearingInfo('OM89', false, { lat: 39.5, lng: 117 })!.distanceText).toBe('0 m')
  })

  it('a course just west of north rounds to 360 and reads north', () => {
    const to = { lat: 40, lng: 116.399 }
    expect(initialBearingDeg(station, to)).toBe(360)
    expect(bearingToCompassPoint(360, 'zh-CN')).toBe('北')
    expect(bearingToCompassPoint(360, 'en')).toBe('N')
  })

  it.each([
    [348.75, '北'],
    [348.7, '西北偏北'],
    [11.25, '东北偏北'],
    [11.2, '北'],
    [180, '南'],
  ])('compass point of %s°', (deg, text) => {
    expect(bearingToCompassPoint(deg, 'zh-CN')).toBe(text)
  })

  it('haversine on a 6371 km sphere', () => {
    expect(haversineKm({ lat: 0, lng: 0 }, { lat: 0, lng: 90 })).toBeCloseTo((Math.PI / 2) * 6371, 6)
  })

  it.each([
    [0.509, '509 m'],
    [0.9995, '1000 m'],
    [67.9, '67.9 km'],
    [99.94, '99.9 km'],
    [1022.4, '1022 km'],
    [1022.5, '1023 km'],
  ])('formatDistance(%s)', (km, text) => {
    expect(formatDistance(km)).toBe(text)
  })

  it('self, missing locator, missing coordinate and a bad locator', () => {
    expect(bearingInfo('XX', true, null)).toEqual({ bearing: 0, direction: '本机位置', distanceKm: 0, distanceText: '0 m' })
    expect(bearingInfo('OM89', false, null)).toBeNull()
    expect(bearingInfo('OM8', false, station)).toBeNull()
    expect(bearingHint('OM89', true, station)).toBe('本机位置')
    expect(bearingHint('', false, station)).toBe('缺少对方网格')
    expect(bearingHint('OM89', false, null)).toBe('未读取到 YVO 坐标')
    expect(bearingHint('OM8', false, station)).toBe('网格格式不可用')
  })
})

describe('classifyStationHost', () => {
  it.each([
    ['192.168.1.20:8080', 'local'],
    ['[::1]:80', 'local'],
    ['yvo.local', 'local'],
    ['YVO.LOCAL:81', 'local'],
    ['10.0.0.5', 'local'],
    ['127.0.0.1:9000', 'local'],
    ['172.16.0.1', 'local'],
    ['172.31.255.1', 'local'],
    ['169.254.3.4', 'local'],
    ['localhost:5173', 'local'],
    ['172.32.0.1', 'external'],
    ['8.8.8.8', 'external'],
    ['example.com', 'external'],
    ['[2001:db8::1]:80', 'external'],
    ['', 'external'],
  ])('%s is %s', (host, cls) => {
    expect(classifyStationHost(host)).toBe(cls)
  })
})
