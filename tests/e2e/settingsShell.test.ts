// A new user in the real desktop shell, with an empty profile, using only clicks and
// typing: opens the settings page from the dashboard's header, adds the simulated
// station's address, goes back to the dashboard and sees the station's current
// speaker, then previews the station's own web page in the settings page's frame.
// The shell serves the interface packaged into it at build time, under an Xvfb
// display of its own.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import { shotDirFor } from './support/shots'
import { HarnessSuite, harnessResult, pageUntilMounted } from './support/shellHarness'
import { startSim, type Sim } from './support/sim'
import { sleep } from './support/wait'

// The screenshot goes to docs/ only when asked (YVO_SETTINGS_SHOT_DIR=docs), so test runs leave the tree clean.
let shotDir = ''

const suite = new HarnessSuite('yvo-settings-shell-')
let sim: Sim | null = null

beforeAll(async () => {
  suite.setUp()
  shotDir = shotDirFor('YVO_SETTINGS_SHOT_DIR', suite.tmp)
  sim = await startSim({ callsign: 'BG1ABC', contacts: 0, relays: 3, pinned: 1 })
}, 60_000)

afterAll(async () => {
  suite.endRun()
  await sim?.stop()
  suite.removeTmp()
})

const openEventsSockets = () => sim!.openSockets('/events')

/** Clicks and typing as a user does them, each after a bounded wait for its element. */
function userScript(host: string): string {
  return `${pageUntilMounted()}
    const $ = (selector) => document.querySelector(selector)
    const text = (selector) => $(selector)?.textContent?.trim() ?? ''
    const click = async (selector) => (await until(selector, () => $(selector))).click()
    const type = async (selector, value) => {
      const field = await until(selector, () => $(selector))
      field.focus()
      field.value = ''
      for (const ch of value) {
        field.value += ch
        field.dispatchEvent(new Event('input', { bubbles: true }))
      }
    }

    // The program opens on the dashboard; the settings button sits in its header.
    await until('dashboard', () => location.pathname === '/dashboard' && $('.dashboard .top-bar'))
    await click('.dashboard .top-bar button[title="设置"]')
    await until('settings page', () => $('.settings-page'))
    const emptyText = text('.empty-text')

    await click('.add-address')
    const help = text('.field-help')
    // In the desktop shell a .local name as a LAN address is refused with the advice to use the IP.
    await type('.address-host', 'yvo-station.local')
    await click('.dialog-confirm')
    const localError = text('.field-error')
    await type('.address-name', '模拟台站')
    await type('.address-host', ${JSON.stringify(host)})
    await click('.dialog-confirm')
    await until('the station connected with its user', () => $('.address-card.active .card-user'), 30000)
    const card = { url: text('.address-card .card-url'), callsign: text('.user-callsign'), uid: text('.user-uid') }

    // Back to the dashboard through the header: the station's speaker is the current call.
    await click('.app-header .home')
    const current = () => text('[data-test="current-callsign"]')
    await until('the speaker on the dashboard', () => current() === 'BA1SPK', 30000)
    const speaker = current()

    // The station's own page in the preview frame: a page of another origin fills it.
    await click('.dashboard .top-bar button[title="设置"]')
    await click('.address-card .open-yvo')
    const frame = await until('preview frame', () => $('iframe.preview-frame'))
    await until('the station page in the frame', () => frame.contentDocument === null, 20000)
    await new Promise((r) => setTimeout(r, 800))
    return {
      emptyText, help, localError, card, speaker,
      frame: { src: frame.getAttribute('src'), sandbox: frame.getAttribute('sandbox'), referrer: frame.getAttribute('referrerpolicy') },
      path: location.pathname,
    }
  `
}

describe('settings page in the desktop shell', () => {
  it('a new user adds the station by clicks and typing, sees its speaker, and previews its page', async () => {
    const shot = path.join(shotDir, 'settings-shell-preview.png')
    let finished = false
    const run = suite.run(userScript(sim!.stationUrl), {
      args: ['--screenshot', shot],
      boundMs: 100_000,
    }).finally(() => {
      finished = true
    })
    // The station speaks for as long as the program listens to it.
    while (!finished) {
      if ((await openEventsSockets()) > 0) await sim!.pushEvents([{ callsign: 'BA1SPK', isSpeaking: true }])
      await sleep(500)
    }
    const result = await run
    const r = harnessResult(result) as Record<string, unknown>
    expect(r.emptyText).toBe('暂无YVO地址，点击上方"添加地址"按钮添加')
    expect(r.help).toMatch(/^Windows 桌面版建议填写 YVO 的局域网 IP。/)
    expect(r.localError).toContain('这类 .local 地址。请在 YVO 设备或路由器里查看局域网 IP')
    expect(r.card).toEqual({ url: 'ws://' + sim!.stationUrl, callsign: 'BG1ABC', uid: 'UID: 10086' })
    expect(r.speaker).toBe('BA1SPK')
    expect(r.path).toBe('/settings')
    const frame = r.frame as { src: string; sandbox: string; referrer: string }
    expect(frame.src).toMatch(new RegExp('^http://' + sim!.stationUrl.replace(/\./g, '\\.') + '\\?_t=\\d+$'))
    expect(frame.referrer).toBe('no-referrer')
    expect(frame.sandbox).toBe('allow-scripts allow-forms allow-same-origin allow-popups')
    // The station served its page to the frame: the shell's policy let it through.
    const pages = (await sim!.log()).requests.filter((q) => q.kind === '/')
    expect(pages.map((q) => q.data.method)).toEqual(['GET'])
    expect(String(pages[0].data.target)).toMatch(/^\/\?_t=\d+$/)
    expect(result.out).toContain('SCREENSHOT ok')
    expect(fs.statSync(shot).size).toBeGreaterThan(1000)
  }, 150_000)
})
