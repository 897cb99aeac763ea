import { beforeEach, describe, expect, it } from 'vitest'
import { getSetting } from './settings'

beforeEach(() => {
  localStorage.clear()
})

// The build-time variables are replaced by the build itself; the desktop shell test builds
// the interface with one.
describe('deployment settings', () => {
  it.each([
    { case: 'a value in local storage', stored: 'http://ls:2', want: 'http://ls:2' },
    { case: 'an empty stored value still counts', stored: '', want: '' },
    { case: 'the default when nothing is stored', stored: null, want: '' },
  ])('$case', ({ stored, want }) => {
    if (stored !== null) localStorage.setItem('yvo_setting_gridApiBase', stored)
    expect(getSetting('gridApiBase')).toBe(want)
  })

  it('keeps the built-in default of a name nothing gives', () => {
    localStorage.setItem('yvo_setting_gridApiBase', 'http://ls:2')
    expect(getSetting('wishRecipient')).toBe('TAVLOX')
  })
})
