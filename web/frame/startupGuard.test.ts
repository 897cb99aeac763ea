// The inline start-up guard of index.html, run in a fresh jsdom page per case.
import fs from 'node:fs'
import path from 'node:path'
import { createRequire } from 'node:module'
import { describe, expect, it, vi } from 'vitest'

// jsdom ships no type declarations; this is the little of its API used here.
interface JSDOM {
  window: Window & typeof globalThis
}
interface VirtualConsole {
  on(event: 'jsdomError', listener: (err: Error) => void): void
}
interface JsdomModule {
  JSDOM: new (
    html?: string,
    options?: {
      url?: string
      runScripts?: 'dangerously'
      virtualConsole?: VirtualConsole
      beforeParse?: (window: Window & typeof globalThis) => void
    },
  ) => JSDOM
  VirtualConsole: new () => VirtualConsole
}
const { JSDOM, VirtualConsole } = createRequire(import.meta.url)('jsdom') as JsdomModule

const html = fs.readFileSync(path.resolve(__dirname, '../index.html'), 'utf8')
const DESKTOP_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Chrome/120.0 Safari/605.1.15'
const android = (chrome: number | null) =>
  `Mozilla/5.0 (Linux; Android 8.1.0; Car) AppleWebKit/537.36 (KHTML, like Gecko)${chrome === null ? '' : ` Chrome/${chrome}.0.3163.98`} Mobile Safari/537.36`

/** What the start page's guard script puts on its window. */
interface GuardGlobals {
  __YVO_ANDROID_WEBVIEW_PRECHECK__?: unknown
  __YVO_SHOULD_IGNORE_STARTUP_ERROR__?: (message: string) => boolean
  __YVO_SHOW_STARTUP_FALLBACK__?: (reason: string) => void
  Capacitor?: unknown
}

interface Page {
  dom: JSDOM
  win: Window & typeof globalThis & GuardGlobals
  root: HTMLElement
  timers: { delay: number; run: () => void }[]
  reason: () => string
  panelShown: () => boolean
  jsdomErrors: string[]
}

async function openPage(userAgent: string, options: { withoutModules?: boolean } = {}): Promise<Page> {
  const timers: Page['timers'] = []
  const jsdomErrors: string[] = []
  const virtualConsole = new VirtualConsole()
  virtualConsole.on('jsdomError', (err: Error) => jsdomErrors.push(String(err.message)))
  const dom = new JSDOM(html.replace(/<script type="module"[^>]*><\/script>/, ''), {
    url: 'http://127.0.0.1/',
    runScripts: 'dangerously',
    virtualConsole,
    beforeParse(window) {
      Object.defineProperty(window.navigator, 'userAgent', { get: () => userAgent })
      // A fake clock for the watchdog: record the timer instead of arming it.
      ;(window as unknown as { setTimeout: (fn: () => void, delay: number) => number }).setTimeout = (fn: () => void, delay: number) => {
        timers.push({ delay, run: fn })
        return timers.length
      }
      // jsdom knows no module scripts; give its script elements the property a modern engine has.
      const proto = window.HTMLScriptElement.prototype as unknown as { noModule?: boolean }
      if (options.withoutModules) delete proto.noModule
      else if (!('noModule' in proto)) Object.defineProperty(proto, 'noModule', { value: false, configurable: true })
    },
  })
  const win = dom.window as unknown as Page['win']
  const root = win.document.documentElement
  if (win.document.readyState === 'loading') {
    await new Promise<void>((resolve) => win.document.addEventListener('DOMContentLoaded', () => resolve()))
  }
  return {
    dom,
    win,
    root,
    timers,
    jsdomErrors,
    reason: () => win.document.getElementById('legacy-startup-reason')!.textContent ?? '',
    panelShown: () => root.classList.contains('startup-failed') || root.classList.contains('legacy-webview'),
  }
}

function fireError(page: Page, message: string | undefined) {
  page.win.dispatchEvent(new page.win.ErrorEvent('error', message === undefined ? {} : { message }))
}

function fireRejection(page: Page, reason: unknown) {
  const event = new page.win.Event('unhandledrejection') as Event & { reason: unknown }
  event.reason = reason
  page.win.dispatchEvent(event)
}

describe('start page', () => {
  it('has one inline script, the style nonce placeholder and no inline handlers', async () => {
    const dom = new JSDOM(html)
    const doc = dom.window.document
    const inline = [...doc.querySelectorAll('script')].filter((s) => !s.src)
    expect(inline).toHaveLength(1)
    expect(inline[0].getAttribute('nonce')).toBeNull()
    const styles = doc.querySelectorAll('style')
    expect(styles).toHaveLength(1)
    expect(styles[0].getAttribute('nonce')).toBe('__SHELL_STYLE_NONCE__')
    for (const el of doc.querySelectorAll('*')) {
      for (const attr of el.getAttributeNames()) {
        expect(attr.startsWith('on'), `${el.tagName} ${attr}`).toBe(false)
        expect(attr).not.toBe('style')
      }
    }
    expect(doc.documentElement.lang).toBe('zh-CN')
    expect(doc.title).toBe('YVO仪表盘')
    const panel = doc.querySelector('.legacy-webview-fallback[role="alert"]')!
    expect(panel.querySelector('h1')!.textContent).toBe('当前 Android WebView 无法稳定启动')
    const paragraphs = [...panel.querySelectorAll('p')].map((p) => p.textContent)
    expect(paragraphs).toEqual([
      '当前设备的 WebView/Chrome 内核太旧或厂商 ROM 兼容性不足，可能无法启动 YVO仪表盘 V2.03，容易出现白屏、闪退或同步异常。',
      '请先在应用市场升级 Android System WebView 或 Chrome，再重新打开本应用。',
      '如果车机系统无法升级 WebView，建议改用 Android 10+ 设备、网页版或桌面版。',
      '',
    ])
    expect([...panel.querySelectorAll('code')].map((c) => c.textContent)).toEqual(['Android System WebView', 'Chrome'])
    expect([...panel.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['重试启动', '退出应用'])
    expect(doc.getElementById('app')!.childNodes).toHaveLength(0)
  })
})

describe('precheck', () => {
  it.each([
    [DESKTOP_UA, false, { isAndroid: false, chromeMajor: 120, lacksModule: false, tooOld: false }],
    [android(60), false, { isAndroid: true, chromeMajor: 60, lacksModule: false, tooOld: true }],
    [android(61), false, { isAndroid: true, chromeMajor: 61, lacksModule: false, tooOld: false }],
    [android(null), true, { isAndroid: true, chromeMajor: null, lacksModule: true, tooOld: true }],
    [android(null), false, { isAndroid: true, chromeMajor: null, lacksModule: false, tooOld: false }],
    [android(0), true, { isAndroid: true, chromeMajor: 0, lacksModule: true, tooOld: true }],
    ['Mozilla/5.0 (Linux; ANDROID 7) crios/55', false, { isAndroid: true, chromeMajor: 55, tooOld: true }],
  ])('%s (no modules: %s)', async (ua, withoutModules, expected) => {
    const page = await openPage(ua, { withoutModules })
    expect(page.win.__YVO_ANDROID_WEBVIEW_PRECHECK__).toMatchObject(expected)
    expect(page.root.classList.contains('legacy-webview')).toBe(expected.tooOld)
  })

  it('a too-old web view shows the panel at once with an empty reason, even after the mount', async () => {
    const page = await openPage(android(60))
    expect(page.panelShown()).toBe(true)
    expect(page.reason()).toBe('')
    page.root.classList.add('app-mounted')
    expect(page.root.classList.contains('legacy-webview')).toBe(true)
  })
})

describe('watchdog and error panel', () => {
  it('arms one 12000 ms timer that shows the panel with its reason', async () => {
    const page = await openPage(DESKTOP_UA)
    expect(page.timers.map((t) => t.delay)).toEqual([12000])
    expect(page.panelShown()).toBe(false)
    page.timers[0].run()
    expect(page.root.classList.contains('startup-failed')).toBe(true)
    expect(page.reason()).toBe('启动阶段：12 秒内未完成界面加载Android: 否，WebView/Chrome: 120，模块脚本: 支持')
    expect(page.win.document.querySelector('#legacy-startup-reason br')).not.toBeNull()
  })

  it('after the mount neither the timer nor an error shows anything', async () => {
    const page = await openPage(DESKTOP_UA)
    page.root.classList.add('app-mounted')
    page.timers[0].run()
    fireError(page, 'late failure')
    fireRejection(page, new Error('late'))
    expect(page.root.classList.contains('startup-failed')).toBe(false)
    expect(page.reason()).toBe('')
  })

  it.each([
    [android(63), 'Unexpected token <', false],
    [android(63), 'SyntaxError: unexpected reserved word', false],
    [android(63), 'Uncaught SyntaxError: Unexpected identifier', false],
    [android(63), 'TypeError: x is not a function', true],
    [android(64), 'Unexpected token <', true],
    [DESKTOP_UA, 'Unexpected token <', true],
    [android(null), 'Unexpected token <', true],
  ])('%s with %j shows the panel: %s', async (ua, message, shown) => {
    const page = await openPage(ua)
    expect(page.win.__YVO_SHOULD_IGNORE_STARTUP_ERROR__!(message)).toBe(!shown)
    fireError(page, message)
    expect(page.root.classList.contains('startup-failed')).toBe(shown)
    if (shown) expect(page.reason().startsWith('启动阶段：' + message)).toBe(true)
  })

  it('an empty message never counts as ignorable', async () => {
    expect((await openPage(android(50))).win.__YVO_SHOULD_IGNORE_STARTUP_ERROR__!('')).toBe(false)
  })

  it.each([
    ['error without message', (p: Page) => fireError(p, ''), '启动阶段：脚本错误'],
    ['rejection without message', (p: Page) => fireRejection(p, 'plain'), '启动阶段：启动 Promise 异常'],
    ['rejection with undefined', (p: Page) => fireRejection(p, undefined), '启动阶段：启动 Promise 异常'],
    ['rejection with message', (p: Page) => fireRejection(p, new Error('chunk failed')), '启动阶段：chunk failed'],
    ['fallback with empty reason', (p: Page) => p.win.__YVO_SHOW_STARTUP_FALLBACK__!(''), '启动阶段：应用未能完成加载'],
  ])('%s', async (_name, act, prefix) => {
    const page = await openPage(DESKTOP_UA)
    act(page)
    expect(page.reason().startsWith(prefix + 'Android: 否')).toBe(true)
  })

  it('inserts the reason as text, never as markup', async () => {
    const page = await openPage(android(70))
    page.win.__YVO_SHOW_STARTUP_FALLBACK__!('<img src=x onerror="alert(1)"><b>x</b>')
    const line = page.win.document.getElementById('legacy-startup-reason')!
    expect(line.querySelector('img, b')).toBeNull()
    expect(page.reason()).toBe('启动阶段：<img src=x onerror="alert(1)"><b>x</b>Android: 是，WebView/Chrome: 70，模块脚本: 支持')
  })
})

describe('panel buttons', () => {
  it('exit goes through the host App plugin when it is there', async () => {
    const page = await openPage(android(70))
    const exitApp = vi.fn(() => Promise.reject(new Error('refused')))
    page.win.Capacitor = { Plugins: { App: { exitApp } } }
    const back = vi.spyOn(page.win.history, 'back')
    page.win.document.getElementById('legacy-startup-exit')!.click()
    expect(exitApp).toHaveBeenCalledTimes(1)
    expect(back).not.toHaveBeenCalled()
  })

  it('exit steps back in the history without the plugin, swallowing failures', async () => {
    const page = await openPage(DESKTOP_UA)
    const back = vi.spyOn(page.win.history, 'back').mockImplementation(() => {
      throw new Error('no history')
    })
    expect(() => page.win.document.getElementById('legacy-startup-exit')!.click()).not.toThrow()
    expect(back).toHaveBeenCalledTimes(1)
  })

  it('retry reloads the page', async () => {
    const page = await openPage(DESKTOP_UA)
    page.win.document.getElementById('legacy-startup-retry')!.click()
    // jsdom cannot navigate; it reports the attempted reload instead.
    expect(page.jsdomErrors.some((m) => /navigation/i.test(m))).toBe(true)
  })
})
