import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

type Module = typeof import('./settings')

const g = globalThis as { shellSettings?: unknown }

async function freshModule(): Promise<Module> {
  vi.resetModules()
  return import('./settings')
}

beforeEach(() => {
  localStorage.clear()
  delete g.shellSettings
})

afterEach(() => {
  delete g.shellSettings
  vi.restoreAllMocks()
})

describe('deployment settings', () => {
  it.each([
    { case: 'the desktop program over local storage', desktop: { gridApiBase: 'http://desk:1' }, stored: 'http://ls:2', want: 'http://desk:1' },
    { case: 'an empty desktop value still counts', desktop: { gridApiBase: '' }, stored: 'http://ls:2', want: '' },
    { case: 'local storage when the desktop lacks the name', desktop: { voiceTestCallsign: 'BG5AAA' }, stored: 'http://ls:2', want: 'http://ls:2' },
    { case: 'local storage outside the desktop program', desktop: undefined, stored: 'http://ls:2', want: 'http://ls:2' },
    { case: 'a value that is not text is passed over', desktop: { gridApiBase: 7 }, stored: null, want: '' },
    { case: 'the default when nothing is given', desktop: {}, stored: null, want: '' },
  ])('$case', async ({ desktop, stored, want }) => {
    if (desktop !== undefined) g.shellSettings = Object.freeze({ ...desktop })
    if (stored !== null) localStorage.setItem('yvo_setting_gridApiBase', stored)
    const { getSetting } = await freshModule()
    expect(getSetting('gridApiBase')).toBe(want)
  })

  it('keeps the built-in default of a name the desktop program does not give', async () => {
    g.shellSettings = Object.freeze({ gridApiBase: 'http://desk:1' })
    const { getSetting } = await freshModule()
    expect(getSetting('wishRecipient')).toBe('TAVLOX')
  })

  it.each([
    { case: 'names the desktop settings it does not know', given: { gridApiBse: 'x', gridApiBase: 'y', colour: 'red' }, want: [['[settings] 忽略未知的设置项:', 'gridApiBse, colour']] },
    { case: 'says nothing when every desktop setting is known', given: { gridApiBase: 'y' }, want: [] },
    { case: 'says nothing outside the desktop program', given: undefined, want: [] },
  ])('$case', async ({ given, want }) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    if (given !== undefined) g.shellSettings = Object.freeze({ ...given })
    const { reportUnknownSettings } = await freshModule()
    reportUnknownSettings()
    expect(warn.mock.calls).toEqual(want)
  })
})
