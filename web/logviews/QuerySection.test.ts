import { beforeEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia, type Pinia } from 'pinia'
import QuerySection from './QuerySection.vue'
import StatusHints from './StatusHints.vue'

let pinia: Pinia
beforeEach(() => {
  localStorage.clear()
  pinia = createPinia()
  setActivePinia(pinia)
})
const mountBar = (props: { currentQueryType: string } & Record<string, unknown>) =>
  mount(QuerySection, { global: { plugins: [pinia] }, props: { dbLoaded: true, ...props } })

describe('QuerySection', () => {
  it('log form: the search emits cleaned text, the quick filters their kind, the active one marked', async () => {
    const w = mountBar({ currentQueryType: 'all', activeQuickFilter: 'week', filterDate: null })
    const field = w.find('#search-keyword')
    expect(field.attributes('placeholder')).toBe('对方呼号')
    await field.setValue('bg 5-aa')
    expect(w.emitted('update:searchKeyword')).toEqual([['BG5AA']])
    const chips = w.findAll('.quick-filters .chip')
    expect(chips.map((c) => [c.text(), c.classes().includes('active')])).toEqual([
      ['今日', false],
      ['本周', true],
      ['本月', false],
    ])
    for (const c of chips) await c.trigger('click')
    expect(w.emitted('quickFilter')).toEqual([['today'], ['week'], ['month']])
    expect(w.find('.date-picker .trigger-text').text()).toBe('筛选日期')
    expect(w.find('#old-friends-search').exists()).toBe(false)
  })

  it('while the log is not loaded the search and the chips are off, the date filter still opens', async () => {
    const w = mountBar({ currentQueryType: 'all', dbLoaded: false })
    expect(w.find('#search-keyword').attributes('disabled')).toBeDefined()
    expect(w.findAll('.quick-filters .chip').every((c) => c.attributes('disabled') !== undefined)).toBe(true)
    await w.find('.date-picker .trigger').trigger('click')
    await flushPromises()
    expect(w.find('.popup').exists()).toBe(true)
    expect(w.findAll('.badge')).toHaveLength(0)
  })

  it.each([
    [0, false],
    [37, true],
  ])('old-friends form with %i friends: count and today-first switch shown %s', (count, shown) => {
    const w = mountBar({ currentQueryType: 'oldFriends', totalCount: count, oldFriendsSearchKeyword: 'BG' })
    const field = w.find('#old-friends-search')
    expect(field.attributes('placeholder')).toBe('搜索呼号')
    expect((field.element as HTMLInputElement).value).toBe('BG')
    expect(w.find('.friend-count').exists()).toBe(shown)
    if (shown) expect(w.find('.friend-count').text()).toBe('老友数：37')
    expect(w.find('.today-first').exists()).toBe(shown)
    expect(w.find('.quick-filters').exists()).toBe(false)
  })

  it('shows nothing for the TOP20 query type', () => {
    expect(mountBar({ currentQueryType: 'top20Summary' }).html()).toBe('<!--v-if-->')
  })
})

describe('StatusHints', () => {
  it('shows the sync notice, loading and the error in that order, each only when set', () => {
    const w = mount(StatusHints, { props: { syncMessage: '同步完成', loading: true, error: '查询失败: x' } })
    expect(w.findAll('.hint').map((h) => h.text())).toEqual(['同步完成', '加载中...', '查询失败: x'])
    expect(mount(StatusHints).findAll('.hint')).toHaveLength(0)
    const slotted = mount(StatusHints, { props: { loading: true }, slots: { loading: '正在读取' } })
    expect(slotted.find('.loading').text()).toBe('正在读取')
  })
})
