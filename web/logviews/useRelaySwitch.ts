// Relay buttons of the log views: a click makes that relay the station's current one,
// one switch at a time, with a notice naming the relay the station reports back.
import { ref } from 'vue'
import { t } from '../frame/locale'
import { ToastService } from '../frame/toastService'
import { switchRelayByName } from '../station/relaySwitch'

export function useRelaySwitch(target: () => { yvoAddress: string; protocol: string }) {
  const switchingRelay = ref<string | null>(null)

  async function switchRelay(name: string): Promise<void> {
    if (switchingRelay.value !== null || !name) return
    switchingRelay.value = name
    try {
      const { yvoAddress, protocol } = target()
      const result = await switchRelayByName(name, yvoAddress, protocol)
      const shown = (typeof result.current?.name === 'string' && result.current.name) || name
      ToastService.success(t('remote.switchedTo', '已切换到：{name}', { name: shown }))
    } catch (err) {
      const message = err instanceof Error && err.message ? err.message : t('remote.switchFailed', '切换中继失败')
      ToastService.error(message)
    } finally {
      switchingRelay.value = null
    }
  }

  return { switchingRelay, switchRelay }
}
