import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  DETAIL_TEXT_LIMIT,
  DIAGNOSTIC_STORAGE_KEY,
  MESSAGE_LIMIT,
  appendDiagnosticLog,
  buildDiagnosticReport,
  clearDiagnosticLog,
  readDiagnosticLog,
  serializeDetail,
} from './diagnosticLog'

beforeEach(() => localStorage.clear())
afterEach(() => {
  vi.useRealTimers()
  localStorage.clear()
})

describe('appending and reading', () => {
  it('the 301st entry pushes out the oldest', () => {
    for (let i = 1; i <= 301; i++) appendDiagnosticLog('info', `e${i}`)
    const entries = readDiagnosticLog()
    expect(entries).toHaveLength(300)
    expect(entries[0].message).toBe('e2')
    expect(entries[299].message).toBe('e301')
    expect(JSON.parse(localStorage.getItem(DIAGNOSTIC_STORAGE_KEY)!)).toHaveLength(300)
  })

  it('builds the entry: ISO time, level, message text, null detail', () => {
    vi.useFakeTimers()
    vi.setSystemTime(new Date('2026-01-31T08:05:09.123Z'))
    appendDiagnosticLog('warn', 42)
    appendDiagnosticLog('info', 0, undefined)
    appendDiagnosticLog('info', false, null)
    expect(readDiagnosticLog()).toEqual([
      { time: '2026-01-31T08:05:09.123Z', level: 'warn', message: '42', detail: null },
      { time: '2026-01-31T08:05:09.123Z', level: 'info', message: '', detail: null },
      { time: '2026-01-31T08:05:09.123Z', level: 'info', message: '', detail: null },
    ])
  })

  it.each([['{"a":1}'], ['not json'], ['"text"'], ['42']])('stored %s reads as empty and is replaced on append', (stored) => {
    localStorage.setItem(DIAGNOSTIC_STORAGE_KEY, stored)
    expect(readDiagnosticLog()).toEqual([])
    appendDiagnosticLog('info', 'x')
    expect(readDiagnosticLog().map((e) => e.message)).toEqual(['x'])
  })

  it('a failing write loses the entry silently', () => {
    const warn = vi.spyOn(console, 'warn')
    const error = vi.spyOn(console, 'error')
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError')
    })
    expect(() => appendDiagnosticLog('error', 'lost')).not.toThrow()
    expect(warn).not.toHaveBeenCalled()
    expect(error).not.toHaveBeenCalled()
  })

  it('clearing leaves exactly the clearing note', () => {
    appendDiagnosticLog('error', 'old')
    clearDiagnosticLog()
    const entries = readDiagnosticLog()
    expect(entries).toHaveLength(1)
    expect(entries[0]).toMatchObject({ level: 'info', message: '诊断日志已清空', detail: null })
  })
})

describe('serializeDetail', () => {
  it('writes Errors, also nested, as name/message/stack', () => {
    const err = new TypeError('boom')
    expect(serializeDetail(err)).toEqual({ name: 'TypeError', message: 'boom', stack: err.stack })
    const nested = serializeDetail({ list: [1, undefined, () => 1], inner: { err } }) as Record<string, unknown>
    expect(nested).toEqual({ list: [1, null, null], inner: { err: { name: 'TypeError', message: 'boom', stack: err.stack } } })
  })

  it('a circular value becomes its plain text form', () => {
    const a: Record<string, unknown> = { name: 'a' }
    a.self = a
    expect(serializeDetail(a)).toBe('[object Object]')
    appendDiagnosticLog('error', 'loop', a)
    expect(readDiagnosticLog()[0].detail).toBe('[object Object]')
  })

  it('a value whose text form throws still yields a text', () => {
    const odd = Object.create(null) as Record<string, unknown>
    odd.self = odd
    expect(typeof serializeDetail(odd)).toBe('string')
  })

  it('caps a huge detail at a few kilobytes, keeping valid JSON', () => {
    const many = Array.from({ length: 5000 }, (_, i) => ({ i, text: 'row' + i }))
    const capped = serializeDetail(many) as { truncated: boolean; length: number; preview: string }
    expect(capped.truncated).toBe(true)
    expect(capped.length).toBeGreaterThan(DETAIL_TEXT_LIMIT)
    expect(JSON.stringify(capped).length).toBeLessThanOrEqual(DETAIL_TEXT_LIMIT)
    const long = serializeDetail({ text: 'x'.repeat(100_000) }) as { text: string }
    expect(long.text.length).toBeLessThan(1100)
  })

  it('an entry with a huge message and detail stays a few kilobytes', () => {
    const big = { blob: 'y'.repeat(50_000), rows: Array.from({ length: 2000 }, (_, i) => i) }
    appendDiagnosticLog('error', 'z'.repeat(50_000), big)
    const storedSize = localStorage.getItem(DIAGNOSTIC_STORAGE_KEY)!.length
    expect(storedSize).toBeLessThan(DETAIL_TEXT_LIMIT + MESSAGE_LIMIT + 200)
    // So a full ring of 300 such entries stays well under two million characters.
    expect(storedSize * 300).toBeLessThan(2_000_000)
  })
})

describe('buildDiagnosticReport', () => {
  it('prints the header, an empty line and one line per entry', () => {
    vi.useFakeTimers()
    vi.setSystemTime(new Date('2026-02-01T00:00:00.000Z'))
    appendDiagnosticLog('info', 'plain')
    appendDiagnosticLog('error', 'with detail', { a: 1, b: [true] })
    appendDiagnosticLog('warn', 'empty detail', '')
    const lines = buildDiagnosticReport().split('\n')
    expect(lines[0]).toBe('YVO仪表盘诊断日志')
    expect(lines[1]).toBe('版本: 2.0.3')
    expect(lines[2]).toMatch(/^导出时间: .+/)
    expect(lines[3]).toMatch(/^平台: /)
    expect(lines[4]).toBe('UserAgent: ' + navigator.userAgent)
    expect(lines[5]).toBe('Android版本: -')
    expect(lines[7]).toBe('最低WebView建议: Chrome/WebView 61+')
    expect(lines[8]).toBe('WebView过旧: 否')
    expect(lines[9]).toBe('旧系统风险: 否')
    expect(lines[10]).toBe('页面: ' + location.href)
    expect(lines[11]).toBe('')
    expect(lines.slice(12)).toEqual([
      '[2026-02-01T00:00:00.000Z] [info] plain',
      '[2026-02-01T00:00:00.000Z] [error] with detail {"a":1,"b":[true]}',
      '[2026-02-01T00:00:00.000Z] [warn] empty detail',
    ])
  })
})

describe('installDiagnosticCapture', () => {
  it('captures console, errors and rejections once, and keeps console output', async () => {
    vi.resetModules()
    const error = vi.fn()
    const warn = vi.fn()
    console.error = error
    console.warn = warn
    const mod = await import('./diagnosticLog')
    mod.installDiagnosticCapture()
    mod.installDiagnosticCapture()
    let entries = mod.readDiagnosticLog()
    expect(entries).toHaveLength(1)
    expect(entries[0]).toMatchObject({ level: 'info', message: '应用启动' })
    expect(entries[0].detail).toMatchObject({ version: '2.0.3', userAgent: navigator.userAgent, url: location.href })

    const err = new Error('网络断开')
    console.error('刷新失败:', err)
    expect(error).toHaveBeenCalledWith('刷新失败:', err)
    console.warn({ a: 1 }, undefined)
    expect(warn).toHaveBeenCalledTimes(1)

    window.dispatchEvent(new ErrorEvent('error', { message: '', filename: 'a.js', lineno: 3, colno: 4, error: new RangeError('r') }))
    const rejection = new Event('unhandledrejection') as Event & { reason: unknown }
    rejection.reason = new Error('later')
    window.dispatchEvent(rejection)

    entries = mod.readDiagnosticLog()
    expect(entries.slice(1).map((e) => [e.level, e.message])).toEqual([
      ['error', '刷新失败: 网络断开'],
      ['warn', '[object Object] undefined'],
      ['error', '页面脚本错误'],
      ['error', '未处理的异步错误'],
    ])
    const detail = entries[1].detail as unknown[]
    expect(detail[0]).toBe('刷新失败:')
    expect(detail[1]).toMatchObject({ name: 'Error', message: '网络断开' })
    expect(entries[3].detail).toMatchObject({ filename: 'a.js', lineno: 3, colno: 4, error: { name: 'RangeError', message: 'r' } })
    expect(entries[4].detail).toMatchObject({ name: 'Error', message: 'later' })
  })

  it('a console call with unprintable arguments never throws', async () => {
    vi.resetModules()
    console.error = vi.fn()
    const mod = await import('./diagnosticLog')
    mod.installDiagnosticCapture()
    const hostile = new Proxy({}, { get() { throw new Error('trap') } })
    expect(() => console.error(hostile, Object.create(null), Symbol('s'))).not.toThrow()
  })
})
