// Notices as they leave, in headless Chromium: the interface's own notices on the main-layout
// test page, served on loopback. The same cases run in the shell's WebKitGTK in noticesShell.test.ts.
import { afterAll, beforeAll, describe, it } from 'vitest'
import { buildConfiguredPage } from './support/testPage'
import { mainHarnessConfig, serveWithChromium, type ServedPage } from './support/servedPage'
import { expectNoticeLeftInPlace, noticeLeaveCases, noticeLeaveScript, type NoticeLeave } from './support/noticeLeave'

let ui: ServedPage | null = null

beforeAll(async () => {
  ui = await serveWithChromium(await buildConfiguredPage('yvo-notices-e2e-', mainHarnessConfig))
}, 120_000)

afterAll(async () => {
  await ui?.close()
})

describe('notices in Chromium', () => {
  it.for(noticeLeaveCases)('$name: keeps its size and place while it leaves', async (c) => {
    const context = await ui!.browser.newContext({ viewport: { width: 1200, height: 800 } })
    const page = await context.newPage()
    await page.goto(ui!.url + '/logs')
    const [measured] = (await page.evaluate(`(async () => {${noticeLeaveScript([c])}})()`)) as NoticeLeave[]
    await context.close()
    expectNoticeLeftInPlace(c, measured)
  })
})
