// Header, speaking bar and the station dialogs in headless Chromium against the
// simulator: a small page of their own (built here) wires the views to the real
// relay operations, the speaker-status store and the push-event service.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { build } from 'vite'
import vue from '@vitejs/plugin-vue'
import fs from 'node:fs'
import path from 'node:path'
import type { Browser, BrowserContext, Page } from 'playwright-core'
import { launchChromium, repoRoot, serveDirectory, type StaticServer } from './support/browser'
import { startSim, type Sim } from './support/sim'
import { packagedFontsPlugin } from '../../web/frame/vitePluginFonts'

const web = (p: string) => JSON.stringify(path.join(repoRoot, 'web', p))

// The page lives under the repository (in the ignored .cache folder) so its imports
// resolve to the same packages as the interface's own.
const HARNESS = `<script setup lang="ts">
import { onMounted, reactive } from 'vue'
import ${web('app/platformServices.ts')}
import AppHeader from ${web('live/AppHeader.vue')}
import SpeakingBar from ${web('live/SpeakingBar.vue')}
import StationControl from ${web('live/StationControl.vue')}
import SpeakingHistoryModal from ${web('live/SpeakingHistoryModal.vue')}
import StationListModal from ${web('live/StationListModal.vue')}
import CallsignRecordsModal from ${web('logviews/CallsignRecordsModal.vue')}
import { useRelayOperations } from ${web('live/relayOperations.ts')}
import { useSpeakingStatusStore } from ${web('live/speakingStatus.ts')}

const host = new URLSearchParams(location.search).get('station') ?? ''
const speaking = useSpeakingStatusStore()
const relay = useRelayOperations({ yvoAddress: () => host, protocol: () => 'ws' })
const records = reactive({ visible: false, callsign: '', records: null as any, highlight: null as number | null })
const local = reactive({ today: new Set<string>(['BG5AAA']), counts: new Map<string, number>([['BG5AAA', 3], ['BG1XYZ', 1]]) })
;(window as any).harness = {
  showRecords(callsign: string, list: any, highlight: number | null) {
    Object.assign(records, { visible: true, callsign, records: list, highlight })
  },
  openHistory() { relay.showSpeakingHistoryModal.value = true },
}
onMounted(() => { if (host) void speaking.connectEventWs(host, 'ws') })
</script>

<template>
  <AppHeader :total-logs="1286" :today-logs="12" :unique-callsigns="347" voice-mode="radio" />
  <SpeakingBar
    :current-speaker="speaking.currentSpeaker"
    :current-speaker-address="speaking.currentSpeakerAddress"
    :speaking-history="speaking.speakingHistory"
    :yvo-address="host"
    :events-connected="speaking.eventsConnected"
    selected-from-callsign="BG5ME"
    :all-current-speakers="speaking.allCurrentSpeakers"
    :today-contacted-callsigns="local.today"
    :contact-counts="local.counts"
    :is-audio-playing="true"
    voice-mode="radio"
    @click="relay.showSpeakingHistoryModal.value = true"
  />
  <div class="switcher">
    <StationControl
      :connected="speaking.primaryConnected"
      :current-station="speaking.primaryServerInfo"
      :is-busy="relay.stationBusy.value"
      @prev="relay.switchToPrevServer()"
      @next="relay.switchToNextServer()"
      @open-list="relay.openServerList()"
    />
  </div>
  <SpeakingHistoryModal
    :visible="relay.showSpeakingHistoryModal.value"
    :history="speaking.speakingHistory"
    :today-contacted-callsigns="local.today"
    :station-connected="speaking.primaryConnected"
    :current-station="speaking.primaryServerInfo"
    :station-busy="relay.stationBusy.value"
    selected-from-callsign="BG5ME"
    :contact-counts="local.counts"
    @close="relay.showSpeakingHistoryModal.value = false"
    @station-prev="relay.switchToPrevServer()"
    @station-next="relay.switchToNextServer()"
    @station-open-list="relay.openServerList()"
  />
  <StationListModal
    :visible="relay.showStationListModal.value"
    :station-list="relay.stationList.value"
    :current-station="speaking.primaryServerInfo"
    :loading="relay.stationListLoading.value"
    @close="relay.closeServerList()"
    @select="(uid: number | string) => relay.selectCurrentServer(uid)"
    @refresh="relay.fetchStationList()"
  />
  <CallsignRecordsModal
    :visible="records.visible"
    :callsign="records.callsign"
    :records="records.records"
    :highlight-timestamp="records.highlight"
    :yvo-address="host"
    protocol="ws"
    @close="records.visible = false"
  />
</template>

<style>
html, body { margin: 0; background: var(--bg-page); font-family: 'IntelOneMono', 'Noto Sans CJK SC', sans-serif; }
.switcher { padding: 24px; }
</style>
`

const ENTRY = `import ${web('frame/frame.css')}
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import Harness from './Harness.vue'
createApp(Harness).use(createPinia()).mount('#app')
document.documentElement.classList.add('harness-mounted')
`

const ICON_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGPgqD8CAAHeAUyIgIciAAAAAElFTkSuQmCC'

let src = ''
let server: StaticServer | null = null
let browser: Browser | null = null
let sim: Sim

beforeAll(async () => {
  sim = await startSim({ relays: 45, pinned: 5 })
  fs.mkdirSync(path.join(repoRoot, '.cache'), { recursive: true })
  src = fs.mkdtempSync(path.join(repoRoot, '.cache', 'dialogs-e2e-'))
  fs.writeFileSync(path.join(src, 'Harness.vue'), HARNESS)
  fs.writeFileSync(path.join(src, 'entry.ts'), ENTRY)
  fs.writeFileSync(
    path.join(src, 'index.html'),
    '<!doctype html><html lang="zh-CN"><head><meta charset="UTF-8"><meta name="viewport" content="width=device-width, initial-scale=1"></head>' +
      '<body><div id="app"></div><script type="module" src="./entry.ts"></script></body></html>',
  )
  await build({
    root: src,
    configFile: false,
    logLevel: 'silent',
    plugins: [vue(), packagedFontsPlugin()],
    build: { outDir: path.join(src, 'out'), emptyOutDir: true, minify: false },
  })
  // The packaged application icon is not part of this page's bundle: a plain stand-in.
  fs.writeFileSync(path.join(src, 'out', 'app-icon-384.png'), Buffer.from(ICON_PNG, 'base64'))
  server = await serveDirectory(path.join(src, 'out'))
  browser = await launchChromium()
})

afterAll(async () => {
  await browser?.close()
  await server?.close()
  await sim?.stop()
  if (src) fs.rmSync(src, { recursive: true, force: true })
})

async function openHarness(width = 1200, height = 800): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser!.newContext({ viewport: { width, height }, colorScheme: 'light' })
  const page = await context.newPage()
  const grid = 'http://' + sim.stationUrl
  await page.addInitScript((base) => {
    localStorage.setItem('yvo_setting_gridApiBase', base)
    localStorage.setItem('yvo_setting_callsignLookupBase', 'https://lookup.example')
  }, grid)
  await page.goto(`${server!.url}/?station=${sim.stationUrl}`)
  await page.waitForSelector('html.harness-mounted')
  return { context, page }
}

const shownRelay = (page: Page) => page.locator('.switcher .current .name').textContent()

async function waitForRelay(page: Page, name: string): Promise<void> {
  await page.waitForFunction(
    (n) => document.querySelector('.switcher .current .name')?.textContent === n,
    name,
    { timeout: 10_000 },
  )
}

async function setCurrentRequests(): Promise<unknown[]> {
  const log = await sim.log()
  return log.requests.filter((r) => r.kind === 'station:setCurrent').map((r) => r.data.uid)
}

async function currentRelayUid(): Promise<unknown> {
  const state = (await sim.state()) as { currentRelay?: { uid?: unknown } }
  return state.currentRelay?.uid
}

describe('station dialogs against the simulator', () => {
  it('picking a relay from the list makes it current; a refused switch leaves the old one', async () => {
    await sim.reset()
    const { context, page } = await openHarness()
    try {
      await waitForRelay(page, 'K-Relay')
      await page.click('.switcher .current')
      await page.waitForFunction(() => document.querySelectorAll('.tile').length === 45, undefined, { timeout: 15_000 })
      // Favourites first; the current relay is the active tile.
      const pinnedFirst = await page.$$eval('.tile', (tiles) => tiles.slice(0, 5).every((t) => t.classList.contains('pinned')))
      expect(pinnedFirst).toBe(true)
      expect(await page.locator('.tile.active .name').textContent()).toBe('K-Relay')

      await page.fill('.search', '上海')
      expect(await page.locator('.tile').count()).toBe(1)
      const uid = await page.locator('.tile').getAttribute('data-uid')
      await page.fill('.search', '#' + uid)
      expect(await page.locator('.tile .name').allTextContents()).toEqual(['上海中继'])
      await sim.clearLog()
      await page.click('.tile')
      await waitForRelay(page, '上海中继')
      expect(await page.locator('.list-overlay').count()).toBe(0)
      expect((await setCurrentRequests()).map(String)).toEqual([uid])
      expect(await currentRelayUid()).toBe(Number(uid))

      // The station refuses the next switch: nothing changes.
      await sim.addFault({ kind: 'station:setCurrent', reply: { result: 1 } })
      await sim.clearLog()
      await page.click('.switcher .current')
      await page.waitForSelector('.tile')
      // The list is reused within the hour: no second fetch.
      const relisted = (await sim.log()).requests.filter((r) => r.kind === 'station:getListRange')
      expect(relisted).toHaveLength(0)
      const target = page.locator('.tile', { hasText: 'Echo Test' })
      const refusedUid = await target.getAttribute('data-uid')
      await target.click()
      await expect.poll(async () => (await setCurrentRequests()).map(String), { timeout: 5000 }).toEqual([refusedUid])
      await page.waitForFunction(() => !document.querySelector('.switcher .step.next')?.hasAttribute('disabled'))
      await page.waitForTimeout(800)
      expect(await shownRelay(page)).toBe('上海中继')
      expect(await currentRelayUid()).toBe(Number(uid))
      await sim.clearFaults()

      // ">" twice quickly: one request.
      await sim.clearLog()
      await page.evaluate(() => {
        const next = document.querySelector('.switcher .step.next') as HTMLButtonElement
        next.click()
        next.click()
      })
      await page.waitForFunction(() => !document.querySelector('.switcher .step.next')?.hasAttribute('disabled'))
      const nexts = (await sim.log()).requests.filter((r) => r.kind === 'station:next')
      expect(nexts).toHaveLength(1)
    } finally {
      await context.close()
    }
  })

  it.each([
    [1200, 800],
    [390, 844],
  ])('speaking bar, relay list and records dialog at %i x %i', async (width, height) => {
    await sim.reset()
    const { context, page } = await openHarness(width, height)
    try {
      await waitForRelay(page, 'K-Relay')
      await sim.pushEvents([{ callsign: 'BG1XYZ', isSpeaking: true, grid: 'OM89' }])
      await sim.pushEvents([{ callsign: 'BG1XYZ', isSpeaking: false }])
      await sim.pushEvents([{ callsign: 'BG5AAA', isSpeaking: true, grid: 'OL72' }])
      await page.waitForFunction(() => /BG5AAA/.test(document.querySelector('.speaker-text')?.textContent ?? ''))
      await page.waitForFunction(() => /BG5AAA★ x3 \S/.test(document.querySelector('.speaker-text')?.textContent ?? ''))

      await page.click('.speaking-bar .speaker-text')
      await page.waitForSelector('.history-row')
      expect(await page.locator('.history-row').count()).toBe(2)
      await page.click('.history-title .current')
      await page.waitForFunction(() => document.querySelectorAll('.tile').length === 45, undefined, { timeout: 15_000 })
      await page.click('.list-title .close-btn')
      await page.click('.history-title .close-btn')

      const day = 86400
      const now = Math.floor(Date.now() / 1000)
      const list = [0, 3, 9, 40].map((ago, i) => ({
        timestamp: now - ago * day - 600,
        toCallsign: 'BG1XYZ',
        toGrid: ['OM89', 'OL72', 'PM01', 'OM89'][i],
        fromCallsign: 'BG5ME',
        fromGrid: 'OM99',
        freqHz: 4394600 - i * 125,
        relayName: ['K-Relay', '北京 439.460', '上海中继', ''][i],
        relayAdmin: i === 1 ? 'BA1ADM' : '',
        toComment: i === 0 ? '73, <i>see you</i> on the relay' : i === 2 ? '新年快乐' : '',
      }))
      await page.evaluate(
        ([l, hl]) => (window as unknown as { harness: { showRecords: (...a: unknown[]) => void } }).harness.showRecords('BG1XYZ', { data: l, total: l.length, columns: [] }, hl),
        [list, list[2].timestamp] as const,
      )
      await page.waitForSelector('.record-card.highlighted')
      expect(await page.locator('.record-card').count()).toBe(4)
      expect(await page.locator('.comment i').count()).toBe(0)
      expect(await page.locator('.records-title a').getAttribute('href')).toBe('https://lookup.example/db/BG1XYZ')
      await page.waitForFunction(() => document.querySelectorAll('.record-card .place').length >= 4, undefined, { timeout: 10_000 })

      // A relay button switches by name through the station's list.
      await sim.clearLog()
      await page.locator('.relay-btn', { hasText: '上海中继' }).click()
      await expect.poll(async () => (await setCurrentRequests()).length, { timeout: 10_000 }).toBe(1)
      const relayName = async () => ((await sim.state()) as { currentRelay?: { name?: string } }).currentRelay?.name
      await expect.poll(relayName, { timeout: 10_000 }).toBe('上海中继')

      // Back closes the dialog and leaves the page where it is.
      const before = page.url()
      await page.evaluate(() => history.back())
      await page.waitForSelector('.records-overlay', { state: 'detached', timeout: 5000 })
      expect(page.url()).toBe(before)
    } finally {
      await context.close()
    }
  })
})
