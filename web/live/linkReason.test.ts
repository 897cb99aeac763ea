import { afterEach, describe, expect, it } from 'vitest'
import { setLocale } from '../frame/locale'
import { linkReasonText } from './linkReason'

afterEach(() => setLocale('zh-CN'))

describe('why a station is not reachable', () => {
  it.each([
    ['zh-CN', '连接已断开', '连接已断开'],
    ['zh-CN', '连接超时，YVO 无应答', '连接超时，YVO 无应答'],
    ['en', '连接已断开', 'Connection lost'],
    ['en', '连接超时，YVO 无应答', 'Timed out, no answer from YVO'],
    // Not the link's own texts: shown as they came, in either language.
    ['en', 'WebSocket connection failed: ws://10.0.0.2/events', 'WebSocket connection failed: ws://10.0.0.2/events'],
    ['en', '"ws://999.1.1.1/events" cannot be parsed as a URL.', '"ws://999.1.1.1/events" cannot be parsed as a URL.'],
    ['en', '', ''],
  ])('in %s %j reads %j', (locale, reason, shown) => {
    setLocale(locale)
    expect(linkReasonText(reason)).toBe(shown)
  })
})
