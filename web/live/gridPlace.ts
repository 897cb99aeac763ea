// Full place text of a locator lookup answer, as the station dialogs show it.

export interface PlaceParts {
  province?: unknown
  city?: unknown
  district?: unknown
}

function text(v: unknown): string {
  return v === undefined || v === null ? '' : String(v).trim()
}

/** Province, city (left out when it repeats the province) and district, joined by "-". */
export function formatGridAddress(place: PlaceParts | null | undefined): string {
  if (!place) return ''
  const province = text(place.province)
  const city = text(place.city)
  const district = text(place.district)
  return [province, city === province ? '' : city, district].filter((p) => p !== '').join('-')
}
