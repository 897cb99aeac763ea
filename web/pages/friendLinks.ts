// The friend-links table: six outside sites by role. Their addresses are settings;
// a row without one is shown dimmed and does nothing.
import { t } from '../frame/locale'
import { getSetting, type SettingName } from '../platform/settings'
import { normalizeHost } from '../station/address'

export type FriendLinkIcon = { type: 'emoji'; content: string } | { type: 'svg'; content: string } | { type: 'url'; content: string }

export interface FriendLink {
  id: string
  name: string
  nameKey?: string
  tag?: string
  tagKey?: string
  tagType?: 'info' | 'warn'
  url: string
  displayUrl: string
  description?: string
  descriptionKey?: string
  icon: FriendLinkIcon
  /** Address and shown text from the station's normalised host, in place of the fixed ones. */
  urlFromHost?(host: string): string
  displayUrlFromHost?(host: string): string
}

export interface LocalizedFriendLink extends Omit<FriendLink, 'urlFromHost' | 'displayUrlFromHost'> {
  tagType: 'info' | 'warn'
  /** Hover text: the description, else the name. */
  hover: string
  disabled: boolean
}

/** The shown form of an address: without its scheme and trailing slash. */
export function shortUrl(url: string): string {
  return url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/\/+$/, '')
}

// An orange rounded square with a letter, drawn as a picture (no markup is injected).
const UNKNOWN_CONSOLE_ICON =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><rect x="1" y="1" width="22" height="22" rx="6" fill="#f97316"/>' +
  '<path d="M15.5 8.2a5 5 0 1 0 0 7.6" fill="none" stroke="#ffffff" stroke-width="2.6" stroke-linecap="round"/></svg>'

function fixed(setting: SettingName): { url: string; displayUrl: string } {
  const url = getSetting(setting).trim()
  return { url, displayUrl: shortUrl(url) }
}

/** The panel's address may name the station: "{host}" is filled in; without a host it stays unset. */
function withHost(template: string, host: string): string {
  if (!template.includes('{host}')) return template
  return host ? template.split('{host}').join(encodeURIComponent(host).replace(/%3A/gi, ':')) : ''
}

export function buildFriendLinks(): FriendLink[] {
  const panel = getSetting('friendLinkPanel').trim()
  return [
    {
      id: 'designer',
      name: '设备设计者官网',
      nameKey: 'friends.designerName',
      tag: '官方',
      tagKey: 'friends.designerTag',
      tagType: 'info',
      ...fixed('friendLinkDesigner'),
      description: 'YVO 站点硬件设计者的网站',
      descriptionKey: 'friends.designerDesc',
      icon: { type: 'emoji', content: '📡' },
    },
    {
      id: 'panel',
      name: '业余日志面板',
      nameKey: 'friends.panelName',
      tag: '友链',
      tagKey: 'friends.panelTag',
      tagType: 'info',
      url: panel,
      displayUrl: shortUrl(panel),
      description: '另一位业余无线电爱好者制作的日志面板',
      descriptionKey: 'friends.panelDesc',
      icon: { type: 'emoji', content: '📒' },
      urlFromHost: (host) => withHost(panel, host),
      displayUrlFromHost: (host) => shortUrl(withHost(panel, host)),
    },
    {
      id: 'map',
      name: '台站地图',
      nameKey: 'friends.mapName',
      ...fixed('friendLinkMap'),
      icon: { type: 'emoji', content: '🗺️' },
    },
    {
      id: 'console',
      name: '独立日志与控制台',
      nameKey: 'friends.consoleName',
      ...fixed('friendLinkConsole'),
      description: '另一个独立的通联日志与控制台网站',
      descriptionKey: 'friends.consoleDesc',
      // Packaged with the program: no picture is fetched from the site itself.
      icon: { type: 'url', content: '/friend-links/console.png' },
    },
    {
      id: 'notes',
      name: '实践笔记',
      nameKey: 'friends.notesName',
      ...fixed('friendLinkNotes'),
      description: '设备设计者网站上的使用与实践笔记',
      descriptionKey: 'friends.notesDesc',
      icon: { type: 'emoji', content: '📝' },
    },
    {
      id: 'unknown',
      name: '第三方控制台',
      nameKey: 'friends.unknownName',
      tag: '未知',
      tagKey: 'friends.unknown',
      tagType: 'warn',
      ...fixed('friendLinkUnknown'),
      description: '与本项目无关，来历未经核实，使用前请自行判断',
      descriptionKey: 'friends.unknownDesc',
      icon: { type: 'svg', content: UNKNOWN_CONSOLE_ICON },
    },
  ]
}

/** The rows as the page shows them: translated, addresses from the station's host, disabled without one. */
export function localizeFriendLinks(rows: readonly FriendLink[], yvoAddress: string): LocalizedFriendLink[] {
  const host = yvoAddress ? normalizeHost(yvoAddress) : ''
  return rows.map((row) => {
    const { urlFromHost, displayUrlFromHost, ...rest } = row
    const name = row.nameKey ? t(row.nameKey, row.name) : row.name
    const tag = row.tag !== undefined && row.tagKey ? t(row.tagKey, row.tag) : row.tag
    const description = row.description !== undefined ? (row.descriptionKey ? t(row.descriptionKey, row.description) : row.description) : undefined
    const url = urlFromHost ? urlFromHost(host) : row.url
    const displayUrl = displayUrlFromHost ? displayUrlFromHost(host) : row.displayUrl
    return {
      ...rest,
      name,
      tag,
      tagType: row.tagType ?? 'info',
      description,
      hover: description || name,
      url,
      displayUrl,
      disabled: url === '' || url === '#',
    }
  })
}

/** An inline picture as an image address, so it is drawn without injecting markup. */
export function svgImageUrl(markup: string): string {
  return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(markup)
}

/** The rows, with the addresses the settings hold while the interface loads. */
export const FRIEND_LINKS: readonly FriendLink[] = Object.freeze(buildFriendLinks())
