// Runs one sync pass in the page against a station address and reports its time, the
// time spent in the passes' own waits and the JS heap sampled while it runs.
import { StationApiClient } from '../../web/station/apiClient'
import { clearLogDatabase, getAllRecords } from '../../web/logstore/logDatabase'
import {
  DETAIL_DELAY_MS,
  FULL_SYNC_DETAIL_DELAY_MS,
  FULL_SYNC_PAGE_PAUSE_MS,
  INCREMENTAL_PAGE_PAUSE_MS,
  syncFullScan,
  syncIncrementalScan,
  syncRecentDays,
} from '../../web/logstore/syncPasses'

const PASS_WAITS = new Set([DETAIL_DELAY_MS, FULL_SYNC_DETAIL_DELAY_MS, FULL_SYNC_PAGE_PAUSE_MS, INCREMENTAL_PAGE_PAUSE_MS])

// Sums the delays the passes ask for; the client's own time-out timers have other lengths.
let waitedMs = 0
const realSetTimeout = window.setTimeout.bind(window)
;(window as unknown as { setTimeout: unknown }).setTimeout = ((fn: () => void, ms?: number, ...rest: unknown[]) => {
  if (ms !== undefined && PASS_WAITS.has(ms)) waitedMs += ms
  return realSetTimeout(fn, ms, ...rest)
}) as typeof window.setTimeout

interface HeapMemory {
  usedJSHeapSize: number
}

function heap(): number {
  const m = (performance as unknown as { memory?: HeapMemory }).memory
  return m ? m.usedJSHeapSize : 0
}

export interface PassFigures {
  pass: string
  ms: number
  waitMs: number
  result: unknown
  heapStartMb: number
  heapPeakMb: number
  records: number
}

async function runPass(address: string, pass: string, own: string): Promise<PassFigures> {
  console.info = () => {}
  const client = new StationApiClient('ws://' + address)
  waitedMs = 0
  const start = heap()
  let peak = start
  const sampler = setInterval(() => {
    peak = Math.max(peak, heap())
  }, 250)
  const t0 = performance.now()
  let result: unknown
  try {
    const options = { currentFromCallsign: own }
    if (pass === 'recent') result = await syncRecentDays(client, 1, options)
    else if (pass === 'incremental') result = await syncIncrementalScan(client, options)
    else result = await syncFullScan(client, options)
  } finally {
    client.close()
    clearInterval(sampler)
  }
  const ms = performance.now() - t0
  const records = (await getAllRecords(own)).length
  return {
    pass,
    ms,
    waitMs: waitedMs,
    result,
    heapStartMb: start / 1048576,
    heapPeakMb: Math.max(peak, heap()) / 1048576,
    records,
  }
}

declare global {
  interface Window {
    runPass: typeof runPass
    clearLog: typeof clearLogDatabase
  }
}
window.runPass = runPass
window.clearLog = clearLogDatabase
