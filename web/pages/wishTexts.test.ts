import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { characterCount } from '../frame/format'
import { localDateText, localDateTimeText, localMonthDayText, wishCardFileName, wishCardText, wishMessageText, wishRecipient, withRecipient } from './wishTexts'
import type { WishRecord } from './wishTypes'

/** No lone surrogate: nothing was cut inside a character. */
const wellFormed = (s: string) => !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(s)

const originalTz = process.env.TZ
beforeAll(() => {
  // Local times below are Shanghai's whatever zone the machine runs in.
  process.env.TZ = 'Asia/Shanghai'
})
afterAll(() => {
  process.env.TZ = originalTz
})
afterEach(() => localStorage.clear())

// 2025-01-30 16:05:09 UTC is already 31 January 00:05:09 in Shanghai.
const CREATED = Date.UTC(2025, 0, 30, 16, 5, 9)

function wish(fields: Partial<WishRecord> = {}): WishRecord {
  return { id: 'wish-1-abcdef', title: '夜间模式', detail: '', author: '', status: 'pending', votes: 1, createdAt: CREATED, updatedAt: CREATED, ...fields }
}

describe('dates', () => {
  it('writes local times in the zh-CN form without leading zeros in month and day', () => {
    expect(localDateTimeText(CREATED)).toBe('2025/1/31 00:05:09')
    expect(localDateText(CREATED)).toBe('2025/1/31')
    expect(localMonthDayText(CREATED)).toBe('01-31')
  })
})

describe('card file name', () => {
  it.each([
    ['夜间模式', 'YVO愿望-夜间模式-2025-01-30.txt'],
    ['a/b\\c:d*e?f"g<h>i|j', 'YVO愿望-a-b-c-d-e-f-g-h-i-j-2025-01-30.txt'],
    // 40 characters: the first 30 stay.
    ['一二三四五六七八九十'.repeat(4), 'YVO愿望-' + '一二三四五六七八九十'.repeat(3) + '-2025-01-30.txt'],
    // A character outside the BMP as the 30th stays whole; as the 31st it goes whole.
    ['x'.repeat(29) + '😀tail', 'YVO愿望-' + 'x'.repeat(29) + '😀-2025-01-30.txt'],
    ['x'.repeat(30) + '😀', 'YVO愿望-' + 'x'.repeat(30) + '-2025-01-30.txt'],
    ['', 'YVO愿望-wish-2025-01-30.txt'],
  ])('%j gives %j', (title, name) => {
    const fileName = wishCardFileName({ title, createdAt: CREATED })
    expect(fileName).toBe(name)
    expect(wellFormed(fileName)).toBe(true)
  })

  it('keeps the whole title in the card', () => {
    const title = '一二三四五六七八九十'.repeat(4)
    expect(wishCardText(wish({ title }), '新愿望').split('\n')[1]).toBe('标题：' + title)
  })
})

describe('card content', () => {
  it('is eight lines with the defaults for an empty detail and author', () => {
    expect(wishCardText(wish({ status: 'planned' }), '计划中')).toBe(
      'YVO 仪表盘愿望卡片\n标题：夜间模式\n详情：未填写\n署名：匿名\n创建时间：2025/1/31 00:05:09\n状态：计划中\n\n此愿望由 YVO 仪表盘本地愿望墙导出。',
    )
  })

  it('keeps the detail as written, line breaks included', () => {
    const text = wishCardText(wish({ detail: '第一行\n第二行', author: 'BG5ABC' }), 'Done')
    expect(text).toContain('详情：第一行\n第二行\n署名：BG5ABC\n')
    expect(text).toContain('状态：Done\n')
  })
})

describe('message text', () => {
  it('puts the detail on one line and fills the defaults', () => {
    expect(wishMessageText(wish({ detail: '  晚上\n\n看   屏幕\t太亮 ' }))).toBe(
      '【YVO仪表盘愿望】\n标题：夜间模式\n详情：晚上 看 屏幕 太亮\n署名：匿名\n日期：2025/1/31',
    )
    expect(wishMessageText(wish({ author: 'BG5ABC' }))).toBe('【YVO仪表盘愿望】\n标题：夜间模式\n详情：未填写\n署名：BG5ABC\n日期：2025/1/31')
  })

  it('is cut to exactly 500 characters, never inside one', () => {
    const head = '【YVO仪表盘愿望】\n标题：夜间模式\n详情：'
    // The 500th character is an emoji (two UTF-16 units): it stays whole.
    const fill = 500 - characterCount(head) - 1
    const message = wishMessageText(wish({ detail: 'a'.repeat(fill) + '😀' + 'b'.repeat(300) }))
    expect(characterCount(message)).toBe(500)
    expect(message.length).toBe(501)
    expect(message.endsWith('a😀')).toBe(true)
    expect(wellFormed(message)).toBe(true)

    // One character later the emoji is the 501st and goes whole.
    const later = wishMessageText(wish({ detail: 'a'.repeat(fill + 1) + '😀' }))
    expect(characterCount(later)).toBe(500)
    expect(later.endsWith('a')).toBe(true)
    expect(wellFormed(later)).toBe(true)
  })
})

describe('recipient', () => {
  it.each([
    [null, null, { callsign: 'TAVLOX', ssid: 1, label: 'TAVLOX-1' }],
    [' bg5abc ', '7', { callsign: 'BG5ABC', ssid: 7, label: 'BG5ABC-7' }],
    ['BG5ABC', '0', { callsign: 'BG5ABC', ssid: 0, label: 'BG5ABC' }],
    ['', '16', { callsign: 'TAVLOX', ssid: 1, label: 'TAVLOX-1' }],
    ['BG5ABC', 'x', { callsign: 'BG5ABC', ssid: 1, label: 'BG5ABC-1' }],
  ])('callsign %j and SSID %j give %j', (callsign, ssid, expected) => {
    if (callsign !== null) localStorage.setItem('yvo_setting_wishRecipient', callsign)
    if (ssid !== null) localStorage.setItem('yvo_setting_wishRecipientSsid', ssid)
    expect(wishRecipient()).toEqual(expected)
  })

  it('replaces the built-in name in texts in one pass', () => {
    const to = { callsign: 'TAVLOXA', ssid: 2, label: 'TAVLOXA-2' }
    expect(withRecipient('Send "{title}" to TAVLOX-1?', to)).toBe('Send "{title}" to TAVLOXA-2?')
    expect(withRecipient('发送给 TAVLOX', to)).toBe('发送给 TAVLOXA')
    expect(withRecipient('$& TAVLOX $1', { callsign: '$&', ssid: 0, label: '$&' })).toBe('$& $& $1')
  })
})
