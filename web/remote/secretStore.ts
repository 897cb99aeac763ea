// Protected storage for the APRS-IS passcode and the device secret. In the desktop
// shell they go to the user's keyring through the shell's secret commands; where no
// keyring answers (and in a plain browser) they are kept in memory for this run only.
// They are never written to local storage.

export const SECRET_NAMES = {
  passcode: 'aprs_passcode',
  deviceSecret: 'aprs_device_secret',
} as const

export type SecretName = (typeof SECRET_NAMES)[keyof typeof SECRET_NAMES]

/** The error text the shell answers when no keyring can be reached. */
export const SECRET_STORE_UNAVAILABLE = 'secret store unavailable'

interface ShellBridgeLike {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>
}

interface ShellGlobals {
  desktopShellFlag?: unknown
  shellBridge?: ShellBridgeLike
}

function shellBridge(): ShellBridgeLike | null {
  const g = globalThis as unknown as ShellGlobals
  if (g.desktopShellFlag === true && g.shellBridge && typeof g.shellBridge.invoke === 'function') {
    return g.shellBridge
  }
  return null
}

function errorText(err: unknown): string {
  if (err instanceof Error) return err.message
  if (typeof err === 'string') return err
  if (err && typeof err === 'object' && 'message' in err) return String((err as { message: unknown }).message)
  return String(err)
}

export class SecretStore {
  /** Values held for this run when the keyring is out of reach. */
  private readonly memory = new Map<SecretName, string>()
  private keyringUnavailable = false
  private warned = false
  /** Newest value waiting to be written, per name (null = delete). */
  private readonly pending = new Map<SecretName, string | null>()
  private readonly flushing = new Map<SecretName, Promise<void>>()

  constructor(private readonly bridge: () => ShellBridgeLike | null = shellBridge) {}

  /** Where the values currently go: the keyring, or memory for this run. */
  get mode(): 'keyring' | 'memory' {
    return this.bridge() && !this.keyringUnavailable ? 'keyring' : 'memory'
  }

  async get(name: SecretName): Promise<string | null> {
    // A read waits for queued writes so it never sees a value older than the last save.
    await this.flushing.get(name)
    if (this.memory.has(name)) return this.memory.get(name) ?? null
    const bridge = this.keyringUnavailable ? null : this.bridge()
    if (!bridge) return null
    try {
      const answer = (await bridge.invoke('secret_get', { name })) as { value?: unknown } | null
      const value = answer?.value
      return typeof value === 'string' ? value : null
    } catch (err) {
      this.noteFailure('read', err)
      return null
    }
  }

  /**
   * Saves a value (empty text removes it). Writes of one name are queued and merged:
   * only the newest waiting value is written, so an older one never lands last.
   * Resolves once this value, or a newer one, is stored; never rejects.
   */
  set(name: SecretName, value: string): Promise<void> {
    this.pending.set(name, value === '' ? null : value)
    let run = this.flushing.get(name)
    if (!run) {
      run = this.flush(name)
      this.flushing.set(name, run)
    }
    return run
  }

  delete(name: SecretName): Promise<void> {
    return this.set(name, '')
  }

  private async flush(name: SecretName): Promise<void> {
    try {
      while (this.pending.has(name)) {
        const value = this.pending.get(name) ?? null
        this.pending.delete(name)
        await this.write(name, value)
      }
    } finally {
      this.flushing.delete(name)
    }
  }

  private async write(name: SecretName, value: string | null): Promise<void> {
    const bridge = this.keyringUnavailable ? null : this.bridge()
    if (bridge) {
      try {
        if (value === null) await bridge.invoke('secret_delete', { name })
        else await bridge.invoke('secret_set', { name, value })
        this.memory.delete(name)
        return
      } catch (err) {
        this.noteFailure('write', err)
      }
    }
    if (value === null) {
      this.memory.delete(name)
      return
    }
    this.warnMemoryOnly()
    this.memory.set(name, value)
  }

  private noteFailure(what: 'read' | 'write', err: unknown): void {
    const text = errorText(err)
    if (text.includes(SECRET_STORE_UNAVAILABLE)) {
      this.keyringUnavailable = true
      this.warnMemoryOnly()
    } else {
      console.warn(`[SecretStore] 密钥环${what === 'read' ? '读取' : '写入'}失败: ${text}`)
    }
  }

  private warnMemoryOnly(): void {
    if (this.warned) return
    this.warned = true
    console.warn('[SecretStore] 系统密钥环不可用，APRS 密钥与设备密钥仅在本次运行中保存在内存里，不会写入本地存储')
  }
}

let shared = new SecretStore()

/** The program's one protected store. */
export function getSecretStore(): SecretStore {
  return shared
}

/** Starts over with an empty store (a fresh page load, and tests). */
export function resetSecretStore(bridge?: () => ShellBridgeLike | null): void {
  shared = new SecretStore(bridge)
}
