// The local log store and its queries on the real IndexedDB of headless Chromium.
// A small page that exposes the store modules is bundled with Vite into a temp dir.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import path from 'node:path'
import type { Page } from 'playwright-core'
import { repoRoot } from './support/browser'
import { serveWithChromium, type ServedPage } from './support/servedPage'
import { buildEntryPage } from './support/testPage'
import type * as LogDatabase from '../../web/logstore/logDatabase'
import type * as LogQueries from '../../web/logstore/logQueries'

type Api = typeof LogDatabase & typeof LogQueries
declare global {
  interface Window {
    logstore: Api
  }
}

let ui: ServedPage | null = null
let page: Page

beforeAll(async () => {
  const web = path.join(repoRoot, 'web', 'logstore')
  const built = await buildEntryPage({
    prefix: 'yvo-logstore-e2e-',
    entry:
      `import * as db from ${JSON.stringify(path.join(web, 'logDatabase.ts'))}\n` +
      `import * as q from ${JSON.stringify(path.join(web, 'logQueries.ts'))}\n` +
      `;(window as any).logstore = { ...db, ...q }\n`,
  })
  ui = await serveWithChromium(built)
  const context = await ui.browser.newContext()
  page = await context.newPage()
  await page.goto(ui.url + '/')
  await page.waitForFunction(() => 'logstore' in window)
})

afterAll(async () => {
  await ui?.close()
})

describe('local log on Chromium IndexedDB', () => {
  it('grows the schema, counts writes and keeps both concurrent own callsigns', async () => {
    const r = await page.evaluate(async () => {
      const s = window.logstore
      await s.clearLogDatabase()
      const t = Date.UTC(2025, 2, 7, 23, 59, 59) / 1000
      const empty = await s.getCallsignList()
      const v2 = (await s.openLogDatabase()).version
      const counts = await Promise.all([
        s.addRecord({ fromCallsign: 'BG2B', toCallsign: 'X', timestamp: t }),
        s.addRecords([
          { fromCallsign: 'BA1A', toCallsign: 'X', timestamp: t },
          { fromCallsign: 'BA1A', toCallsign: 'X', timestamp: t + 1 },
          { fromCallsign: 'BA1A', toCallsign: 'X', timestamp: t - 60, toComment: 'last' },
          { fromCallsign: 'BA1A', timestamp: t },
          { fromCallsign: 'BA1A', toCallsign: 'BAD', timestamp: Number.NaN },
        ]),
      ])
      const db = await s.openLogDatabase()
      const keys = await new Promise<IDBValidKey[]>((resolve) => {
        const req = db.transaction('logs_from_BA1A').objectStore('logs_from_BA1A').getAllKeys()
        req.onsuccess = () => resolve(req.result)
      })
      return {
        empty,
        v2,
        counts,
        version: db.version,
        stores: Array.from(db.objectStoreNames),
        list: await s.getCallsignList(),
        keys,
        day: (await s.getAllRecords('BA1A')).find((x) => x.toCallsign === 'X' && x.timestamp < t + 1)?.toComment,
        exists: await s.recordExists('BA1A', t + 1, 'X'),
      }
    })
    expect(r.empty).toEqual([])
    expect(r.v2).toBe(2)
    expect(r.counts).toEqual([1, 4])
    expect(r.version).toBe(4)
    expect(r.stores.sort()).toEqual(['logs_from_BA1A', 'logs_from_BG2B', 'meta'])
    expect(r.list).toEqual(['BA1A', 'BG2B'])
    expect(r.keys).toEqual(['2025-03-07_', '2025-03-07_X', '2025-03-08_X'])
    expect(r.day).toBe('last')
    expect(r.exists).toBe(true)
  })

  it('answers the listing, rankings, friends, counts and month statistics', async () => {
    const r = await page.evaluate(async () => {
      const s = window.logstore
      await s.clearLogDatabase()
      const own = 'BA1A'
      const at = (d: number, h: number) => Date.UTC(2025, 0, d, h) / 1000
      const recs: import('../../web/logstore/types').QsoLog[] = []
      for (let i = 0; i < 45; i++) recs.push({ fromCallsign: own, toCallsign: 'C' + i, timestamp: at(1 + (i % 9), i % 24), toGrid: 'G' + (i % 2), relayName: 'R', relayAdmin: i % 3 ? 'P' : 'Q' })
      recs.push({ fromCallsign: own, toCallsign: 'BG2AA', timestamp: at(20, 9) })
      recs.push({ fromCallsign: own, toCallsign: 'BD4', timestamp: at(20, 8) })
      recs.push({ fromCallsign: own, toCallsign: 'BH3', timestamp: at(20, 10) })
      recs.push({ fromCallsign: own, toCallsign: 'BG2AA', timestamp: at(21, 9) })
      for (let i = 0; i < recs.length; i += 50) await s.addRecords(recs.slice(i, i + 50))
      const pages = []
      for (let p = 1; p <= 4; p++) pages.push((await s.queryLogPage(p, 20, '', own)).data.length)
      const day20 = await s.queryLogPage(1, 20, '', own, '2025-01-20')
      const filtered = await s.queryLogPage(1, 20, 'g2a', own, '2025-01-20')
      return {
        total: (await s.queryLogPage(1, 20, '', own)).total,
        pages,
        day20: day20.data.map((x) => [x.toCallsign, x.dailyIndex]),
        filtered: filtered.data.map((x) => [x.toCallsign, x.dailyIndex]),
        top: (await s.queryTop20(own)).toCallsign.slice(0, 2),
        relays: (await s.queryTop20(own)).relayName,
        friends: (await s.queryOldFriends('bg2', own)).map((f) => [f.toCallsign, f.count]),
        records: (await s.getCallsignRecords('BG2AA', own)).data.map((x) => x.timestamp),
        counts: (await s.getContactCounts(own)).get('BG2AA'),
        all: await s.countAllRecords(own),
        unique: await s.countUniqueCallsigns(own),
        feb: await s.getMonthStats(own, 2025, 2),
        jan: (await s.getMonthStats(own, 2025, 1)).dailyStats['2025-01-20'],
        missing: await s.queryLogPage(1, 20, '', 'NOPE'),
      }
    })
    expect(r.total).toBe(49)
    expect(r.pages).toEqual([20, 20, 9, 0])
    expect(r.day20).toEqual([
      ['BG2AA', 1],
      ['BH3', 3],
      ['BG2AA', 2],
      ['BD4', 1],
    ])
    expect(r.filtered).toEqual([
      ['BG2AA', 1],
      ['BG2AA', 2],
    ])
    expect(r.top).toEqual([
      { toCallsign: 'BG2AA', count: 2 },
      { toCallsign: 'C0', count: 1 },
    ])
    expect(r.relays).toEqual([
      { relayName: 'R', relayAdmin: 'P', count: 30 },
      { relayName: 'R', relayAdmin: 'Q', count: 15 },
      { relayName: '', relayAdmin: '', count: 4 },
    ])
    expect(r.friends).toEqual([['BG2AA', 2]])
    expect(r.records).toEqual([Date.UTC(2025, 0, 21, 9) / 1000, Date.UTC(2025, 0, 20, 9) / 1000])
    expect(r.counts).toBe(2)
    expect(r.all).toBe(49)
    expect(r.unique).toBe(48)
    expect(r.feb).toEqual({ dailyStats: {}, monthTotal: 0, yearTotal: 49 })
    expect(r.jan).toBe(3)
    expect(r.missing).toMatchObject({ total: 0, data: [], totalPages: 0 })
  })

  it('clears the log while another tab holds it open', async () => {
    const other = await page.context().newPage()
    await other.goto(ui!.url + '/')
    await other.waitForFunction(() => 'logstore' in window)
    const before = await other.evaluate(async () => window.logstore.countAllRecords('BA1A'))
    const warnings: string[] = []
    page.on('console', (m) => warnings.push(m.text()))
    const after = await page.evaluate(async () => {
      await window.logstore.clearLogDatabase()
      return { list: await window.logstore.getCallsignList(), count: await window.logstore.countAllRecords('BA1A') }
    })
    // the other tab's connection steps aside on the version change, so nothing blocks
    expect(before).toBe(49)
    expect(warnings).not.toContain('IndexedDB删除被阻塞，可能有其他连接')
    expect(after).toEqual({ list: [], count: 0 })
    expect(await other.evaluate(async () => window.logstore.getCallsignList())).toEqual([])
    await other.close()
  })
})
