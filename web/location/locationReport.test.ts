import { describe, expect, it } from 'vitest'
import {
  distanceMetres,
  formatClock,
  INTERVAL_OPTIONS,
  INTERVAL_SLIDER_STOPS,
  METRES_PER_DEGREE,
  nearestStopIndex,
  parseStoredInterval,
  reportInstantToday,
  resultTone,
} from './locationReport'

describe('slider stops', () => {
  it('has one stop per option', () => {
    expect(INTERVAL_SLIDER_STOPS).toHaveLength(INTERVAL_OPTIONS.length)
  })

  it.each([
    [58, 8, '15分钟'],
    [45, 6, '5分钟'],
    [50, 7, '10分钟'],
    [0, 0, '10秒'],
    [2.5, 0, '10秒'],
    [13, 2, '30秒'],
    [100, 10, '30分钟'],
    [91, 10, '30分钟'],
  ])('snaps %s to stop %i (%s)', (position, index, label) => {
    expect(nearestStopIndex(position)).toBe(index)
    expect(INTERVAL_OPTIONS[index].label).toBe(label)
  })
})

describe('report time today', () => {
  // Local dates away from any daylight-saving change.
  const local = (d: number, h: number, m: number, s: number) => new Date(2026, 0, d, h, m, s).getTime()

  it.each([
    ['23:59:30', local(16, 0, 0, 10), local(15, 23, 59, 30)],
    ['8:5:3', local(15, 12, 0, 0), local(15, 8, 5, 3)],
    ['12:30:00', local(15, 12, 0, 0), local(15, 12, 30, 0)],
    ['13:00:01', local(15, 12, 0, 0), local(14, 13, 0, 1)],
  ])('reads %s seen at %i', (text, now, instant) => {
    expect(reportInstantToday(text, now)).toBe(instant)
  })

  it.each(['', '12:00', '12:00:00:00', '123:00:00', 'aa:bb:cc', ' 12:00:00'])('knows no time in %j', (text) => {
    expect(reportInstantToday(text, local(15, 12, 0, 0))).toBeNull()
  })

  it('writes the local clock with two digits per field', () => {
    expect(formatClock(local(15, 7, 4, 9))).toBe('07:04:09')
  })
})

describe('distance', () => {
  it('measures north-south by the metres per degree and shrinks east-west with the latitude', () => {
    expect(distanceMetres({ lat: 30, lng: 120 }, { lat: 30 + 10 / METRES_PER_DEGREE, lng: 120 })).toBeCloseTo(10, 9)
    expect(distanceMetres({ lat: 60, lng: 120 }, { lat: 60, lng: 121 })).toBeCloseTo(METRES_PER_DEGREE / 2, 6)
    expect(distanceMetres({ lat: 30, lng: 120 }, { lat: 30, lng: 120 })).toBe(0)
  })
})

describe('stored interval', () => {
  it.each([
    ['600', 600],
    ['1800', 1800],
    ['45', null],
    ['', null],
    ['ten', null],
  ])('reads %j as %s', (text, value) => {
    expect(parseStoredInterval(text)).toBe(value)
  })
})

describe('result colour', () => {
  it.each([
    ['GPS 精度不足 (31m > 30m)', 'danger'],
    ['速度异常 (66.7 m/s)，疑似漂移，跳过上报', 'danger'],
    ['上报失败 (12:00:00): Request timeout: config:setCordinate', 'danger'],
    ['未配置 YVO 地址', 'danger'],
    ['定位请求超时', 'danger'],
    ['权限被拒绝', 'danger'],
    ['位置未变化 (偏移 0.5m < 1m)，跳过上报', 'muted'],
    ['设备静止', 'muted'],
    ['上报成功 (12:00:00)', 'success'],
    ['正在上报至 YVO…', 'normal'],
    ['', 'normal'],
  ])('shows %j as %s', (text, tone) => {
    expect(resultTone(text)).toBe(tone)
  })
})
