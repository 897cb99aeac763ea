// The SQLite engine for the backup database, loaded on first use and kept for the
// page's life. The primary build runs the compiled module served at the root of the
// packaged content; the script-only build is the fallback for web views that
// cannot start it.
import type { InitSqlJsStatic, SqlJsStatic } from 'sql.js'
import fallbackScriptUrl from 'sql.js/dist/sql-asm.js?url'

/** Where the primary build fetches its compiled module from. */
export const SQL_WASM_PATH = '/sql-wasm.wasm'

type SqlEngineInit = InitSqlJsStatic | ((config?: object) => Promise<SqlJsStatic>)

interface WebViewPrecheckLike {
  isAndroid?: boolean
  chromeMajor?: number | null
}

let engine: SqlJsStatic | null = null
let starting: Promise<SqlJsStatic> | null = null
let fallbackLoad: Promise<SqlEngineInit> | null = null

// Android web views before Chrome 64 cannot run the compiled module reliably.
function needsFallbackAtOnce(): boolean {
  const precheck = (globalThis as { __YVO_ANDROID_WEBVIEW_PRECHECK__?: WebViewPrecheckLike })
    .__YVO_ANDROID_WEBVIEW_PRECHECK__
  if (!precheck?.isAndroid) return false
  const major = precheck.chromeMajor
  return typeof major === 'number' && major > 0 && major < 64
}

function presentFallbackEntry(): SqlEngineInit | null {
  const entry = (globalThis as { initSqlJs?: unknown }).initSqlJs
  return typeof entry === 'function' ? (entry as SqlEngineInit) : null
}

// The fallback script is added to the page at most once; a failed load is not
// retried before the page reloads.
function loadFallbackScript(): Promise<SqlEngineInit> {
  if (!fallbackLoad) {
    fallbackLoad = new Promise<SqlEngineInit>((resolve, reject) => {
      const present = presentFallbackEntry()
      if (present) {
        resolve(present)
        return
      }
      const doc = globalThis.document as Document | undefined
      const parent = doc?.head ?? doc?.body ?? doc?.documentElement
      if (!doc || !parent) {
        reject(new Error('无法加载SQLite引擎: 页面没有可添加脚本的文档'))
        return
      }
      const script = doc.createElement('script')
      script.src = fallbackScriptUrl
      script.async = true
      script.onload = () => {
        const entry = presentFallbackEntry()
        if (entry) resolve(entry)
        else reject(new Error('无法加载SQLite引擎: 备用脚本未提供 initSqlJs'))
      }
      script.onerror = () => reject(new Error('无法加载SQLite引擎: 备用脚本加载失败'))
      parent.appendChild(script)
    })
  }
  return fallbackLoad
}

async function startFallback(): Promise<SqlJsStatic> {
  const init = await loadFallbackScript()
  return init()
}

async function startPrimary(): Promise<SqlJsStatic> {
  const module = await import('sql.js')
  const init = (module.default ?? module) as InitSqlJsStatic
  return init({ locateFile: () => SQL_WASM_PATH })
}

async function startEngine(): Promise<SqlJsStatic> {
  if (needsFallbackAtOnce()) return startFallback()
  try {
    return await startPrimary()
  } catch (err) {
    console.warn('[sqlEngine] 主SQLite引擎启动失败，改用备用脚本:', err)
    return startFallback()
  }
}

/** The SQLite engine, shared by every caller; a failed start is tried again on the next call. */
export function loadSqlEngine(): Promise<SqlJsStatic> {
  if (engine) return Promise.resolve(engine)
  if (!starting) {
    starting = startEngine().then(
      (started) => {
        engine = started
        return started
      },
      (err: unknown) => {
        starting = null
        throw err
      },
    )
  }
  return starting
}
