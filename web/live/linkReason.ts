// Why a station is not reachable, in the interface's language. The link states' own
// reasons (a socket lost, a station that never answered) have English entries; any other
// reason, such as the station link's connect-failure texts or the web view's own words,
// is shown as it came.
import { t } from '../frame/locale'
import { LOST_REASONS } from '../station/eventsService'

const REASON_KEYS: ReadonlyMap<string, string> = new Map([
  [LOST_REASONS.dropped, 'link.dropped'],
  [LOST_REASONS.timeout, 'link.timeout'],
])

export function linkReasonText(reason: string): string {
  const key = REASON_KEYS.get(reason)
  return key ? t(key, reason) : reason
}
