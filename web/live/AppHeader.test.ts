import { beforeEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import AppHeader from './AppHeader.vue'

describe('AppHeader', () => {
  beforeEach(() => {
    localStorage.clear()
    document.documentElement.removeAttribute('data-theme')
  })

  it('shows the counts with their titles', () => {
    const w = mount(AppHeader, { props: { totalLogs: 120, todayLogs: 3, uniqueCallsigns: 45 } })
    const counts = w.findAll('.count')
    expect(counts[0].text().replace(/\s+/g, '')).toBe('✨120/3')
    expect(counts[0].attributes('title')).toBe('总通联数量 / 今日通联数量')
    expect(counts[1].text().replace(/\s+/g, '')).toBe('👥45')
    expect(counts[1].attributes('title')).toBe('好友数量')
  })

  it('sends the chosen voice mode', async () => {
    const w = mount(AppHeader, { props: { voiceMode: 'radio' } })
    expect((w.find('select').element as HTMLSelectElement).value).toBe('radio')
    await w.find('select').setValue('off')
    expect(w.emitted('update-voice-mode')).toEqual([['off']])
  })

  it('applies the stored theme when created and toggles away from the theme in force', async () => {
    localStorage.setItem('yvo_theme', 'dark')
    const w = mount(AppHeader)
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    expect(w.find('.theme').text()).toBe('☾')
    await w.find('.theme').trigger('click')
    expect(document.documentElement.getAttribute('data-theme')).toBe('light')
    expect(localStorage.getItem('yvo_theme')).toBe('light')
    expect(w.find('.theme').text()).toBe('☀')
  })
})
