// The page table: every page is a child of the main layout at "/".
import { createRouter, createWebHistory, type RouteComponent, type Router, type RouteRecordRaw, type RouterHistory } from 'vue-router'
import DashboardView from '../dashboard/DashboardView.vue'
import MainLayout from './layout/MainLayout.vue'
import AboutView from '../pages/AboutView.vue'
import DiagnosticView from '../pages/DiagnosticView.vue'
import FriendLinksView from '../pages/FriendLinksView.vue'
import MoreView from '../pages/MoreView.vue'
import MessageView from '../messages/MessageView.vue'
import LogsView from '../logviews/LogsView.vue'
import OldFriendsView from '../logviews/OldFriendsView.vue'
import Top20View from '../logviews/Top20View.vue'
import WishWallView from '../pages/WishWallView.vue'
import RemoteControlView from '../remote/RemoteControlView.vue'
import SettingsView from '../pages/SettingsView.vue'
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

const PAGE_ROWS: readonly PageRow[] = [
  pageRow('logs', 'logs', '通联日志', LogsView),
  pageRow('dashboard', 'dashboard', '仪表盘', DashboardView),
  pageRow('top20', 'top20', '排行榜', Top20View),
  pageRow('old-friends', 'oldFriends', '老朋友', OldFriendsView),
  pageRow('messages', 'messages', '消息', MessageView),
  pageRow('more', 'more', '更多', MoreView),
  pageRow('wish-wall', 'wishWall', '愿望墙', WishWallView),
  pageRow('remote-control', 'remoteControl', 'YVO 控制', RemoteControlView),
  pageRow('friend-links', 'friendLinks', '友情链接', FriendLinksView),
  pageRow('about', 'about', '关于', AboutView),
  pageRow('settings', 'settings', '设置', SettingsView),
  pageRow('diagnostic', 'diagnostic', '诊断日志', DiagnosticView),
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
