import { describe, expect, it } from 'vitest'
import {
  formatAddressText,
  formatFrequencyLine,
  formatFrequencyText,
  normalizeFrequency,
  normalizeFrequencyOffset,
  parseFrequencyLabels,
  resolveFrequencyInfo,
  resolveQthText,
} from './frequency'

describe('normalizeFrequency', () => {
  it.each([145.5, '145.5', 1455000, '1455000', 145500000, '145.5 MHz', ' 145.5mhz '])('%s is 145.5000 MHz', (v) => {
    expect(normalizeFrequency(v)).toBe(1455000)
    expect(formatFrequencyText(v)).toBe('145.5000 MHz')
  })
  it.each([0, -1, 'abc', '', null, undefined, 'x MHz', Infinity])('%s is no frequency', (v) => {
    expect(normalizeFrequency(v)).toBeNull()
    expect(formatFrequencyText(v)).toBe('')
  })
  it('takes the 10,000 and 100,000,000 bounds as units', () => {
    expect(normalizeFrequency(10000)).toBe(10000)
    expect(normalizeFrequency(100000000)).toBe(100000000)
    expect(normalizeFrequency(100000001)).toBe(1000000)
  })
})

describe('normalizeFrequencyOffset', () => {
  it.each([
    [-5, -50000],
    [5, 50000],
    [-0.6, -6000],
    ['-0.6 MHz', -6000],
    [-600000000, -6000000],
    [60000, 60000],
    [0, null],
    ['0 MHz', null],
    ['', null],
  ])('%s gives %s', (v, units) => {
    expect(normalizeFrequencyOffset(v)).toBe(units)
  })
})

describe('resolveFrequencyInfo and the frequency line', () => {
  it('splits a relay by a negative offset', () => {
    const info = resolveFrequencyInfo({ freqHz: 4385000, offset: -5 })
    expect(info).toMatchObject({ tx: '433.5000 MHz', rx: '438.5000 MHz', single: '', hasFrequency: true, mode: 'YVO' })
    expect(formatFrequencyLine(info)).toBe('T:433.5000/R:438.5000/YVO')
  })
  it('a plus duplex adds the offset', () => {
    expect(resolveFrequencyInfo({ freqHz: 4385000, duplex: '+', offset: 5 }).tx).toBe('443.5000 MHz')
    expect(resolveFrequencyInfo({ freqHz: 4385000, duplex: 'minus', offset: 5 }).tx).toBe('433.5000 MHz')
  })
  it('single frequency and empty record', () => {
    expect(formatFrequencyLine(resolveFrequencyInfo({ freqHz: 4385000 }))).toBe('438.5000/YVO')
    expect(formatFrequencyLine(resolveFrequencyInfo({}))).toBe('YVO')
    expect(formatFrequencyLine(resolveFrequencyInfo(null))).toBe('YVO')
    expect(formatFrequencyLine(resolveFrequencyInfo({ app_yvo_mode: 'FM' }))).toBe('FM')
  })
  it('without split only the single frequency counts', () => {
    const info = resolveFrequencyInfo({ txFreqHz: 1455000, rxFreqHz: 1449000, freqHz: 4385000 }, false)
    expect(info).toMatchObject({ tx: '', rx: '', single: '438.5000 MHz', hasFrequency: true })
  })
  it('reads labels, half- and full-width colons', () => {
    expect(parseFrequencyLabels({ note: 'T:145.500 R:144.900' })).toEqual({ tx: '145.5000 MHz', rx: '144.9000 MHz' })
    expect(parseFrequencyLabels({ channel: 'TX：438.5/RX：430.5' })).toEqual({ tx: '438.5000 MHz', rx: '430.5000 MHz' })
    expect(parseFrequencyLabels({ note: 'R:144.9 T:145.5' })).toEqual({ tx: '', rx: '' })
    expect(parseFrequencyLabels({ name: 'T: R:144.9' })).toEqual({ tx: '', rx: '144.9000 MHz' })
  })
  it('prefers the named fields in their order', () => {
    const info = resolveFrequencyInfo({ tx: 145.5, txFreqHz: 1460000, rxFreq: '144.9 MHz', mode: 'FM' })
    expect(formatFrequencyLine(info)).toBe('T:146.0000/R:144.9000/FM')
  })
})

describe('place texts', () => {
  it('drops repeated and empty parts', () => {
    expect(formatAddressText({ province: '北京市', city: '北京市', district: '朝阳区' })).toBe('北京市朝阳区')
    expect(formatAddressText({ province: '上海市', city: '上海市', district: '' })).toBe('上海市')
    expect(formatAddressText(null)).toBe('')
  })
  it('record place, then locator map, then the locator', () => {
    const map = new Map([['OM89', '天津市']])
    expect(resolveQthText({ qth: '杭州', toGrid: 'OM89' }, map)).toBe('杭州')
    expect(resolveQthText({ toGrid: ' om89 ' }, map)).toBe('天津市')
    expect(resolveQthText({ grid: 'PM01' }, map)).toBe('PM01')
    expect(resolveQthText({}, map)).toBe('')
  })
})
