// What the messages page does: reading, paging, opening, marking, deleting and sending
// through the inbox client, with the notices and the send dialog's state. The view
// draws this state and wires the window (history, Back stack) to it.
import { computed, ref, shallowRef } from 'vue'
import { t } from '../frame/locale'
import { isUnread } from './messageFormat'
import type { MessageDetail, MessageResult, MessageSummary } from './messageStore'
import { canSend, emptySendForm, replyPrefill, sendArguments, type SendForm } from './sendForm'

export const SEND_CLOSE_DELAY_MS = 2000
/** Window widths up to this show the detail in place of the list. */
export const NARROW_MAX_WIDTH = 768

type Op<A extends unknown[]> = (host: string, protocol: string, ...args: A) => Promise<MessageResult>

/** The part of the `message` store the page uses. */
export interface InboxClient {
  readonly messageList: MessageSummary[]
  readonly hasMore: boolean
  readonly nextAnchorId: number
  getList: Op<[anchorId?: number]>
  getDetail: Op<[messageId: number]>
  setRead: Op<[messageId: number]>
  send: Op<[callsign: string, ssid: number, message: string]>
  deleteItem: Op<[messageId: number]>
  deleteAll: Op<[]>
}

export interface PageHistory {
  /** The current entry's state. */
  state(): unknown
  push(state: Record<string, unknown>): void
  back(): void
}

export interface MessagePageDeps {
  inbox: InboxClient
  address: () => string
  protocol: () => string
  toast: { success(message: string): unknown; error(message: string): unknown }
  confirm: (message: string) => Promise<boolean>
  isNarrow: () => boolean
  history: PageHistory
}

export interface SendResult {
  type: 'success' | 'error'
  message: string
}

function reason(err: unknown): string {
  return err instanceof Error ? err.message : String(err)
}

function hasDetailMark(state: unknown): boolean {
  return typeof state === 'object' && state !== null && (state as { messageDetail?: unknown }).messageDetail === true
}

export function createMessagePage(deps: MessagePageDeps) {
  const { inbox, toast } = deps
  const host = () => deps.address()
  const proto = () => deps.protocol()

  const refreshing = ref(false)
  const loadingMore = ref(false)
  const loadingDetail = ref(false)
  const deletingId = ref<number | null>(null)
  const clearing = ref(false)
  const marking = ref(false)
  const activeId = ref(0)
  const detail = shallowRef<MessageDetail | null>(null)
  const detailShown = ref(false)
  const sendDialogOpen = ref(false)
  const sending = ref(false)
  const sendResult = ref<SendResult | null>(null)
  const sendForm = ref<SendForm>(emptySendForm())
  let closeTimer: ReturnType<typeof setTimeout> | null = null
  let historyPushed = false

  const sendEnabled = computed(() => canSend(sendForm.value, sending.value))
  const detailUnread = computed(() => detail.value !== null && isUnread(detail.value.isRead))

  // ---- list ----
  async function loadFirstPage(): Promise<void> {
    if (!host()) return
    refreshing.value = true
    try {
      await inbox.getList(host(), proto(), 0)
    } catch (err) {
      console.error('加载消息列表失败:', err)
    } finally {
      refreshing.value = false
    }
  }

  async function refresh(): Promise<void> {
    if (refreshing.value) return
    refreshing.value = true
    try {
      await inbox.getList(host(), proto(), 0)
      toast.success(t('messages.refreshed', '消息已刷新'))
    } catch {
      toast.error(t('messages.refreshFailed', '刷新失败'))
    } finally {
      refreshing.value = false
    }
  }

  async function loadMore(): Promise<void> {
    if (loadingMore.value || !inbox.hasMore) return
    loadingMore.value = true
    try {
      await inbox.getList(host(), proto(), inbox.nextAnchorId)
    } catch {
      toast.error(t('messages.loadMoreFailed', '加载更多失败'))
    } finally {
      loadingMore.value = false
    }
  }

  async function clearAll(): Promise<void> {
    if (clearing.value) return
    if (!(await deps.confirm(t('messages.confirmDeleteAll', '确定要清空所有消息吗？此操作不可恢复。')))) return
    clearing.value = true
    try {
      const result = await inbox.deleteAll(host(), proto())
      if (result.status === 'success') {
        toast.success(t('messages.clearSuccess', '已清空所有消息'))
        closeDetailNow()
      } else {
        toast.error(t('messages.clearFailed', '清空失败'))
      }
    } catch {
      toast.error(t('messages.clearFailed', '清空失败'))
    } finally {
      clearing.value = false
    }
  }

  // ---- detail ----
  async function openMessage(entry: Pick<MessageSummary, 'messageId'>): Promise<void> {
    const id = entry.messageId
    activeId.value = id
    detailShown.value = true
    if (deps.isNarrow() && !historyPushed) {
      const base = deps.history.state()
      deps.history.push({ ...(typeof base === 'object' && base !== null ? base : {}), messageDetail: true })
      historyPushed = true
    }
    loadingDetail.value = true
    detail.value = null
    // A reply that comes after another message was opened (or the pane was closed)
    // must not replace what is shown now.
    const current = () => activeId.value === id && detailShown.value
    try {
      const result = await inbox.getDetail(host(), proto(), id)
      if (!current()) return
      // A reply about another message is dropped; one that names this message (as a
      // number or as text) is shown under the id the user opened, which every later
      // operation on it uses.
      if (result.status === 'success' && result.messageId && String(result.messageId) === String(id)) {
        const shown = { ...(result as unknown as MessageDetail), messageId: id }
        detail.value = shown
        // The list entry turns read when the station confirms; the shown detail keeps
        // the mark it was read with, so "标记已读" stays until used.
        if (isUnread(shown.isRead)) await inbox.setRead(host(), proto(), id)
      } else {
        toast.error(t('messages.detailFailed', '获取消息详情失败'))
      }
    } catch (err) {
      if (current()) toast.error(t('messages.detailFailedWithReason', '获取详情失败: {message}', { message: reason(err) }))
    } finally {
      if (activeId.value === id) loadingDetail.value = false
    }
  }

  function closeDetailNow(): void {
    detailShown.value = false
    activeId.value = 0
    detail.value = null
    loadingDetail.value = false
  }

  function backToList(): void {
    // The history listener closes the detail once the pushed entry is popped.
    if (deps.isNarrow() && historyPushed) deps.history.back()
    else closeDetailNow()
  }

  /** The window's Back, listened to before the router: returns to the list on a narrow screen. */
  function onHistoryBack(event: Event): void {
    if (detailShown.value && deps.isNarrow()) {
      event.stopImmediatePropagation()
      closeDetailNow()
      historyPushed = false
      return
    }
    if (!historyPushed) return
    // Our entry is gone once Back leaves it.
    if (!hasDetailMark(deps.history.state())) historyPushed = false
    // The detail was closed by its own controls (a deletion, say): stepping onto or off
    // its entry (or off a dialog's guard entry above it) shows nothing, so this Back
    // goes on at once to where the user meant.
    if (!detailShown.value) deps.history.back()
  }

  async function markRead(): Promise<void> {
    const shown = detail.value
    if (!shown || marking.value) return
    marking.value = true
    try {
      const result = await inbox.setRead(host(), proto(), shown.messageId)
      if (result.status === 'success') {
        if (detail.value === shown) detail.value = { ...shown, isRead: true }
        toast.success(t('messages.markedRead', '已标记为已读'))
      }
    } catch {
      toast.error(t('messages.markFailed', '标记失败'))
    } finally {
      marking.value = false
    }
  }

  async function deleteMessage(messageId: number): Promise<void> {
    if (deletingId.value === messageId) return
    if (!(await deps.confirm(t('messages.confirmDelete', '确定要删除这条消息吗？')))) return
    deletingId.value = messageId
    try {
      const result = await inbox.deleteItem(host(), proto(), messageId)
      if (result.status === 'success') {
        toast.success(t('messages.deleteSuccess', '删除成功'))
        if (activeId.value === messageId) closeDetailNow()
      } else {
        toast.error(t('messages.deleteFailed', '删除失败'))
      }
    } catch {
      toast.error(t('messages.deleteFailed', '删除失败'))
    } finally {
      deletingId.value = null
    }
  }

  // ---- send dialog ----
  function cancelCloseTimer(): void {
    if (closeTimer !== null) clearTimeout(closeTimer)
    closeTimer = null
  }

  function openSendDialog(): void {
    sendForm.value = emptySendForm()
    sendResult.value = null
    sendDialogOpen.value = true
  }

  function openReply(from: unknown): void {
    const { callsign, ssid } = replyPrefill(from)
    sendForm.value = { ...sendForm.value, callsign, ssid }
    sendResult.value = null
    sendDialogOpen.value = true
  }

  function closeSendDialog(): void {
    cancelCloseTimer()
    sendDialogOpen.value = false
  }

  async function submitSend(): Promise<void> {
    if (!sendEnabled.value) return
    sending.value = true
    sendResult.value = null
    const args = sendArguments(sendForm.value)
    try {
      const result = await inbox.send(host(), proto(), args.callsign, args.ssid, args.message)
      if (result.status === 'success' && result.result === 0) {
        sendResult.value = { type: 'success', message: t('messages.sendSuccess', '发送成功！') }
        sendForm.value = { ...sendForm.value, message: '' }
        cancelCloseTimer()
        closeTimer = setTimeout(() => {
          closeTimer = null
          sendDialogOpen.value = false
        }, SEND_CLOSE_DELAY_MS)
      } else {
        sendResult.value = { type: 'error', message: t('messages.sendRetry', '发送失败，请重试') }
      }
    } catch (err) {
      sendResult.value = { type: 'error', message: t('common.sendFailed', '发送失败: {message}', { message: reason(err) }) }
    } finally {
      sending.value = false
    }
  }

  function dispose(): void {
    cancelCloseTimer()
  }

  return {
    refreshing,
    loadingMore,
    loadingDetail,
    deletingId,
    clearing,
    marking,
    activeId,
    detail,
    detailShown,
    /** The shown detail's own read mark: "标记已读" is offered while it is unread. */
    detailUnread,
    sendDialogOpen,
    sending,
    sendResult,
    sendForm,
    sendEnabled,
    loadFirstPage,
    refresh,
    loadMore,
    clearAll,
    openMessage,
    backToList,
    onHistoryBack,
    markRead,
    deleteMessage,
    openSendDialog,
    openReply,
    closeSendDialog,
    submitSend,
    dispose,
  }
}

export type MessagePage = ReturnType<typeof createMessagePage>
