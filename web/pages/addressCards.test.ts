import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { AddressEntry } from '../live/types'
import { CONNECTING_MS, cardNumber, createAddressCards, isCardActive, type CardInputs } from './addressCards'

const a: AddressEntry = { id: 'a', numId: 1, name: 'A站', host: '10.0.0.1', protocol: 'ws' }
const b: AddressEntry = { id: 'b', numId: 3, name: 'B站', host: '10.0.0.2', protocol: 'wss' }
const c: AddressEntry = { id: 'c', name: 'C站', host: '10.0.0.3', protocol: 'ws' }

function setup(over: Partial<CardInputs> = {}, answer = true) {
  const inputs: CardInputs = { addressList: [a, b, c], activeAddressId: 'a', multiSelectMode: false, selectedAddressIds: ['a'], ...over }
  const sent: unknown[][] = []
  const confirm = vi.fn(async () => answer)
  const cards = createAddressCards(() => inputs, ((...args: unknown[]) => sent.push(args)) as never, confirm)
  return { inputs, sent, confirm, cards }
}

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('address cards', () => {
  it('numbers cards by their own number, else their place', () => {
    expect([a, b, c].map((e, i) => cardNumber(e, i))).toEqual(['1', '3', '3'])
  })

  it('is active by the selection in multi mode and by the active id otherwise', () => {
    expect(isCardActive({ addressList: [], activeAddressId: 'a', multiSelectMode: false, selectedAddressIds: ['b'] }, 'a')).toBe(true)
    expect(isCardActive({ addressList: [], activeAddressId: 'a', multiSelectMode: true, selectedAddressIds: ['b'] }, 'a')).toBe(false)
    expect(isCardActive({ addressList: [], activeAddressId: 'a', multiSelectMode: true, selectedAddressIds: ['b'] }, 'b')).toBe(true)
  })

  it('single mode: the active card does nothing; another connects for 6 s, during which clicks do nothing', async () => {
    const { sent, cards } = setup()
    cards.clickCard(a)
    expect(sent).toEqual([])
    cards.clickCard(b)
    expect(sent).toEqual([['select-address', 'b']])
    expect(cards.state.connectingId).toBe('b')
    cards.clickCard(c)
    await vi.advanceTimersByTimeAsync(CONNECTING_MS - 1)
    cards.clickCard(c)
    expect(sent).toHaveLength(1)
    expect(cards.state.connectingId).toBe('b')
    await vi.advanceTimersByTimeAsync(1)
    expect(cards.state.connectingId).toBeNull()
    cards.clickCard(c)
    expect(sent).toEqual([['select-address', 'b'], ['select-address', 'c']])
  })

  it('multi mode: a selected card leaves the selection, an unselected one is tested and joins, neither connects', () => {
    const { sent, cards } = setup({ multiSelectMode: true, selectedAddressIds: ['a', 'b'] })
    cards.clickCard(b)
    cards.clickCard(c)
    expect(sent).toEqual([
      ['toggle-address-selection', 'b'],
      ['validate-and-select', { id: 'c', host: '10.0.0.3', protocol: 'ws' }],
    ])
    expect(cards.state.connectingId).toBeNull()
  })

  it('"set primary" selects in multi mode as in single mode', () => {
    const { sent, cards } = setup({ multiSelectMode: true, selectedAddressIds: ['a', 'b'] })
    cards.select(b)
    expect(sent).toEqual([['select-address', 'b']])
    expect(cards.state.connectingId).toBe('b')
  })

  it('the refresh spinner runs until the layout calls back', () => {
    const { sent, cards } = setup()
    cards.refresh(a)
    expect(cards.state.refreshingId).toBe('a')
    cards.refresh(a)
    expect(sent).toHaveLength(1)
    const [name, id, done] = sent[0] as [string, string, () => void]
    expect([name, id]).toEqual(['refresh-user-info', 'a'])
    vi.advanceTimersByTime(60_000)
    expect(cards.state.refreshingId).toBe('a')
    done()
    expect(cards.state.refreshingId).toBeNull()
  })

  it('delete and clear ask first; a no sends nothing', async () => {
    const yes = setup()
    await yes.cards.remove(b)
    await yes.cards.clearAll()
    expect(yes.confirm.mock.calls).toEqual([['确定要删除这个地址吗？'], ['确定要清除全部YVO地址吗？']])
    expect(yes.sent).toEqual([['delete-address', 'b'], ['clear-all-addresses']])
    const no = setup({}, false)
    await no.cards.remove(b)
    await no.cards.clearAll()
    expect(no.sent).toEqual([])
  })
})
