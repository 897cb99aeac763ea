import { afterEach, describe, expect, it, vi } from 'vitest'
import { logLastingFailure, lookupSucceeded } from './lastingFailure'

afterEach(() => vi.restoreAllMocks())

describe('logLastingFailure', () => {
  it('writes one line per lasting reason and again after a success or a new reason', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    for (let i = 0; i < 50; i++) logLastingFailure('warn', 'Probe', 'grid 转地址失败', 'OM89', new Error('网络请求异常'))
    logLastingFailure('warn', 'Other', 'grid 转地址失败', 'PM01', new Error('网络请求异常'))
    logLastingFailure('warn', 'Probe', 'grid 转地址失败', 'OM89', new Error('HTTP 500'))
    lookupSucceeded('Probe')
    logLastingFailure('warn', 'Probe', 'grid 转地址失败', 'OM89', 'HTTP 500')
    expect(warn.mock.calls).toEqual([
      ['[Probe] grid 转地址失败: OM89', '网络请求异常'],
      ['[Other] grid 转地址失败: PM01', '网络请求异常'],
      ['[Probe] grid 转地址失败: OM89', 'HTTP 500'],
      ['[Probe] grid 转地址失败: OM89', 'HTTP 500'],
    ])
  })
})
