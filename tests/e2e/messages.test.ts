// The inbox client in Node against the simulator's message endpoint, over the `ws` package.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { WebSocket as NodeWebSocket } from 'ws'
import { startSim, type Sim } from './support/sim'
import { until } from './support/wait'
import { messageService } from '../../web/messages/messageStore'

;(globalThis as { WebSocket?: unknown }).WebSocket = NodeWebSocket

let sim: Sim
let host = ''

interface InboxState {
  messages: { messageId: number; from: string; isRead: boolean; message: string }[]
  sent: { callsign: string; ssid: number; message: string }[]
}
const inbox = () => sim.control<InboxState>('GET', '/messages')


beforeAll(async () => {
  sim = await startSim({ contacts: 0 })
  host = sim.stationUrl
})
afterAll(async () => {
  await sim?.stop()
})
beforeEach(async () => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'info').mockImplementation(() => {})
  await sim.control('DELETE', '/messages')
})

describe('inbox against the simulator', () => {
  it('pages by anchor, marks read, deletes, deletes all and sends', async () => {
    const now = Math.floor(Date.now() / 1000)
    await sim.control('POST', '/messages', {
      push: 'none',
      messages: Array.from({ length: 27 }, (_, i) => ({ from: 'BA' + i + 'AA-' + (i % 10), message: 'msg ' + i, timestamp: now - 1000 + i })),
    })
    const store = messageService()
    const first = await store.getList(host, 'ws', 0)
    expect(first.status).toBe('success')
    expect(store.messageList).toHaveLength(20)
    expect(store.messageList[0].from).toBe('BA26AA-6')
    expect(store.hasMore).toBe(true)
    const second = await store.getList(host, 'ws', store.nextAnchorId)
    expect(second.status).toBe('success')
    expect(store.messageList).toHaveLength(27)
    expect(new Set(store.messageList.map((m) => m.messageId)).size).toBe(27)
    expect(store.messageList.every((m) => m.messageId > 0)).toBe(true)
    expect(store.hasMore).toBe(false)
    expect(store.connected).toBe(false) // each operation closed the socket it opened

    const target = store.messageList[3]
    const detail = await store.getDetail(host, 'ws', target.messageId)
    expect(detail).toMatchObject({ status: 'success', messageId: target.messageId, message: 'msg 23', to: 'BG5ZZZ' })
    expect((await store.setRead(host, 'ws', target.messageId)).result).toBe(0)
    expect(store.messageList[3].isRead).toBe(true)
    expect((await inbox()).messages.find((m) => m.messageId === target.messageId)!.isRead).toBe(true)

    expect((await store.deleteItem(host, 'ws', target.messageId)).result).toBe(0)
    expect(store.messageList.some((m) => m.messageId === target.messageId)).toBe(false)
    expect((await inbox()).messages).toHaveLength(26)

    expect(await store.send(host, 'ws', 'BH1XYZ', 7, '73 de BG5ZZZ')).toMatchObject({ status: 'success', result: 0 })
    expect((await inbox()).sent).toEqual([expect.objectContaining({ callsign: 'BH1XYZ', ssid: 7, message: '73 de BG5ZZZ' })])
    expect((await store.send(host, 'ws', 'bad-call', 0, 'x')).status).toBe('error')

    expect((await store.deleteAll(host, 'ws')).result).toBe(0)
    expect(store.messageList).toEqual([])
    expect((await inbox()).messages).toEqual([])
  })

  it('a connected client shares its socket and takes summary pushes from it', async () => {
    const store = messageService()
    await store.connect(host, 'ws')
    const [a, b] = await Promise.all([store.getList(host, 'ws', 0), store.getList(host, 'ws', 0)])
    expect([a.status, b.status]).toEqual(['success', 'success'])
    expect(store.connected).toBe(true)
    const pushed = await sim.control<{ messageIds: number[]; pushed: number }>('POST', '/messages', {
      push: 'ws',
      messages: [{ from: 'BG1NEW', message: 'hello' }],
    })
    expect(pushed.pushed).toBeGreaterThanOrEqual(1)
    await until(() => store.messageList.length === 1, 'the message in the list', 3000)
    expect(store.messageList[0]).toMatchObject({ messageId: pushed.messageIds[0], from: 'BG1NEW', isRead: false })
    const log = await sim.log()
    expect(log.connections.filter((c) => c.path === '/ws' && c.closedAtMs === null)).toHaveLength(1)
    store.disconnect()
    expect(store.connected).toBe(false)
  })

  it('an unreachable station fails the operation with a defined text', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const store = messageService()
    await sim.refuse(1500)
    await expect(store.getList(host, 'ws', 0)).rejects.toThrow('WebSocket connection failed: ws://' + host + '/ws')
    expect(store.busy).toBe(false)
  })
})
