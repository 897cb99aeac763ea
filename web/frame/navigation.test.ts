import { afterEach, describe, expect, it, vi } from 'vitest'
import { iconShapes } from './icons'

function mockServices(hasNativeLocation: boolean) {
  const grid = {
    gridToAddress: vi.fn(async (locator: string) => ({ grid: locator.toUpperCase(), province: '浙江省' })),
    clearCache: vi.fn(async () => {}),
  }
  vi.doMock('../platform/services', () => ({
    getPlatformServices: () => ({
      grid,
      capabilities: { hasNativeEvents: hasNativeLocation, hasNativeAudio: hasNativeLocation, hasNativeAprs: hasNativeLocation, hasNativeLocation },
    }),
  }))
  return grid
}

async function loadNavigation(hasNativeLocation: boolean) {
  vi.resetModules()
  const grid = mockServices(hasNativeLocation)
  return { nav: await import('./navigation'), grid }
}

afterEach(() => {
  vi.doUnmock('../platform/services')
})

// Each test loads a fresh module graph, which can take a while on a busy machine.
describe('navigation entries', { timeout: 30_000 }, () => {
  it('lists the five bottom tabs in order, each icon named after its type', async () => {
    const { nav } = await loadNavigation(false)
    expect(nav.mainNavEntries.map((e) => [e.path, e.label, e.type])).toEqual([
      ['/dashboard', '仪表盘', 'dashboard'],
      ['/logs', '通联日志', 'logs'],
      ['/old-friends', '老朋友', 'oldFriends'],
      ['/messages', '消息', 'messages'],
      ['/more', '更多', 'more'],
    ])
    expect(nav.mainNavEntries.every((e) => e.description === undefined)).toBe(true)
  })

  it('has seven "more" entries without the location page on the desktop', async () => {
    const { nav } = await loadNavigation(false)
    expect(nav.moreNavEntries.map((e) => e.path)).toEqual([
      '/top20',
      '/settings',
      '/remote-control',
      '/friend-links',
      '/wish-wall',
      '/diagnostic',
      '/about',
    ])
    expect(nav.moreNavEntries[2]).toEqual({
      path: '/remote-control',
      label: 'YVO 控制',
      type: 'remoteControl',
      icon: 'remoteControl',
      description: '切换中继与 APRS 控制',
    })
  })

  it('puts the location page between diagnostics and about where the host reports positions', async () => {
    const { nav } = await loadNavigation(true)
    const paths = nav.moreNavEntries.map((e) => e.path)
    expect(paths).toHaveLength(8)
    expect(paths.slice(5)).toEqual(['/diagnostic', '/location-report', '/about'])
    expect(nav.moreNavEntries[6]).toMatchObject({ label: '自动定位', icon: 'locationReport', description: '定时上报GPS定位到YVO' })
  })

  it('names only icons that exist', async () => {
    const { nav } = await loadNavigation(true)
    for (const e of [...nav.mainNavEntries, ...nav.moreNavEntries]) {
      expect(e.icon).toBe(e.type)
      expect(iconShapes[e.icon].length).toBeGreaterThan(0)
    }
  })

  it('fixes the log view constants and the application icon', async () => {
    const { nav } = await loadNavigation(false)
    expect(nav.logTableColumns).toEqual(['timestamp', 'toCallsign', 'freqHz', 'toComment', 'mode', 'relayName'])
    expect(nav.LOG_PAGE_SIZE).toBe(20)
    expect(nav.OLD_FRIENDS_PAGE_SIZE).toBe(25)
    expect(nav.appIconUrl).toBe('/app-icon-384.png')
  })
})

describe('locator lookup entry points', { timeout: 30_000 }, () => {
  it('delegate to the platform grid member, failures included', async () => {
    const { nav, grid } = await loadNavigation(false)
    await expect(nav.gridToAddress('om89')).resolves.toEqual({ grid: 'OM89', province: '浙江省' })
    expect(grid.gridToAddress).toHaveBeenCalledWith('om89')
    grid.gridToAddress.mockRejectedValueOnce(new Error('请求过于频繁，请稍后再试'))
    await expect(nav.gridToAddress('PM01')).rejects.toThrow('请求过于频繁，请稍后再试')
    await nav.clearGridCache()
    expect(grid.clearCache).toHaveBeenCalledTimes(1)
  })
})
