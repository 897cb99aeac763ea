import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { englishDictionary } from './englishDictionary'

type LocaleModule = typeof import('./locale')

async function loadFresh(stored: string | null): Promise<LocaleModule> {
  localStorage.clear()
  if (stored !== null) localStorage.setItem('yvo_locale', stored)
  vi.resetModules()
  return import('./locale')
}

beforeEach(() => {
  document.title = ''
  document.documentElement.removeAttribute('lang')
})
afterEach(() => localStorage.clear())

// Each case re-imports the module fresh, which is slow on a busy machine.
describe('language at load', { timeout: 20_000 }, () => {
  it.each([
    ['en', 'en', 'YVO Dashboard'],
    [null, 'zh-CN', 'YVO仪表盘'],
    ['EN', 'zh-CN', 'YVO仪表盘'],
    ['', 'zh-CN', 'YVO仪表盘'],
    ['{garbled', 'zh-CN', 'YVO仪表盘'],
  ])('stored %j gives %s and title %s', async (stored, expected, title) => {
    const m = await loadFresh(stored)
    expect(m.locale.value).toBe(expected)
    expect(document.documentElement.getAttribute('lang')).toBe(expected)
    expect(document.title).toBe(title)
  })
})

describe('t', () => {
  it('fills the English text and keeps the Chinese fallback unchanged', async () => {
    const m = await loadFresh('en')
    expect(m.t('settings.syncingProgress', '正在同步 3/7...', { current: 3, total: 7 })).toBe('Syncing 3/7...')
    m.setLocale('zh-CN')
    expect(m.t('settings.syncingProgress', '正在同步 3/7...', { current: 3, total: 7 })).toBe('正在同步 3/7...')
    expect(m.t('settings.syncingProgress')).toBe('settings.syncingProgress')
  })

  it('falls back to Chinese for keys that have no entry', async () => {
    const m = await loadFresh('en')
    expect(m.t('dashboard.newCallsign', '新呼号')).toBe('新呼号')
    expect(m.t('no.such', '无')).toBe('无')
    expect(m.t('no.such')).toBe('no.such')
  })

  it('re-renders reactive readers on a switch', async () => {
    const m = await loadFresh(null)
    const { computed } = await import('vue')
    const label = computed(() => m.t('common.refresh', '刷新'))
    expect(label.value).toBe('刷新')
    m.toggleLocale()
    expect(label.value).toBe('Refresh')
  })
})

describe('interpolatePlaceholders', () => {
  it.each([
    ['{count} recs', { count: 0 }, '0 recs'],
    ['{count} recs', { total: 5 }, '{count} recs'],
    ['{count} recs', undefined, '{count} recs'],
    ['{a} and {a}', { a: 'x' }, 'x and x'],
    // "$&", "$1" and "$$" must come through literally.
    ['Failed: {message}', { message: 'cost $& $1 $$ $`' }, 'Failed: cost $& $1 $$ $`'],
    // A value holding a later param's placeholder is replaced again by it.
    ['{first}', { first: '{second}', second: 'done' }, 'done'],
    ['{n}', { n: 1.5 }, '1.5'],
  ])('%j with %j', async (text, params, expected) => {
    const m = await loadFresh(null)
    expect(m.interpolatePlaceholders(text, params)).toBe(expected)
  })
})

describe('setLocale and toggleLocale', () => {
  it('compares exactly, stores every change and updates the document', async () => {
    const m = await loadFresh(null)
    m.setLocale('EN')
    expect(m.locale.value).toBe('zh-CN')
    m.toggleLocale()
    expect(m.locale.value).toBe('en')
    expect(m.isEnglish.value).toBe(true)
    expect(localStorage.getItem('yvo_locale')).toBe('en')
    expect(document.title).toBe('YVO Dashboard')
    expect(document.documentElement.lang).toBe('en')
    m.toggleLocale()
    expect(m.locale.value).toBe('zh-CN')
    expect(localStorage.getItem('yvo_locale')).toBe('zh-CN')
    expect(document.title).toBe('YVO仪表盘')
  })
})

describe('englishDictionary', () => {
  const keys = Object.keys(englishDictionary)

  it('has well-formed keys and non-empty texts', () => {
    for (const key of keys) {
      expect(key).toMatch(/^[a-z][A-Za-z0-9]*\.[a-z0-9][A-Za-z0-9]*(\.[A-Z]+)?$/)
      expect(englishDictionary[key]).not.toBe('')
    }
    expect(englishDictionary['app.name']).toBe('YVO Dashboard')
  })

  it.each([
    ['app', 1], ['common', 45], ['header', 21], ['public', 14], ['footer', 4],
    ['dashboard', 81], ['top20', 3], ['nav', 13], ['navDesc', 8], ['about', 35],
    ['wish', 27], ['remote', 53], ['query', 3], ['diagnostic', 17], ['location', 20],
    ['messages', 39], ['settings', 65], ['link', 2],
  ])('family %s has %i entries', (family, count) => {
    expect(keys.filter((k) => k.startsWith(family + '.')).length).toBe(count)
  })

  it('leaves the four Chinese-only keys absent', () => {
    for (const key of ['dashboard.newCallsign', 'settings.exportYvoBackup', 'settings.importBackupToYvo', 'settings.convertAdifToYvoBackup']) {
      expect(key in englishDictionary).toBe(false)
    }
  })

  it.each([
    ['common.exportFailed', ['message']], ['common.sendFailed', ['message']], ['remote.operationFailed', ['message']],
    ['messages.detailFailedWithReason', ['message']], ['settings.gridCacheFailed', ['message']],
    ['common.totalRecords', ['count']], ['dashboard.history', ['count']], ['dashboard.minutesAgo', ['count']],
    ['dashboard.hoursAgo', ['count']], ['dashboard.daysAgo', ['count']], ['remote.loadedRelays', ['count']],
    ['query.oldFriendCount', ['count']], ['diagnostic.count', ['count']], ['settings.lastDays', ['count']],
    ['settings.syncSelected', ['count']], ['settings.syncDays', ['count']], ['settings.incrementalSelected', ['count']],
    ['settings.fullSelected', ['count']], ['settings.confirmIncrementalSelected', ['count']],
    ['settings.confirmFullSelected', ['count']], ['common.year', ['year']], ['common.month', ['month']],
    ['dashboard.switchToRelay', ['name']], ['remote.switchedTo', ['name']], ['remote.switchTo', ['name']],
    ['dashboard.lastRefresh', ['time']], ['wish.sendMessage', ['title']], ['wish.exportedTo', ['path']],
    ['diagnostic.savedTo', ['path']], ['remote.confirmDeleteServer', ['url']], ['messages.subjectFrom', ['from']],
    ['settings.syncingProgress', ['current', 'total']], ['settings.confirmSyncSelected', ['count', 'days']],
    ['settings.unreachableNotice', ['name']], ['settings.clearLogsFailed', ['message']],
  ])('%s carries its placeholders %j', (key, names) => {
    const text = englishDictionary[key]
    const found = [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort()
    expect(found).toEqual([...names].sort())
  })

  it('has a plain direction abbreviation for each compass point', () => {
    const points = ['N', 'NNE', 'NE', 'ENE', 'E', 'ESE', 'SE', 'SSE', 'S', 'SSW', 'SW', 'WSW', 'W', 'WNW', 'NW', 'NNW']
    for (const p of points) expect(englishDictionary['dashboard.direction.' + p]).toBe(p)
  })
})
