// Records of the local contact log, shared by the store, the queries, the
// sync passes and the file formats.

/** One contact as the station reports it (qso/getDetail `log`, backup table `qso_logs`). */
export interface QsoLog {
  /** The station's id of the contact; never kept in the local log. */
  logId?: number
  /** Unix seconds, UTC. */
  timestamp: number
  /** Unit 100 Hz whatever the name says: MHz = value / 10000. */
  freqHz?: number
  txFreqHz?: number
  rxFreqHz?: number
  /** Own (sending) callsign; picks the store the record lives in. */
  fromCallsign?: string
  fromGrid?: string
  toCallsign?: string
  toGrid?: string
  toComment?: string
  mode?: string
  relayName?: string
  relayAdmin?: string
}

/** The twelve contact fields in stored order; `logId` and anything else is dropped. */
export const QSO_CONTACT_FIELDS = [
  'timestamp',
  'freqHz',
  'txFreqHz',
  'rxFreqHz',
  'fromCallsign',
  'fromGrid',
  'toCallsign',
  'toGrid',
  'toComment',
  'mode',
  'relayName',
  'relayAdmin',
] as const

export type QsoContactField = (typeof QSO_CONTACT_FIELDS)[number]

/** A record as it sits in a "logs_from_" store: the contact fields plus its keys. */
export type StoredQsoLog = Omit<QsoLog, 'logId'> & {
  /** utcDate + "_" + toCallsign (empty when missing). */
  dedupKey: string
  /** UTC calendar date of `timestamp`, YYYY-MM-DD. */
  utcDate: string
}

/** Database layout; stored data depends on these names. */
export const LOG_DB_NAME = 'YvoLogsData'
export const META_STORE = 'meta'
export const CALLSIGN_LIST_KEY = 'callsignList'
export const LOG_STORE_PREFIX = 'logs_from_'
export const LOG_KEY_PATH = 'dedupKey'
export const LOG_INDEXES = ['timestamp', 'toCallsign', 'toGrid', 'relayName', 'utcDate'] as const
/**
 * Beside "callsignList" in "meta", per own callsign C: [LOG_WRITES_KEY, C] counts the
 * transactions that wrote C's records, and [LOG_SUMMARY_KEY, C] holds the summary of
 * C's records together with the count it reflects. [LOG_SUMMARY_DELTA_KEY, C, n] holds
 * what writes from..n changed in the summary, until a saved summary covers them.
 */
export const LOG_WRITES_KEY = 'logWrites'
/**
 * In "meta": a text naming this database, made by the first page that opens it. A clear
 * deletes the database, so a page that finds another name on reopening knows the log it
 * holds in memory is gone, even when it had no connection open to hear of the deletion.
 */
export const LOG_DATABASE_ID_KEY = 'databaseId'
export const LOG_SUMMARY_KEY = 'logSummary'
export const LOG_SUMMARY_DELTA_KEY = 'logSummaryDelta'

/** Query ids of the log pages. */
export const LogQueryType = {
  ALL: 'all',
  TOP20_SUMMARY: 'top20Summary',
  OLD_FRIENDS: 'oldFriends',
} as const
export type LogQueryType = (typeof LogQueryType)[keyof typeof LogQueryType]

/** A listing row: a stored record without its keys, numbered within its UTC day. */
export type LogRow = QsoLog & { dailyIndex: number }

export const LOG_PAGE_COLUMNS = [
  'dailyIndex',
  'timestamp',
  'toCallsign',
  'freqHz',
  'toComment',
  'mode',
  'relayName',
] as const

export interface LogPage {
  data: LogRow[]
  total: number
  page: number
  pageSize: number
  totalPages: number
  columns: string[]
}

export interface Top20Result {
  toCallsign: { toCallsign: string; count: number }[]
  toGrid: { toGrid: string; count: number }[]
  relayName: { relayName: string; relayAdmin: string; count: number }[]
}

export interface OldFriend {
  toCallsign: string
  /** Locator of the latest contact. */
  toGrid: string | undefined
  /** Stored records, i.e. UTC days with a contact. */
  count: number
  firstTime: number
  latestTime: number
}

export const CALLSIGN_RECORD_COLUMNS = [
  'timestamp',
  'toCallsign',
  'toGrid',
  'freqHz',
  'toComment',
  'mode',
  'relayName',
] as const

export interface CallsignRecordList {
  /** Newest first. */
  data: QsoLog[]
  total: number
  columns: string[]
}

export interface MonthStats {
  /** YYYY-MM-DD -> records of that day, only days that have any. */
  dailyStats: Record<string, number>
  monthTotal: number
  yearTotal: number
}

/** One turn of a callsign speaking on a connected station, as the live status keeps it. */
export interface SpeakingHistoryEntry {
  callsign: string
  grid: string
  /** ms since the epoch, local clock. */
  startTime: number
  /** null while the callsign speaks. */
  endTime: number | null
  serverName?: string
  serverUid?: number | string
}
