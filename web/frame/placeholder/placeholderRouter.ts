// Temporary route table: the five main pages as empty placeholders under a stand-in
// layout, until the real layout and pages are in place.
import { createRouter, createWebHistory, type Router, type RouterHistory } from 'vue-router'
import PlaceholderLayout from './PlaceholderLayout.vue'
import PlaceholderPage from './PlaceholderPage.vue'

const PAGES = [
  { path: 'dashboard', name: 'dashboard', navKey: 'nav.dashboard', label: '仪表盘' },
  { path: 'logs', name: 'logs', navKey: 'nav.logs', label: '通联日志' },
  { path: 'old-friends', name: 'oldFriends', navKey: 'nav.oldFriends', label: '老朋友' },
  { path: 'messages', name: 'messages', navKey: 'nav.messages', label: '消息' },
  { path: 'more', name: 'more', navKey: 'nav.more', label: '更多' },
]

export function createPlaceholderRouter(history: RouterHistory = createWebHistory('/')): Router {
  return createRouter({
    history,
    routes: [
      {
        path: '/',
        component: PlaceholderLayout,
        children: [
          { path: '', redirect: '/dashboard' },
          ...PAGES.map((page) => ({
            path: page.path,
            name: page.name,
            component: PlaceholderPage,
            meta: { navKey: page.navKey, label: page.label },
          })),
        ],
      },
    ],
  })
}
