// Short notices stacked at the top of the window. One instance per page load.
import { reactive, readonly } from 'vue'

export type ToastType = 'success' | 'error' | 'warning' | 'info'

export interface ToastEntry {
  id: number
  message: string
  /** One of ToastType; any other text is shown like "info". */
  type: string
}

export interface ToastServiceApi {
  readonly toasts: readonly Readonly<ToastEntry>[]
  show(message: string, type?: string, duration?: number): number
  remove(id: number): void
  error(message: string, duration?: number): number
  success(message: string, duration?: number): number
  warning(message: string, duration?: number): number
  info(message: string, duration?: number): number
}

export function createToastService(): ToastServiceApi {
  const toasts = reactive<ToastEntry[]>([])
  let counter = 0

  function remove(id: number): void {
    const index = toasts.findIndex((entry) => entry.id === id)
    if (index >= 0) toasts.splice(index, 1)
  }

  /** A duration of 0 or less keeps the notice until it is clicked. */
  function show(message: string, type: string = 'info', duration: number = 3000): number {
    const id = ++counter
    toasts.push({ id, message: message == null ? '' : String(message), type: String(type) })
    if (duration > 0) setTimeout(() => remove(id), duration)
    return id
  }

  return {
    toasts: readonly(toasts) as readonly Readonly<ToastEntry>[],
    show,
    remove,
    error: (message, duration = 4000) => show(message, 'error', duration),
    success: (message, duration = 3000) => show(message, 'success', duration),
    warning: (message, duration = 3500) => show(message, 'warning', duration),
    info: (message, duration = 3000) => show(message, 'info', duration),
  }
}

export const ToastService: ToastServiceApi = createToastService()
