import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick, reactive } from 'vue'
import { setLocale } from '../../frame/locale'
import type { StationLink } from '../../live/speakingStatus'
import { normalizeVoiceMode } from './mainLayoutConnections'
import { entry, layoutWithFakes } from './testing/mainLayoutFakes'

const ids = (list: { id: string }[]) => list.map((i) => i.id)

function lastMultiConnect(speaking: ReturnType<typeof layoutWithFakes>['speaking']) {
  const calls = speaking.connectMultipleEventWs.mock.calls as unknown as [{ id: string }[], string | null][]
  const last = calls[calls.length - 1]
  return last ? { ids: ids(last[0]), primary: last[1] } : null
}

afterEach(() => {
  vi.useRealTimers()
})

describe('voice mode names', () => {
  it.each([
    ['alert', 'alert'],
    ['beep', 'alert'],
    ['full', 'alert'],
    ['radio', 'radio'],
    ['after', 'radio'],
    ['off', 'off'],
    ['loud', 'radio'],
    [undefined, 'radio'],
  ])('%s reads as %s', (value, mode) => {
    expect(normalizeVoiceMode(value)).toBe(mode)
  })
})

describe('voice mode and live audio', () => {
  it('"alert" stops playing audio, "radio" starts it with the stored volume, toggle goes off and back', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1)], activeId: '1' })
    l.settings.state.volume = 40
    await l.connections.setVoiceMode('radio')
    expect(l.audio.ensureAudio).toHaveBeenCalledWith('10.0.0.1:80', 'ws')
    expect(l.audio.setVolume).toHaveBeenLastCalledWith(40)
    await l.connections.setVoiceMode('full')
    expect(l.connections.voiceMode.value).toBe('alert')
    expect(l.audio.isPlaying).toBe(false)
    await l.connections.toggleVoiceMode()
    expect(l.connections.voiceMode.value).toBe('off')
    await l.connections.toggleVoiceMode()
    expect(l.connections.voiceMode.value).toBe('radio')
    expect(l.audio.isPlaying).toBe(true)
  })

  it('an address operation stops the audio and it stays off in "radio" until the mode is set again', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1), entry('2', 2)], activeId: '1' })
    await l.connections.setVoiceMode('radio')
    await l.connections.selectAddress('2')
    expect(l.audio.isPlaying).toBe(false)
    expect(l.connections.voiceMode.value).toBe('radio')
    expect(l.audio.ensureAudio).toHaveBeenCalledTimes(1)
  })

  it('host ducking follows the primary while the audio plays', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1)], activeId: '1' })
    l.connections.setUp()
    l.audio.isPlaying = true
    l.speaking.isHostSpeaking = true
    await nextTick()
    expect(l.audio.setHostMuted).toHaveBeenLastCalledWith(true)
    l.audio.isPlaying = false
    l.speaking.isHostSpeaking = false
    await nextTick()
    expect(l.audio.setHostMuted).toHaveBeenCalledTimes(1)
  })
})

describe('start', () => {
  it('with an empty book connects nothing, starts the sync loop and leaves the audio off', async () => {
    const l = layoutWithFakes()
    l.connections.setUp()
    await l.connections.startConnections()
    expect(l.speaking.connectEventWs).not.toHaveBeenCalled()
    expect(l.speaking.connectMultipleEventWs).not.toHaveBeenCalled()
    expect(l.sync.startAutoSyncTask).toHaveBeenCalledTimes(1)
    expect(l.audio.ensureAudio).not.toHaveBeenCalled()
    expect(l.ping).not.toHaveBeenCalled()
  })

  it('with one address connects "single", asks the inbox and starts the audio', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1)], activeId: '1' })
    l.connections.setUp()
    await l.connections.startConnections()
    expect(l.speaking.connectEventWs).toHaveBeenCalledWith('10.0.0.1:80', 'ws')
    expect(l.messages.getList).toHaveBeenCalledWith('10.0.0.1:80', 'ws', 0)
    expect(l.ping).toHaveBeenCalledWith('init', false)
    expect(l.audio.ensureAudio).toHaveBeenCalledWith('10.0.0.1:80', 'ws')
    const provider = (l.sync.startAutoSyncTask.mock.calls[0] as unknown as [() => unknown])[0]
    expect(provider()).toEqual([{ id: 'single', host: '10.0.0.1:80', protocol: 'ws' }])
  })
})

describe('a start outlived by its layout', () => {
  it('stops where the layout was removed: no sockets, no sync loop, no audio of its own', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1)], activeId: '1' })
    l.connections.setUp()
    let alive = true
    const start = l.connections.startConnections(() => alive)
    alive = false
    await start
    expect(l.speaking.connectEventWs).not.toHaveBeenCalled()
    expect(l.sync.startAutoSyncTask).not.toHaveBeenCalled()
    expect(l.audio.ensureAudio).not.toHaveBeenCalled()
  })
})

describe('multi-address rebuilds', () => {
  it('deselecting the active of three selected makes the lowest number active and reconnects the other two', async () => {
    const l = layoutWithFakes({
      addresses: [entry('1', 1), entry('2', 2), entry('3', 3)],
      activeId: '2',
      selected: ['1', '2', '3'],
      multi: true,
    })
    await l.connections.toggleAddressSelection('2')
    expect(l.speaking.disconnectEventWs).toHaveBeenCalledWith('2')
    expect(l.settings.setActiveAddressId).toHaveBeenCalledWith('1')
    expect(lastMultiConnect(l.speaking)).toEqual({ ids: ['1', '3'], primary: '1' })
    // The inbox follows the new active station.
    expect(l.messages.disconnect).toHaveBeenCalled()
    expect(l.messages.connect).toHaveBeenLastCalledWith('10.0.0.1:80', 'ws')
    expect(l.sync.stopAutoSyncTask).toHaveBeenCalled()
    expect(l.sync.startAutoSyncTask).toHaveBeenCalled()
  })

  it('entries without a number come last when choosing the next active one', async () => {
    const l = layoutWithFakes({
      addresses: [entry('1'), entry('2', 5), entry('3', 4)],
      activeId: '2',
      selected: ['1', '2', '3'],
      multi: true,
    })
    await l.connections.toggleAddressSelection('2')
    expect(l.settings.setActiveAddressId).toHaveBeenCalledWith('3')
  })

  it('deselecting the last one stops the loop, and selecting again restarts it', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1)], activeId: '1', selected: ['1'], multi: true })
    await l.connections.toggleAddressSelection('1')
    expect(l.speaking.disconnectAllEventWs).toHaveBeenCalled()
    expect(l.sync.startAutoSyncTask).not.toHaveBeenCalled()
    await l.connections.toggleAddressSelection('1')
    expect(lastMultiConnect(l.speaking)).toEqual({ ids: ['1'], primary: '1' })
    expect(l.sync.startAutoSyncTask).toHaveBeenCalledTimes(1)
  })

  it('choosing an address after the last one was deselected starts the stopped loop again', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1), entry('2', 2)], activeId: '1', selected: ['1'], multi: true })
    await l.connections.toggleAddressSelection('1')
    await l.connections.selectAddress('2')
    expect(l.settings.selectYvoAddress).toHaveBeenCalledWith('2')
    expect(l.sync.startAutoSyncTask).toHaveBeenCalled()
  })

  it('adding an address in multi-address mode keeps the selection and leaves one primary, the new one', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1), entry('2', 2)], activeId: '1', selected: ['1', '2'], multi: true })
    await l.connections.addAddress({ name: 'New', host: '10.0.0.9:80', protocol: 'ws' })
    const newId = l.settings.state.activeId!
    expect(lastMultiConnect(l.speaking)).toEqual({ ids: ['1', '2', newId], primary: newId })
    // No "single" socket beside the multi-address primary.
    expect(l.speaking.connectEventWs).not.toHaveBeenCalled()
    expect(l.messages.connect).toHaveBeenLastCalledWith('10.0.0.9:80', 'ws')
    expect(l.sync.startAutoSyncTask).toHaveBeenCalled()
  })

  it('adding an address in single mode replaces the "single" socket', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1)], activeId: '1' })
    await l.connections.addAddress({ name: 'New', host: '10.0.0.9:80', protocol: 'ws' })
    expect(l.speaking.disconnectEventWs).toHaveBeenCalledWith('single')
    expect(l.speaking.connectEventWs).toHaveBeenLastCalledWith('10.0.0.9:80', 'ws')
  })

  it('a failed add shows its message as a warning and changes nothing', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1)], activeId: '1' })
    l.settings.addYvoAddress.mockResolvedValueOnce({ success: false, message: '该地址已存在' })
    await l.connections.addAddress({ name: '', host: '10.0.0.1:80', protocol: 'ws' })
    expect(l.toast.warning).toHaveBeenCalledWith('该地址已存在')
    expect(l.speaking.connectEventWs).not.toHaveBeenCalled()
    expect(l.sync.stopAutoSyncTask).not.toHaveBeenCalled()
  })

  it.each([
    ['the active entry\'s host', '1', '10.0.0.7:80', true],
    ['only the active entry\'s name', '1', '10.0.0.1:80', false],
    ['a host that is not connected', '2', '10.0.0.8:80', false],
  ])('editing %s rebuilds: %s', async (_label, id, host, rebuilds) => {
    const l = layoutWithFakes({ addresses: [entry('1', 1), entry('2', 2)], activeId: '1' })
    await l.connections.updateAddress({ id, name: 'Renamed', host, protocol: 'ws' })
    if (rebuilds) {
      expect(l.speaking.disconnectEventWs).toHaveBeenCalledWith('single')
      expect(l.speaking.connectEventWs).toHaveBeenLastCalledWith(host, 'ws')
      expect(l.messages.connect).toHaveBeenLastCalledWith(host, 'ws')
    } else {
      expect(l.speaking.connectEventWs).not.toHaveBeenCalled()
      expect(l.speaking.disconnectEventWs).not.toHaveBeenCalled()
      expect(l.messages.disconnect).not.toHaveBeenCalled()
    }
  })

  it('editing a selected entry\'s host in multi-address mode reconnects the selection', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1), entry('2', 2)], activeId: '1', selected: ['1', '2'], multi: true })
    await l.connections.updateAddress({ id: '2', name: 'S2', host: '10.0.0.22:80', protocol: 'ws' })
    expect(lastMultiConnect(l.speaking)).toEqual({ ids: ['1', '2'], primary: '1' })
    expect(l.messages.disconnect).not.toHaveBeenCalled()
  })

  it('deleting the active address moves every connection to the next; deleting another leaves them', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1), entry('2', 2), entry('3', 3)], activeId: '1' })
    await l.connections.deleteAddress('3')
    expect(l.speaking.connectEventWs).not.toHaveBeenCalled()
    expect(l.messages.disconnect).not.toHaveBeenCalled()
    await l.connections.deleteAddress('1')
    expect(l.speaking.disconnectEventWs).toHaveBeenCalledWith('single')
    expect(l.speaking.connectEventWs).toHaveBeenLastCalledWith('10.0.0.2:80', 'ws')
    expect(l.messages.connect).toHaveBeenLastCalledWith('10.0.0.2:80', 'ws')
  })

  it('deleting the active address in multi-address mode reconnects the selection with the new active one', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1), entry('2', 2), entry('3', 3)], activeId: '1', selected: ['1', '3'], multi: true })
    await l.connections.deleteAddress('1')
    expect(lastMultiConnect(l.speaking)).toEqual({ ids: ['2', '3'], primary: '2' })
  })

  it('switching multi-address mode on with an empty selection connects nothing', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1)], activeId: '1' })
    await l.connections.setMultiSelectMode(true)
    expect(l.speaking.disconnectEventWs).toHaveBeenCalledWith('single')
    expect(l.speaking.connectMultipleEventWs).not.toHaveBeenCalled()
    expect(l.speaking.connectEventWs).not.toHaveBeenCalled()
  })

  it('clearing the book drops every connection and stops the loop', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1)], activeId: '1' })
    await l.connections.clearAllAddresses()
    expect(l.speaking.disconnectAllEventWs).toHaveBeenCalled()
    expect(l.messages.disconnect).toHaveBeenCalled()
    expect(l.sync.stopAutoSyncTask).toHaveBeenCalled()
  })

  it('a failed connection test names the host and connects nothing', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1), entry('2', 2)], activeId: '1', multi: true })
    l.settings.validateConnection.mockResolvedValueOnce(false)
    await l.connections.validateAndSelect({ id: '2', host: '10.0.0.2:80', protocol: 'ws' })
    expect(l.toast.error).toHaveBeenCalledWith('连接失败: 10.0.0.2:80')
    expect(l.speaking.connectMultipleEventWs).not.toHaveBeenCalled()
    l.settings.validateConnection.mockRejectedValueOnce(new Error('boom'))
    await l.connections.validateAndSelect({ id: '2', host: '10.0.0.2:80', protocol: 'ws' })
    expect(l.toast.error).toHaveBeenLastCalledWith('连接验证失败: boom')
  })
})

describe('after a synchronisation', () => {
  it('stores the own callsigns and, with new contacts, reruns the query, counts and open dialogs', async () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1)], activeId: '1' })
    l.db.dbLoaded = false
    l.db.selectedFromCallsign = ''
    l.callsignRecords.showCallsignModal = true
    l.setHistoryOpen(true)
    await l.connections.syncContext.onSyncComplete!({ callsigns: ['BG2XYZ', 'BG1ABC'], syncedCount: 4 })
    expect(l.db.selectedFromCallsign).toBe('BG2XYZ')
    expect(l.db.dbLoaded).toBe(true)
    expect(l.dataQuery.executeQuery).toHaveBeenCalledWith('BG2XYZ', true)
    expect(l.db.updateStats).toHaveBeenCalled()
    expect(l.settings.loadTodayContactedCallsigns).toHaveBeenCalledWith('BG2XYZ')
    expect(l.settings.loadContactCounts).toHaveBeenCalledWith('BG2XYZ')
    expect(l.callsignRecords.loadCallsignRecords).toHaveBeenCalledWith('BG2XYZ')
  })

  it('with nothing new only takes the callsigns', async () => {
    const l = layoutWithFakes()
    await l.connections.syncContext.onSyncComplete!({ callsigns: ['BG1ABC'], syncedCount: 0 })
    expect(l.dataQuery.executeQuery).not.toHaveBeenCalled()
  })
})

describe('whether each card’s station answers', () => {
  it('the entry just made active shows nothing of the station the one-address socket still stands for', () => {
    const l = layoutWithFakes({ addresses: [entry('1', 1), entry('2', 2)], activeId: '1' })
    // Like the speaker store: "single" is connected to entry 1's station and reachable.
    const single = { host: '10.0.0.1:80', protocol: 'ws' }
    const linkOf = (id: string, station?: { host: string; protocol: string }) =>
      id === 'single' && (!station || (station.host === single.host && station.protocol === single.protocol))
        ? { state: 'reachable', reason: '' }
        : { state: 'idle', reason: '' }
    Object.assign(l.speaking, { linkOf })
    expect(l.connections.addressLinks()).toEqual({ '1': { state: 'reachable', reason: '' } })
    l.settings.state.activeId = '2' // switched, the sockets not yet rebuilt
    expect(l.connections.addressLinks()).toEqual({})
  })
})

describe('the first failure of a station turned to', () => {
  it.each([
    ['zh-CN', '无法连接 YVO S2：连接超时，YVO 无应答'],
    ['en', 'Cannot reach YVO S2：Timed out, no answer from YVO'],
  ])('in %s one notice names the station and why', async (locale, notice) => {
    setLocale(locale)
    try {
      const l = layoutWithFakes({ addresses: [entry('1', 1), entry('2', 2)], activeId: '1' })
      const links = reactive<Record<string, StationLink>>({})
      Object.assign(l.speaking, { linkOf: (id: string) => links[id] ?? { state: 'idle', reason: '' } })
      await l.connections.selectAddress('2')
      links.single = { state: 'connecting', reason: '' }
      await nextTick()
      links.single = { state: 'unreachable', reason: '连接超时，YVO 无应答' }
      await nextTick()
      links.single = { state: 'connecting', reason: '' }
      await nextTick()
      links.single = { state: 'unreachable', reason: '连接超时，YVO 无应答' }
      await nextTick()
      expect(l.toast.error.mock.calls).toEqual([[notice]])
    } finally {
      setLocale('zh-CN')
    }
  })
})
