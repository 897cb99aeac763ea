// Restoring a backup onto the simulated station: a backup ZIP made by the
// interface's own code in Chromium from its local log is uploaded as the browser
// would, and the station's log read back over "/ws" holds exactly those contacts.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import path from 'node:path'
import WebSocket from 'ws'
import { zipSync } from 'fflate'
import type { Page } from 'playwright-core'
import '../../bench/formats/harness/api'
import { repoRoot } from './support/browser'
import { serveWithChromium, type ServedPage } from './support/servedPage'
import { sleep } from './support/wait'
import { buildConfiguredPage } from './support/testPage'
import { startSim, type Sim } from './support/sim'


interface Envelope {
  type: string
  subType: string
  code?: number
  data: Record<string, unknown>
}

let ui: ServedPage | null = null
let sim: Sim | null = null

const OWN = 'BG1ABC'
const T0 = Date.UTC(2025, 2, 7, 9, 30) / 1000
const CONTACTS = [
  {
    fromCallsign: OWN,
    toCallsign: 'BA1XYZ',
    timestamp: T0,
    freqHz: 1455000,
    txFreqHz: 1455000,
    rxFreqHz: 1450000,
    fromGrid: 'OM89',
    toGrid: 'PM01',
    toComment: '你好，73',
    mode: 'FM',
    relayName: '中继一号',
    relayAdmin: 'AB  ',
  },
  { fromCallsign: OWN, toCallsign: 'K2X', timestamp: T0 + 3600 },
  { fromCallsign: OWN, toCallsign: 'AA1', timestamp: T0 + 86400, mode: 'DMR' },
]

beforeAll(async () => {
  ui = await serveWithChromium(await buildConfiguredPage('yvo-restore-e2e-', path.join(repoRoot, 'bench', 'formats', 'vite.config.ts')))
})

afterEach(async () => {
  await sim?.stop()
  sim = null
})

afterAll(async () => {
  await ui?.close()
})

async function openPage(): Promise<Page> {
  const page = await (await ui!.browser.newContext()).newPage()
  await page.goto(ui!.url + '/')
  await page.waitForFunction(() => 'formats' in window)
  return page
}

function openSocket(url: string): Promise<WebSocket> {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url)
    ws.once('open', () => resolve(ws))
    ws.once('error', reject)
  })
}

/** Connects to "/ws", retrying while the station restarts (at most ~10 s). */
async function connectStation(stationUrl: string): Promise<WebSocket> {
  let last: unknown
  for (let i = 0; i < 50; i++) {
    try {
      return await openSocket(`ws://${stationUrl}/ws`)
    } catch (err) {
      last = err
      await sleep(200)
    }
  }
  throw last
}

function request(ws: WebSocket, type: string, subType: string, data: Record<string, unknown>): Promise<Envelope> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${type}/${subType} timed out`)), 10_000)
    const onMessage = (raw: WebSocket.RawData) => {
      const msg = JSON.parse(String(raw)) as Envelope
      if (msg.type !== type || msg.subType !== subType + 'Response') return
      clearTimeout(timer)
      ws.off('message', onMessage)
      resolve(msg)
    }
    ws.on('message', onMessage)
    ws.send(JSON.stringify({ type, subType, data }))
  })
}

/** The station's whole log, newest first, with each contact's detail. */
async function stationLog(stationUrl: string): Promise<Record<string, unknown>[]> {
  const ws = await connectStation(stationUrl)
  try {
    const out: Record<string, unknown>[] = []
    for (let page = 0; page < 100; page++) {
      const reply = await request(ws, 'qso', 'getList', { page, pageSize: 500 })
      const list = (reply.data.list ?? []) as { logId: number }[]
      for (const entry of list) {
        const detail = await request(ws, 'qso', 'getDetail', { logId: entry.logId })
        out.push(detail.data.log as Record<string, unknown>)
      }
      if (list.length < 500) break
    }
    return out
  } finally {
    ws.close()
  }
}

async function postZip(stationUrl: string, zip: Uint8Array): Promise<{ status: number; body: string }> {
  const form = new FormData()
  form.append('file', new Blob([zip.slice().buffer], { type: 'application/zip' }), 'yvo-backup.zip')
  const res = await fetch(`http://${stationUrl}/api/qso/restore`, { method: 'POST', body: form })
  return { status: res.status, body: await res.text() }
}

async function backupFromBrowser(): Promise<{ page: Page; zip: Uint8Array }> {
  const page = await openPage()
  expect(await page.evaluate((r) => window.formats.seed(r), CONTACTS)).toBe(CONTACTS.length)
  await page.evaluate((own) => window.formats.zipExport(own), OWN)
  const zip = new Uint8Array(Buffer.from(await page.evaluate(() => window.formats.lastZipBase64()), 'base64'))
  return { page, zip }
}

describe('restore endpoint', () => {
  it('accepts a backup uploaded from the page, restarts, and then holds exactly its contacts', async () => {
    sim = await startSim({ contacts: 40, callsign: 'BG5ZZZ' })
    const { page } = await backupFromBrowser()
    const watcher = await connectStation(sim.stationUrl)
    const watcherClosed = new Promise<void>((resolve) => watcher.once('close', () => resolve()))

    // The page and the station are different origins: the fetch only resolves with a
    // readable answer when the station allows the page's origin.
    const answer = await page.evaluate((url) => window.formats.postLastZip(url), `http://${sim.stationUrl}/api/qso/restore`)
    expect(answer.status).toBe(200)
    expect(JSON.parse(answer.body)).toMatchObject({ success: true, restored: CONTACTS.length })

    // Like a rebooting device: open sockets are cut, and new connections are refused for a while.
    await watcherClosed
    await expect(openSocket(`ws://${sim.stationUrl}/ws`)).rejects.toThrow(/ECONNREFUSED/)

    const log = await stationLog(sim.stationUrl)
    expect(log).toHaveLength(CONTACTS.length)
    const byCall = new Map(log.map((c) => [c.toCallsign, c]))
    expect(byCall.get('BA1XYZ')).toMatchObject(CONTACTS[0])
    expect(byCall.get('K2X')).toMatchObject({ fromCallsign: OWN, timestamp: T0 + 3600, freqHz: 0, toComment: '' })
    expect(byCall.get('AA1')).toMatchObject({ timestamp: T0 + 86400, mode: 'DMR' })
    // logId 1..n in the local log's key order: by UTC day, then callsign.
    expect([...log].sort((a, b) => Number(a.logId) - Number(b.logId)).map((c) => c.toCallsign)).toEqual([
      'BA1XYZ',
      'K2X',
      'AA1',
    ])
    await page.context().close()
  })

  it.each([
    ['an archive whose entry has another name', () => zipSync({ 'backup.db': new Uint8Array(2048) }), 'must be named'],
    ['a database that is not SQLite', () => zipSync({ 'logBook_v1_active.db': new Uint8Array(2048).fill(7) }), 'not an SQLite'],
    ['bytes that are no ZIP', () => new TextEncoder().encode('plain text'), 'not a ZIP'],
  ])('refuses %s with a reason and keeps its log', async (_label, makeZip, reason) => {
    sim = await startSim({ contacts: 25 })
    const before = await stationLog(sim.stationUrl)
    const answer = await postZip(sim.stationUrl, makeZip())
    expect(answer.status).toBeGreaterThanOrEqual(400)
    expect(answer.status).toBeLessThan(500)
    expect(answer.body).toContain(reason)
    expect(await stationLog(sim.stationUrl)).toEqual(before)
  })

  it('answers 500 in its fault mode and keeps its log', async () => {
    sim = await startSim({ contacts: 25 })
    const { page, zip } = await backupFromBrowser()
    const before = await stationLog(sim.stationUrl)
    await sim.addFault({ kind: '/api/qso/restore', status: 500 })
    expect((await postZip(sim.stationUrl, zip)).status).toBe(500)
    expect(await stationLog(sim.stationUrl)).toEqual(before)
    await page.context().close()
  })
})
