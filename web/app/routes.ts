// The page table: every page is a child of the main layout at "/".
import { createRouter, createWebHistory, type RouteComponent, type Router, type RouteRecordRaw, type RouterHistory } from 'vue-router'
import DashboardView from '../dashboard/DashboardView.vue'
import MainLayout from './layout/MainLayout.vue'
import { getPlatformServices } from '../platform/services'

type PageComponent = RouteComponent | (() => Promise<RouteComponent | { default: RouteComponent }>)

interface PageRow {
  path: string
  name: string
  navKey: string
  label: string
  component: PageComponent
}

function pageRow(path: string, name: string, label: string, component: PageComponent): PageRow {
  return { path, name, navKey: 'nav.' + name, label, component }
}

// The start page comes with the main script; every other page's code loads on its first
// visit. Parsing and running the whole interface before the first paint made the start
// about 170 ms slower in WebKitGTK (a 508 kB script instead of 374 kB).
const PAGE_ROWS: readonly PageRow[] = [
  pageRow('logs', 'logs', '通联日志', () => import('../logviews/LogsView.vue')),
  pageRow('dashboard', 'dashboard', '仪表盘', DashboardView),
  pageRow('top20', 'top20', '排行榜', () => import('../logviews/Top20View.vue')),
  pageRow('old-friends', 'oldFriends', '老朋友', () => import('../logviews/OldFriendsView.vue')),
  pageRow('messages', 'messages', '消息', () => import('../messages/MessageView.vue')),
  pageRow('more', 'more', '更多', () => import('../pages/MoreView.vue')),
  pageRow('wish-wall', 'wishWall', '愿望墙', () => import('../pages/WishWallView.vue')),
  pageRow('remote-control', 'remoteControl', 'YVO 控制', () => import('../remote/RemoteControlView.vue')),
  pageRow('friend-links', 'friendLinks', '友情链接', () => import('../pages/FriendLinksView.vue')),
  pageRow('about', 'about', '关于', () => import('../pages/AboutView.vue')),
  pageRow('settings', 'settings', '设置', () => import('../pages/SettingsView.vue')),
  pageRow('diagnostic', 'diagnostic', '诊断日志', () => import('../pages/DiagnosticView.vue')),
]

/** Builds the child routes; the location page exists only where the host reports positions. */
export function buildAppRoutes(hasNativeLocation: boolean, overrides: Partial<Record<string, PageComponent>> = {}): RouteRecordRaw[] {
  const routes: RouteRecordRaw[] = [{ path: '', redirect: '/dashboard' }]
  for (const row of PAGE_ROWS) {
    routes.push({
      path: row.path,
      name: row.name,
      component: overrides[row.name] ?? row.component,
      meta: { navKey: row.navKey, label: row.label },
    })
  }
  if (hasNativeLocation) {
    routes.push({
      path: 'location-report',
      name: 'locationReport',
      // Loaded on the first visit only.
      component: overrides.locationReport ?? (() => import('../location/LocationReportView.vue')),
      meta: { navKey: 'nav.locationReport', label: '自动定位' },
    })
  }
  return routes
}

// Decided while the modules load, before the bootstrap runs.
export const appRoutes: RouteRecordRaw[] = buildAppRoutes(getPlatformServices().capabilities.hasNativeLocation)

export function createAppRouter(children: RouteRecordRaw[] = appRoutes, history: RouterHistory = createWebHistory('/')): Router {
  return createRouter({
    history,
    routes: [{ path: '/', component: MainLayout, children }],
  })
}

export const appRouter: Router = createAppRouter()
