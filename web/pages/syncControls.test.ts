import { afterEach, describe, expect, it, vi } from 'vitest'
import { setLocale } from '../frame/locale'
import { syncButtonsDisabled, syncButtonTexts, syncDayLabel, syncRequestFor, type SyncControlsState } from './syncControls'

function state(over: Partial<SyncControlsState> = {}): SyncControlsState {
  return {
    syncing: false,
    multiSelectMode: false,
    selectedCount: 0,
    progress: { current: 0, total: 0 },
    days: 1,
    yvoAddress: '10.0.0.2',
    ...over,
  }
}

afterEach(() => setLocale('zh-CN'))

describe('sync button texts (first matching row wins)', () => {
  it.each([
    ['syncing over several with progress', { syncing: true, multiSelectMode: true, selectedCount: 3, progress: { current: 2, total: 3 } },
      ['正在同步 2/3...', '正在同步 2/3...', '正在同步 2/3...']],
    ['syncing over several before progress', { syncing: true, multiSelectMode: true, selectedCount: 3 },
      ['正在同步...', '正在同步...', '正在同步...']],
    ['syncing one address, progress ignored', { syncing: true, progress: { current: 1, total: 2 } },
      ['正在同步...', '正在同步...', '正在同步...']],
    ['several selected', { multiSelectMode: true, selectedCount: 2, days: 7 },
      ['同步已选地址(2)', '增量同步已选(2)', '全量同步已选(2)']],
    ['multi mode with one selected', { multiSelectMode: true, selectedCount: 1, days: 1 }, ['同步今日通联', '增量同步', '全量同步']],
    ['several ids outside multi mode', { multiSelectMode: false, selectedCount: 2, days: 3 }, ['同步3天通联', '增量同步', '全量同步']],
    ['today', { days: 1 }, ['同步今日通联', '增量同步', '全量同步']],
    ['30 days', { days: 30 }, ['同步30天通联', '增量同步', '全量同步']],
  ])('%s', (_name, over, [days, incremental, full]) => {
    expect(syncButtonTexts(state(over))).toEqual({ days, incremental, full })
  })

  it('has its English texts', () => {
    setLocale('en')
    expect(syncButtonTexts(state({ days: 7 }))).toEqual({ days: 'Sync 7 days', incremental: 'Inc sync', full: 'Full sync' })
    expect(syncButtonTexts(state({ syncing: true, multiSelectMode: true, selectedCount: 2, progress: { current: 1, total: 2 } })).days).toBe(
      'Syncing 1/2...',
    )
    expect(syncDayLabel(3)).toBe('Last 3 days')
  })

  it('labels the day choices', () => {
    expect([1, 3, 7, 30].map(syncDayLabel)).toEqual(['今天', '最近3天', '最近7天', '最近30天'])
  })
})

describe('sync buttons enabled', () => {
  it.each([
    [{}, false],
    [{ syncing: true }, true],
    [{ yvoAddress: '' }, true],
    [{ yvoAddress: '', multiSelectMode: true, selectedCount: 1 }, false],
    [{ yvoAddress: '', multiSelectMode: false, selectedCount: 1 }, true],
  ])('%j disabled: %s', (over, disabled) => {
    expect(syncButtonsDisabled(state(over))).toBe(disabled)
  })
})

describe('sync requests', () => {
  const several = { multiSelectMode: true, selectedCount: 3, days: 7 }

  it.each([
    ['days', {}, null, { event: 'sync-days', days: 1 }],
    ['incremental', {}, '确定要执行增量同步吗？将从YVO服务器获取所有日志，并补充本地缺失的记录。', { event: 'sync-incremental' }],
    ['full', {}, '确定要执行全量同步吗？将用YVO服务器的数据完全替换本地数据库中的所有记录。', { event: 'sync-full' }],
    ['days', several, '确定要同步选中的 3 个地址的最近7天数据吗？', { event: 'sync-multiple', payload: { syncType: 'today', days: 7 } }],
    ['incremental', several, '确定要对选中的 3 个地址执行增量同步吗？将从各YVO服务器获取所有日志，并补充本地缺失的记录。',
      { event: 'sync-multiple', payload: { syncType: 'incremental', days: 1 } }],
    ['full', several, '确定要对选中的 3 个地址执行全量同步吗？将用各YVO服务器的数据完全替换本地数据库中的所有记录。',
      { event: 'sync-multiple', payload: { syncType: 'full', days: 1 } }],
    ['days', { multiSelectMode: true, selectedCount: 1, days: 3 }, null, { event: 'sync-days', days: 3 }],
  ] as const)('%s over %j asks %j and sends %j', async (button, over, question, request) => {
    const confirm = vi.fn(async () => true)
    expect(await syncRequestFor(button, state(over), confirm, false)).toEqual(request)
    if (question === null) expect(confirm).not.toHaveBeenCalled()
    else expect(confirm).toHaveBeenCalledWith(question)
  })

  it('a declined question sends nothing; the old-Android case asks nothing', async () => {
    const no = vi.fn(async () => false)
    for (const button of ['incremental', 'full'] as const) {
      expect(await syncRequestFor(button, state(), no, false)).toBeNull()
      expect(await syncRequestFor(button, state(several), no, false)).toBeNull()
    }
    expect(await syncRequestFor('days', state(several), no, false)).toBeNull()
    no.mockClear()
    expect(await syncRequestFor('full', state(several), no, true)).toEqual({ event: 'sync-multiple', payload: { syncType: 'full', days: 1 } })
    expect(await syncRequestFor('incremental', state(), no, true)).toEqual({ event: 'sync-incremental' })
    expect(no).not.toHaveBeenCalled()
  })
})
