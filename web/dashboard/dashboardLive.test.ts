import { describe, expect, it } from 'vitest'
import {
  buildLiveContactRows,
  dashboardFrequencyInfo,
  dashboardRelayList,
  describeRefreshError,
  mergeListEntryWithDetail,
  pickCurrentContact,
  pickPreviousContact,
  recentActiveRelays,
  type LiveContext,
} from './dashboardLive'
import { formatFrequencyLine } from './frequency'

const NOW = 1_772_000_000_000

function ctx(over: Partial<LiveContext> = {}): LiveContext {
  return {
    qsoList: [],
    speakingHistory: [],
    allSpeakingHistories: [],
    currentStation: null,
    allRelays: [],
    pinnedRelays: [],
    pinnedRelayNames: [],
    stationCoordinate: null,
    gridAddressTexts: new Map(),
    contactCounts: new Map(),
    selectedFromCallsign: 'BG5ZZZ',
    clockNow: NOW,
    speakingText: '正在发言',
    recentSpeakerText: '最近发言',
    ...over,
  }
}

describe('live joins', () => {
  it('of two open entries the latest start is the current contact', () => {
    const c = ctx({
      speakingHistory: [
        { callsign: 'BA1AAA', grid: '', startTime: NOW - 5000, endTime: null },
        { callsign: 'BA2BBB', grid: '', startTime: NOW - 1000, endTime: null },
      ],
    })
    expect(pickCurrentContact(c)?.callsign).toBe('BA2BBB')
  })

  it('the same callsign live on two addresses gives one row, the speaking one first', () => {
    const rows = buildLiveContactRows(
      ctx({
        allSpeakingHistories: [
          { addressId: 'a', callsign: 'BA1AAA', grid: '', startTime: NOW - 1000, endTime: NOW - 500 },
          { addressId: 'b', callsign: 'BA1AAA', grid: '', startTime: NOW - 9000, endTime: null },
        ],
        qsoList: [{ logId: 1, toCallsign: 'BA1AAA', timestamp: 1 }, { logId: 2, toCallsign: 'BA3CCC', timestamp: 2 }],
      }),
    )
    expect(rows.map((r) => [r.rowId, r.toComment])).toEqual([
      ['live-b-BA1AAA-' + (NOW - 9000), '正在发言'],
      ['log-fill-2-BA3CCC', ''],
    ])
  })

  it('without a current contact the previous contact is the first row; the current one is skipped', () => {
    const qsoList = [
      { logId: 1, toCallsign: 'BA1AAA', timestamp: NOW / 1000 - 10 },
      { logId: 2, toCallsign: 'BA2BBB', timestamp: NOW / 1000 - 100 },
    ]
    const idle = ctx({ qsoList })
    const rows = buildLiveContactRows(idle)
    expect(pickPreviousContact(idle, rows, null, null)?.callsign).toBe('BA1AAA')
    const live = ctx({ qsoList, speakingHistory: [{ callsign: 'BA1AAA', grid: '', startTime: NOW - 12_000, endTime: null }] })
    const liveRows = buildLiveContactRows(live)
    expect(pickPreviousContact(live, liveRows, pickCurrentContact(live), null)?.callsign).toBe('BA2BBB')
  })

  it('recent relays: most recent first, each once', () => {
    const c = ctx({
      speakingHistory: [
        { callsign: 'A1', grid: '', startTime: NOW - 9000, endTime: NOW - 8000, serverName: 'Alpha' },
        { callsign: 'A2', grid: '', startTime: NOW - 7000, endTime: NOW - 6000, serverName: 'beta ' },
        { callsign: 'A3', grid: '', startTime: NOW - 5000, endTime: null, serverName: 'ALPHA' },
        { callsign: 'A4', grid: '', startTime: NOW - 4000, endTime: NOW - 3000 },
      ],
    })
    expect(recentActiveRelays(c)).toEqual(['ALPHA', 'beta '])
  })
})

describe('relay list and frequency sources', () => {
  it('keeps pinned relays first even when the current relay is not pinned', () => {
    const list = dashboardRelayList({
      allRelays: [{ uid: 1, name: '乙' }, { uid: 2, name: '甲' }, { uid: 3, name: 'Cur' }, { uid: 4, name: '丙' }],
      pinnedRelays: [{ uid: '4', name: '丙' }, { uid: 2, name: '甲' }],
      currentStation: { uid: '3', name: 'Cur' },
    })
    // Pinned by name in Chinese order (丙 before 甲), then the current relay, then the rest.
    expect(list.map((r) => [r.uid, r.isPinned])).toEqual([
      [4, true],
      [2, true],
      [3, false],
      [1, false],
    ])
  })

  it('prefers a relay pair over a contact single frequency', () => {
    const c = ctx({
      currentStation: { uid: 1, name: 'K', freqHz: 4385000 },
      allRelays: [{ uid: 2, name: 'R2', rxFreqHz: 4385000, txFreqHz: 4335000 }],
      qsoList: [{ toCallsign: 'X', timestamp: 1, freqHz: 1455000 }],
    })
    expect(formatFrequencyLine(dashboardFrequencyInfo(c, null, 'r2'))).toBe('T:433.5000/R:438.5000/YVO')
    expect(formatFrequencyLine(dashboardFrequencyInfo(c, null, ''))).toBe('438.5000/YVO')
    expect(formatFrequencyLine(dashboardFrequencyInfo(ctx(), null, ''))).toBe('YVO')
  })
})

describe('small rules', () => {
  it('merges a detail over its list entry, keeping the logId', () => {
    expect(mergeListEntryWithDetail({ logId: 5, mode: 'X', a: 1 }, { log: { mode: 'FM' } })).toEqual({ logId: 5, mode: 'FM', a: 1 })
    expect(mergeListEntryWithDetail({ logId: 5 }, { logId: 6, b: 2 })).toEqual({ logId: 6, b: 2 })
    expect(mergeListEntryWithDetail({ logId: 5 })).toEqual({ logId: 5 })
  })
  it.each([
    [null, '未知错误'],
    [new Error('boom'), 'boom'],
    ['text', 'text'],
    [{ message: 'm' }, 'm'],
    [{ type: 'error' }, '连接事件异常：error'],
    [{}, '连接失败，请检查 YVO 地址、网络或浏览器安全设置'],
  ])('describeRefreshError(%s)', (err, text) => {
    expect(describeRefreshError(err)).toBe(text)
  })
})
