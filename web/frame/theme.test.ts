import fs from 'node:fs'
import path from 'node:path'
import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  PHONE_MAX_WIDTH,
  SAFE_AREA_FALLBACK,
  applySafeAreaInsets,
  applyTheme,
  initSafeAreaInsets,
  initialTheme,
  isPhoneWidth,
  toggleTheme,
  type SafeAreaInsets,
} from './theme'

function preferDark(dark: boolean) {
  vi.stubGlobal('matchMedia', (query: string) => ({ matches: dark && query === '(prefers-color-scheme: dark)', media: query }))
}

afterEach(() => {
  vi.unstubAllGlobals()
  localStorage.clear()
  document.documentElement.removeAttribute('data-theme')
  document.documentElement.removeAttribute('style')
})

describe('initialTheme', () => {
  it.each([
    ['dark', false, 'dark'],
    ['light', true, 'light'],
    ['purple', true, 'light'],
    [null, true, 'dark'],
    [null, false, 'light'],
    ['', true, 'dark'],
  ])('stored %j, system dark %s -> %s', (stored, dark, expected) => {
    if (stored !== null) localStorage.setItem('yvo_theme', stored)
    preferDark(dark)
    expect(initialTheme()).toBe(expected)
  })
})

describe('applyTheme and toggling', () => {
  it('first start under a dark system stores dark; a later system change no longer matters', () => {
    preferDark(true)
    applyTheme(initialTheme())
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    expect(localStorage.getItem('yvo_theme')).toBe('dark')
    preferDark(false)
    expect(initialTheme()).toBe('dark')
  })

  it('toggles away from whatever theme is on the root element', () => {
    applyTheme('light')
    expect(toggleTheme()).toBe('dark')
    // Another view applied a theme in between: the next toggle still flips the root's.
    document.documentElement.setAttribute('data-theme', 'light')
    expect(toggleTheme()).toBe('dark')
    expect(toggleTheme()).toBe('light')
    expect(localStorage.getItem('yvo_theme')).toBe('light')
  })

  it('a stored odd value is overwritten with light on the next apply', () => {
    localStorage.setItem('yvo_theme', 'purple')
    applyTheme(initialTheme())
    expect(localStorage.getItem('yvo_theme')).toBe('light')
  })
})

describe('breakpoint', () => {
  it('768 px is the phone layout, 769 px the desktop one', () => {
    expect(PHONE_MAX_WIDTH).toBe(768)
    expect(isPhoneWidth(768)).toBe(true)
    expect(isPhoneWidth(769)).toBe(false)
  })
})

describe('safe-area insets', () => {
  const insetsOnRoot = () =>
    ['top', 'bottom', 'left', 'right'].map((side) => document.documentElement.style.getPropertyValue(`--safe-inset-${side}`))

  it('writes the four values in px', () => {
    applySafeAreaInsets({ top: 24, bottom: 16, left: 0, right: 8 })
    expect(insetsOnRoot()).toEqual(['24px', '16px', '0px', '8px'])
  })

  it('falls back to 36/48 when the plugin fails, then follows safeAreaChanged', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    let listener: ((insets: SafeAreaInsets) => void) | undefined
    const plugin = {
      getSafeAreaInsets: vi.fn(() => Promise.reject(new Error('no plugin'))),
      addListener: vi.fn((_event: 'safeAreaChanged', cb: (insets: SafeAreaInsets) => void) => {
        listener = cb
      }),
    }
    await initSafeAreaInsets(plugin)
    expect(warn).toHaveBeenCalledWith('[YvoSystemUi] getSafeAreaInsets failed, using fallback:', expect.any(Error))
    expect(insetsOnRoot()).toEqual(['36px', '48px', '0px', '0px'])
    expect(SAFE_AREA_FALLBACK).toEqual({ top: 36, bottom: 48, left: 0, right: 0 })
    listener!({ top: 30, bottom: 20, left: 4, right: 5 })
    expect(insetsOnRoot()).toEqual(['30px', '20px', '4px', '5px'])
  })

  it('applies what the plugin reports', async () => {
    await initSafeAreaInsets({ getSafeAreaInsets: () => Promise.resolve({ top: 40, bottom: 10, left: 1, right: 2 }) })
    expect(insetsOnRoot()).toEqual(['40px', '10px', '1px', '2px'])
  })
})

describe('theme variables', () => {
  const css = fs.readFileSync(path.resolve(__dirname, 'themeVariables.css'), 'utf8')
  const block = (selector: string) => {
    const start = css.indexOf(selector + ' {')
    const body = css.slice(start, css.indexOf('}', start))
    return Object.fromEntries([...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]))
  }

  it('defines all 63 variables in light and dark', () => {
    const light = block(':root')
    const dark = block(":root[data-theme='dark']")
    expect(Object.keys(light)).toHaveLength(63)
    expect(Object.keys(dark).sort()).toEqual(Object.keys(light).sort())
    const same = Object.keys(light).filter((k) => light[k] === dark[k]).sort()
    expect(same).toEqual(['--shadow-primary', '--shadow-primary-hover', '--text-tertiary', '--text-white'].sort())
    expect(light['--overlay-bg']).toBe('rgba(0, 0, 0, .5)')
    expect(dark['--overlay-bg']).toBe('rgba(0, 0, 0, .7)')
  })

  it('softens fourteen card colours under a system light preference before any theme', () => {
    const unthemed = block(':root:not([data-theme])')
    expect(Object.keys(unthemed)).toHaveLength(14)
    expect(unthemed['--bg-friend-card']).toBe('#fff7ed')
  })
})
