// Which old-friend cards show: the window of the list, with today's friends first when
// asked. The today-first order is applied to the whole list before the window is cut,
// so a friend far down the list still comes first when contacted today.
import { isTodayUtc } from '../frame/format'
import type { OldFriend } from '../logstore/types'

export function shownFriends(source: readonly OldFriend[], count: number, prioritizeToday: boolean): OldFriend[] {
  if (!prioritizeToday) return source.slice(0, count)
  const today: OldFriend[] = []
  const others: OldFriend[] = []
  for (const friend of source) {
    if (today.length >= count) break
    ;(isTodayUtc(friend.latestTime) ? today : others).push(friend)
  }
  return today.concat(others).slice(0, count)
}
