import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import SvgIcon from './SvgIcon.vue'
import { iconShapes, type IconName } from './icons'

const SVG_NS = 'http://www.w3.org/2000/svg'

describe('SvgIcon', () => {
  it('draws an outline on the 24 by 24 grid in the current text colour', () => {
    const svg = mount(SvgIcon, { props: { name: 'logs' } }).find('svg').element
    expect(svg.getAttribute('width')).toBe('24')
    expect(svg.getAttribute('height')).toBe('24')
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24')
    expect(svg.getAttribute('fill')).toBe('none')
    expect(svg.getAttribute('stroke')).toBe('currentColor')
    expect(svg.getAttribute('stroke-width')).toBe('2')
    expect(svg.getAttribute('stroke-linecap')).toBe('round')
    expect(svg.getAttribute('stroke-linejoin')).toBe('round')
  })

  it.each([22, '20'])('takes the size %j', (size) => {
    const svg = mount(SvgIcon, { props: { name: 'more', size } }).find('svg').element
    expect(svg.getAttribute('width')).toBe(String(size))
    expect(svg.getAttribute('height')).toBe(String(size))
  })

  it.each(Object.keys(iconShapes) as IconName[])('draws %s as SVG shapes', (name) => {
    const svg = mount(SvgIcon, { props: { name } }).find('svg').element
    const shapes = Array.from(svg.children)
    expect(shapes).toHaveLength(iconShapes[name].length)
    for (const shape of shapes) expect(shape.namespaceURI).toBe(SVG_NS)
  })

  it('fills the nine dots of "more" without a stroke', () => {
    const dots = mount(SvgIcon, { props: { name: 'more' } }).findAll('circle')
    expect(dots).toHaveLength(9)
    for (const d of dots) {
      expect(d.attributes('fill')).toBe('currentColor')
      expect(d.attributes('stroke')).toBe('none')
    }
  })

  it.each(['unknown', 'constructor', ''])('keeps an empty frame for the name %j', (name) => {
    const svg = mount(SvgIcon, { props: { name } }).find('svg').element
    expect(svg.getAttribute('width')).toBe('24')
    expect(svg.children).toHaveLength(0)
  })

  it('has the thirteen names of the navigation', () => {
    expect(Object.keys(iconShapes).sort()).toEqual(
      [
        'logs', 'dashboard', 'top20', 'oldFriends', 'messages', 'more', 'remoteControl',
        'friendLinks', 'wishWall', 'diagnostic', 'about', 'settings', 'locationReport',
      ].sort(),
    )
  })
})
