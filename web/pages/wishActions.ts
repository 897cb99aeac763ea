// The wish wall's two outward actions, one of each at a time across all cards:
// exporting a card as a text file and sending a wish to the maker as a station
// message after the user confirms. The page hands in the services it uses.
import { ref, readonly } from 'vue'
import type { ConfirmOptions } from '../frame/confirmService'
import { interpolatePlaceholders, t } from '../frame/locale'
import type { ToastServiceApi } from '../frame/toastService'
import type { MessageResult } from '../messages/messageStore'
import type { ExportData, SavedFileResult } from '../platform/fileExchange'
import { wishCardFileName, wishCardText, wishMessageText, wishRecipient, withRecipient, type WishRecipient } from './wishTexts'
import type { WishRecord, WishStatus } from './wishTypes'

export const WISH_CARD_TYPE = 'text/plain;charset=utf-8'

const STATUS_LABELS: Record<WishStatus, [key: string, zh: string]> = {
  pending: ['wish.pending', '新愿望'],
  planned: ['wish.planned', '计划中'],
  done: ['wish.done', '已完成'],
}

export function wishStatusLabel(status: WishStatus): string {
  const [key, zh] = STATUS_LABELS[status]
  return t(key, zh)
}

/** A page text that names the maker, with the configured recipient in its place. */
export function recipientText(key: string, zh: string, params?: Record<string, unknown>, recipient: WishRecipient = wishRecipient()): string {
  return interpolatePlaceholders(withRecipient(t(key, zh), recipient), params)
}

function errorMessage(err: unknown): string {
  const message = (err as { message?: unknown } | null | undefined)?.message
  return typeof message === 'string' ? message : ''
}

export interface WishActionDeps {
  exportFile(name: string, data: ExportData, type: string): Promise<SavedFileResult>
  confirm(options: ConfirmOptions): Promise<boolean>
  toast: Pick<ToastServiceApi, 'success' | 'error' | 'warning'>
  send(host: string, protocol: string, callsign: string, ssid: number, message: string): Promise<MessageResult>
  /** The connected station: the address the main layout provides, and its protocol. */
  station(): { host: string; protocol: string }
  recipient?(): WishRecipient
}

export function createWishActions(deps: WishActionDeps) {
  const exportingId = ref<string | null>(null)
  const sendingId = ref<string | null>(null)
  // From the question to the end of the send, so a second question never opens.
  let sendBusy = false
  const recipient = () => (deps.recipient ?? wishRecipient)()

  async function exportWishCard(wish: WishRecord): Promise<void> {
    if (exportingId.value !== null) return
    exportingId.value = wish.id
    try {
      const result = await deps.exportFile(wishCardFileName(wish), wishCardText(wish, wishStatusLabel(wish.status)), WISH_CARD_TYPE)
      if (result.canceled) return
      if (result.displayPath) deps.toast.success(t('wish.exportedTo', '愿望卡片已保存到 {path}', { path: result.displayPath }))
      else deps.toast.success(t('wish.exported', '愿望卡片已导出'))
    } catch (err) {
      deps.toast.error(t('common.exportFailed', '导出失败：{message}', { message: errorMessage(err) || t('common.unknown', '未知错误') }))
    } finally {
      exportingId.value = null
    }
  }

  async function sendWishToMaker(wish: WishRecord): Promise<void> {
    const { host, protocol } = deps.station()
    if (!host) {
      deps.toast.warning(t('wish.needYvo', '请先在设置中配置并连接 YVO 地址'))
      return
    }
    if (sendBusy) return
    sendBusy = true
    try {
      const to = recipient()
      const confirmed = await deps.confirm({
        title: t('wish.sendTitle', '发送愿望给作者'),
        message: recipientText('wish.sendMessage', '将通过当前 YVO 设备，把“{title}”发送给 TAVLOX-1。确认发送吗？', { title: wish.title }, to),
        confirmText: t('wish.confirmSend', '确认发送'),
        cancelText: t('common.cancel', '取消'),
      })
      if (!confirmed) return
      sendingId.value = wish.id
      try {
        const result = await deps.send(host, protocol, to.callsign, to.ssid, wishMessageText(wish))
        if (result.status === 'success' && result.result === 0) deps.toast.success(recipientText('wish.sent', '愿望已发送给 TAVLOX', undefined, to))
        else deps.toast.error(t('wish.sendServiceFailed', '发送失败，请检查 YVO 消息服务后重试'))
      } catch (err) {
        deps.toast.error(t('common.sendFailed', '发送失败：{message}', { message: errorMessage(err) || t('common.unknown', '连接异常') }))
      } finally {
        sendingId.value = null
      }
    } finally {
      sendBusy = false
    }
  }

  return {
    exportingId: readonly(exportingId),
    sendingId: readonly(sendingId),
    exportWishCard,
    sendWishToMaker,
  }
}
