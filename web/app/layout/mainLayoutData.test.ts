import { afterEach, describe, expect, it, vi, type Mock } from 'vitest'
import { setLocale } from '../../frame/locale'
import { buildViewRequests, declaredInputs, VIEW_INPUT_NAMES, VIEW_REQUEST_NAMES } from './mainLayoutContract'
import { queryTypeForRoute, RESTORE_QUESTION, sendUsagePing, stationHttpBase, USAGE_PING_INTERVAL_MS } from './mainLayoutData'
import { entry, layoutWithFakes } from './testing/mainLayoutFakes'

afterEach(() => {
  vi.useRealTimers()
})

function withRequests() {
  const l = layoutWithFakes({
    addresses: [entry('1', 1, 'BG1ABC'), entry('2', 2)],
    activeId: '1',
    selected: ['1', '2'],
  })
  const openStationList = vi.fn()
  const openSpeakingHistory = vi.fn()
  const requests = buildViewRequests(l.connections, l.data, openStationList, openSpeakingHistory) as unknown as Record<
    string,
    (...a: unknown[]) => void
  >
  return { ...l, requests, openStationList, openSpeakingHistory }
}

const flush = () => new Promise((r) => setTimeout(r, 0))

describe('view contract', () => {
  it('names 25 inputs and 25 requests', () => {
    expect(new Set(VIEW_INPUT_NAMES).size).toBe(25)
    expect(new Set(VIEW_REQUEST_NAMES).size).toBe(25)
    const l = withRequests()
    expect(Object.keys(l.requests).sort()).toEqual([...VIEW_REQUEST_NAMES].sort())
  })

  type Case = [string, unknown[], (l: ReturnType<typeof withRequests>) => void]
  const done = vi.fn()
  const cases: Case[] = [
    ['update-dashboard-voice-mode', ['off'], (l) => expect(l.connections.voiceMode.value).toBe('off')],
    ['execute-query', [], (l) => expect(l.dataQuery.executeQuery).toHaveBeenCalledWith('BG1ABC', true)],
    ['show-callsign-records', [{ callsign: 'K1A', timestamp: 99 }], (l) =>
      expect(l.callsignRecords.showCallsignRecordsModal).toHaveBeenCalledWith('K1A', 'BG1ABC', 99)],
    ['show-callsign-records', ['K2B'], (l) =>
      expect(l.callsignRecords.showCallsignRecordsModal).toHaveBeenCalledWith('K2B', 'BG1ABC', null)],
    ['open-station-list', [], (l) => expect(l.openStationList).toHaveBeenCalled()],
    ['open-speaking-history', [], (l) => expect(l.openSpeakingHistory).toHaveBeenCalled()],
    ['select-files', [], (l) => expect(l.files.chooseFiles).toHaveBeenCalledWith('.zip', false)],
    ['export-data', [], (l) => expect(l.files.exportDatabaseFile).toHaveBeenCalledWith('BG1ABC')],
    ['export-adif', [], (l) => expect(l.files.exportAdifFile).toHaveBeenCalledWith('BG1ABC', '2.0.3')],
    ['export-yvo-backup', [], (l) => expect(l.files.exportBackupZip).toHaveBeenCalledWith('BG1ABC')],
    ['convert-adif-to-yvo', [], (l) => expect(l.files.chooseFiles).toHaveBeenCalledWith('.adi,.adif', true)],
    ['sync-days', [3], (l) => expect(l.sync.syncToday).toHaveBeenCalledWith('10.0.0.1:80', 'ws', 3)],
    ['sync-days', [], (l) => expect(l.sync.syncToday).toHaveBeenCalledWith('10.0.0.1:80', 'ws', 1)],
    ['sync-incremental', [], (l) => expect(l.sync.syncIncremental).toHaveBeenCalledWith('10.0.0.1:80', 'ws')],
    ['sync-full', [], (l) => expect(l.sync.syncFull).toHaveBeenCalledWith('10.0.0.1:80', 'ws')],
    ['sync-multiple', [{ syncType: 'full', days: 2 }], (l) =>
      expect(l.sync.syncMultiple).toHaveBeenCalledWith(
        [
          { id: '1', host: '10.0.0.1:80', protocol: 'ws', name: 'S1', ownCallsign: 'BG1ABC' },
          { id: '2', host: '10.0.0.2:80', protocol: 'ws', name: 'S2' },
        ],
        'full',
        2,
      )],
    ['clear-all-data', [], (l) => expect(l.db.clearAllData).toHaveBeenCalled()],
    ['add-address', [{ name: 'N', host: '10.0.0.5:80', protocol: 'wss' }], (l) =>
      expect(l.settings.addYvoAddress).toHaveBeenCalledWith('N', '10.0.0.5:80', 'wss')],
    ['update-address', [{ id: '2', name: 'M', host: '10.0.0.6:80', protocol: 'ws' }], (l) =>
      expect(l.settings.updateYvoAddress).toHaveBeenCalledWith('2', 'M', '10.0.0.6:80', 'ws')],
    ['delete-address', ['2'], (l) => expect(l.settings.deleteYvoAddress).toHaveBeenCalledWith('2')],
    ['select-address', ['2'], (l) => expect(l.settings.selectYvoAddress).toHaveBeenCalledWith('2')],
    ['clear-all-addresses', [], (l) => expect(l.settings.clearAllAddresses).toHaveBeenCalled()],
    ['refresh-user-info', ['2', done], (l) => {
      expect(l.settings.refreshUserInfo).toHaveBeenCalledWith('2')
      expect(done).toHaveBeenCalled()
      expect(l.toast.success).toHaveBeenCalledWith('用户信息已更新')
    }],
    ['update:multiSelectMode', [true], (l) => expect(l.settings.setMultiSelectMode).toHaveBeenCalledWith(true)],
    ['toggle-address-selection', ['2'], (l) => expect(l.settings.toggleAddressSelection).toHaveBeenCalledWith('2')],
    ['validate-and-select', [{ id: '2', host: '10.0.0.2:80', protocol: 'ws' }], (l) =>
      expect(l.settings.validateConnection).toHaveBeenCalledWith('10.0.0.2:80', 'ws')],
    ['update-audio-volume', [40], (l) => expect(l.settings.setAudioVolume).toHaveBeenCalledWith(40)],
  ]

  it.each(cases)('%s %j reaches its store operation', async (name, args, check) => {
    const l = withRequests()
    l.requests[name](...args)
    await flush()
    await flush()
    check(l)
  })

  it('hands a page only the inputs it declares', () => {
    const inputs = Object.fromEntries(VIEW_INPUT_NAMES.map((n) => [n, n])) as Record<(typeof VIEW_INPUT_NAMES)[number], unknown>
    const page = { type: { props: { yvoAddress: {}, protocol: {}, dashboardDeps: {} } } }
    expect(declaredInputs(page, inputs)).toEqual({ yvoAddress: 'yvoAddress', protocol: 'protocol' })
    expect(declaredInputs({ type: {} }, inputs)).toEqual({})
  })

  it.each([
    ['logs', 'all'],
    ['top20', 'top20Summary'],
    ['oldFriends', 'oldFriends'],
    ['dashboard', 'all'],
    [undefined, 'all'],
  ])('route %s queries %s', (name, type) => {
    expect(queryTypeForRoute(name)).toBe(type)
  })
})

describe('the own callsign shown', () => {
  it.each([
    ['the active station\'s own once the log holds it', 'BG2XYZ', ['BA1AAA', 'BG1ABC', 'BG2XYZ'], 'BG1ABC', 'BG2XYZ'],
    ['the first when the log does not hold the active station\'s', 'BG9NEW', ['BA1AAA', 'BG1ABC'], 'BG1ABC', 'BA1AAA'],
    ['the first when the active station has no callsign yet', undefined, ['BA1AAA', 'BG1ABC'], 'BG1ABC', 'BA1AAA'],
    ['none chosen from an empty list', 'BG2XYZ', [], 'BG1ABC', 'BG1ABC'],
  ])('%s', (_name, active, available, before, after) => {
    const l = layoutWithFakes({ addresses: [entry('1', 1, active)], activeId: '1' })
    l.db.availableFromCallsigns = available
    l.db.selectedFromCallsign = before
    l.data.pickFromCallsign()
    expect(l.db.selectedFromCallsign).toBe(after)
  })
})

describe('synchronisation requests', () => {
  it('a multi-address run drops the failed station from the selection and names it', async () => {
    const l = withRequests()
    l.sync.syncMultiple.mockImplementationOnce(async () => {
      l.sync.multiSyncProgress.results = [
        { addressId: '1', name: 'S1', success: true, syncedCount: 2, error: '' },
        { addressId: '2', name: 'S2', success: false, syncedCount: 0, error: 'x' },
      ]
    })
    await l.data.syncMultiple({ syncType: 'today', days: 1 })
    expect(l.settings.toggleAddressSelection).toHaveBeenCalledWith('2')
    expect(l.settings.toggleAddressSelection).toHaveBeenCalledTimes(1)
    expect(l.toast.error).toHaveBeenCalledWith('以下服务器同步失败: S2')
    expect(l.ping).toHaveBeenCalledWith('sync-multiple-today', true)
  })

  it('with nothing selected says so and syncs nothing', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1)], activeId: '1' })
    await l.data.syncMultiple({ syncType: 'full' })
    expect(l.toast.error).toHaveBeenCalledWith('未选择任何地址')
    expect(l.sync.syncMultiple).not.toHaveBeenCalled()
  })

  it('a failed "sync today" lands in the error line', async () => {
    const l = withRequests()
    l.sync.syncToday.mockRejectedValueOnce(new Error('断开'))
    await l.data.syncDays(1)
    expect(l.dataQuery.error).toBe('同步失败: 断开')
    expect(l.ping).not.toHaveBeenCalledWith('sync-days', true)
  })
})

describe('restoring a backup onto the station', () => {
  const zipFile = (name: string) => ({ name, arrayBuffer: async () => new ArrayBuffer(4) })

  it('accepts an upper-case ZIP name, asks, and posts it from the desktop picker', async () => {
    const l = withRequests()
    l.files.isDesktopShell.mockReturnValue(true)
    l.files.pickBackupZip.mockResolvedValue({ ...zipFile('BACKUP.ZIP'), fromPicker: true })
    await l.data.selectFiles()
    expect(l.confirm).toHaveBeenCalledWith(RESTORE_QUESTION)
    const [url, blob, name] = l.files.postMultipart.mock.calls[0] as [string, Blob, string]
    expect(url).toBe('http://10.0.0.1:80/api/qso/restore')
    expect(blob.type).toBe('application/zip')
    expect(name).toBe('BACKUP.ZIP')
    expect(l.toast.success).toHaveBeenCalledWith('已提交恢复到 YVO，设备即将重启')
    expect(l.db.loading).toBe(false)
  })

  it('refuses a .db file without asking', async () => {
    const l = withRequests()
    l.files.chooseFiles.mockResolvedValue([zipFile('logs.db')])
    await l.data.selectFiles()
    expect(l.toast.error).toHaveBeenCalledWith('请选择 YVO 备份 ZIP 文件')
    expect(l.confirm).not.toHaveBeenCalled()
  })

  it('without an active address shows the error and asks nothing', async () => {
    const l = layoutWithFakes()
    l.files.chooseFiles.mockResolvedValue([zipFile('b.zip')])
    await l.data.selectFiles()
    expect(l.toast.error).toHaveBeenCalledWith('导入备份到YVO失败: 请先设置并选择 YVO 地址')
    expect(l.confirm).not.toHaveBeenCalled()
  })

  it('a station answering 500 gives the failure notice with the status', async () => {
    const l = withRequests()
    l.files.isDesktopShell.mockReturnValue(true)
    l.files.pickBackupZip.mockResolvedValue({ ...zipFile('b.zip'), fromPicker: true })
    l.files.postMultipart.mockResolvedValue({ ok: false, status: 500 })
    await l.data.selectFiles()
    expect(l.toast.error).toHaveBeenCalledWith('导入备份到YVO失败: HTTP 500')
    expect(l.toast.success).not.toHaveBeenCalled()
    expect(l.db.loading).toBe(false)
  })

  it('a "no" posts nothing; a browser file goes through the form upload', async () => {
    const l = withRequests()
    const file = new File([new Uint8Array([1])], 'b.zip')
    l.files.chooseFiles.mockResolvedValue([{ name: 'b.zip', file, arrayBuffer: () => file.arrayBuffer() }])
    l.confirm.mockResolvedValueOnce(false)
    await l.data.selectFiles()
    expect(l.files.submitForm).not.toHaveBeenCalled()
    await l.data.selectFiles()
    expect(l.files.submitForm).toHaveBeenCalledWith('http://10.0.0.1:80/api/qso/restore', file)
  })

  it.each([
    ['10.0.0.1:80', 'wss', 'https://10.0.0.1:80'],
    ['ws://yvo.local/', 'ws', 'http://yvo.local'],
    ['', 'ws', ''],
  ])('station base of %s over %s is %s', (host, proto, base) => {
    expect(stationHttpBase(host, undefined, proto)).toBe(base)
  })
})

describe('exports and clearing', () => {
  it('a cancelled save shows nothing; a failure shows its notice and clears loading', async () => {
    const l = withRequests()
    l.files.exportAdifFile.mockResolvedValueOnce({ platform: 'desktop', canceled: true })
    await l.data.exportAdif()
    expect(l.toast.success).not.toHaveBeenCalled()
    l.files.exportBackupZip.mockRejectedValueOnce(new Error('没有数据可导出'))
    await l.data.exportYvoBackup()
    expect(l.toast.error).toHaveBeenCalledWith('导出YVO恢复包失败: 没有数据可导出')
    expect(l.db.loading).toBe(false)
  })

  it('clearing the log empties the results and search texts without a notice', async () => {
    const l = withRequests()
    await l.data.clearAllData()
    expect(l.dataQuery.top20Result).toBeNull()
    expect(l.dataQuery.oldFriendsResult).toBeNull()
    expect(l.dataQuery.queryResult).toBeNull()
    expect(l.dataQuery.searchKeyword).toBe('')
    expect(l.dataQuery.oldFriendsSearchKeyword).toBe('')
    expect(l.toast.success).not.toHaveBeenCalled()
  })

  it('a clear that fails says so and leaves the shown results', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const l = withRequests()
    l.dataQuery.searchKeyword = 'BG'
    l.db.clearAllData.mockRejectedValueOnce(new Error('UnknownError'))
    await l.data.clearAllData()
    expect(l.toast.error).toHaveBeenCalledWith('清空通联日志失败: UnknownError')
    expect(l.dataQuery.searchKeyword).toBe('BG')
  })

  it('in English the failed clear says so in English, with the failure', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    setLocale('en')
    try {
      const l = withRequests()
      l.db.clearAllData.mockRejectedValueOnce(new Error('UnknownError'))
      await l.data.clearAllData()
      expect(l.toast.error).toHaveBeenCalledWith('Clear logs failed: UnknownError')
    } finally {
      setLocale('zh-CN')
    }
  })
})

describe('refresh of every connection', () => {
  it('reports success only when the primary connects in time, and plays again at the stored volume', async () => {
    vi.useFakeTimers()
    const l = withRequests()
    l.settings.state.volume = 40
    l.audio.isPlaying = true
    const run = l.data.refreshAllConnections()
    await vi.advanceTimersByTimeAsync(300)
    expect(l.speaking.connectEventWs).toHaveBeenCalledWith('10.0.0.1:80', 'ws')
    l.speaking.primaryConnected = true
    await vi.advanceTimersByTimeAsync(100)
    await run
    expect(l.toast.success).toHaveBeenCalledWith('刷新成功')
    expect(l.audio.ensureAudio).toHaveBeenCalledWith('10.0.0.1:80', 'ws')
    expect(l.audio.setVolume).toHaveBeenLastCalledWith(40)
    expect(l.sync.startAutoSyncTask).toHaveBeenCalled()
  })

  it('warns instead of "刷新成功" when the primary stays down', async () => {
    vi.useFakeTimers()
    const l = withRequests()
    const run = l.data.refreshAllConnections()
    await vi.advanceTimersByTimeAsync(6000)
    await run
    expect(l.toast.success).not.toHaveBeenCalled()
    expect(l.toast.warning).toHaveBeenCalledWith('刷新完成，但 YVO 未连接')
  })
})

describe('usage ping', () => {
  const env = (over: Partial<Parameters<typeof sendUsagePing>[3]> = {}) => {
    const store = new Map<string, string>()
    return {
      hostname: 'dash.example.org',
      publicHosts: 'dash.example.org, other.example.org',
      isDesktopShell: false,
      storage: { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) },
      now: () => 1_000_000_000,
      send: vi.fn(),
      ...over,
    }
  }
  const state = { activeId: 'a1', yvoAddress: '10.0.0.1:80', protocol: 'ws', ownCallsign: 'BG1ABC', uid: 7 }

  it('is never sent from the desktop program or a host that is not configured', () => {
    for (const e of [env({ isDesktopShell: true }), env({ hostname: 'localhost' }), env({ publicHosts: '' })]) {
      expect(sendUsagePing('init', true, state, e)).toBe(false)
      expect(e.send).not.toHaveBeenCalled()
    }
  })

  it('sends one of two init pings within 30 minutes; a forced one always goes', () => {
    let t = 1_000_000_000
    const e = env({ now: () => t })
    expect(sendUsagePing('init', false, state, e)).toBe(true)
    t += USAGE_PING_INTERVAL_MS - 1
    expect(sendUsagePing('init', false, state, e)).toBe(false)
    expect(sendUsagePing('sync-days', true, state, e)).toBe(true)
    const url = new URL(((e.send as Mock).mock.calls[0] as [string])[0], 'http://x')
    expect(url.pathname).toBe('/__yvo_stats.gif')
    expect(Object.fromEntries(url.searchParams)).toEqual({
      callsign: 'BG1ABC',
      yvo: '10.0.0.1:80',
      protocol: 'ws',
      uid: '7',
      version: '2.0.3',
      reason: 'init',
    })
  })
})
