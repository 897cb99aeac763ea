// The wish wall's record, kept in the platform's key/value storage.

export type WishStatus = 'pending' | 'planned' | 'done'

export interface WishRecord {
  id: string
  title: string
  detail: string
  author: string
  status: WishStatus
  votes: number
  /** Milliseconds since the epoch. */
  createdAt: number
  /** Milliseconds since the epoch: the last vote or status change. */
  updatedAt: number
}

export const WISH_STATUSES: readonly WishStatus[] = Object.freeze(['pending', 'planned', 'done'])

export const WISH_STATUS_ORDER: Readonly<Record<WishStatus, number>> = Object.freeze({ pending: 0, planned: 1, done: 2 })

export const WISH_STORAGE_KEY = 'yvo_wish_wall_items'

/** Form limits, in characters (code points); the store itself applies none. */
export const WISH_TITLE_LIMIT = 60
export const WISH_DETAIL_LIMIT = 240
export const WISH_AUTHOR_LIMIT = 20

/** A wish sent as a station message is cut to this many characters. */
export const WISH_MESSAGE_LIMIT = 500
