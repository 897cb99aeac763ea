import { describe, expect, it } from 'vitest'
import { historyMessageText, historyTimeText } from './aprsPanelTexts'
import { checkServerUrl, isPlainWsOverInternet } from './controlServerUrl'

describe('history texts', () => {
  it.each([
    ['BG7ABC-7 -> BG7ABC-0 发送「普通模式」控制指令', 'BG7ABC-7 -> BG7ABC-0 发送「普通模式」控制指令'],
    ['设备已确认 NORMAL 指令', '设备已确认 普通模式 指令'],
    ['ack (STANDBY) then REBOOT', 'ack (待机模式) then 软重启'],
    ['(REBOOT)(NORMAL) STANDBYSTANDBY', '(软重启)(普通模式) 待机模式待机模式'],
  ])('%j reads %j in Chinese and stays as it is in English', (message, chinese) => {
    expect(historyMessageText(message, false)).toBe(chinese)
    expect(historyMessageText(message, true)).toBe(message)
  })

  it('shows the time as local month/day hour:minute:second, and nothing without one', () => {
    // Built from local parts, so the expectation holds in every time zone.
    expect(historyTimeText(new Date(2025, 0, 31, 8, 5, 9).toISOString())).toBe('01/31 08:05:09')
    expect(historyTimeText(new Date(2025, 11, 3, 23, 59, 0, 500).toISOString())).toBe('12/03 23:59:00')
    expect(historyTimeText('')).toBe('')
    expect(historyTimeText(undefined)).toBe('')
    expect(historyTimeText('not a time')).toBe('')
  })
})

describe('control-server addresses', () => {
  it.each([
    ['', { ok: false, error: 'empty' }],
    [' \t', { ok: false, error: 'empty' }],
    [' ws://h:1/api/ws', { ok: false, error: 'scheme' }],
    ['http://h/api/ws', { ok: false, error: 'scheme' }],
    ['ws://h:1/api/ws ', { ok: true, url: 'ws://h:1/api/ws' }],
    ['wss://h/api/ws', { ok: true, url: 'wss://h/api/ws' }],
  ])('%j -> %j', (text, expected) => {
    expect(checkServerUrl(text)).toEqual(expected)
  })

  it.each([
    ['ws://203.0.113.7:8090/api/ws', true],
    ['ws://ctl.example.org/api/ws', true],
    ['ws://user@198.51.100.2/api/ws', true],
    ['WS://198.51.100.2/api/ws', true],
    ['ws://10.1.2.3:8090/api/ws', false],
    ['ws://172.20.0.5/api/ws', false],
    ['ws://172.32.0.5/api/ws', true],
    ['ws://192.168.0.9/api/ws', false],
    ['ws://169.254.3.4/api/ws', false],
    ['ws://127.0.0.1:9/api/ws', false],
    ['ws://localhost:9/api/ws', false],
    ['ws://[::1]:9/api/ws', false],
    ['ws://yvo.local/api/ws', false],
    ['wss://203.0.113.7/api/ws', false],
    ['', false],
  ])('%s crosses the internet unencrypted: %s', (url, expected) => {
    expect(isPlainWsOverInternet(url)).toBe(expected)
  })
})
