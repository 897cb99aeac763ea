// The texts made from a wish: the card file (its name and content), the station
// message that carries it to the maker, and the maker's address from the settings.
import { cutToCharacters } from '../frame/format'
import { getSetting, SETTING_DEFAULTS } from '../platform/settings'
import { WISH_MESSAGE_LIMIT, type WishRecord } from './wishTypes'

const pad2 = (n: number) => String(n).padStart(2, '0')

/** Local date and time in the zh-CN form 2025/1/31 08:05:09. */
export function localDateTimeText(ms: number): string {
  const d = new Date(ms)
  return `${localDateText(ms)} ${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
}

/** Local date in the zh-CN form 2025/1/31. */
export function localDateText(ms: number): string {
  const d = new Date(ms)
  return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()}`
}

/** Local MM-DD, as the card shows the creation day. */
export function localMonthDayText(ms: number): string {
  const d = new Date(ms)
  return `${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`
}

function utcDateText(ms: number): string {
  const d = new Date(ms)
  return `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}`
}

/** Characters that no file system takes in a name become "-". */
const UNSAFE_NAME_CHARACTERS = /[\\/:*?"<>|]/g
const FILE_TITLE_LIMIT = 30

export function wishCardFileName(wish: Pick<WishRecord, 'title' | 'createdAt'>): string {
  const safe = cutToCharacters(wish.title.replace(UNSAFE_NAME_CHARACTERS, '-'), FILE_TITLE_LIMIT)
  return 'YVO愿望-' + (safe || 'wish') + '-' + utcDateText(wish.createdAt) + '.txt'
}

/** The card's content; `statusLabel` is the status in the language in force. */
export function wishCardText(wish: WishRecord, statusLabel: string): string {
  return [
    'YVO 仪表盘愿望卡片',
    '标题：' + wish.title,
    '详情：' + (wish.detail || '未填写'),
    '署名：' + (wish.author || '匿名'),
    '创建时间：' + localDateTimeText(wish.createdAt),
    '状态：' + statusLabel,
    '',
    '此愿望由 YVO 仪表盘本地愿望墙导出。',
  ].join('\n')
}

/** The station message: five lines, the detail on one line, at most 500 characters. */
export function wishMessageText(wish: WishRecord): string {
  const text = [
    '【YVO仪表盘愿望】',
    '标题：' + wish.title,
    '详情：' + (wish.detail || '未填写').replace(/\s+/g, ' ').trim(),
    '署名：' + (wish.author || '匿名'),
    '日期：' + localDateText(wish.createdAt),
  ].join('\n')
  return cutToCharacters(text, WISH_MESSAGE_LIMIT)
}

export interface WishRecipient {
  callsign: string
  ssid: number
  /** Callsign and SSID as a station writes them: "TAVLOX-1" (the bare callsign for SSID 0). */
  label: string
}

export function wishRecipient(): WishRecipient {
  const callsign = getSetting('wishRecipient').trim().toUpperCase() || SETTING_DEFAULTS.wishRecipient
  const ssidText = getSetting('wishRecipientSsid').trim()
  const parsed = /^\d{1,2}$/.test(ssidText) ? Number(ssidText) : NaN
  const ssid = parsed >= 0 && parsed <= 15 ? parsed : Number(SETTING_DEFAULTS.wishRecipientSsid)
  return { callsign, ssid, label: ssid > 0 ? `${callsign}-${ssid}` : callsign }
}

// The page's texts (both languages) name the built-in recipient; they show the one
// configured instead.
const NAMED_RECIPIENT = new RegExp(SETTING_DEFAULTS.wishRecipient + '(-' + SETTING_DEFAULTS.wishRecipientSsid + ')?', 'g')

/** A text template with the built-in recipient replaced by the configured one, in one pass. */
export function withRecipient(template: string, recipient: WishRecipient): string {
  return template.replace(NAMED_RECIPIENT, (_whole, withSsid: string | undefined) => (withSsid ? recipient.label : recipient.callsign))
}
