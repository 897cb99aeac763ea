// The APRS secrets through the packaged interface in the real desktop shell, with a
// keyring daemon of this test's own on a private session bus: a passcode and device
// secret typed into the panel go to the keyring, come back after the program is
// started again in the same home, and are found neither in the page's local storage,
// IndexedDB and diagnostic log nor anywhere in the web view's files on disk. Without any
// keyring the program keeps them in its own memory: a page reload keeps them, the next
// start of the program has none. Typed a character at a time, a secret reaches the
// keyring once, after the typing paused or when the window closed, as the keyring's
// calls on the bus show; where no keyring exists yet, its prompts come only then.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import fs from 'node:fs'
import path from 'node:path'
import { HarnessSuite, harnessResult, pageUntilMounted } from './support/shellHarness'
import { startPrivateKeyring, type PrivateKeyring } from './support/privateKeyring'
import { watchKeyringCalls, type KeyringCalls } from './support/keyringCalls'
import { startSim, type Sim } from './support/sim'
import { until as waitUntil } from './support/wait'

// BG5ZZZ's APRS-IS passcode and a device secret of the station's form.
const PASSCODE = '24229'
const SECRET = 'K7Q2M9X4P1LB'
const NEXT_SECRET = 'M3X8K2Q7P4ZA'

const suite = new HarnessSuite('yvo-keyring-shell-')
let keyring: PrivateKeyring | null = null
let calls: KeyringCalls | null = null

beforeAll(async () => {
  suite.setUp()
  keyring = await startPrivateKeyring()
  calls = await watchKeyringCalls(keyring.busAddress)
}, 60_000)

afterAll(async () => {
  suite.endRun()
  await calls?.close()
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

/**
 * The keyring's calls as the bus carried them (`calls()`, `written(name)`), the shell's answer
 * for a secret (`inShell`), a field set at once (`put`), and `typeEach`: a secret typed a
 * character at a time, each as soon as the shell answers the one before (well inside the
 * pause), answering how many characters the shell held in turn.
 */
const typing = (callsUrl: string) => `
  const calls = async () => (await fetch(${JSON.stringify(callsUrl)}, { cache: 'no-store' })).json()
  const written = async (name) => (await calls()).writes[name] ?? 0
  const inShell = async (name) => (await window.shellBridge.invoke('secret_get', { name }))?.value ?? null
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
  const put = (name, value) => {
    const el = field(name)
    el.focus()
    el.value = value
    el.dispatchEvent(new Event('input', { bubbles: true }))
  }
  const typeEach = async (name, secretName, text) => {
    const el = field(name)
    el.focus()
    let held = 0
    for (const ch of text) {
      el.value += ch
      el.dispatchEvent(new Event('input', { bubbles: true }))
      const end = Date.now() + 5000
      while ((await inShell(secretName)) !== el.value && Date.now() < end) await sleep(10)
      if ((await inShell(secretName)) === el.value) held += 1
    }
    return held
  }
`

/** The secret typed a character at a time, then the keyring watched until it has it and a while after. */
const typeThenPause = (callsUrl: string) => `${openPanel}${typing(callsUrl)}
  const aprs = app.config.globalProperties.$pinia._s.get('aprs')
  put('base-callsign', 'bg5zzz')
  put('passcode', ${JSON.stringify(PASSCODE)})
  await until('the passcode in the keyring', async () => (await written('aprs_passcode')) > 0)
  const held = await typeEach('device-secret', 'aprs_device_secret', ${JSON.stringify(SECRET)})
  const whileTyping = await written('aprs_device_secret')
  await until('the secret in the keyring', async () => (await written('aprs_device_secret')) > 0)
  // Twice the pause more: nothing else goes.
  await sleep(2000)
  const after = await calls()
  return { held, whileTyping, secretWrites: after.writes.aprs_device_secret, passcodeWrites: after.writes.aprs_passcode,
    prompts: after.prompts, fieldKept: field('device-secret').value === ${JSON.stringify(SECRET)},
    storeKept: aprs.secret === ${JSON.stringify(SECRET)},
    shellLatest: (await inShell('aprs_device_secret')) === ${JSON.stringify(SECRET)} }
`

/** The secret typed a character at a time, and the window closed as soon as the shell holds the last. */
const typeThenClose = (callsUrl: string) => `${openPanel}${typing(callsUrl)}
  put('base-callsign', 'bg5zzz')
  put('passcode', ${JSON.stringify(PASSCODE)})
  const held = await typeEach('device-secret', 'aprs_device_secret', ${JSON.stringify(NEXT_SECRET)})
  return { held, beforeClose: await written('aprs_device_secret') }
`

/** The next start: what the panel got back from the keyring. */
const secretBack = (secret: string) => `${openPanel}
  await until('the secret back from the keyring', () => field('device-secret').value !== '')
  return { passcodeBack: field('passcode').value === ${JSON.stringify(PASSCODE)},
    secretBack: field('device-secret').value === ${JSON.stringify(secret)} }
`

/**
 * A station whose callsign the panel takes: the page opens the control page, has the two
 * secrets typed a character at a time, waits out the pause, and opens the page again.
 */
const typeWhereNoKeyringExists = (callsUrl: string, stationUrl: string) => `${openPanel}${typing(callsUrl)}
  const router = app.config.globalProperties.$router
  const settings = app.config.globalProperties.$pinia._s.get('settings')
  await settings.addYvoAddress('模拟台', ${JSON.stringify(stationUrl)}, 'ws')
  // The layout starts its connections from the stored book when it mounts.
  const openControlPage = async () => {
    await router.push('/nowhere-' + Date.now())
    await until('the layout gone', () => !document.querySelector('.main-layout'))
    await router.push('/remote-control')
    await until('the station callsign in the panel', () => field('base-callsign')?.value === 'BG5ZZZ', 30000)
  }
  await openControlPage()
  await sleep(2500)
  const atFirstOpen = (await calls()).prompts
  const heldPasscode = await typeEach('passcode', 'aprs_passcode', ${JSON.stringify(PASSCODE)})
  const heldSecret = await typeEach('device-secret', 'aprs_device_secret', ${JSON.stringify(SECRET)})
  const whileTyping = (await calls()).prompts
  await until('the keyring asking', async () => (await calls()).prompts > 0)
  await sleep(2000)
  const afterPause = (await calls()).prompts
  await openControlPage()
  await until('the secrets back in the panel', () => field('device-secret').value !== '')
  await sleep(2500)
  return { atFirstOpen, heldPasscode, heldSecret, whileTyping, afterPause,
    atReopen: (await calls()).prompts - afterPause,
    passcodeKept: field('passcode').value === ${JSON.stringify(PASSCODE)},
    secretKept: field('device-secret').value === ${JSON.stringify(SECRET)},
    shellLatest: (await inShell('aprs_device_secret')) === ${JSON.stringify(SECRET)} }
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

  it('a secret typed a character at a time reaches the keyring once, after the typing paused', async () => {
    const env = { DBUS_SESSION_BUS_ADDRESS: keyring!.busAddress }
    calls!.reset()
    const first = await suite.run(typeThenPause(calls!.url), { env, args: [], boundMs: 90_000 })
    expect(harnessResult(first)).toEqual({
      held: 12,
      whileTyping: 0,
      secretWrites: 1,
      // Saved again with every character of the secret, the passcode is not written again.
      passcodeWrites: 1,
      prompts: 0,
      fieldKept: true,
      storeKept: true,
      shellLatest: true,
    })
    const second = await suite.run(secretBack(SECRET), { env, args: [], home: first.home, boundMs: 90_000 })
    expect(harnessResult(second)).toEqual({ passcodeBack: true, secretBack: true })
    for (const run of [first, second]) expect(run.out + run.err).not.toContain(SECRET)
  }, 200_000)

  it('a secret typed just before the window closes is written as the program ends', async () => {
    const env = { DBUS_SESSION_BUS_ADDRESS: keyring!.busAddress }
    calls!.reset()
    const first = await suite.run(typeThenClose(calls!.url), { env, args: [], boundMs: 90_000 })
    expect(harnessResult(first)).toEqual({ held: 12, beforeClose: 0 })
    expect(first.code).toBe(0)
    // The monitor may print the call a moment after the program ended.
    await waitUntil(() => calls!.counts().writes.aprs_device_secret, 'the write at exit on the bus', 5000)
    expect(calls!.counts().writes.aprs_device_secret).toBe(1)
    const second = await suite.run(secretBack(NEXT_SECRET), { env, args: [], home: first.home, boundMs: 90_000 })
    expect(harnessResult(second)).toEqual({ passcodeBack: true, secretBack: true })
    for (const run of [first, second]) expect(run.out + run.err).not.toContain(NEXT_SECRET)
  }, 200_000)

  it('where no keyring exists yet, the keyring asks only once typing paused, and not when the page opens', async () => {
    const bare = await startPrivateKeyring(30_000, { loginKeyring: false })
    let bareCalls: KeyringCalls | null = null
    let sim: Sim | null = null
    try {
      bareCalls = await watchKeyringCalls(bare.busAddress)
      sim = await startSim({ callsign: 'BG5ZZZ', contacts: 0, relays: 2, pinned: 1 })
      const env = { DBUS_SESSION_BUS_ADDRESS: bare.busAddress }
      const run = await suite.run(typeWhereNoKeyringExists(bareCalls.url, sim.stationUrl), { env, args: [], boundMs: 120_000 })
      expect(harnessResult(run)).toEqual({
        atFirstOpen: 0,
        heldPasscode: 5,
        heldSecret: 12,
        whileTyping: 0,
        // One prompt, for the first write. Nobody answers it here (there is no display to show
        // it on), which leaves the keyring out of reach: the run keeps both secrets in its memory
        // and asks no more.
        afterPause: 1,
        // The page saves the secrets it read back as they were: nothing to write, nothing to ask.
        atReopen: 0,
        passcodeKept: true,
        secretKept: true,
        shellLatest: true,
      })
      expect(run.out + run.err).not.toContain(SECRET)
    } finally {
      suite.endRun()
      await sim?.stop()
      await bareCalls?.close()
      await bare.close()
    }
  }, 240_000)
})
