// A notice's box before and during its leave, measured in the page (Chromium or the shell's
// WebKitGTK) of the main-layout test page, which hands the interface's notices to
// window.__notices. Nothing here waits on the clock: the box is read when the leave's classes
// arrive, and midway with the leave's transitions held at half their run.
import { expect } from 'vitest'
import { pageUntilMounted } from './shellHarness'

export interface NoticeLeaveCase {
  name: string
  /** The notice that leaves; shown first, so it is at the top. */
  text: string
  type: string
  /** Notices shown after it, so below it. */
  below: string[]
}

const ZH = '无法连接 YVO：连接超时，YVO 无应答'
const EN = 'Cannot reach YVO: Timed out, no answer from YVO'

// The ones below are narrower than the one that leaves, so the column is narrower than it too.
export const noticeLeaveCases: NoticeLeaveCase[] = [
  { name: 'Chinese, alone', text: ZH, type: 'error', below: [] },
  { name: 'English, alone', text: EN, type: 'success', below: [] },
  { name: 'Chinese, above two others', text: ZH, type: 'error', below: ['已保存', '已切换到：A站'] },
  { name: 'English, above two others', text: EN, type: 'success', below: ['Saved', 'Switched to: A'] },
]

export interface Box {
  left: number
  top: number
  width: number
  height: number
}

export interface NoticeLeave {
  before: Box
  /** As the leave's classes are set. */
  start: Box
  /** With the leave's transitions at half their run. */
  midway: Box
  midwayOpacity: number
  belowBefore: Box[]
  belowAtStart: Box[]
  /** Once the leave and the others' moves are over. */
  belowAfter: Box[]
}

/** The body of an async page function answering one NoticeLeave per case, in order. */
export function noticeLeaveScript(cases: NoticeLeaveCase[]): string {
  return `${pageUntilMounted(20)}
  const notices = await until('notice hook', () => window.__notices)
  const box = (el) => {
    const r = el.getBoundingClientRect()
    return { left: r.left, top: r.top, width: r.width, height: r.height }
  }
  const toastOf = (text) => [...document.querySelectorAll('.toast')].find((el) => el.querySelector('.toast-message').textContent === text)
  // The classes can go before the transitions end (the framework also ends them by a timer).
  const settled = () => !document.querySelector('.toast-enter-active, .toast-leave-active, .toast-move') && document.getAnimations().length === 0
  const results = []
  for (const c of ${JSON.stringify(cases)}) {
    const id = notices.show(c.text, c.type, 0)
    const belowIds = c.below.map((text) => notices.show(text, 'success', 0))
    await until('notices shown', () => document.querySelectorAll('.toast').length === 1 + c.below.length && settled())
    const el = toastOf(c.text)
    const before = box(el)
    const belowBefore = c.below.map((text) => box(toastOf(text)))
    const seen = await new Promise((resolve) => {
      const seen = {}
      const watch = new MutationObserver(() => {
        if (!seen.start && el.classList.contains('toast-leave-active')) {
          seen.start = box(el)
          seen.belowAtStart = c.below.map((text) => box(toastOf(text)))
        }
        if (seen.start && el.classList.contains('toast-leave-to')) {
          watch.disconnect()
          // Held at 100 ms of the leave's 0.2 s, however slow the machine.
          const running = el.getAnimations()
          for (const a of running) {
            a.pause()
            a.currentTime = 100
          }
          seen.midway = box(el)
          seen.midwayOpacity = Number(getComputedStyle(el).opacity)
          for (const a of running) a.play()
          resolve(seen)
        }
      })
      watch.observe(el, { attributes: true, attributeFilter: ['class'] })
      notices.remove(id)
    })
    await until('leave over', () => !el.isConnected && settled())
    const belowAfter = c.below.map((text) => box(toastOf(text)))
    for (const other of belowIds) notices.remove(other)
    await until('column empty', () => !document.querySelector('.toast'))
    results.push({ before, belowBefore, belowAfter, ...seen })
  }
  return results
`
}

const near = (actual: number, expected: number, what: string) => expect(Math.abs(actual - expected), `${what}: ${actual} against ${expected}`).toBeLessThanOrEqual(2)

/** The leaving notice keeps its size and place, fades moving up, and the others close the gap. */
export function expectNoticeLeftInPlace(c: NoticeLeaveCase, m: NoticeLeave): void {
  // A real notice, as wide as its words allow.
  expect(m.before.width, c.name).toBeGreaterThan(150)
  for (const key of ['left', 'top', 'width', 'height'] as const) near(m.start[key], m.before[key], `${c.name}, ${key} as the leave starts`)
  for (const key of ['left', 'width', 'height'] as const) near(m.midway[key], m.before[key], `${c.name}, ${key} midway`)
  expect(m.midway.top, c.name).toBeLessThan(m.before.top)
  expect(m.midway.top, c.name).toBeGreaterThanOrEqual(m.before.top - 10)
  expect(m.midwayOpacity, c.name).toBeGreaterThan(0)
  expect(m.midwayOpacity, c.name).toBeLessThan(1)
  // The others stay where they were as it starts, then take its place and keep the 10 px gap.
  m.belowBefore.forEach((b, i) => {
    near(m.belowAtStart[i].top, b.top, `${c.name}, notice ${i + 1} below as the leave starts`)
    near(m.belowAfter[i].top, b.top - (m.belowBefore[0].top - m.before.top), `${c.name}, notice ${i + 1} below once moved`)
    near(m.belowAfter[i].width, b.width, `${c.name}, width of notice ${i + 1} below`)
  })
}
