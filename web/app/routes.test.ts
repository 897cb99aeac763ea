import { describe, expect, it } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { buildAppRoutes, createAppRouter } from './routes'
import { deepLinkPath, shouldSendPortableBeacon } from './bootstrap'

describe('route table', () => {
  it('has twelve pages besides the redirect and no location page on the desktop', () => {
    const routes = buildAppRoutes(false)
    expect(routes).toHaveLength(13)
    expect(routes.map((r) => r.name).filter(Boolean)).toEqual([
      'logs',
      'dashboard',
      'top20',
      'oldFriends',
      'messages',
      'more',
      'wishWall',
      'remoteControl',
      'friendLinks',
      'about',
      'settings',
      'diagnostic',
    ])
  })

  it('appends the location page last where the host reports positions, loaded on its first visit', async () => {
    const routes = buildAppRoutes(true)
    const row = routes[routes.length - 1] as { path: string; name: string; component: () => Promise<{ default: unknown }> }
    expect(row).toMatchObject({ path: 'location-report', name: 'locationReport' })
    const { default: LocationReportView } = await import('../location/LocationReportView.vue')
    expect((await row.component()).default).toBe(LocationReportView)
  })

  it('sends "/" to the dashboard; an unknown path and the missing location page match nothing', async () => {
    const router = createAppRouter(buildAppRoutes(false), createMemoryHistory())
    await router.push('/')
    expect(router.currentRoute.value.fullPath).toBe('/dashboard')
    expect(router.currentRoute.value.name).toBe('dashboard')
    for (const path of ['/foo', '/location-report']) {
      await router.push(path)
      expect(router.currentRoute.value.matched).toHaveLength(0)
    }
  })
})

describe('bootstrap rules', () => {
  it.each([
    ['127.0.0.1', '8080', true],
    ['127.0.0.1', '5173', false],
    ['127.0.0.1', '', false],
    ['localhost', '8080', false],
    ['localhost', '', false],
  ])('portable beacon from %s port %s: %s', (hostname, port, sends) => {
    expect(shouldSendPortableBeacon({ hostname, port })).toBe(sends)
  })

  it.each([
    ['yvodashboard://location-report', '/location-report'],
    ['yvodashboard://location-report/x?y=1', '/location-report'],
    ['yvodashboard://settings', null],
    ['not a link', null],
    [undefined, null],
  ])('deep link %s opens %s', (url, path) => {
    expect(deepLinkPath(url)).toBe(path)
  })
})
