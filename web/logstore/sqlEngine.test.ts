import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const primaryInit = vi.fn()
vi.mock('sql.js', () => ({ default: (config: unknown) => primaryInit(config) }))

type Loader = typeof import('./sqlEngine')
const g = globalThis as Record<string, unknown>

async function freshLoader(): Promise<Loader> {
  vi.resetModules()
  return import('./sqlEngine')
}

function fallbackScripts(): HTMLScriptElement[] {
  return [...document.querySelectorAll('script')].filter((s) => s.src.includes('sql-asm'))
}

function fireScript(event: 'load' | 'error', entry?: () => Promise<unknown>): void {
  if (entry) g.initSqlJs = entry
  const [script] = fallbackScripts()
  script.dispatchEvent(new Event(event))
}

const flush = () => new Promise((r) => setTimeout(r, 0))

beforeEach(() => {
  primaryInit.mockReset()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})

afterEach(() => {
  delete g.initSqlJs
  delete g.__YVO_ANDROID_WEBVIEW_PRECHECK__
  for (const s of fallbackScripts()) s.remove()
})

describe('loadSqlEngine', () => {
  it('starts the primary build once with its module at the root, shared by concurrent callers', async () => {
    const engine = { name: 'primary' }
    primaryInit.mockResolvedValue(engine)
    const { loadSqlEngine, SQL_WASM_PATH } = await freshLoader()
    const [a, b] = await Promise.all([loadSqlEngine(), loadSqlEngine()])
    expect(await loadSqlEngine()).toBe(engine)
    expect(a).toBe(engine)
    expect(b).toBe(engine)
    expect(primaryInit).toHaveBeenCalledTimes(1)
    const config = primaryInit.mock.calls[0][0] as { locateFile: (f: string) => string }
    expect(config.locateFile('sql-wasm-browser.wasm')).toBe(SQL_WASM_PATH)
    expect(SQL_WASM_PATH).toBe('/sql-wasm.wasm')
    expect(fallbackScripts()).toHaveLength(0)
  })

  it('falls back to the script build with a warning when the primary build fails', async () => {
    primaryInit.mockRejectedValue(new Error('no wasm'))
    const { loadSqlEngine } = await freshLoader()
    const pending = loadSqlEngine()
    await flush()
    expect(console.warn).toHaveBeenCalled()
    expect(fallbackScripts()).toHaveLength(1)
    const engine = { name: 'fallback' }
    fireScript('load', () => Promise.resolve(engine))
    await expect(pending).resolves.toBe(engine)
  })

  it('tries again after a failed start, without adding a failed fallback script again', async () => {
    primaryInit.mockRejectedValue(new Error('no wasm'))
    const { loadSqlEngine } = await freshLoader()
    const first = loadSqlEngine()
    await flush()
    fireScript('error')
    await expect(first).rejects.toThrow('备用脚本加载失败')

    await expect(loadSqlEngine()).rejects.toThrow('备用脚本加载失败')
    expect(fallbackScripts()).toHaveLength(1)

    const engine = { name: 'third try' }
    primaryInit.mockResolvedValue(engine)
    await expect(loadSqlEngine()).resolves.toBe(engine)
    expect(primaryInit).toHaveBeenCalledTimes(3)
  })

  it('fails with a reason when the fallback script provides no entry function', async () => {
    primaryInit.mockRejectedValue(new Error('no wasm'))
    const { loadSqlEngine } = await freshLoader()
    const pending = loadSqlEngine()
    await flush()
    fireScript('load')
    await expect(pending).rejects.toThrow('未提供 initSqlJs')
  })

  it('goes straight to the fallback in an old Android web view', async () => {
    g.__YVO_ANDROID_WEBVIEW_PRECHECK__ = { isAndroid: true, chromeMajor: 60, lacksModule: false, tooOld: true }
    const engine = { name: 'asm' }
    const { loadSqlEngine } = await freshLoader()
    const pending = loadSqlEngine()
    await flush()
    fireScript('load', () => Promise.resolve(engine))
    await expect(pending).resolves.toBe(engine)
    expect(primaryInit).not.toHaveBeenCalled()
  })

  it('uses an entry function that is already present instead of adding the script', async () => {
    g.__YVO_ANDROID_WEBVIEW_PRECHECK__ = { isAndroid: true, chromeMajor: 63 }
    const engine = { name: 'present' }
    g.initSqlJs = () => Promise.resolve(engine)
    const { loadSqlEngine } = await freshLoader()
    await expect(loadSqlEngine()).resolves.toBe(engine)
    expect(fallbackScripts()).toHaveLength(0)
  })
})
