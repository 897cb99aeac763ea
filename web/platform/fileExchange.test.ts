import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  DOWNLOAD_URL_LIFETIME_MS,
  exportFile,
  isDesktopShell,
  openExternalLink,
  openExternalUrl,
  pickAdifFiles,
  pickBackupZip,
  saveDialogFilters,
  shareFile,
} from './fileExchange'

type Handler = (args: unknown, options?: { headers?: Record<string, string> }) => unknown

/** A stand-in for the desktop shell's bridge with a small in-memory file system. */
function installShell(handlers: Partial<Record<string, Handler>> = {}) {
  const calls: { command: string; args: unknown; options?: { headers?: Record<string, string> } }[] = []
  const files = new Map<string, Uint8Array>()
  const defaults: Record<string, Handler> = {
    'plugin:fs|write_file': (args, options) => {
      // jsdom's encoder hands out byte arrays of another realm, so test the shape.
      if (!ArrayBuffer.isView(args) || (args as Uint8Array).BYTES_PER_ELEMENT !== 1) {
        throw new Error('write_file wants raw bytes')
      }
      files.set(decodeURIComponent(options?.headers?.path ?? ''), Uint8Array.from(args as Uint8Array))
      return null
    },
    'plugin:fs|read_file': (args) => {
      const bytes = files.get((args as { path: string }).path)
      if (!bytes) throw 'forbidden path'
      return bytes.slice().buffer
    },
    'plugin:opener|open_url': () => null,
  }
  const invoke = vi.fn(async (command: string, args?: unknown, options?: { headers?: Record<string, string> }) => {
    calls.push({ command, args, options })
    const handler = handlers[command] ?? defaults[command]
    if (!handler) throw `unexpected command ${command}`
    return handler(args, options)
  })
  vi.stubGlobal('desktopShellFlag', true)
  vi.stubGlobal('shellBridge', { invoke })
  return { calls, files, invoke }
}

const saveTo = (path: string | null): Handler => () => path

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  document.body.innerHTML = ''
})

describe('isDesktopShell', () => {
  it('follows the shell flag and answers false when reading it throws', () => {
    expect(isDesktopShell()).toBe(false)
    vi.stubGlobal('desktopShellFlag', true)
    expect(isDesktopShell()).toBe(true)
    vi.unstubAllGlobals()
    Object.defineProperty(globalThis, 'desktopShellFlag', {
      configurable: true,
      get() {
        throw new Error('denied')
      },
    })
    expect(isDesktopShell()).toBe(false)
    delete (globalThis as { desktopShellFlag?: unknown }).desktopShellFlag
  })
})

describe('saveDialogFilters', () => {
  it.each([
    ['BG5ABC-20260301.adi', 'text/plain', [{ name: 'ADI', extensions: ['adi'] }]],
    ['LOG.ADI', 'text/plain', [{ name: 'ADI', extensions: ['adi'] }]],
    ['logs.db', 'application/x-sqlite3', [{ name: 'DB', extensions: ['db'] }]],
    ['a.b.Zip', 'application/zip', [{ name: 'ZIP', extensions: ['zip'] }]],
    ['report.txt', '', [{ name: 'TXT', extensions: ['txt'] }]],
    ['REPORT', 'text/plain;charset=utf-8', [{ name: 'Text', extensions: ['txt', 'adi', 'adif'] }]],
    ['name.', 'text/plain', [{ name: 'Text', extensions: ['txt', 'adi', 'adif'] }]],
    ['Backup', 'application/x-sqlite3', [{ name: 'SQLite DB', extensions: ['db'] }]],
    ['archive', 'application/zip', []],
    ['blob', '', []],
  ])('%s (%s)', (name, type, filters) => {
    expect(saveDialogFilters(name, type)).toEqual(filters)
  })
})

describe('exportFile in the desktop shell', () => {
  it('opens the save dialog for the file and writes nothing when it is closed', async () => {
    const shell = installShell({ 'plugin:dialog|save': saveTo(null) })
    await expect(exportFile('BG5ABC.adi', 'text', 'text/plain')).resolves.toEqual({ platform: 'desktop', canceled: true })
    expect(shell.calls).toEqual([
      {
        command: 'plugin:dialog|save',
        args: {
          options: {
            title: '保存 BG5ABC.adi',
            defaultPath: 'BG5ABC.adi',
            filters: [{ name: 'ADI', extensions: ['adi'] }],
            canCreateDirectories: true,
          },
        },
        options: undefined,
      },
    ])
    expect(shell.files.size).toBe(0)
  })

  it('leaves the filters out when there is none', async () => {
    const shell = installShell({ 'plugin:dialog|save': saveTo(null) })
    await exportFile('archive', new Uint8Array([1]), 'application/zip')
    expect(shell.calls[0].args).toEqual({
      options: { title: '保存 archive', defaultPath: 'archive', canCreateDirectories: true },
    })
  })

  it('writes text as UTF-8 to the chosen path, sent percent-encoded as raw bytes', async () => {
    const path = '/home/op/日志 备份/BG5ABC #1.adi'
    const shell = installShell({ 'plugin:dialog|save': saveTo(path) })
    const text = '<CALL:6>BG5ABC 中文备注 ✓\n'
    await expect(exportFile('BG5ABC.adi', text, 'text/plain')).resolves.toEqual({
      platform: 'desktop',
      savedPath: path,
      displayPath: path,
    })
    const write = shell.calls[1]
    expect(write.command).toBe('plugin:fs|write_file')
    expect(write.options).toEqual({ headers: { path: encodeURIComponent(path) } })
    expect(Array.from(shell.files.get(path)!)).toEqual(Array.from(new TextEncoder().encode(text)))
  })

  it.each([
    ['a byte array', () => Uint8Array.from({ length: 256 }, (_, i) => i)],
    ['an array buffer', () => Uint8Array.from({ length: 256 }, (_, i) => 255 - i).buffer],
    ['a blob', () => new Blob([new Uint8Array([0, 0xff, 0xfe, 0x80, 0x0a, 0x0d])])],
    ['a view into a larger buffer', () => new Uint8Array([9, 9, 1, 2, 3, 9]).subarray(2, 5)],
  ])('writes %s unchanged', async (_name, make) => {
    const data = make()
    const expected =
      data instanceof Blob ? new Uint8Array(await data.arrayBuffer()) : data instanceof ArrayBuffer ? new Uint8Array(data) : data
    const shell = installShell({ 'plugin:dialog|save': saveTo('/tmp/out.bin') })
    await exportFile('out.bin', data, 'application/octet-stream')
    expect(Array.from(shell.files.get('/tmp/out.bin')!)).toEqual(Array.from(expected))
  })

  it("fails with the shell's error when the write fails", async () => {
    installShell({
      'plugin:dialog|save': saveTo('/root/x.db'),
      'plugin:fs|write_file': () => {
        throw 'Permission denied (os error 13)'
      },
    })
    await expect(exportFile('x.db', new Uint8Array([1]), 'application/x-sqlite3')).rejects.toBe(
      'Permission denied (os error 13)',
    )
  })
})

describe('exportFile in a browser', () => {
  beforeEach(() => {
    vi.useFakeTimers()
  })

  it('downloads through a temporary link and keeps the object URL for 30 s', async () => {
    const blobs: Blob[] = []
    const create = vi.fn((blob: Blob) => {
      blobs.push(blob)
      return 'blob:test/1'
    })
    const revoke = vi.fn()
    vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: create, revokeObjectURL: revoke }))
    const clicked: HTMLAnchorElement[] = []
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      expect(this.isConnected).toBe(true)
      clicked.push(this)
    })

    const result = await exportFile('diag.txt', '诊断 ok', '')
    expect(result).toEqual({ platform: 'web', filename: 'diag.txt', displayPath: 'diag.txt' })
    expect(clicked).toHaveLength(1)
    expect(clicked[0].download).toBe('diag.txt')
    expect(clicked[0].rel).toBe('noopener')
    expect(clicked[0].getAttribute('href')).toBe('blob:test/1')
    expect(clicked[0].isConnected).toBe(false)
    expect(blobs[0].type).toBe('text/plain')
    expect(await blobs[0].text()).toBe('诊断 ok')

    vi.advanceTimersByTime(DOWNLOAD_URL_LIFETIME_MS - 1)
    expect(revoke).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(revoke).toHaveBeenCalledWith('blob:test/1')
  })
})

describe('exportFile in the Android host', () => {
  function installAndroid(writeFile: (o: { directory: string; data: string; path: string }) => Promise<{ uri: string }>) {
    const fs = { writeFile: vi.fn(writeFile) }
    vi.stubGlobal('Capacitor', {
      isNativePlatform: () => true,
      getPlatform: () => 'android',
      Plugins: { Filesystem: fs },
    })
    return fs
  }

  it('writes Base64 into the documents folder', async () => {
    const fs = installAndroid(async (o) => ({ uri: 'file:///docs/' + o.path }))
    const result = await exportFile('wish.txt', '愿望', 'text/plain')
    expect(result).toEqual({
      platform: 'android',
      savedPath: 'YVO-Dashboard/wish.txt',
      uri: 'file:///docs/YVO-Dashboard/wish.txt',
      displayPath: '文档/YVO-Dashboard/wish.txt',
    })
    const call = fs.writeFile.mock.calls[0][0]
    expect(call).toMatchObject({ path: 'YVO-Dashboard/wish.txt', directory: 'DOCUMENTS', recursive: true })
    expect(Buffer.from(call.data, 'base64').toString('utf8')).toBe('愿望')
  })

  it('falls back once to the app data folder, then fails with the second error', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    installAndroid(async (o) => {
      if (o.directory === 'DOCUMENTS') throw new Error('no permission')
      return { uri: 'file:///data/x' }
    })
    await expect(exportFile('x.zip', new Uint8Array([1, 2]), 'application/zip')).resolves.toMatchObject({
      displayPath: '应用目录/YVO-Dashboard/x.zip',
      uri: 'file:///data/x',
    })
    expect(warn).toHaveBeenCalledWith('[exportFile] 写入 Documents 失败，回退到 Data 目录:', expect.any(Error))

    installAndroid(async (o) => {
      throw new Error('full ' + o.directory)
    })
    await expect(exportFile('x.zip', new Uint8Array([1]), 'application/zip')).rejects.toThrow('full DATA')
  })
})

describe('pickers', () => {
  it('answer null outside the desktop shell', async () => {
    expect(await pickBackupZip()).toBeNull()
    expect(await pickAdifFiles()).toBeNull()
  })

  it('pick two ADIF files in dialog order, each giving a fresh copy on every arrayBuffer()', async () => {
    let releaseFirst!: () => void
    const firstGate = new Promise<void>((resolve) => (releaseFirst = resolve))
    const shell = installShell({
      'plugin:dialog|open': () => ['/home/op/a.adi', 'C:\\Logs\\b.ADIF'],
      'plugin:fs|read_file': async (args) => {
        const { path } = args as { path: string }
        if (path === '/home/op/a.adi') {
          await firstGate // the first file finishes reading last
          return new Uint8Array([1, 2, 3]).buffer
        }
        releaseFirst()
        return [0xe4, 0xb8, 0xad] // a list of byte values
      },
    })
    const files = (await pickAdifFiles())!
    expect(shell.calls[0]).toMatchObject({
      command: 'plugin:dialog|open',
      args: { options: { title: '选择 ADIF 文件', multiple: true, filters: [{ name: 'ADIF', extensions: ['adi', 'adif'] }] } },
    })
    expect(shell.calls.slice(1).map((c) => c.args)).toEqual([{ path: '/home/op/a.adi' }, { path: 'C:\\Logs\\b.ADIF' }])
    expect(files.map((f) => [f.name, f.path])).toEqual([
      ['a.adi', '/home/op/a.adi'],
      ['b.ADIF', 'C:\\Logs\\b.ADIF'],
    ])
    const first = await files[0].arrayBuffer()
    new Uint8Array(first).fill(0)
    const second = await files[0].arrayBuffer()
    expect(second).not.toBe(first)
    expect(Array.from(new Uint8Array(second))).toEqual([1, 2, 3])
    expect(new TextDecoder().decode(await files[1].arrayBuffer())).toBe('中')
  })

  it.each([
    ['closed dialog', null, []],
    ['single path', '/tmp/one.adi', ['one.adi']],
    ['empty list', [], []],
  ])('ADIF picker with a %s', async (_name, answer, names) => {
    const shell = installShell({ 'plugin:dialog|open': () => answer })
    shell.files.set('/tmp/one.adi', new Uint8Array([1]))
    const files = await pickAdifFiles()
    expect(files?.map((f) => f.name)).toEqual(names)
  })

  it('picks a backup ZIP, or answers null when the dialog is closed', async () => {
    const shell = installShell({ 'plugin:dialog|open': () => '/home/op/yvo-backup.zip' })
    shell.files.set('/home/op/yvo-backup.zip', new Uint8Array([0x50, 0x4b, 3, 4]))
    const file = (await pickBackupZip())!
    expect(shell.calls[0].args).toEqual({
      options: { title: '选择 YVO 备份 ZIP 文件', multiple: false, filters: [{ name: 'YVO 备份 ZIP', extensions: ['zip'] }] },
    })
    expect(file.name).toBe('yvo-backup.zip')
    expect(Array.from(new Uint8Array(await file.arrayBuffer()))).toEqual([0x50, 0x4b, 3, 4])

    installShell({ 'plugin:dialog|open': () => null })
    expect(await pickBackupZip()).toBeNull()
  })

  it('fail with the shell error when a picked file cannot be read', async () => {
    installShell({ 'plugin:dialog|open': () => '/gone.zip' })
    await expect(pickBackupZip()).rejects.toBe('forbidden path')
  })
})

describe('external links', () => {
  it('hand the URL to the shell opener, and log a refusal', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const shell = installShell()
    await openExternalUrl('')
    expect(shell.calls).toHaveLength(0)
    await openExternalUrl('https://example.org/a?b=1')
    expect(shell.calls).toEqual([
      { command: 'plugin:opener|open_url', args: { url: 'https://example.org/a?b=1' }, options: undefined },
    ])

    installShell({
      'plugin:opener|open_url': (args) => {
        throw 'Not allowed to open url ' + (args as { url: string }).url
      },
    })
    await expect(openExternalUrl('file:///etc/passwd')).resolves.toBeUndefined()
    expect(warn).toHaveBeenCalledWith('[openExternalUrl] 打开链接失败:', 'Not allowed to open url file:///etc/passwd')
  })

  it('open a new browsing context without opener in a browser', async () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null)
    await openExternalUrl('')
    expect(open).not.toHaveBeenCalled()
    await openExternalUrl('https://example.org/')
    expect(open).toHaveBeenCalledWith('https://example.org/', '_blank', 'noopener,noreferrer')
  })

  it('stop a link click only when there is a URL to open', () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null)
    const untouched = new MouseEvent('click', { cancelable: true, bubbles: true })
    const stopUntouched = vi.spyOn(untouched, 'stopPropagation')
    openExternalLink(untouched, '')
    expect(untouched.defaultPrevented).toBe(false)
    expect(stopUntouched).not.toHaveBeenCalled()

    const click = new MouseEvent('click', { cancelable: true, bubbles: true })
    const stop = vi.spyOn(click, 'stopPropagation')
    openExternalLink(click, 'https://example.org/x')
    expect(click.defaultPrevented).toBe(true)
    expect(stop).toHaveBeenCalled()
    expect(open).toHaveBeenCalledWith('https://example.org/x', '_blank', 'noopener,noreferrer')
  })
})

describe('shareFile', () => {
  it('opens the share sheet only for a written file', async () => {
    const share = vi.fn(async () => ({}))
    vi.stubGlobal('Capacitor', { isNativePlatform: () => true, getPlatform: () => 'android', Plugins: { Share: { share } } })
    await shareFile(undefined, 'diag.txt')
    expect(share).not.toHaveBeenCalled()
    await shareFile('file:///docs/diag.txt', 'diag.txt')
    expect(share).toHaveBeenCalledWith({ title: '分享 diag.txt', files: ['file:///docs/diag.txt'], dialogTitle: '选择分享方式' })
  })
})
