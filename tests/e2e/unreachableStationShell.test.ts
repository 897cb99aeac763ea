// A station that refuses, in the real desktop shell under Xvfb: a user who works with a
// simulated station adds an address where nothing listens. WebKitGTK ends such a socket
// with an error and no close event; the card and the dashboard must still say at once
// that the station cannot be reached, and the dashboard's header must not keep naming
// the station the user came from. The same for an address the web view cannot make a
// socket URL of at all (999.1.1.1 passes the address check as a host name): creating
// the socket throws, and no socket event ever comes.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import net from 'node:net'
import { HarnessSuite, harnessResult, pageUntilMounted } from './support/shellHarness'
import { startSim, type Sim } from './support/sim'

const suite = new HarnessSuite('yvo-unreachable-shell-')
let sim: Sim | null = null

/** A loopback port that was just free: nothing listens there. */
async function freePort(): Promise<number> {
  const server = net.createServer()
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const port = (server.address() as net.AddressInfo).port
  await new Promise<void>((resolve) => server.close(() => resolve()))
  return port
}

beforeAll(async () => {
  suite.setUp()
  sim = await startSim({ callsign: 'BG5ZZZ', contacts: 3, relays: 3, pinned: 1 })
}, 60_000)

afterAll(async () => {
  suite.endRun()
  await sim?.stop()
  suite.removeTmp()
})

const helpers = `
  const $ = (selector) => document.querySelector(selector)
  const text = (selector) => $(selector)?.textContent?.trim() ?? ''
  const click = async (selector) => (await until(selector, () => $(selector))).click()
  const type = async (selector, value) => {
    const field = await until(selector, () => $(selector))
    field.focus()
    field.value = value
    field.dispatchEvent(new Event('input', { bubbles: true }))
  }
  const addAddress = async (host) => {
    await click('.add-address')
    await type('.address-host', host)
    await click('.dialog-confirm')
  }
`

/** First load: the user adds the station; its first synchronisation into the empty log reloads the page. */
function addStation(host: string): string {
  return `${pageUntilMounted()}${helpers}
    await until('dashboard', () => location.pathname === '/dashboard' && $('.dashboard .top-bar'))
    await click('.dashboard .top-bar button[title="设置"]')
    await until('settings page', () => $('.settings-page'))
    await addAddress(${JSON.stringify(host)})
    await until('the station with its user', () => $('.address-card.active .card-user'), 30000)
    await new Promise((r) => setTimeout(r, 60000))
    return 'the page was not reloaded'
  `
}

/**
 * Second load: the station's log is in; then the address where nothing listens, which
 * must show unreachable on its card within `withinMs` of the add.
 */
function addRefusingAddress(host: string, withinMs = 8000): string {
  return `${pageUntilMounted()}${helpers}
    if (location.pathname !== '/dashboard') await click('.app-header .home')
    const line = () => text('.connection-line')
    const link = () => text('[data-test="link-state"]')
    await until('the station on the dashboard', () => line() === 'BG5ZZZ 正在守听' && link() === 'YVO 已连接', 30000)
    const before = { line: line(), link: link() }

    await click('.dashboard .top-bar button[title="设置"]')
    await until('settings page', () => $('.settings-page'))
    const cardLink = () => text('.address-card.active [data-test="card-link"]')
    await addAddress(${JSON.stringify(host)})
    const added = performance.now()
    // By default well past the 2 s a refusal takes, yet short of the events socket's 12 s opening guard.
    await until('the refused station on its card', () => cardLink().startsWith('无法连接'), ${withinMs})
    const unreachableAfterMs = Math.round(performance.now() - added)
    const card = { url: text('.address-card.active .card-url'), link: cardLink() }

    await click('.app-header .home')
    await until('the dashboard', () => $('[data-test="link-state"]'))
    // The web view's own words when it cannot parse the events URL, if it cannot.
    let urlRefusal = ''
    try {
      new URL('ws://' + ${JSON.stringify(host)} + '/events')
    } catch (err) {
      urlRefusal = err.message
    }
    return { before, card, unreachableAfterMs, dashboard: { line: line(), link: link() }, urlRefusal }
  `
}

describe('a station that refuses, in the desktop shell', () => {
  it('shows it cannot be reached, with the connect-failure text, and the header names it, not the previous station', async () => {
    const refusing = '127.0.0.1:' + (await freePort())
    const run = await suite.run([addStation(sim!.stationUrl), addRefusingAddress(refusing)], { args: [], boundMs: 150_000 })
    const r = harnessResult(run, 2) as {
      before: { line: string; link: string }
      card: { url: string; link: string }
      unreachableAfterMs: number
      dashboard: { line: string; link: string }
    }
    const failed = 'WebSocket connection failed: ws://' + refusing + '/events'
    expect(r.before).toEqual({ line: 'BG5ZZZ 正在守听', link: 'YVO 已连接' })
    expect(r.card).toEqual({ url: 'ws://' + refusing, link: '无法连接：' + failed })
    expect(r.dashboard).toEqual({ line: 'YVO 正在守听', link: 'YVO 无法连接：' + failed })
    console.log(`[unreachable] the refused station showed as unreachable ${r.unreachableAfterMs} ms after it was added`)
  }, 200_000)

  it("shows an address the web view cannot make a socket URL of unreachable within 3 s, with the web view's reason", async () => {
    const malformed = '999.1.1.1'
    const run = await suite.run([addStation(sim!.stationUrl), addRefusingAddress(malformed, 3000)], { args: [], boundMs: 150_000 })
    const r = harnessResult(run, 2) as {
      before: { line: string; link: string }
      card: { url: string; link: string }
      unreachableAfterMs: number
      dashboard: { line: string; link: string }
      urlRefusal: string
    }
    expect(r.urlRefusal).not.toBe('')
    expect(r.before).toEqual({ line: 'BG5ZZZ 正在守听', link: 'YVO 已连接' })
    expect(r.card).toEqual({ url: 'ws://' + malformed, link: '无法连接：' + r.urlRefusal })
    expect(r.dashboard).toEqual({ line: 'YVO 正在守听', link: 'YVO 无法连接：' + r.urlRefusal })
    console.log(`[unreachable] ${malformed} showed as unreachable ${r.unreachableAfterMs} ms after it was added: "${r.urlRefusal}"`)
  }, 200_000)
})
