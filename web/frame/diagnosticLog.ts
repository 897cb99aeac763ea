// The last 300 notable events of the interface, kept in local storage so a user can
// hand them over as a text report. Nothing here may throw or write to the console:
// the console itself feeds this log.
import { appManifest } from './appManifest'
import { detectLegacyWebView } from './webViewProbe'

export type DiagnosticLevel = 'info' | 'warn' | 'error'

export interface DiagnosticEntry {
  time: string
  level: string
  message: string
  detail: unknown
}

export const DIAGNOSTIC_STORAGE_KEY = 'yvo_dashboard_diagnostic_log'
export const DIAGNOSTIC_LOG_LIMIT = 300

// Per-entry caps, so 300 entries stay around a megabyte and a flood of big errors
// cannot fill local storage and make other settings fail to save.
export const DETAIL_TEXT_LIMIT = 4096
export const DETAIL_STRING_LIMIT = 1024
export const MESSAGE_LIMIT = 2048

function clip(text: string, limit: number): string {
  return text.length > limit ? text.slice(0, limit) + '…' : text
}

function errorRecord(error: Error): { name: string; message: string; stack: string | undefined } {
  let stack: string | undefined
  try {
    stack = typeof error.stack === 'string' ? clip(error.stack, DETAIL_STRING_LIMIT) : undefined
  } catch {
    stack = undefined
  }
  return { name: String(error.name), message: String(error.message), stack }
}

function plainText(value: unknown): string {
  try {
    return String(value)
  } catch {
    return Object.prototype.toString.call(value)
  }
}

/** A JSON copy of the detail with nested Errors as {name, message, stack}, size-capped. */
export function serializeDetail(detail: unknown): unknown {
  if (detail === null || detail === undefined) return null
  if (detail instanceof Error) return errorRecord(detail)
  let text: string | undefined
  try {
    text = JSON.stringify(detail, (_key, value: unknown) => {
      if (value instanceof Error) return errorRecord(value)
      if (typeof value === 'string') return clip(value, DETAIL_STRING_LIMIT)
      return value
    })
  } catch {
    // Self-containing (or otherwise unwritable) values keep their plain text form.
    return clip(plainText(detail), DETAIL_STRING_LIMIT)
  }
  if (text === undefined) return null
  if (text.length > DETAIL_TEXT_LIMIT) {
    // Keep the beginning as a text preview; escaping can grow it, so shrink until it fits.
    let size = DETAIL_TEXT_LIMIT - 64
    let capped = { truncated: true, length: text.length, preview: text.slice(0, size) }
    while (JSON.stringify(capped).length > DETAIL_TEXT_LIMIT && size > 0) {
      size = Math.floor(size * 0.75)
      capped = { truncated: true, length: text.length, preview: text.slice(0, size) }
    }
    return capped
  }
  return JSON.parse(text) as unknown
}

function storage(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined
  } catch {
    return undefined
  }
}

export function readDiagnosticLog(): DiagnosticEntry[] {
  try {
    const text = storage()?.getItem(DIAGNOSTIC_STORAGE_KEY)
    if (text === null || text === undefined) return []
    const parsed: unknown = JSON.parse(text)
    if (!Array.isArray(parsed)) return []
    return parsed.filter((item): item is DiagnosticEntry => typeof item === 'object' && item !== null)
  } catch {
    return []
  }
}

function writeDiagnosticLog(entries: DiagnosticEntry[]): void {
  try {
    storage()?.setItem(DIAGNOSTIC_STORAGE_KEY, JSON.stringify(entries))
  } catch {
    // Storage full or unavailable: the entry is lost, silently (no console loop).
  }
}

export function appendDiagnosticLog(level: string, message?: unknown, detail: unknown = null): void {
  try {
    const entry: DiagnosticEntry = {
      time: new Date().toISOString(),
      level: String(level),
      message: message ? clip(plainText(message), MESSAGE_LIMIT) : '',
      detail: serializeDetail(detail),
    }
    const entries = readDiagnosticLog()
    entries.push(entry)
    writeDiagnosticLog(entries.slice(-DIAGNOSTIC_LOG_LIMIT))
  } catch {
    // Never fail the caller.
  }
}

export function clearDiagnosticLog(): void {
  writeDiagnosticLog([])
  appendDiagnosticLog('info', '诊断日志已清空')
}

function orDash(value: unknown): string {
  return value === null || value === undefined || value === '' || value === 0 ? '-' : String(value)
}

function pageAddress(): string {
  try {
    return globalThis.location?.href ?? ''
  } catch {
    return ''
  }
}

function platformText(): string {
  try {
    return globalThis.navigator?.platform ?? ''
  } catch {
    return ''
  }
}

function detailText(detail: unknown): string {
  try {
    return JSON.stringify(detail) ?? ''
  } catch {
    return plainText(detail)
  }
}

export function buildDiagnosticReport(): string {
  const probe = detectLegacyWebView()
  const lines = [
    'YVO仪表盘诊断日志',
    '版本: ' + appManifest.version,
    '导出时间: ' + new Date().toLocaleString(),
    '平台: ' + orDash(platformText()),
    'UserAgent: ' + orDash(probe.userAgent),
    'Android版本: ' + orDash(probe.androidMajor),
    'WebView/Chrome版本: ' + orDash(probe.chromeMajor),
    '最低WebView建议: ' + probe.minimumWebViewFloor,
    'WebView过旧: ' + (probe.criticalLegacyWebView ? '是' : '否'),
    '旧系统风险: ' + (probe.needsCompatibilityWarning ? '是' : '否'),
    '页面: ' + pageAddress(),
    '',
  ]
  for (const entry of readDiagnosticLog()) {
    let line = `[${entry.time}] [${entry.level}] ${entry.message}`
    if (entry.detail !== null && entry.detail !== undefined && entry.detail !== '' && entry.detail !== 0 && entry.detail !== false) {
      line += ' ' + detailText(entry.detail)
    }
    lines.push(line)
  }
  return lines.join('\n')
}

function argumentText(arg: unknown): string {
  try {
    const message = (arg as { message?: unknown } | null | undefined)?.message
    if (typeof message === 'string' && message !== '') return message
  } catch {
    // Fall through to the plain text form.
  }
  return plainText(arg)
}

function captureConsoleCall(level: DiagnosticLevel, args: unknown[]): void {
  try {
    appendDiagnosticLog(level, args.map(argumentText).join(' '), args)
  } catch {
    // Capturing never disturbs the caller.
  }
}

let captureInstalled = false

/** Once per page: console errors/warnings, uncaught errors and rejections go to the log. */
export function installDiagnosticCapture(): void {
  if (captureInstalled) return
  captureInstalled = true

  const originalError = console.error
  const originalWarn = console.warn
  console.error = function (...args: unknown[]) {
    captureConsoleCall('error', args)
    originalError.apply(console, args)
  }
  console.warn = function (...args: unknown[]) {
    captureConsoleCall('warn', args)
    originalWarn.apply(console, args)
  }

  if (typeof window !== 'undefined') {
    window.addEventListener('error', (event: ErrorEvent) => {
      appendDiagnosticLog('error', event.message || '页面脚本错误', {
        filename: event.filename,
        lineno: event.lineno,
        colno: event.colno,
        error: event.error,
      })
    })
    window.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
      appendDiagnosticLog('error', '未处理的异步错误', event.reason)
    })
  }

  appendDiagnosticLog('info', '应用启动', {
    version: appManifest.version,
    userAgent: globalThis.navigator?.userAgent ?? '',
    platform: platformText(),
    url: pageAddress(),
  })
}
