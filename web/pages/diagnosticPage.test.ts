import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { appendDiagnosticLog, readDiagnosticLog } from '../frame/diagnosticLog'
import { setLocale } from '../frame/locale'
import type { SavedFileResult } from '../platform/fileExchange'
import { diagnosticFileName, useDiagnosticPage, type DiagnosticPageDeps } from './diagnosticPage'

const NOW = new Date('2025-03-07T08:15:30.123Z')

function page(overrides: Partial<DiagnosticPageDeps> = {}) {
  const exportFile = vi.fn(async (..._a: unknown[]): Promise<SavedFileResult> => ({ platform: 'desktop', savedPath: '/tmp/d.txt', displayPath: '/tmp/d.txt' }))
  const shareFile = vi.fn(async () => {})
  const deps = { exportFile, shareFile, writeClipboard: vi.fn(async () => {}), ...overrides }
  return { deps: { exportFile, shareFile }, page: useDiagnosticPage(deps) }
}

/** Entry lines of a report: those after the blank line that ends the header. */
const entryLines = (report: string) => report.split('\n').slice(report.split('\n').indexOf('') + 1)

beforeEach(() => {
  localStorage.clear()
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW)
  appendDiagnosticLog('info', '应用启动')
  appendDiagnosticLog('error', '刷新失败: boom', { code: 1 })
})
afterEach(() => {
  setLocale('zh-CN')
  vi.useRealTimers()
})

describe('diagnostic file name', () => {
  it('is the ISO-8601 UTC time with ":" and "." as "-"', () => {
    expect(diagnosticFileName(NOW)).toBe('YVO-Dashboard-diagnostic-2025-03-07T08-15-30-123Z.txt')
  })
})

describe('export', () => {
  it('notes the export first, saves a report holding that note, and counts it', async () => {
    const { page: p, deps } = page()
    expect(p.count.value).toBe(2)
    await p.exportReport()
    expect(deps.exportFile).toHaveBeenCalledTimes(1)
    const [name, text, type] = deps.exportFile.mock.calls[0] as [string, string, string]
    expect(name).toBe('YVO-Dashboard-diagnostic-2025-03-07T08-15-30-123Z.txt')
    expect(type).toBe('text/plain;charset=utf-8')
    expect(text.split('\n')[0]).toBe('YVO仪表盘诊断日志')
    expect(entryLines(text)).toEqual([
      '[2025-03-07T08:15:30.123Z] [info] 应用启动',
      '[2025-03-07T08:15:30.123Z] [error] 刷新失败: boom {"code":1}',
      '[2025-03-07T08:15:30.123Z] [info] 用户导出诊断日志',
    ])
    expect(p.count.value).toBe(3)
    expect(p.statusText.value).toBe('已保存到：/tmp/d.txt')
    expect(deps.shareFile).not.toHaveBeenCalled()
  })

  it('writes the note in the language in force', async () => {
    setLocale('en')
    const { page: p } = page()
    await p.exportReport()
    expect(readDiagnosticLog().at(-1)).toMatchObject({ level: 'info', message: 'Diag exported' })
    expect(p.statusText.value).toBe('Saved to: /tmp/d.txt')
  })

  it('a cancelled save keeps the status as it was and the note in the log', async () => {
    const { page: p } = page({ exportFile: async () => ({ platform: 'desktop', canceled: true }) })
    await p.copy()
    expect(p.statusText.value).toBe('诊断日志已复制')
    await p.exportReport()
    expect(p.statusText.value).toBe('诊断日志已复制')
    expect(p.count.value).toBe(3)
    expect(readDiagnosticLog().at(-1)!.message).toBe('用户导出诊断日志')
  })

  it('offers a written file to the share sheet and ignores a failing one', async () => {
    const shareFile = vi.fn(async () => Promise.reject(new Error('no sheet')))
    const { page: p } = page({
      exportFile: async () => ({ platform: 'android', savedPath: 'YVO-Dashboard/x.txt', uri: 'file:///x.txt', displayPath: '文档/YVO-Dashboard/x.txt' }),
      shareFile,
    })
    await p.exportReport()
    expect(shareFile).toHaveBeenCalledWith('file:///x.txt', 'YVO仪表盘诊断日志')
    expect(p.statusText.value).toBe('已保存到：文档/YVO-Dashboard/x.txt')
  })

  it('without a shown path says exported', async () => {
    const { page: p } = page({ exportFile: async () => ({ platform: 'ios' }) })
    await p.exportReport()
    expect(p.statusText.value).toBe('诊断日志已导出')
  })

  it('a failure is logged with its error and told in the status', async () => {
    const { page: p } = page({ exportFile: async () => Promise.reject(new Error('disk full')) })
    await p.exportReport()
    const last = readDiagnosticLog().at(-1)!
    expect(last).toMatchObject({ level: 'error', message: '导出诊断日志失败', detail: { name: 'Error', message: 'disk full' } })
    expect(p.statusText.value).toBe('导出失败，请尝试复制日志')
    expect(p.count.value).toBe(4)
  })
})

describe('copy and clear', () => {
  it('copies the report text, or says so when the clipboard refuses', async () => {
    const writeClipboard = vi.fn(async (_: string) => {})
    const { page: p } = page({ writeClipboard })
    await p.copy()
    expect(writeClipboard).toHaveBeenCalledWith(p.report.value)
    expect(p.statusText.value).toBe('诊断日志已复制')
    writeClipboard.mockRejectedValueOnce(new DOMException('denied', 'NotAllowedError'))
    await p.copy()
    expect(p.statusText.value).toBe('复制失败，请使用导出文件')
  })

  it('clearing leaves only the clearing note: the count is 1', () => {
    const { page: p } = page()
    p.clear()
    expect(p.count.value).toBe(1)
    expect(entryLines(p.report.value)).toEqual(['[2025-03-07T08:15:30.123Z] [info] 诊断日志已清空'])
    expect(p.statusText.value).toBe('诊断日志已清空')
  })
})

describe('DiagnosticView', () => {
  it('shows the count with " 条" in Chinese and bare in English, and the report', async () => {
    const { default: DiagnosticView } = await import('./DiagnosticView.vue')
    const wrapper = mount(DiagnosticView)
    expect(wrapper.find('.diagnostic-count').text()).toBe('2 条')
    expect(wrapper.find('.diagnostic-report').text()).toContain('[error] 刷新失败: boom {"code":1}')
    setLocale('en')
    await flushPromises()
    expect(wrapper.find('.diagnostic-count').text()).toBe('2')
    await wrapper.find('.diagnostic-clear').trigger('click')
    expect(wrapper.find('.diagnostic-count').text()).toBe('1')
    expect(wrapper.find('.diagnostic-status').text()).toBe('Cleared')
    wrapper.unmount()
  })
})
