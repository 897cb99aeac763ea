// The APRS secrets through the packaged interface in the real desktop shell, with a
// keyring daemon of this test's own on a private session bus: a passcode and device
// secret typed into the panel go to the keyring, come back after the program is
// started again in the same home, and are found neither in the page's local storage,
// IndexedDB and diagnostic log nor anywhere in the web view's files on disk. Without any
// keyring the program keeps them in its own memory: a page reload keeps them, the next
// start of the program has none.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import { HarnessSuite, harnessResult, pageUntilMounted } from './support/shellHarness'
import { startPrivateKeyring, type PrivateKeyring } from './support/privateKeyring'

// BG5ZZZ's APRS-IS passcode and a device secret of the station's form.
const PASSCODE = '24229'
const SECRET = 'K7Q2M9X4P1LB'

const suite = new HarnessSuite('yvo-keyring-shell-')
let keyring: PrivateKeyring | null = null

beforeAll(async () => {
  suite.setUp()
  keyring = await startPrivateKeyring()
}, 60_000)

afterAll(async () => {
  suite.endRun()
  await keyring?.close()
  suite.removeTmp()
})

/** Bounded waits, the app mounted, and the remote-control page open with its panel. */
const openPanel = `${pageUntilMounted()}
  const app = document.querySelector('#app').__vue_app__
  await app.config.globalProperties.$router.push('/remote-control')
  await until('the APRS panel', () => document.querySelector('.aprs-panel input.passcode'))
  const field = (name) => document.querySelector('.aprs-panel input.' + name)
  const commandsEnabled = () => [...document.querySelectorAll('.aprs-panel .command')].every((b) => !b.disabled)
  const needles = [${JSON.stringify(PASSCODE)}, ${JSON.stringify(SECRET)}]
  const holds = (text) => needles.some((n) => String(text).includes(n))
  // Everything the page keeps: local storage (the diagnostic log among it) and every IndexedDB store.
  const pageStores = async () => {
    const local = Object.keys(localStorage).map((k) => k + '=' + localStorage.getItem(k)).join('\\n')
    const diagnostic = localStorage.getItem('yvo_dashboard_diagnostic_log') ?? ''
    let idb = ''
    const dbs = typeof indexedDB.databases === 'function' ? await indexedDB.databases() : []
    for (const { name } of dbs) {
      const db = await new Promise((resolve, reject) => {
        const open = indexedDB.open(name)
        open.onsuccess = () => resolve(open.result)
        open.onerror = () => reject(open.error)
      })
      for (const store of db.objectStoreNames) {
        const all = await new Promise((resolve) => {
          const req = db.transaction(store).objectStore(store).getAll()
          req.onsuccess = () => resolve(req.result)
          req.onerror = () => resolve([])
        })
        idb += name + '/' + store + ':' + JSON.stringify(all) + '\\n'
      }
      db.close()
    }
    return { localKeys: Object.keys(localStorage).length, dbs: dbs.map((d) => d.name),
      localClean: !holds(local), diagnosticClean: !holds(diagnostic), idbClean: !holds(idb) }
  }
`

/** First start: type the callsign, passcode and secret, and wait until the keyring holds both. */
const typeSecrets = `${openPanel}
  const type = (name, value) => {
    const el = field(name)
    el.focus()
    el.value = value
    el.dispatchEvent(new Event('input', { bubbles: true }))
  }
  type('base-callsign', 'bg5zzz')
  type('passcode', ${JSON.stringify(PASSCODE)})
  type('device-secret', ${JSON.stringify(SECRET)})
  const inKeyring = async (name) => (await window.shellBridge.invoke('secret_get', { name }))?.value ?? null
  await until('both secrets in the keyring', async () =>
    (await inKeyring('aprs_passcode')) === ${JSON.stringify(PASSCODE)} &&
    (await inKeyring('aprs_device_secret')) === ${JSON.stringify(SECRET)})
  const aprs = app.config.globalProperties.$pinia._s.get('aprs')
  return { mycall: aprs.mycall, tocall: aprs.tocall, passcodeType: field('passcode').type,
    secretType: field('device-secret').type, commandsEnabled: commandsEnabled(), ...(await pageStores()) }
`

/** Second start in the same home: the panel gets both back from the keyring. */
const readBack = `${openPanel}
  await until('the passcode back from the keyring', () => field('passcode').value !== '')
  const eye = (name) => field(name).parentElement.querySelector('button.eye')
  return { passcodeBack: field('passcode').value === ${JSON.stringify(PASSCODE)},
    secretBack: field('device-secret').value === ${JSON.stringify(SECRET)},
    passcodeType: field('passcode').type, eyeDisabled: eye('passcode').disabled && eye('device-secret').disabled,
    callsign: field('base-callsign').value, commandsEnabled: commandsEnabled(), ...(await pageStores()) }
`

/** Without a keyring: type both, wait until the shell holds them, then reload the page. */
const typeThenReload = typeSecrets.replace(
  '  return { mycall',
  '  setTimeout(() => location.reload(), 500)\n  return { mycall',
)

/** After the reload (or the next start): what the panel and the shell give back, after a while to load. */
const readWithoutKeyring = `${openPanel}
  await until('the passcode back', () => field('passcode').value !== '', 8000).catch(() => {})
  const inShell = async (name) => (await window.shellBridge.invoke('secret_get', { name }))?.value ?? null
  // Compared here, so the values never reach the run's output.
  const seen = (value, expected) => (value === expected ? 'same' : value ? 'other' : 'none')
  return { passcode: seen(field('passcode').value, ${JSON.stringify(PASSCODE)}),
    secret: seen(field('device-secret').value, ${JSON.stringify(SECRET)}),
    shellPasscode: seen(await inShell('aprs_passcode'), ${JSON.stringify(PASSCODE)}),
    shellSecret: seen(await inShell('aprs_device_secret'), ${JSON.stringify(SECRET)}) }
`

/** Every file under dir holding one of the texts, as UTF-8 or as UTF-16 (WebKit's local storage). */
function filesHolding(dir: string, texts: string[]): string[] {
  const patterns = texts.flatMap((t) => [Buffer.from(t, 'utf8'), Buffer.from(t, 'utf16le')])
  const found: string[] = []
  const walk = (d: string) => {
    if (!fs.existsSync(d)) return
    for (const entry of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, entry.name)
      if (entry.isDirectory()) walk(p)
      else if (entry.isFile() && patterns.some((pat) => fs.readFileSync(p).includes(pat))) found.push(p)
    }
  }
  walk(dir)
  return found
}

describe('APRS secrets in the desktop shell', () => {
  it('without a keyring: both survive a page reload, and the next start of the program has none', async () => {
    // A session bus address that leads nowhere: libsecret cannot reach any keyring.
    const env = { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/yvo-no-session-bus' }
    const first = await suite.run([typeThenReload, readWithoutKeyring], { env, args: [], boundMs: 90_000 })
    const typed = harnessResult(first, 1) as Record<string, unknown>
    expect(typed).toMatchObject({ mycall: 'BG5ZZZ-7', localClean: true, idbClean: true })
    expect(harnessResult(first, 2)).toEqual({ passcode: 'same', secret: 'same', shellPasscode: 'same', shellSecret: 'same' })

    const second = await suite.run(readWithoutKeyring, { env, args: [], home: first.home, boundMs: 90_000 })
    expect(harnessResult(second)).toEqual({ passcode: 'none', secret: 'none', shellPasscode: 'none', shellSecret: 'none' })
    for (const sub of ['data', 'cache', 'config']) expect(filesHolding(path.join(first.home, sub), [PASSCODE, SECRET])).toEqual([])
    for (const run of [first, second]) {
      expect(run.out + run.err).not.toContain(PASSCODE)
      expect(run.out + run.err).not.toContain(SECRET)
    }
  }, 200_000)

  it('a typed passcode goes to the keyring, survives a restart, and is kept nowhere in the page or its files', async () => {
    const env = { DBUS_SESSION_BUS_ADDRESS: keyring!.busAddress }
    const first = await suite.run(typeSecrets, { env, args: [], boundMs: 90_000 })
    const typed = harnessResult(first) as Record<string, unknown>
    expect(typed).toMatchObject({
      mycall: 'BG5ZZZ-7',
      tocall: 'BG5ZZZ-0',
      passcodeType: 'password',
      secretType: 'password',
      commandsEnabled: true,
      localClean: true,
      diagnosticClean: true,
      idbClean: true,
    })
    expect(typed.localKeys).toBeGreaterThan(0)

    const second = await suite.run(readBack, { env, args: [], home: first.home, boundMs: 90_000 })
    const back = harnessResult(second) as Record<string, unknown>
    expect(back).toMatchObject({
      passcodeBack: true,
      secretBack: true,
      passcodeType: 'password',
      eyeDisabled: true,
      callsign: 'BG5ZZZ',
      commandsEnabled: true,
      localClean: true,
      diagnosticClean: true,
      idbClean: true,
    })

    // The web view's data, cache and config (the page scripts themselves sit beside them). The
    // stored callsigns are found there, so the search does see what the page keeps on disk.
    expect(filesHolding(path.join(first.home, 'data'), ['BG5ZZZ-7']).some((f) => f.includes('localstorage'))).toBe(true)
    for (const sub of ['data', 'cache', 'config']) expect(filesHolding(path.join(first.home, sub), [PASSCODE, SECRET])).toEqual([])
    for (const run of [first, second]) {
      expect(run.out + run.err).not.toContain(PASSCODE)
      expect(run.out + run.err).not.toContain(SECRET)
    }
  }, 200_000)
})
