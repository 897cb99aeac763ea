// The file functions in the real desktop shell: the shell's test harness (the same
// shell library with scripted dialog answers) runs our bundled module in its page
// under an Xvfb display of this test's own.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { build } from 'vite'
import fs from 'node:fs'
import path from 'node:path'
import { repoRoot } from './support/browser'
import { HarnessSuite, harnessResult } from './support/shellHarness'

const suite = new HarnessSuite('yvo-files-shell-')
let moduleScript = ''

beforeAll(async () => {
  suite.setUp()
  await build({
    configFile: false,
    logLevel: 'silent',
    build: {
      outDir: path.join(suite.tmp, 'bundle'),
      emptyOutDir: true,
      minify: false,
      lib: {
        entry: path.join(repoRoot, 'web', 'platform', 'fileExchange.ts'),
        formats: ['iife'],
        name: 'yvoFiles',
        fileName: () => 'files.js',
      },
    },
  })
  moduleScript = fs.readFileSync(path.join(suite.tmp, 'bundle', 'files.js'), 'utf8')
})

afterAll(() => {
  suite.endRun()
  suite.removeTmp()
})

describe('file exchange in the desktop shell', () => {
  it('saves through the dialog and reads the picked file back; closed dialogs write and read nothing; links go to the opener', async () => {
    const outDir = fs.mkdtempSync(path.join(suite.tmp, 'out-'))
    const adi = path.join(outDir, '日志 BG5ABC.adi')
    const db = path.join(outDir, 'logs.db')
    const text = '<CALL:6>BG5ABC <COMMENT:6>中文备注 ✓\n'
    const script =
      moduleScript +
      `
      const f = yvoFiles
      const text = ${JSON.stringify(text)}
      const desktop = f.isDesktopShell()
      const saved = await f.exportFile('BG5ABC.adi', text, 'text/plain')
      const bytes = await f.exportFile('logs', new Uint8Array([0, 255, 1, 128, 13, 10]), 'application/x-sqlite3')
      const canceled = await f.exportFile('unused.zip', new Uint8Array([1]), 'application/zip')
      const picked = await f.pickAdifFiles()
      const first = await picked[0].arrayBuffer()
      new Uint8Array(first).fill(0)
      const again = new TextDecoder().decode(await picked[0].arrayBuffer())
      const noZip = await f.pickBackupZip()
      await f.openExternalUrl('https://example.org/qrz?call=BG5ABC')
      await f.openExternalUrl('file:///etc/passwd')
      return { desktop, saved, bytes, canceled, picked: picked.map((p) => [p.name, p.path]), again, noZip }
      `
    const run = await suite.run(script, {
      args: [
        '--save-answer', adi,
        '--save-answer', db,
        '--save-answer', 'cancel',
        '--open-answer', adi,
        '--open-answer', 'cancel',
      ],
      boundMs: 90_000,
    })
    const r = harnessResult(run) as Record<string, unknown>
    expect(r.desktop).toBe(true)
    expect(r.saved).toEqual({ platform: 'desktop', savedPath: adi, displayPath: adi })
    expect(r.bytes).toEqual({ platform: 'desktop', savedPath: db, displayPath: db })
    expect(r.canceled).toEqual({ platform: 'desktop', canceled: true })
    expect(r.picked).toEqual([['日志 BG5ABC.adi', adi]])
    expect(r.again).toBe(text)
    expect(r.noZip).toBeNull()
    expect(run.out).toContain('DIALOG open title=选择 YVO 备份 ZIP 文件 filters=1')
    expect(run.out).toContain('OPENED https://example.org/qrz?call=BG5ABC')
    expect(run.out).not.toContain('OPENED file:')

    expect(run.out).toContain('DIALOG save title=保存 BG5ABC.adi default=BG5ABC.adi')
    expect(run.out).toContain('DIALOG save title=保存 unused.zip default=unused.zip')
    expect(run.out).toContain('DIALOG open title=选择 ADIF 文件 filters=1')
    expect(fs.readFileSync(adi)).toEqual(Buffer.from(text, 'utf8'))
    expect([...fs.readFileSync(db)]).toEqual([0, 255, 1, 128, 13, 10])
    expect(fs.readdirSync(outDir).sort()).toEqual(['logs.db', '日志 BG5ABC.adi'].sort())
  }, 120_000)
})
