// Making the station's current relay the one with a given name: look it up in the
// station's list, switch by its uid, read the current relay back.
import { getSetting } from '../platform/settings'
import { normalizeHost } from './address'
import { StationApiClient, type ServerEntry } from './apiClient'

export const CONTROL_HOST_KEY = 'yvo_control_host'
export const CONTROL_PROTOCOL_KEY = 'yvo_control_protocol'
export const READ_BACK_DELAY_MS = 700

function stored(key: string): string {
  try {
    return globalThis.localStorage?.getItem(key) ?? ''
  } catch {
    return ''
  }
}

export function resolveControlTarget(host = '', protocol = 'ws'): { host: string; protocol: string } {
  return {
    host: normalizeHost(host || stored(CONTROL_HOST_KEY) || getSetting('defaultControlAddress')),
    protocol: protocol || stored(CONTROL_PROTOCOL_KEY) || 'ws',
  }
}

export function findStationByName<T extends { name?: unknown }>(list: readonly T[], name: string): T | null {
  const wanted = String(name ?? '').trim()
  if (!wanted) return null
  const trimmed = (entry: T) => String(entry?.name ?? '').trim()
  const exact = list.find((entry) => trimmed(entry) === wanted)
  if (exact) return exact
  const lower = wanted.toLowerCase()
  return list.find((entry) => trimmed(entry).toLowerCase() === lower) ?? null
}

export async function requireStationByName(client: StationApiClient, name: string): Promise<ServerEntry> {
  const found = findStationByName(await client.getAllStations(), name)
  if (!found) throw new Error('未在中继列表中找到「' + name + '」')
  return found
}

export interface SwitchResult {
  station: ServerEntry
  current: ServerEntry
}

export async function switchRelayByName(
  name: string,
  host = '',
  protocol = 'ws',
  options: { onSwitched?: (station: ServerEntry) => void } = {},
): Promise<SwitchResult> {
  const target = resolveControlTarget(host, protocol)
  if (!target.host) throw new Error('请先设置 YVO 控制地址')
  const client = new StationApiClient(target.protocol + '://' + target.host)
  try {
    const station = await requireStationByName(client, name)
    await client.setCurrentStation(station.uid)
    options.onSwitched?.(station)
    await new Promise<void>((resolve) => setTimeout(resolve, READ_BACK_DELAY_MS))
    const current = await client.getCurrentStation()
    // The station may refuse without an error code; only the read-back tells.
    if (!current || String(current.uid) !== String(station.uid)) throw new Error('切换中继失败')
    return { station, current }
  } finally {
    client.close()
  }
}
