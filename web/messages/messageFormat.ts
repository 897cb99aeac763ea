// Texts of the messages page that come from station values: times and the read mark.
// Station times are Unix seconds; the page shows them in local time.

function pad2(value: number): string {
  return String(value).padStart(2, '0')
}

function validSeconds(ts: unknown): ts is number {
  return typeof ts === 'number' && Number.isFinite(ts) && ts > 0
}

/** True or 1 is read; false, 0 or a missing mark is unread. */
export function isUnread(isRead: unknown): boolean {
  return !isRead
}

/** List time: HH:mm:ss for today, "5月3日 HH:mm:ss" for any other day; empty without a time. */
export function formatListTime(ts: unknown, nowMs: number = Date.now()): string {
  if (!validSeconds(ts)) return ''
  const when = new Date(ts * 1000)
  const now = new Date(nowMs)
  const time = `${pad2(when.getHours())}:${pad2(when.getMinutes())}:${pad2(when.getSeconds())}`
  const sameDay =
    when.getFullYear() === now.getFullYear() && when.getMonth() === now.getMonth() && when.getDate() === now.getDate()
  return sameDay ? time : `${when.getMonth() + 1}月${when.getDate()}日 ${time}`
}

/** Detail time: the local date and time as the zh-CN locale writes it; empty without a time. */
export function formatDetailTime(ts: unknown): string {
  if (!validSeconds(ts)) return ''
  return new Date(ts * 1000).toLocaleString('zh-CN')
}
