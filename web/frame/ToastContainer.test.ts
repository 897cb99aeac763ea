import { afterEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { mount, type VueWrapper } from '@vue/test-utils'
import ToastContainer from './ToastContainer.vue'
import { ToastService } from './toastService'

let wrapper: VueWrapper | undefined

afterEach(() => {
  wrapper?.unmount()
  wrapper = undefined
})

const rect = (left: number, top: number, width: number, height: number) => () => new DOMRect(left, top, width, height)

// jsdom lays nothing out: the boxes are those a 1200 px wide window gives.
describe('ToastContainer', () => {
  it.each([
    // the only notice: the column is as wide as it, and none once it has left
    { name: 'alone', column: [445, 310], notice: [445, 310, 50], offsetTop: 0, marginLeft: '-155px' },
    // the lowest of three, under a wider one
    { name: 'below a wider one', column: [400, 400], notice: [521.5, 157, 50], offsetTop: 120, marginLeft: '-78.5px' },
  ])('a leaving notice keeps the box it had ($name)', async ({ column, notice, offsetTop, marginLeft }) => {
    wrapper = mount(ToastContainer, { attachTo: document.body, global: { stubs: { 'transition-group': false } } })
    const id = ToastService.show('无法连接 YVO：连接超时，YVO 无应答', 'error', 0)
    await nextTick()
    const el = document.body.querySelector<HTMLElement>('.toast')!
    el.parentElement!.getBoundingClientRect = rect(column[0], 20, column[1], 170)
    el.getBoundingClientRect = rect(notice[0], 20 + offsetTop, notice[1], notice[2])
    Object.defineProperty(el, 'offsetTop', { value: offsetTop })

    ToastService.remove(id)
    await nextTick()
    expect(el.classList).toContain('toast-leave-active')
    expect(el.style).toMatchObject({ width: `${notice[1]}px`, height: `${notice[2]}px`, top: `${offsetTop}px`, left: '50%', marginLeft })
  })
})
