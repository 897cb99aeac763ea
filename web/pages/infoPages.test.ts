import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import { setLocale } from '../frame/locale'
import AboutView from './AboutView.vue'
import MoreView from './MoreView.vue'
import PublicSiteTools from '../frame/PublicSiteTools.vue'
import { buildFriendLinks, localizeFriendLinks } from './friendLinks'
import { publicDownloads } from '../frame/publicSite'

beforeEach(() => localStorage.clear())
afterEach(() => {
  setLocale('zh-CN')
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

const setting = (name: string, value: string) => localStorage.setItem('yvo_setting_' + name, value)

describe('MoreView', () => {
  it('lists the seven desktop rows in order and each row leads to its page', async () => {
    const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<div />' } }] })
    await router.push('/more')
    const w = mount(MoreView, { global: { plugins: [router] } })
    const rows = w.findAll('.more-row')
    expect(rows.map((r) => r.attributes('href'))).toEqual(['/top20', '/settings', '/remote-control', '/friend-links', '/wish-wall', '/diagnostic', '/about'])
    expect(rows[0].find('.more-label').text()).toBe('排行榜')
    expect(rows[0].find('.more-hint').text()).toBe('查看通联统计排行')
    expect(rows[0].find('svg').attributes('width')).toBe('20')
    setLocale('en')
    await flushPromises()
    expect(rows[4].find('.more-label').text()).toBe('Wish')
    expect(rows[4].find('.more-hint').text()).toBe('Feature ideas')
    await rows[5].trigger('click')
    await flushPromises()
    expect(router.currentRoute.value.path).toBe('/diagnostic')
  })
})

describe('friend links', () => {
  it('has six rows by role, each translated in the friends family', () => {
    setting('friendLinkDesigner', 'https://designer.example/')
    const rows = buildFriendLinks()
    expect(rows.map((r) => [r.id, r.icon.type, r.tag ?? null, r.tagType ?? null])).toEqual([
      ['designer', 'emoji', '官方', 'info'],
      ['panel', 'emoji', '友链', 'info'],
      ['map', 'emoji', null, null],
      ['console', 'url', null, null],
      ['notes', 'emoji', null, null],
      ['unknown', 'svg', '未知', 'warn'],
    ])
    expect(rows[2].description).toBeUndefined()
    // Every picture is packaged or drawn: none is fetched from another site.
    expect(rows.filter((r) => r.icon.type === 'url').every((r) => r.icon.content.startsWith('/'))).toBe(true)
    setLocale('en')
    const shown = localizeFriendLinks(rows, '')
    expect(shown.map((r) => r.name)).toEqual([
      'Device designer',
      'Ham log panel',
      'Station map',
      'Independent log & console',
      'Practice notes',
      'Third-party console',
    ])
    expect(shown[5].tag).toBe('Unknown')
    expect(shown[2].hover).toBe('Station map') // no description: the name
    expect(shown[0]).toMatchObject({ url: 'https://designer.example/', displayUrl: 'designer.example', disabled: false })
    expect(shown[3].disabled).toBe(true)
  })

  it.each([
    ['http://192.168.1.20:8080/', 'http://192.168.1.20:8080/panel', false],
    ['', '', true],
  ])('the panel row follows the station address %j', (address, url, disabled) => {
    setting('friendLinkPanel', 'http://{host}/panel')
    const panel = localizeFriendLinks(buildFriendLinks(), address)[1]
    expect(panel).toMatchObject({ url, disabled })
  })

  it('a row whose address is "#" is disabled', () => {
    setting('friendLinkMap', '#')
    expect(localizeFriendLinks(buildFriendLinks(), '')[2].disabled).toBe(true)
  })

  it('opens an enabled card outside and ignores a click on a dimmed one', async () => {
    setting('friendLinkDesigner', 'https://designer.example/')
    vi.resetModules()
    const { default: FriendLinksView } = await import('./FriendLinksView.vue')
    const open = vi.fn()
    vi.stubGlobal('open', open)
    const w = mount(FriendLinksView, { props: { yvoAddress: '' } })
    const cards = w.findAll('.friend-card')
    expect(cards).toHaveLength(6)
    expect(cards[1].classes()).toContain('disabled')
    await cards[1].trigger('click')
    expect(open).not.toHaveBeenCalled()
    await cards[0].trigger('click')
    expect(open).toHaveBeenCalledWith('https://designer.example/', '_blank', 'noopener,noreferrer')
    expect(cards[0].attributes('title')).toBe('YVO 站点硬件设计者的网站')
    expect(cards[5].find('img').attributes('src')).toMatch(/^data:image\/svg\+xml/)
    expect(cards[3].find('img').attributes('src')).toBe('/friend-links/console.png')
  })
})

describe('AboutView', () => {
  it('opens with the donation section closed; one click shows both pictures, a second hides them', async () => {
    const w = mount(AboutView)
    expect(w.find('.about-version').text()).toBe('V2.03')
    expect(w.findAll('.about-feature')).toHaveLength(12)
    expect(w.findAll('.section-v1 .about-glyph').map((g) => g.text())).toEqual(['◉', '⌁', '▤', '●', '', '◆'])
    // Drawn, since no packaged font has a glyph for it.
    expect(w.findAll('.section-v1 .about-glyph')[4].find('svg.about-icon').exists()).toBe(true)
    expect(w.findAll('.section-v2 .about-glyph').map((g) => g.text())).toEqual(['▰', '↗', '≡', '★', '438', '◐'])
    const toggle = w.find('.about-coffee-toggle')
    expect(toggle.text()).toContain('+')
    expect(w.findAll('.about-qr img')).toHaveLength(0)
    await toggle.trigger('click')
    expect(w.findAll('.about-qr img').map((i) => i.attributes('src'))).toEqual(['/coffee/wechat.png', '/coffee/alipay.png'])
    expect(toggle.text()).toContain('−')
    await toggle.trigger('click')
    expect(w.findAll('.about-qr img')).toHaveLength(0)
    w.unmount()
    expect(mount(AboutView).findAll('.about-qr img')).toHaveLength(0)
  })

  it('labels the source chip after the code host and opens the chips outside', async () => {
    setting('sourcePageUrl', 'https://git.example.org/yvo/dashboard')
    setting('issuePageUrl', 'https://git.example.org/yvo/dashboard/issues')
    const open = vi.fn()
    vi.stubGlobal('open', open)
    const w = mount(AboutView)
    const chips = w.findAll('.about-chip')
    expect(chips.map((c) => c.text())).toEqual(['V2 网页版', 'git.example.org', '问题反馈'])
    expect(chips[0].classes()).toContain('disabled')
    await chips[0].trigger('click')
    expect(open).not.toHaveBeenCalled()
    await chips[2].trigger('click')
    expect(open).toHaveBeenCalledWith('https://git.example.org/yvo/dashboard/issues', '_blank', 'noopener,noreferrer')
  })
})

describe('PublicSiteTools', () => {
  it('renders nothing at all in the desktop program, even on a listed host', () => {
    setting('publicHosts', 'localhost')
    vi.stubGlobal('desktopShellFlag', true)
    const w = mount(PublicSiteTools)
    expect(w.html()).toBe('<!--v-if-->')
  })

  it('renders nothing on a host that is not listed', () => {
    setting('publicHosts', 'yvo.example.org')
    expect(mount(PublicSiteTools).html()).toBe('<!--v-if-->')
  })

  it('on the public host offers the download list and the chat-group picture, closed by × or the backdrop', async () => {
    setting('publicHosts', 'yvo.example.org, LOCALHOST')
    const w = mount(PublicSiteTools, { attachTo: document.body })
    await w.find('.public-download').trigger('click')
    const rows = [...document.querySelectorAll('.public-download-row .public-platform')].map((e) => e.textContent)
    expect(rows).toEqual(['Win64', 'Win32', 'APK', 'iOS'])
    expect(document.querySelector('.public-mark')?.textContent).toBe('Web V2.03')
    ;(document.querySelector('.public-overlay') as HTMLElement).click()
    await flushPromises()
    expect(document.querySelector('.public-overlay')).toBeNull()

    await w.find('.public-wechat').trigger('click')
    expect(document.querySelector('.public-wechat-image')?.getAttribute('src')).toBe('/wechat-group.jpg')
    ;(document.querySelector('.public-close') as HTMLElement).click()
    await flushPromises()
    expect(document.querySelector('.public-overlay')).toBeNull()
    w.unmount()
  })

  it('builds the download links from the download host and the package names', () => {
    setting('downloadHost', 'https://dl.example.org/')
    setting('downloadWin64File', 'YVO Dashboard x64.exe')
    setting('iosAppStoreUrl', 'https://apps.example.com/app/yvo')
    expect(publicDownloads().map((d) => d.url)).toEqual([
      'https://dl.example.org/downloads/YVO%20Dashboard%20x64.exe',
      '',
      '',
      'https://apps.example.com/app/yvo',
    ])
  })
})
