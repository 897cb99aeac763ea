// Stand-ins for the sync tests: an in-memory local log with the store's key rule
// (own callsign, UTC day, contacted callsign; a put overwrites) and a scripted station.
import { utcDayKey } from '../logDatabase'
import type { SyncClient } from '../syncPasses'
import type { QsoLog } from '../types'

export class MemoryLog {
  readonly records = new Map<string, QsoLog>()
  /** Keys whose writes are dropped (the put "fails" without an error). */
  readonly dropWrites = new Set<string>()
  addRecordCalls = 0
  addRecordsCalls = 0

  static key(own: string, timestamp: number, to?: string): string {
    return own + '|' + utcDayKey(timestamp) + '_' + (to ?? '')
  }

  put(r: QsoLog): number {
    if (!r.fromCallsign) return 0
    const k = MemoryLog.key(r.fromCallsign, r.timestamp, r.toCallsign)
    if (this.dropWrites.has(k)) return 0
    this.records.set(k, { ...r })
    return 1
  }

  get(own: string, timestamp: number, to?: string): QsoLog | undefined {
    return this.records.get(MemoryLog.key(own, timestamp, to))
  }

  callsigns(): string[] {
    return [...new Set([...this.records.values()].map((r) => r.fromCallsign!))].sort()
  }

  /** The module shape the passes import from ./logDatabase. */
  module() {
    return {
      recordExists: async (own: string, ts: number, to?: string) => !!own && this.records.has(MemoryLog.key(own, ts, to)),
      addRecord: async (r: QsoLog) => {
        this.addRecordCalls++
        return this.put(r)
      },
      addRecords: async (rs: readonly QsoLog[]) => {
        this.addRecordsCalls++
        let n = 0
        for (const r of rs) n += this.put(r)
        return n
      },
      getCallsignList: async () => this.callsigns(),
    }
  }
}

export interface FakeContact extends QsoLog {
  logId: number
  timestamp: number
  toCallsign: string
  fromCallsign: string
}

/** A station log listed newest first; details answer after the test's chosen delay. */
export class FakeStation implements SyncClient {
  contacts: FakeContact[] = []
  listCalls: { page: number; pageSize: number; fromCallsign: string }[] = []
  detailCalls: number[] = []
  closeCalls = 0
  /** logIds whose detail request fails. */
  failingDetails = new Set<number>()
  listError: Error | null = null
  /** Called before each detail answer; lets a test act mid-pass. */
  onDetail: ((logId: number) => void) | null = null
  /** Page -> the raw reply data answered instead of the real page. */
  listReplies = new Map<number, unknown>()
  /** logId -> the raw reply data answered instead of the real detail. */
  detailReplies = new Map<number, unknown>()

  constructor(contacts: FakeContact[] = []) {
    this.contacts = contacts
  }

  private sorted(fromCallsign: string): FakeContact[] {
    return this.contacts
      .filter((c) => !fromCallsign || c.fromCallsign === fromCallsign)
      .sort((a, b) => b.timestamp - a.timestamp || b.logId - a.logId)
  }

  async getQsoList(page = 0, pageSize = 20, fromCallsign = ''): Promise<{ list?: unknown }> {
    this.listCalls.push({ page, pageSize, fromCallsign })
    if (this.listError) throw this.listError
    if (this.listReplies.has(page)) return this.listReplies.get(page) as { list?: unknown }
    const all = this.sorted(fromCallsign)
    const list = all
      .slice(page * pageSize, (page + 1) * pageSize)
      .map((c) => ({ logId: c.logId, timestamp: c.timestamp, toCallsign: c.toCallsign }))
    return { list }
  }

  async getQsoDetail(logId: number): Promise<{ log: Record<string, unknown> }> {
    this.detailCalls.push(logId)
    this.onDetail?.(logId)
    if (this.failingDetails.has(logId)) throw new Error('Request timeout: qso:getDetail')
    if (this.detailReplies.has(logId)) return this.detailReplies.get(logId) as { log: Record<string, unknown> }
    const c = this.contacts.find((x) => x.logId === logId)
    if (!c) throw new Error('YVO API Error: code 3')
    const { logId: _id, ...log } = c
    return { log: { ...log, logId } }
  }

  close(): void {
    this.closeCalls++
  }
}

/** `n` contacts of one own callsign, one minute apart, newest at `newest`. */
export function makeContacts(n: number, newest: number, own = 'BG5ZZZ', firstId = 1): FakeContact[] {
  return Array.from({ length: n }, (_, i) => ({
    logId: firstId + i,
    timestamp: newest - i * 60,
    toCallsign: 'BA' + String(firstId - 1 + i).padStart(4, '0'),
    fromCallsign: own,
    toGrid: 'OM89',
  }))
}

/** Advances fake timers until the promise settles (bounded). */
export async function settle<T>(promise: Promise<T>, advance: (ms: number) => Promise<unknown>, maxSteps = 20000): Promise<T> {
  let done = false
  let value: T
  let error: unknown
  let failed = false
  promise.then(
    (v) => {
      done = true
      value = v
    },
    (e) => {
      done = true
      failed = true
      error = e
    },
  )
  for (let i = 0; i < maxSteps && !done; i++) await advance(10)
  if (!done) throw new Error('did not settle')
  if (failed) throw error
  return value!
}
