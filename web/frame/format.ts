// Date and duration texts shared by the log views and the speaker history.
// Station times are Unix seconds (UTC); the program's own times are milliseconds.

function pad2(value: number): string {
  return String(value).padStart(2, '0')
}

/** True when the Unix-seconds time falls on today's date in UTC. */
export function isTodayUtc(ts: number | null | undefined): boolean {
  if (!ts || !Number.isFinite(ts)) return false
  const when = new Date(ts * 1000)
  const now = new Date()
  return (
    when.getUTCFullYear() === now.getUTCFullYear() &&
    when.getUTCMonth() === now.getUTCMonth() &&
    when.getUTCDate() === now.getUTCDate()
  )
}

/** Local "YYYY-MM-DD HH:mm" of a Unix-seconds time; empty for no time. */
export function formatShortDateTime(ts: number | null | undefined): string {
  if (!ts || !Number.isFinite(ts)) return ''
  const d = new Date(ts * 1000)
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` + `${pad2(d.getHours())}:${pad2(d.getMinutes())}`
  )
}

/** Whole minutes since a millisecond time, never rolled up into hours. */
export function formatMinutesAgo(ms: number | null | undefined): string {
  if (!ms || !Number.isFinite(ms)) return ''
  const minutes = Math.floor((Date.now() - ms) / 60_000)
  return minutes < 1 ? '刚刚' : `${minutes}分钟前`
}

/** MM:SS of a millisecond span; minutes run past 59. */
export function formatDuration(ms: number | null | undefined): string {
  if (!ms || !Number.isFinite(ms) || ms <= 0) return '00:00'
  const seconds = Math.floor(ms / 1000)
  return `${pad2(Math.floor(seconds / 60))}:${pad2(seconds % 60)}`
}

/**
 * The first `limit` characters of a text, counted in code points, so a character
 * outside the Basic Multilingual Plane (an emoji, a rare Han character) is kept or
 * dropped whole and never split into a lone surrogate.
 */
export function cutToCharacters(text: string, limit: number): string {
  if (limit <= 0) return ''
  // No longer than the limit in code units: short enough in code points too.
  if (text.length <= limit) return text
  return Array.from(text).slice(0, limit).join('')
}

/** The number of characters (code points) of a text. */
export function characterCount(text: string): number {
  return Array.from(text).length
}
