// A log page's logic bound to its view: built on the view's props and its execute-query
// request, told when it is shown and, where it keeps a pending search, when it is left.
import { onBeforeUnmount, onMounted } from 'vue'
import type { LogPageInputs } from './logPages'

export function useLogPage<P extends { shown(): void; left?: () => void }>(
  create: (inputs: () => LogPageInputs, runQuery: () => void) => P,
  props: LogPageInputs,
  runQuery: () => void,
): P {
  const page = create(() => props, runQuery)
  onMounted(page.shown)
  if (page.left) onBeforeUnmount(page.left)
  return page
}
