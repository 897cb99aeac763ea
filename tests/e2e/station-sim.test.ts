// The station simulator itself: flags, side-by-side instances, robustness against bad
// frames, faults, CORS of the grid stand-in and the control interface.
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import net from 'node:net'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import WebSocket from 'ws'
import { simBinary, startSim, type Sim } from './support/sim'

let sim: Sim
beforeAll(async () => {
  sim = await startSim({ contacts: 2000, now: 1765000000, seed: 5 })
})
afterAll(async () => {
  await sim?.stop()
})
afterEach(async () => {
  await sim.reset()
})

interface Reply {
  type: string
  subType: string
  code: number
  data: Record<string, unknown>
}

function openWs(url: string): Promise<WebSocket> {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url)
    ws.once('open', () => resolve(ws))
    ws.once('error', reject)
  })
}

function collect(ws: WebSocket, count: number, timeoutMs = 5000): Promise<Reply[]> {
  return new Promise((resolve, reject) => {
    const got: Reply[] = []
    const timer = setTimeout(() => reject(new Error(`only ${got.length} of ${count} replies`)), timeoutMs)
    ws.on('message', (m) => {
      got.push(JSON.parse(String(m)))
      if (got.length === count) {
        clearTimeout(timer)
        resolve(got)
      }
    })
  })
}

describe('flags', () => {
  it.each([[['--port', 'abc']], [['--contacts', '-5']], [['--nonsense']], [['--timeline', '/nonexistent.json']]])(
    'refuses %j with a message and a non-zero exit',
    (args) => {
      const r = spawnSync(simBinary(), [...args, '--quiet'], { encoding: 'utf8', timeout: 10000 })
      expect(r.status).not.toBe(0)
      expect(r.stderr).toMatch(/yvo-station-sim: .+/)
    },
  )

  it('runs several instances side by side with their own content', async () => {
    const other = await startSim({ contacts: 10, callsign: 'BH4XYZ' })
    try {
      expect(other.stationUrl).not.toBe(sim.stationUrl)
      const [a, b] = await Promise.all([sim.state(), other.state()])
      expect(a.contactCount).toBe(2000)
      expect(b.contactCount).toBe(10)
      expect(b.callsigns).toEqual(['BH4XYZ'])
    } finally {
      await other.stop()
    }
  })

  it('gives the same content for the same flags', async () => {
    const twin = await startSim({ contacts: 2000, now: 1765000000, seed: 5 })
    const page = async (url: string) => {
      const ws = await openWs(`ws://${url}/ws`)
      const replies = collect(ws, 1)
      ws.send(JSON.stringify({ type: 'qso', subType: 'getList', data: { page: 3, pageSize: 50 } }))
      const [r] = await replies
      ws.close()
      return r.data.list
    }
    try {
      expect(await page(twin.stationUrl)).toEqual(await page(sim.stationUrl))
    } finally {
      await twin.stop()
    }
  })
})

describe('the /ws socket', () => {
  it('answers bad frames and keeps serving', async () => {
    const ws = await openWs(`ws://${sim.stationUrl}/ws`)
    const replies = collect(ws, 6)
    ws.send('{not json')
    ws.send('[1,2,3]')
    ws.send(Buffer.from([0xff, 0x00, 0x13]))
    ws.send(JSON.stringify({ type: 'qso', subType: 'getList', data: 'x' }))
    ws.send(JSON.stringify({ type: 'qso', subType: 'nothingLikeThis', data: {} }))
    ws.send(JSON.stringify({ type: 'user', subType: 'getInfo' }))
    const got = await replies
    expect(got.slice(0, 5).every((r) => r.code !== 0)).toBe(true)
    expect(got[5]).toMatchObject({ type: 'user', subType: 'getInfoResponse', code: 0 })
    ws.close()
  })

  it('answers in any order when a reply is delayed, on many sockets at once', async () => {
    await sim.addFault({ kind: 'station:getCurrent', delayMs: 300 })
    const sockets = await Promise.all(Array.from({ length: 5 }, () => openWs(`ws://${sim.stationUrl}/ws`)))
    const all = await Promise.all(
      sockets.map((ws) => {
        const replies = collect(ws, 3)
        ws.send(JSON.stringify({ type: 'station', subType: 'getCurrent', data: {} }))
        ws.send(JSON.stringify({ type: 'station', subType: 'getListRange', data: { start: 0, count: 3 } }))
        ws.send(JSON.stringify({ type: 'config', subType: 'getCordinate', data: {} }))
        return replies
      }),
    )
    for (const replies of all) {
      expect(replies.map((r) => r.subType)).toEqual(['getListResponse', 'getCordinateResponse', 'getCurrentResponse'])
    }
    sockets.forEach((ws) => ws.close())
  })

  it('next and prev really change the current relay; setCurrent refuses an unknown uid', async () => {
    const ws = await openWs(`ws://${sim.stationUrl}/ws`)
    const ask = async (subType: string, data: Record<string, unknown> = {}) => {
      const r = collect(ws, 1)
      ws.send(JSON.stringify({ type: 'station', subType, data }))
      return (await r)[0]
    }
    const first = (await ask('getCurrent')).data
    await ask('next')
    const second = (await ask('getCurrent')).data
    expect(second.uid).not.toEqual(first.uid)
    await ask('prev')
    expect((await ask('getCurrent')).data.uid).toEqual(first.uid)
    expect((await ask('setCurrent', { uid: 'nope' })).data.result).toBe(1)
    ws.close()
  })

  it('closes the socket for a close fault and never finishes the handshake for a hang fault', async () => {
    await sim.addFault({ kind: 'user:getInfo', close: true, times: 1 })
    const ws = await openWs(`ws://${sim.stationUrl}/ws`)
    const closed = new Promise<void>((r) => ws.once('close', () => r()))
    ws.send(JSON.stringify({ type: 'user', subType: 'getInfo', data: {} }))
    await closed

    await sim.addFault({ kind: '/events', hang: true })
    const hung = new WebSocket(`ws://${sim.stationUrl}/events`)
    let opened = false
    hung.on('open', () => (opened = true))
    hung.on('error', () => {})
    await new Promise((r) => setTimeout(r, 800))
    expect(opened).toBe(false)
    const log = await sim.log()
    expect(log.connections.some((c) => c.path === '/events' && c.kind === 'ws-hang')).toBe(true)
    hung.terminate()
  })

  it('refuses connections for the given time, then accepts again', async () => {
    const [host, port] = sim.stationUrl.split(':')
    const tryConnect = () =>
      new Promise<string>((resolve) => {
        const s = net.connect(Number(port), host)
        s.once('connect', () => {
          s.destroy()
          resolve('connected')
        })
        s.once('error', (e: NodeJS.ErrnoException) => resolve(e.code ?? 'error'))
      })
    await sim.refuse(600)
    expect(await tryConnect()).toBe('ECONNREFUSED')
    await new Promise((r) => setTimeout(r, 900))
    expect(await tryConnect()).toBe('connected')
  })
})

describe('grid stand-in and control interface', () => {
  it.each(['yvo://localhost', 'http://127.0.0.1:5173'])('answers a place with CORS for %s', async (origin) => {
    const res = await fetch(`http://${sim.stationUrl}/api/grid2addr/OM89mk`, { headers: { Origin: origin, Accept: 'application/json' } })
    expect(res.headers.get('access-control-allow-origin')).toBe(origin)
    expect(await res.json()).toEqual({ retcode: 0, retmsg: 'ok', data: { province: '北京市', city: '北京市', district: '东城区' } })
    const pre = await fetch(`http://${sim.stationUrl}/api/grid2addr/OM89`, {
      method: 'OPTIONS',
      headers: { Origin: origin, 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Headers': 'accept' },
    })
    expect(pre.status).toBe(204)
    expect(pre.headers.get('access-control-allow-origin')).toBe(origin)
  })

  it('fails unknown and malformed locators with retcode and message', async () => {
    const unknown = await (await fetch(`http://${sim.stationUrl}/api/grid2addr/AA00`)).json()
    expect(unknown.retcode).not.toBe(0)
    expect(unknown.retmsg).toBeTruthy()
    const bad = await (await fetch(`http://${sim.stationUrl}/api/grid2addr/%3Cscript%3E`)).json()
    expect(bad.retcode).not.toBe(0)
  })

  it('adds contacts that come first in the list and in detail', async () => {
    const added = await sim.addContacts({
      contacts: [{ timestamp: 1765000500, toCallsign: 'BA1NEW', toComment: '新朋友，73！', toGrid: 'PM01' }],
    })
    expect(added.added).toBe(1)
    const ws = await openWs(`ws://${sim.stationUrl}/ws`)
    const replies = collect(ws, 2)
    ws.send(JSON.stringify({ type: 'qso', subType: 'getList', data: { page: 0, pageSize: 1 } }))
    ws.send(JSON.stringify({ type: 'qso', subType: 'getDetail', data: { logId: added.logIds[0] } }))
    const [list, detail] = await replies
    expect((list.data.list as { toCallsign: string }[])[0].toCallsign).toBe('BA1NEW')
    expect((detail.data.log as { toComment: string }).toComment).toBe('新朋友，73！')
    ws.close()
  })

  it('answers bad control requests with 400 and keeps running', async () => {
    await expect(sim.control('POST', '/faults', { delayMs: 5 })).rejects.toThrow(/400/)
    await expect(sim.control('POST', '/nowhere')).rejects.toThrow(/404/)
    expect(await sim.control('GET', '/health')).toEqual({ ok: true })
  })
})

describe('speaker timeline', () => {
  it('pushes a scripted timeline on every /events socket, looping', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'yvo-sim-'))
    const file = path.join(dir, 'timeline.json')
    fs.writeFileSync(
      file,
      JSON.stringify({
        loopMs: 600,
        events: [
          { atMs: 100, callsign: 'BG1ABC', isSpeaking: true, grid: 'OM89' },
          { atMs: 300, callsign: 'BG1ABC', isSpeaking: false, grid: 'OM89' },
        ],
      }),
    )
    const timed = await startSim({ contacts: 0, timeline: file })
    try {
      const ws = await openWs(`ws://${timed.stationUrl}/events`)
      const frames: { data: { callsign: string; isSpeaking: boolean; isHost: boolean; grid: string } }[] = []
      ws.on('message', (m) => frames.push(JSON.parse(String(m))))
      const end = Date.now() + 5000
      while (frames.length < 4 && Date.now() < end) await new Promise((r) => setTimeout(r, 20))
      expect(frames.slice(0, 4).map((f) => f.data.isSpeaking)).toEqual(
        frames[0].data.isSpeaking ? [true, false, true, false] : [false, true, false, true],
      )
      expect(frames[0]).toMatchObject({ type: 'qso', subType: 'callsign', data: { callsign: 'BG1ABC', isHost: false, grid: 'OM89' } })
      ws.close()
    } finally {
      await timed.stop()
      fs.rmSync(dir, { recursive: true, force: true })
    }
  })
})
