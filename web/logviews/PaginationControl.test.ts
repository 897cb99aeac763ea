import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import PaginationControl from './PaginationControl.vue'

const mountPager = (props: Record<string, unknown>) => mount(PaginationControl, { props: { currentPage: 2, totalPages: 5, ...props } })
const enabled = (w: ReturnType<typeof mountPager>) =>
  ['first', 'prev', 'next', 'last'].filter((b) => w.find('.page-btn.' + b).attributes('disabled') === undefined)

describe('PaginationControl', () => {
  it('the four buttons ask for the first, previous, next and last page', async () => {
    const w = mountPager({ totalRecords: 93 })
    expect(w.find('.record-count').text()).toBe('共 93 条')
    expect(w.find('.page-count').text()).toBe('5')
    for (const b of ['first', 'prev', 'next', 'last']) await w.find('.page-btn.' + b).trigger('click')
    expect(w.emitted('page-change')).toEqual([[1], [1], [3], [5]])
  })

  it.each([
    [{ currentPage: 1 }, ['next', 'last']],
    [{ currentPage: 5 }, ['first', 'prev']],
    [{ disabled: true }, []],
  ])('with %j the enabled buttons are %j', (props, buttons) => {
    expect(enabled(mountPager(props))).toEqual(buttons)
  })

  it('shows nothing without pages and no record count unless given', () => {
    expect(mountPager({ totalPages: 0 }).find('.pagination').exists()).toBe(false)
    expect(mountPager({}).find('.record-count').exists()).toBe(false)
  })

  it.each([
    ['4', [[4]]],
    ['0', undefined],
    ['6', undefined],
    ['2.5', undefined],
    ['x', undefined],
  ])('typing %j emits %j; anything else puts the current page back', async (typed, emitted) => {
    const w = mountPager({})
    const field = w.find('.page-input')
    // setValue fires the change event of a committed entry
    await field.setValue(typed)
    expect(w.emitted('page-change')).toEqual(emitted)
    if (!emitted) expect((field.element as HTMLInputElement).value).toBe('2')
  })
})
