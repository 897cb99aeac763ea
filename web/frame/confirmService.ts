// One modal yes/no question at a time. Callers pass their own (already translated)
// texts; the built-in defaults are Chinese in both languages.
import { reactive } from 'vue'

export interface ConfirmOptions {
  title?: string
  message?: string
  confirmText?: string
  cancelText?: string
}

export const CONFIRM_DEFAULTS: Readonly<Required<ConfirmOptions>> = Object.freeze({
  title: '确认',
  message: '',
  confirmText: '确定',
  cancelText: '取消',
})

export interface ConfirmServiceApi {
  readonly visible: boolean
  readonly title: string
  readonly message: string
  readonly confirmText: string
  readonly cancelText: string
  show(request: string | ConfirmOptions): Promise<boolean>
  confirm(): void
  cancel(): void
}

export function createConfirmService(): ConfirmServiceApi {
  const state = reactive<{ visible: boolean; title: string; message: string; confirmText: string; cancelText: string }>({
    visible: false,
    title: '',
    message: '',
    confirmText: CONFIRM_DEFAULTS.confirmText,
    cancelText: CONFIRM_DEFAULTS.cancelText,
  })
  let pending: ((answer: boolean) => void) | null = null

  function settle(answer: boolean): void {
    const resolve = pending
    pending = null
    resolve?.(answer)
  }

  function pick(value: unknown, fallback: string): string {
    return typeof value === 'string' && value !== '' ? value : fallback
  }

  function show(request: string | ConfirmOptions): Promise<boolean> {
    // A newer question takes over the dialog; the earlier caller is answered as cancelled
    // so that every request still ends in exactly one answer.
    settle(false)
    const options: ConfirmOptions =
      typeof request === 'object' && request !== null ? request : { message: request == null ? '' : String(request) }
    state.title = pick(options.title, CONFIRM_DEFAULTS.title)
    state.message = pick(options.message, CONFIRM_DEFAULTS.message)
    state.confirmText = pick(options.confirmText, CONFIRM_DEFAULTS.confirmText)
    state.cancelText = pick(options.cancelText, CONFIRM_DEFAULTS.cancelText)
    state.visible = true
    return new Promise<boolean>((resolve) => {
      pending = resolve
    })
  }

  return {
    get visible() {
      return state.visible
    },
    get title() {
      return state.title
    },
    get message() {
      return state.message
    },
    get confirmText() {
      return state.confirmText
    },
    get cancelText() {
      return state.cancelText
    },
    show,
    confirm() {
      state.visible = false
      settle(true)
    },
    cancel() {
      state.visible = false
      settle(false)
    },
  }
}

export const ConfirmService: ConfirmServiceApi = createConfirmService()
