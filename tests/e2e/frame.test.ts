// The interface frame in headless Chromium: the real build of web/ (index.html with its
// start-up guard, theme, fonts, localisation) served from a temp dir on loopback.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import type { BrowserContext, Page } from 'playwright-core'
import { buildShippedInterface, serveWithChromium, type ServedPage } from './support/servedPage'

let ui: ServedPage | null = null
const shotDir = process.env.YVO_FRAME_SHOT_DIR ?? ''

beforeAll(async () => {
  ui = await serveWithChromium(await buildShippedInterface('yvo-frame-e2e-'))
})

afterAll(async () => {
  await ui?.close()
})

async function openFrame(options: { colorScheme?: 'light' | 'dark'; width?: number } = {}): Promise<{ context: BrowserContext; page: Page }> {
  const context = await ui!.browser.newContext({
    viewport: { width: options.width ?? 1200, height: 800 },
    colorScheme: options.colorScheme ?? 'light',
  })
  const page = await context.newPage()
  await page.goto(ui!.url + '/')
  await page.waitForSelector('html.app-mounted')
  return { context, page }
}

// Colours as the browser resolves them (the minifier may rewrite how they are written).
const rootVar = (page: Page, name: string) =>
  page.evaluate((n) => {
    const probe = document.createElement('span')
    probe.style.color = `var(${n})`
    document.body.appendChild(probe)
    const value = getComputedStyle(probe).color
    probe.remove()
    return value
  }, name)
const themeAttr = (page: Page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'))

describe('interface frame in Chromium', () => {
  it('builds the fonts into /fonts/ and mounts behind the guard', async () => {
    for (const name of ['IntelOneMono-Regular.woff2', 'IntelOneMono-Medium.woff2', 'IntelOneMono-Bold.woff2']) {
      const bytes = fs.readFileSync(path.join(ui!.out, 'fonts', name))
      expect(bytes.subarray(0, 4).toString('latin1')).toBe('wOF2')
    }
    const { context, page } = await openFrame()
    const state = await page.evaluate(async () => {
      await document.fonts.load('500 16px IntelOneMono')
      await document.fonts.load('400 16px MixedFont', 'A1')
      const panel = document.querySelector('.legacy-webview-fallback[role="alert"]') as HTMLElement
      return {
        path: location.pathname,
        classes: document.documentElement.className,
        precheck: (window as unknown as { __YVO_ANDROID_WEBVIEW_PRECHECK__: unknown }).__YVO_ANDROID_WEBVIEW_PRECHECK__,
        panelDisplay: getComputedStyle(panel).display,
        appDisplay: getComputedStyle(document.getElementById('app')!).display,
        fontsLoaded: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family} ${f.weight}`),
        appMaxWidth: getComputedStyle(document.getElementById('app')!).maxWidth,
        rootFont: getComputedStyle(document.documentElement).fontFamily,
        log: JSON.parse(localStorage.getItem('yvo_dashboard_diagnostic_log') ?? '[]')[0]?.message,
      }
    })
    expect(state.path).toBe('/dashboard')
    expect(state.classes).toContain('app-mounted')
    expect(state.classes).not.toContain('startup-failed')
    expect(state.precheck).toMatchObject({ isAndroid: false, lacksModule: false, tooOld: false })
    expect(state.panelDisplay).toBe('none')
    expect(state.appDisplay).not.toBe('none')
    expect(state.fontsLoaded).toEqual(expect.arrayContaining(['IntelOneMono 500', 'MixedFont 400']))
    expect(state.appMaxWidth).toBe('1400px')
    expect(state.rootFont.startsWith('MixedFont')).toBe(true)
    expect(state.log).toBe('应用启动')
    await context.close()
  })

  it('asks for each packaged font once at start, ahead of the first layout, and every one is used', async () => {
    const context = await ui!.browser.newContext({ viewport: { width: 1200, height: 800 } })
    const page = await context.newPage()
    const fonts: string[] = []
    page.on('request', (r) => {
      if (new URL(r.url()).pathname.startsWith('/fonts/')) fonts.push(new URL(r.url()).pathname)
    })
    await page.goto(ui!.url + '/')
    await page.waitForSelector('html.app-mounted')
    const loaded = await page.evaluate(async () => {
      await document.fonts.ready
      return [...document.fonts].filter((f) => f.family === 'MixedFont' && f.status === 'loaded').map((f) => f.weight)
    })
    // a preload the faces cannot take over (another address, another mode) is fetched again
    expect(fonts.sort()).toEqual(['/fonts/IntelOneMono-Bold.woff2', '/fonts/IntelOneMono-Medium.woff2', '/fonts/IntelOneMono-Regular.woff2'])
    expect(loaded.sort()).toEqual(['400', '500', '700'])
    await context.close()
  })

  it('toggles the theme, keeps it across a reload, and light wins over a dark system', async () => {
    const { context, page } = await openFrame({ colorScheme: 'dark' })
    // Nothing stored and a dark system: the first mount applies and stores dark.
    expect(await themeAttr(page)).toBe('dark')
    expect(await page.evaluate(() => localStorage.getItem('yvo_theme'))).toBe('dark')
    expect(await rootVar(page, '--overlay-bg')).toBe('rgba(0, 0, 0, 0.7)')

    await page.click('.dashboard .theme-button')
    expect(await themeAttr(page)).toBe('light')
    for (const [name, value] of [
      ['--overlay-bg', 'rgba(0, 0, 0, 0.5)'],
      ['--bg-success-light', 'rgb(240, 249, 235)'],
      ['--color-speaking', 'rgb(34, 197, 94)'],
      ['--bg-friend-card', 'rgb(255, 255, 255)'],
    ]) {
      expect(await rootVar(page, name), name).toBe(value)
    }

    await page.reload()
    await page.waitForSelector('html.app-mounted')
    expect(await themeAttr(page)).toBe('light')
    expect(await page.evaluate(() => localStorage.getItem('yvo_theme'))).toBe('light')
    await context.close()
  })

  it('the language switch changes title and lang, and survives a reload', async () => {
    const { context, page } = await openFrame()
    expect(await page.title()).toBe('YVO仪表盘')
    await page.click('.dashboard .language-button')
    expect(await page.title()).toBe('YVO Dashboard')
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('en')
    await page.reload()
    await page.waitForSelector('html.app-mounted')
    expect(await page.title()).toBe('YVO Dashboard')
    expect(await page.evaluate(() => localStorage.getItem('yvo_locale'))).toBe('en')
    await page.click('.dashboard .language-button')
    expect(await page.title()).toBe('YVO仪表盘')
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('zh-CN')
    await context.close()
  })

  it.each([
    [768, 'none'],
    [769, 'auto'],
  ])('at %i px the body selection is %s', async (width, selection) => {
    const { context, page } = await openFrame({ width })
    expect(await page.evaluate(() => getComputedStyle(document.body).userSelect)).toBe(selection)
    await context.close()
  })

  it('shows the fallback panel when nothing mounts within 12 s', async () => {
    const context = await ui!.browser.newContext({ viewport: { width: 1200, height: 800 } })
    const page = await context.newPage()
    // The tests' own clock: a pinned run has already set the page's clock to it.
    const t0 = Date.now()
    await page.clock.install({ time: t0 })
    await page.route('**/assets/*.js', (route) => route.abort())
    await page.goto(ui!.url + '/')
    // Freeze the page clock shortly after the guard armed its timer (the exact 12000 ms
    // is checked by the unit test); well before 12 s nothing shows, well after it does.
    await page.clock.pauseAt(t0 + 2000)
    await page.clock.runFor(5000)
    expect(
      await page.evaluate(() => document.documentElement.className + '|' + document.getElementById('legacy-startup-reason')!.innerText),
    ).toBe('|')
    await page.clock.runFor(10_000)
    const shown = await page.evaluate(() => ({
      failed: document.documentElement.classList.contains('startup-failed'),
      reason: document.getElementById('legacy-startup-reason')!.innerText,
      panel: getComputedStyle(document.querySelector('.legacy-webview-fallback[role="alert"]')!).display,
      app: getComputedStyle(document.getElementById('app')!).display,
    }))
    expect(shown.failed).toBe(true)
    expect(shown.reason).toBe('启动阶段：12 秒内未完成界面加载\nAndroid: 否，WebView/Chrome: ' + (await ui!.browser.version()).split('.')[0] + '，模块脚本: 支持')
    expect(shown.panel).toBe('block')
    expect(shown.app).toBe('none')
    if (shotDir) await page.screenshot({ path: path.join(shotDir, 'frame-fallback.png') })
    await context.close()
  })

  it('renders the light and dark frame at 1200x800', async () => {
    const { context, page } = await openFrame()
    expect(await themeAttr(page)).toBe('light')
    if (shotDir) {
      fs.mkdirSync(shotDir, { recursive: true })
      await page.screenshot({ path: path.join(shotDir, 'frame-light.png') })
    }
    await page.click('.dashboard .theme-button')
    expect(await themeAttr(page)).toBe('dark')
    expect(await rootVar(page, '--bg-page')).toBe('rgb(17, 20, 17)')
    const background = await page.evaluate(() => getComputedStyle(document.getElementById('app')!).backgroundColor)
    expect(background).toBe('rgb(17, 20, 17)')
    if (shotDir) {
      // Off the button and past its 0.25 s colour transition, so the picture shows the settled frame.
      await page.mouse.move(600, 700)
      await page.waitForTimeout(400)
      await page.screenshot({ path: path.join(shotDir, 'frame-dark.png') })
    }
    await context.close()
  })
})
