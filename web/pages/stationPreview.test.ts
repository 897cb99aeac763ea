import { describe, expect, it } from 'vitest'
import { createStationPreview, isOwnOrigin, previewUrl } from './stationPreview'

describe('previewUrl', () => {
  it.each([
    [{ host: '192.168.1.5:8080', protocol: 'ws' }, 'http://192.168.1.5:8080?_t=1000'],
    [{ host: 'wss://station.example.org/ws/', protocol: 'wss' }, 'https://station.example.org?_t=1000'],
    [{ host: 'host', protocol: 'anything' }, 'http://host?_t=1000'],
  ])('%j -> %s', (entry, url) => {
    expect(previewUrl(entry, 1000)).toBe(url)
  })
})

describe('isOwnOrigin', () => {
  it.each([
    ['http://127.0.0.1:5173?_t=1', 'http://127.0.0.1:5173', true],
    ['http://127.0.0.1:5174?_t=1', 'http://127.0.0.1:5173', false],
    ['http://localhost?_t=1', 'yvo://localhost', false],
    ['not a url', 'http://x', false],
  ])('%s in %s: %s', (url, origin, own) => {
    expect(isOwnOrigin(url, origin)).toBe(own)
  })
})

/** A frame window whose address can be read (same origin) or not (any other). */
function frameAt(href: string | null): Window {
  return {
    get location() {
      if (href === null) throw new DOMException('Blocked a frame', 'SecurityError')
      return { href }
    },
  } as unknown as Window
}

function preview(start = 5000) {
  let now = start
  const p = createStationPreview({ now: () => now++, ownOrigin: () => 'yvo://localhost' })
  return p
}

describe('the preview', () => {
  it('makes a fresh frame on a fresh URL at every opening and clears on close', () => {
    const p = preview()
    expect(p.open({ host: '10.0.0.2', protocol: 'ws' })).toBe(true)
    const first = { url: p.state.url, key: p.state.frameKey }
    p.onFrameLoad(frameAt(null))
    p.onFrameLoad(frameAt(null))
    expect(p.state.backCount).toBe(1)
    p.close()
    expect(p.state).toMatchObject({ open: false, url: '', frameUrl: '', loadCount: 0, backCount: 0 })
    p.open({ host: '10.0.0.2', protocol: 'ws' })
    expect(p.state.url).not.toBe(first.url)
    expect(p.state.frameKey).toBe(first.key + 1)
    expect(p.state.frameUrl).toBe(p.state.url)
  })

  it('refuses our own origin', () => {
    const p = createStationPreview({ now: () => 1, ownOrigin: () => 'http://127.0.0.1:8080' })
    expect(p.open({ host: '127.0.0.1:8080', protocol: 'ws' })).toBe(false)
    expect(p.state.open).toBe(false)
  })

  it('Back after pages it cannot read reloads the first address in a fresh frame', () => {
    const p = preview()
    p.open({ host: '10.0.0.2', protocol: 'ws' })
    const first = p.state.url
    p.onFrameLoad(frameAt(null)) // the first load counts nothing
    p.onFrameLoad(frameAt(null))
    p.onFrameLoad(frameAt(null))
    expect(p.state.backCount).toBe(2)
    const key = p.state.frameKey
    p.back()
    expect(p.state).toMatchObject({ frameUrl: first, frameKey: key + 1, backCount: 0, loadCount: 0 })
    // At the first address, Back does nothing.
    p.onFrameLoad(frameAt(null))
    p.back()
    expect(p.state.frameKey).toBe(key + 1)
  })

  it('Back steps through the addresses it could read, newest first, then stays at the first', () => {
    const p = preview()
    p.open({ host: '10.0.0.2', protocol: 'ws' })
    const first = p.state.url
    p.onFrameLoad(frameAt(first))
    p.onFrameLoad(frameAt('http://10.0.0.2/a'))
    p.onFrameLoad(frameAt('http://10.0.0.2/b'))
    p.back()
    expect(p.state.frameUrl).toBe('http://10.0.0.2/a')
    p.onFrameLoad(frameAt('http://10.0.0.2/a')) // the fresh frame's own first load
    p.back()
    expect(p.state.frameUrl).toBe(first)
    const key = p.state.frameKey
    p.onFrameLoad(frameAt(first))
    p.back()
    expect(p.state.frameKey).toBe(key)
  })

  it('Back never touches the window history', () => {
    const before = window.history.length
    const p = preview()
    p.open({ host: '10.0.0.2', protocol: 'ws' })
    p.onFrameLoad(frameAt(null))
    p.onFrameLoad(frameAt(null))
    const back = window.history.back.bind(window.history)
    let called = false
    window.history.back = () => {
      called = true
      back()
    }
    try {
      p.back()
      p.back()
    } finally {
      window.history.back = back
    }
    expect(called).toBe(false)
    expect(window.history.length).toBe(before)
  })
})
