// Notices as they leave, in the real desktop shell (WebKitGTK under Xvfb): the main-layout
// test page served by the shell's test harness, with the cases notices.test.ts runs in Chromium.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { build } from 'vite'
import path from 'node:path'
import { mainHarnessConfig } from './support/servedPage'
import { HarnessSuite, harnessResult } from './support/shellHarness'
import { expectNoticeLeftInPlace, noticeLeaveCases, noticeLeaveScript, type NoticeLeave } from './support/noticeLeave'

const suite = new HarnessSuite('yvo-notices-shell-')
let measured: NoticeLeave[] = []

beforeAll(async () => {
  suite.setUp()
  const pageDir = path.join(suite.tmp, 'harness-page')
  await build({ configFile: mainHarnessConfig, logLevel: 'silent', build: { outDir: pageDir, emptyOutDir: true } })
  // One window for every case: starting the shell is the slow part.
  const run = await suite.run(noticeLeaveScript(noticeLeaveCases), { args: ['--serve-dir', pageDir], boundMs: 90_000 })
  measured = harnessResult(run) as NoticeLeave[]
}, 150_000)

afterAll(() => {
  suite.endRun()
  suite.removeTmp()
})

describe('notices in the desktop shell', () => {
  it.for(noticeLeaveCases)('$name: keeps its size and place while it leaves', (c) => {
    expect(measured).toHaveLength(noticeLeaveCases.length)
    const m = measured[noticeLeaveCases.indexOf(c)]
    expectNoticeLeftInPlace(c, m)
  })
})
