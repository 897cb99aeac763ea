// Which relays the relay dialog shows for a search text.
import type { ServerEntry } from '../station/apiClient'

/**
 * Favourites first (each group in list order), then the search: "#" + uid matches the
 * uid exactly, any other text a part of the name in any case; blank shows all.
 */
export function filterStations(list: readonly ServerEntry[], search: string): ServerEntry[] {
  const ordered = [...list.filter((s) => s.isPinned), ...list.filter((s) => !s.isPinned)]
  const text = search.trim()
  if (!text) return ordered
  if (text.startsWith('#')) {
    const uid = text.slice(1).trim()
    if (!uid) return ordered
    return ordered.filter((s) => String(s.uid) === uid)
  }
  const lower = text.toLowerCase()
  return ordered.filter((s) => String(s.name ?? '').toLowerCase().includes(lower))
}
