import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import CallsignInput from './CallsignInput.vue'
import { cleanCallsignText } from './callsignText'

describe('cleanCallsignText', () => {
  it.each([
    ['bg5-abc d', 'BG5ABCD'],
    ['BG5ABC', 'BG5ABC'],
    ['呼号bh7', 'BH7'],
    ['', ''],
    ['b/g 1ｘ', 'BG1'],
  ])('%j -> %j', (typed, kept) => {
    expect(cleanCallsignText(typed)).toBe(kept)
  })
})

describe('CallsignInput', () => {
  it('shows and emits the cleaned text of what is typed', async () => {
    const wrapper = mount(CallsignInput, { attrs: { id: 'search-keyword', placeholder: '对方呼号', maxlength: 15 } })
    const field = wrapper.get('input')
    expect(field.attributes('id')).toBe('search-keyword')
    expect(field.attributes('placeholder')).toBe('对方呼号')
    expect(field.attributes('maxlength')).toBe('15')
    await field.setValue('bg5-abc d')
    expect((field.element as HTMLInputElement).value).toBe('BG5ABCD')
    expect(wrapper.emitted('update:modelValue')).toEqual([['BG5ABCD']])
    expect(wrapper.emitted('input')).toHaveLength(1)
  })

  it('shows a value set from outside unchanged', async () => {
    const wrapper = mount(CallsignInput, { props: { modelValue: 'bg-1' } })
    expect((wrapper.get('input').element as HTMLInputElement).value).toBe('bg-1')
    await wrapper.setProps({ modelValue: 'x y' })
    expect((wrapper.get('input').element as HTMLInputElement).value).toBe('x y')
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
  })

  it('keeps listeners given as attributes off the field', async () => {
    const onKeyup = vi.fn()
    const wrapper = mount(CallsignInput, { attrs: { onKeyup, disabled: true } })
    expect(wrapper.get('input').attributes('disabled')).toBeDefined()
    await wrapper.get('input').trigger('keyup')
    expect(onKeyup).not.toHaveBeenCalled()
  })
})
