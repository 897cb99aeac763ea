// How the APRS panel shows its history: the action words in Chinese, and the entry's
// time in local time.

const ACTION_WORDS: readonly [string, string][] = [
  ['NORMAL', '普通模式'],
  ['STANDBY', '待机模式'],
  ['REBOOT', '软重启'],
]

/** In Chinese the action words read as the buttons do; English keeps the message as stored. */
export function historyMessageText(message: string, english: boolean): string {
  if (english) return message
  let text = String(message ?? '')
  for (const [word, label] of ACTION_WORDS) text = text.split('(' + word + ')').join('(' + label + ')')
  for (const [word, label] of ACTION_WORDS) text = text.split(word).join(label)
  return text
}

const two = (n: number) => String(n).padStart(2, '0')

/** "MM/DD HH:MM:SS" in local time, 24-hour clock; nothing for a missing or unreadable time. */
export function historyTimeText(timestamp: string | null | undefined): string {
  if (!timestamp) return ''
  const d = new Date(timestamp)
  if (Number.isNaN(d.getTime())) return ''
  return `${two(d.getMonth() + 1)}/${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}
