// Drag-to-scroll of the wide log table with a mouse or pen: the table follows the
// pointer sideways, and a drag that moved swallows the click that ends it.
import { ref } from 'vue'

export const DRAG_CLICK_SLOP_PX = 4

const INTERACTIVE = 'button, a, input, select, textarea, label'

export interface DragPointer {
  pointerId: number
  pointerType: string
  clientX: number
  target: EventTarget | null
}

export interface DragArea {
  scrollLeft: number
  readonly scrollWidth: number
  readonly clientWidth: number
  setPointerCapture?(id: number): void
  releasePointerCapture?(id: number): void
  hasPointerCapture?(id: number): boolean
}

export function createDragScroll() {
  const dragging = ref(false)
  let suppressClick = false
  let area: DragArea | null = null
  let pointerId = -1
  let startX = 0
  let startScroll = 0
  let moved = false

  function onInteractive(target: EventTarget | null): boolean {
    const el = target as Element | null
    return typeof el?.closest === 'function' && el.closest(INTERACTIVE) !== null
  }

  function press(e: DragPointer, el: DragArea): void {
    if (e.pointerType === 'touch' || onInteractive(e.target)) return
    if (el.scrollWidth <= el.clientWidth) return
    area = el
    pointerId = e.pointerId
    startX = e.clientX
    startScroll = el.scrollLeft
    moved = false
    dragging.value = true
  }

  function move(e: DragPointer): void {
    if (!dragging.value || !area || e.pointerId !== pointerId) return
    const travel = e.clientX - startX
    area.scrollLeft = startScroll - travel
    if (Math.abs(travel) > DRAG_CLICK_SLOP_PX && !moved) {
      moved = true
      suppressClick = true
      // Captured only now: a captured pointer's click goes to the area, and a press that
      // barely moved must still click the row under it.
      try {
        area.setPointerCapture?.(pointerId)
      } catch {
        // a pointer that is already gone cannot be captured; the drag still works
      }
    }
  }

  function release(e?: DragPointer): void {
    if (!dragging.value || !area) return
    if (e && e.pointerId !== pointerId) return
    try {
      if (moved && area.hasPointerCapture?.(pointerId) !== false) area.releasePointerCapture?.(pointerId)
    } catch {
      // released already
    }
    dragging.value = false
    area = null
    if (!moved) suppressClick = false
  }

  /** A row click after a drag that moved is swallowed (and clears the mark); others go through. */
  function takeClick(): boolean {
    if (suppressClick) {
      suppressClick = false
      return false
    }
    return true
  }

  return { dragging, press, move, release, takeClick }
}
