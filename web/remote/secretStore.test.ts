import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { SecretStore, SECRET_NAMES, SECRET_STORE_UNAVAILABLE, resetSecretStore } from './secretStore'
import { APRS_STORAGE_KEYS, loadAprsParams, saveAprsParams } from './aprsStorage'

const PASSCODE = '17575'
const SECRET = 'ABCDEF123456'

interface Call {
  command: string
  args: Record<string, unknown>
}

/** A stand-in for the shell's secret commands; `unavailable` answers as a machine without a keyring. */
function fakeShell(opts: { unavailable?: boolean; slowSet?: boolean } = {}) {
  const keyring = new Map<string, string>()
  const calls: Call[] = []
  const releases: (() => void)[] = []
  const bridge = {
    async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
      calls.push({ command, args })
      if (opts.unavailable) throw new Error(SECRET_STORE_UNAVAILABLE)
      const name = String(args.name)
      if (name !== SECRET_NAMES.passcode && name !== SECRET_NAMES.deviceSecret) throw new Error('bad name')
      if (command === 'secret_get') return { value: keyring.get(name) ?? null }
      if (command === 'secret_set') {
        if (opts.slowSet) await new Promise<void>((r) => releases.push(r))
        keyring.set(name, String(args.value))
        return { ok: true }
      }
      if (command === 'secret_delete') {
        keyring.delete(name)
        return { ok: true }
      }
      throw new Error('unknown command')
    },
  }
  return { keyring, calls, releases, bridge }
}

function installShell(bridge: unknown) {
  const g = globalThis as unknown as Record<string, unknown>
  g.desktopShellFlag = true
  g.shellBridge = bridge
}

function localStorageText(): string {
  const parts: string[] = []
  for (let i = 0; i < localStorage.length; i++) {
    const key = localStorage.key(i) as string
    parts.push(key + '=' + localStorage.getItem(key))
  }
  return parts.join('\n')
}

function expectNoSecretInLocalStorage() {
  const all = localStorageText()
  expect(all).not.toContain(PASSCODE)
  expect(all).not.toContain(SECRET)
}

beforeEach(() => {
  localStorage.clear()
  resetSecretStore()
})

afterEach(() => {
  const g = globalThis as unknown as Record<string, unknown>
  delete g.desktopShellFlag
  delete g.shellBridge
  resetSecretStore()
})

describe('protected storage with a working keyring', () => {
  it('keeps the secrets in the keyring and only the callsigns in local storage', async () => {
    const shell = fakeShell()
    installShell(shell.bridge)
    await saveAprsParams({ mycall: 'BG7ABC-7', passcode: PASSCODE, secret: SECRET, tocall: 'BG7ABC-0' })
    expect(shell.keyring.get('aprs_passcode')).toBe(PASSCODE)
    expect(shell.keyring.get('aprs_device_secret')).toBe(SECRET)
    expectNoSecretInLocalStorage()
    expect(JSON.parse(localStorage.getItem(APRS_STORAGE_KEYS.params) as string)).toEqual({
      mycall: 'BG7ABC-7',
      tocall: 'BG7ABC-0',
    })

    resetSecretStore() // a new page load: nothing held in memory
    expect(await loadAprsParams()).toEqual({ mycall: 'BG7ABC-7', passcode: PASSCODE, secret: SECRET, tocall: 'BG7ABC-0' })
  })

  it('an emptied field removes the keyring item', async () => {
    const shell = fakeShell()
    installShell(shell.bridge)
    await saveAprsParams({ mycall: 'A', passcode: PASSCODE, secret: SECRET, tocall: '' })
    await saveAprsParams({ mycall: 'A', passcode: '', secret: SECRET, tocall: '' })
    expect(shell.keyring.has('aprs_passcode')).toBe(false)
    expect(shell.calls.some((c) => c.command === 'secret_delete' && c.args.name === 'aprs_passcode')).toBe(true)
  })

  it('merges keystroke saves so the newest value lands last', async () => {
    const shell = fakeShell({ slowSet: true })
    installShell(shell.bridge)
    const store = new SecretStore()
    const writes = ['1', '17', '175', '1757', '17575'].map((v) => store.set('aprs_passcode', v))
    // The first write is in flight; the rest wait and only the newest is written after it.
    await vi.waitFor(() => expect(shell.releases).toHaveLength(1))
    shell.releases.shift()!()
    await vi.waitFor(() => expect(shell.releases).toHaveLength(1))
    shell.releases.shift()!()
    await Promise.all(writes)
    const values = shell.calls.filter((c) => c.command === 'secret_set').map((c) => c.args.value)
    expect(values).toEqual(['1', '17575'])
    expect(shell.keyring.get('aprs_passcode')).toBe('17575')
  })

  it('a read waits for a queued write', async () => {
    const shell = fakeShell({ slowSet: true })
    installShell(shell.bridge)
    const store = new SecretStore()
    void store.set('aprs_device_secret', SECRET)
    const read = store.get('aprs_device_secret')
    await vi.waitFor(() => expect(shell.releases).toHaveLength(1))
    shell.releases.shift()!()
    expect(await read).toBe(SECRET)
  })
})

describe('protected storage without a keyring', () => {
  it.each([
    ['desktop shell, keyring unavailable', true],
    ['plain browser', false],
  ])('%s: values stay in memory for this run, with a warning', async (_label, inShell) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const shell = fakeShell({ unavailable: true })
    if (inShell) installShell(shell.bridge)
    await saveAprsParams({ mycall: 'BG7ABC-7', passcode: PASSCODE, secret: SECRET, tocall: 'BG7ABC-0' })
    expectNoSecretInLocalStorage()
    expect(await loadAprsParams()).toEqual({ mycall: 'BG7ABC-7', passcode: PASSCODE, secret: SECRET, tocall: 'BG7ABC-0' })
    expect(warn).toHaveBeenCalledWith(expect.stringMatching(/^\[SecretStore\] /))
    for (const call of warn.mock.calls) {
      expect(call.join(' ')).not.toContain(PASSCODE)
      expect(call.join(' ')).not.toContain(SECRET)
    }
    // Once the keyring has said it is unavailable, it is not asked again this run.
    const asked = shell.calls.length
    await saveAprsParams({ mycall: 'BG7ABC-7', passcode: '1', secret: SECRET, tocall: '' })
    expect(shell.calls.length).toBe(asked)

    resetSecretStore() // the next run starts without them
    const next = await loadAprsParams()
    expect(next?.passcode).toBe('')
    expect(next?.secret).toBe('')
  })
})

describe('legacy record with the secrets in clear', () => {
  const legacy = JSON.stringify({ mycall: 'BG7ABC-7', passcode: PASSCODE, secret: SECRET, tocall: 'BG7ABC-0' })

  it.each([
    ['working keyring', false],
    ['unavailable keyring', true],
  ])('is read, moved and rewritten without them (%s)', async (_label, unavailable) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const shell = fakeShell({ unavailable })
    installShell(shell.bridge)
    localStorage.setItem(APRS_STORAGE_KEYS.params, legacy)
    expect(await loadAprsParams()).toEqual({ mycall: 'BG7ABC-7', passcode: PASSCODE, secret: SECRET, tocall: 'BG7ABC-0' })
    expectNoSecretInLocalStorage()
    expect(JSON.parse(localStorage.getItem(APRS_STORAGE_KEYS.params) as string)).toEqual({
      mycall: 'BG7ABC-7',
      tocall: 'BG7ABC-0',
    })
    if (!unavailable) {
      expect(shell.keyring.get('aprs_passcode')).toBe(PASSCODE)
      expect(shell.keyring.get('aprs_device_secret')).toBe(SECRET)
    }
  })
})
