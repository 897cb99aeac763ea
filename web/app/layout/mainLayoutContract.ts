// The view contract: the inputs every page under the main layout may read and the
// named requests it may send, each carried out by the layout's connection and data
// modules.
import type { SyncType } from '../../logstore/syncStore'
import type { MainLayoutConnections } from './mainLayoutConnections'
import type { MainLayoutData } from './mainLayoutData'

export const VIEW_INPUT_NAMES = [
  'dbLoaded',
  'selectedFromCallsign',
  'ownCallsign',
  'loading',
  'error',
  'yvoSyncMessage',
  'dataQuery',
  'activeAddressId',
  'addressList',
  'yvoAddress',
  'protocol',
  'syncing',
  'syncStatus',
  'multiSelectMode',
  'selectedAddressIds',
  'multiSyncProgress',
  'audioVolume',
  'contactCounts',
  'todayContactedCallsigns',
  'totalLogs',
  'todayLogs',
  'uniqueCallsigns',
  'voiceMode',
  'stationBusy',
  'addressLinks',
] as const

export type ViewInputName = (typeof VIEW_INPUT_NAMES)[number]
export type ViewInputs = Record<ViewInputName, unknown>

export const VIEW_REQUEST_NAMES = [
  'update-dashboard-voice-mode',
  'execute-query',
  'show-callsign-records',
  'open-station-list',
  'open-speaking-history',
  'select-files',
  'export-data',
  'export-adif',
  'export-yvo-backup',
  'convert-adif-to-yvo',
  'sync-days',
  'sync-incremental',
  'sync-full',
  'sync-multiple',
  'clear-all-data',
  'add-address',
  'update-address',
  'delete-address',
  'select-address',
  'clear-all-addresses',
  'refresh-user-info',
  'update:multiSelectMode',
  'toggle-address-selection',
  'validate-and-select',
  'update-audio-volume',
] as const

export type ViewRequestName = (typeof VIEW_REQUEST_NAMES)[number]
export type ViewRequests = Record<ViewRequestName, (...args: never[]) => unknown>

/** Keeps only the inputs a page declares, so the rest never land on its element. */
export function declaredInputs(component: unknown, inputs: ViewInputs): Partial<ViewInputs> {
  const type = (component as { type?: { props?: unknown } } | null)?.type
  const props = type?.props
  const names = Array.isArray(props) ? props : props && typeof props === 'object' ? Object.keys(props) : []
  const out: Partial<ViewInputs> = {}
  for (const name of names) {
    if ((VIEW_INPUT_NAMES as readonly string[]).includes(name)) out[name as ViewInputName] = inputs[name as ViewInputName]
  }
  return out
}

/** Failures of a request never escape into the page that sent it. */
function guarded<A extends unknown[]>(name: string, run: (...args: A) => unknown) {
  return (...args: A): void => {
    try {
      Promise.resolve(run(...args)).catch((err) => console.error('[MainLayout] ' + name + ' 失败:', err))
    } catch (err) {
      console.error('[MainLayout] ' + name + ' 失败:', err)
    }
  }
}

export function buildViewRequests(
  connections: MainLayoutConnections,
  data: MainLayoutData,
  openStationList: () => unknown,
  openSpeakingHistory: () => unknown,
) {
  const c = connections
  return {
    'update-dashboard-voice-mode': guarded('update-dashboard-voice-mode', (mode: unknown) => c.setVoiceMode(mode)),
    'execute-query': guarded('execute-query', () => data.executeQuery()),
    'show-callsign-records': guarded('show-callsign-records', (payload: string | { callsign: string; timestamp?: number | null }) =>
      data.openCallsignRecords(payload),
    ),
    'open-station-list': guarded('open-station-list', () => openStationList()),
    'open-speaking-history': guarded('open-speaking-history', () => openSpeakingHistory()),
    'select-files': guarded('select-files', () => data.selectFiles()),
    'export-data': guarded('export-data', () => data.exportData()),
    'export-adif': guarded('export-adif', () => data.exportAdif()),
    'export-yvo-backup': guarded('export-yvo-backup', () => data.exportYvoBackup()),
    'convert-adif-to-yvo': guarded('convert-adif-to-yvo', () => data.convertAdifToYvo()),
    'sync-days': guarded('sync-days', (days?: number) => data.syncDays(days ?? 1)),
    'sync-incremental': guarded('sync-incremental', () => data.syncIncremental()),
    'sync-full': guarded('sync-full', () => data.syncFull()),
    'sync-multiple': guarded('sync-multiple', (payload: { syncType: SyncType; days?: number }) => data.syncMultiple(payload)),
    'clear-all-data': guarded('clear-all-data', () => data.clearAllData()),
    'add-address': guarded('add-address', (p: { name: string; host: string; protocol: string }) => c.addAddress(p)),
    'update-address': guarded('update-address', (p: { id: string; name: string; host: string; protocol: string }) =>
      c.updateAddress(p),
    ),
    'delete-address': guarded('delete-address', (id: string) => c.deleteAddress(id)),
    'select-address': guarded('select-address', (id: string) => c.selectAddress(id)),
    'clear-all-addresses': guarded('clear-all-addresses', () => c.clearAllAddresses()),
    'refresh-user-info': guarded('refresh-user-info', (id: string, done?: () => void) => c.refreshUserInfo(id, done)),
    'update:multiSelectMode': guarded('update:multiSelectMode', (flag: boolean) => c.setMultiSelectMode(flag)),
    'toggle-address-selection': guarded('toggle-address-selection', (id: string) => c.toggleAddressSelection(id)),
    'validate-and-select': guarded('validate-and-select', (p: { id: string; host: string; protocol: string }) =>
      c.validateAndSelect(p),
    ),
    'update-audio-volume': guarded('update-audio-volume', (volume: unknown) => c.updateAudioVolume(volume)),
  } satisfies Record<ViewRequestName, unknown>
}
