// What the diagnostic-log page does: shows the log's report, copies it, saves it as
// a text file (with a note of the export in it) and clears the log. The page's
// refresh counter makes every action read the log again.
import { computed, ref } from 'vue'
import {
  appendDiagnosticLog,
  buildDiagnosticReport,
  clearDiagnosticLog,
  readDiagnosticLog,
} from '../frame/diagnosticLog'
import { t } from '../frame/locale'
import type { ExportData, SavedFileResult } from '../platform/fileExchange'

export const DIAGNOSTIC_FILE_TYPE = 'text/plain;charset=utf-8'

/** "YVO-Dashboard-diagnostic-" + the ISO-8601 UTC time with ":" and "." as "-". */
export function diagnosticFileName(now: Date): string {
  return 'YVO-Dashboard-diagnostic-' + now.toISOString().replace(/[:.]/g, '-') + '.txt'
}

export interface DiagnosticPageDeps {
  exportFile(name: string, data: ExportData, type: string): Promise<SavedFileResult>
  shareFile(uri: string | undefined, name: string): Promise<void>
  writeClipboard(text: string): Promise<void>
  now?(): Date
}

/** A status kept as its key and Chinese text, so it follows a change of language. */
interface StatusText {
  key: string
  zh: string
  params?: Record<string, unknown>
}

export function useDiagnosticPage(deps: DiagnosticPageDeps) {
  const refreshCounter = ref(0)
  const status = ref<StatusText | null>(null)
  const now = () => (deps.now ? deps.now() : new Date())

  const entries = computed(() => {
    void refreshCounter.value
    return readDiagnosticLog()
  })
  const report = computed(() => {
    void refreshCounter.value
    return buildDiagnosticReport()
  })
  const count = computed(() => entries.value.length)
  const statusText = computed(() => (status.value ? t(status.value.key, status.value.zh, status.value.params) : ''))

  const refresh = () => {
    refreshCounter.value++
  }

  async function copy(): Promise<void> {
    try {
      await deps.writeClipboard(report.value)
      status.value = { key: 'diagnostic.copied', zh: '诊断日志已复制' }
    } catch {
      status.value = { key: 'diagnostic.copyFailed', zh: '复制失败，请使用导出文件' }
    } finally {
      refresh()
    }
  }

  async function exportReport(): Promise<void> {
    try {
      appendDiagnosticLog('info', t('diagnostic.exportUser', '用户导出诊断日志'))
      refresh()
      const name = diagnosticFileName(now())
      const result = await deps.exportFile(name, report.value, DIAGNOSTIC_FILE_TYPE)
      if (result.canceled) return
      if (result.uri) {
        try {
          await deps.shareFile(result.uri, t('diagnostic.shareTitle', 'YVO仪表盘诊断日志'))
        } catch {
          // The file is saved; a share sheet that fails changes nothing.
        }
      }
      status.value = result.displayPath
        ? { key: 'diagnostic.savedTo', zh: '已保存到：{path}', params: { path: result.displayPath } }
        : { key: 'diagnostic.exported', zh: '诊断日志已导出' }
    } catch (err) {
      appendDiagnosticLog('error', t('diagnostic.exportError', '导出诊断日志失败'), err)
      status.value = { key: 'diagnostic.exportFailed', zh: '导出失败，请尝试复制日志' }
    } finally {
      refresh()
    }
  }

  function clear(): void {
    clearDiagnosticLog()
    status.value = { key: 'diagnostic.cleared', zh: '诊断日志已清空' }
    refresh()
  }

  return { refreshCounter, entries, report, count, statusText, copy, exportReport, clear }
}

/** The clipboard of the web view; fails where there is none or it refuses. */
export async function writeSystemClipboard(text: string): Promise<void> {
  const clipboard = globalThis.navigator?.clipboard
  if (!clipboard || typeof clipboard.writeText !== 'function') throw new Error('clipboard unavailable')
  await clipboard.writeText(text)
}
