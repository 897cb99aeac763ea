import 'fake-indexeddb/auto'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { PickedFile } from '../platform/fileExchange'
import type { QsoLog } from './types'

const exportFile = vi.fn()
vi.mock('../platform/fileExchange', () => ({
  exportFile: (...args: unknown[]) => exportFile(...args),
}))

import { addRecords, clearLogDatabase } from './logDatabase'
import { ADIF_HEADER_TEXT, buildAdifExport, exportAdifFile, readAdifContacts } from './adifExport'
import { parseAdi } from './adif'

const T0 = Date.UTC(2025, 2, 7, 9, 30, 0) / 1000

function pickedText(name: string, text: string): PickedFile {
  const bytes = new TextEncoder().encode(text)
  return { name, path: '/picked/' + name, arrayBuffer: async () => bytes.slice().buffer }
}

async function exportedText(own: string, version?: string): Promise<string> {
  await exportAdifFile(own, version)
  expect(exportFile).toHaveBeenCalledTimes(1)
  return exportFile.mock.calls[0][1] as string
}

beforeEach(() => {
  exportFile.mockReset()
  exportFile.mockResolvedValue({ platform: 'web', filename: 'x', displayPath: 'x' })
})

afterEach(async () => {
  vi.useRealTimers()
  await clearLogDatabase()
})

describe('exportAdifFile', () => {
  it('writes the header after one line of text, then one line per contact oldest first', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(new Date(Date.UTC(2026, 0, 2, 3, 4, 5)))
    await addRecords([
      { fromCallsign: 'BG1ABC', toCallsign: 'B', timestamp: T0 + 60 },
      { fromCallsign: 'BG1ABC', toCallsign: 'A', timestamp: T0 + 86400 * 2 },
      { fromCallsign: 'BG1ABC', toCallsign: 'C', timestamp: T0 },
    ])
    const text = await exportedText('BG1ABC', '2.0.3')
    const lines = text.split('\n')
    expect(lines.slice(0, 6)).toEqual([
      ADIF_HEADER_TEXT,
      '<ADIF_VER:5>3.1.6',
      '<PROGRAMID:3>YVO',
      '<PROGRAMVERSION:5>2.0.3',
      '<CREATED_TIMESTAMP:15>20260102 030405',
      '<EOH>',
    ])
    expect(lines.slice(6)).toHaveLength(4) // three contacts and the closing line break
    expect(lines[9]).toBe('')
    const calls = lines.slice(6, 9).map((l) => /<CALL:\d+>(\w*)/.exec(l)?.[1])
    const ids = lines.slice(6, 9).map((l) => /<APP_YVO_LOGID:\d+>(\d+)/.exec(l)?.[1])
    expect(calls).toEqual(['C', 'B', 'A'])
    expect(ids).toEqual(['1', '2', '3'])

    const [name, , type] = exportFile.mock.calls[0]
    expect(name).toBe(`BG1ABC-yvo-logs-${Math.floor(Date.UTC(2026, 0, 2, 3, 4, 5) / 1000)}.adi`)
    expect(type).toBe('text/plain')
  })

  it('writes the record fields in order, empty ones with length 0 and optional ones only when set', () => {
    const text = buildAdifExport([{ timestamp: T0, toCallsign: 'BA1XYZ' }], '1.0.0', new Date(0))
    const record = text.split('\n')[6]
    expect(record).toBe(
      '<CALL:6>BA1XYZ <STATION_CALLSIGN:0> <QSO_DATE:8>20250307 <TIME_ON:6>093000 <FREQ:0> <BAND:0> ' +
        '<MODE:2>FM <RST_SENT:2>59 <RST_RCVD:2>59 <COMMENT:15>via YVO network <APP_YVO_MODE:3>YVO ' +
        '<APP_YVO_LOGID:1>1 <EOR>',
    )
  })

  it.each([
    [1455000, '<FREQ:8>145.5000', '<BAND:2>2M'],
    [4390000, '<FREQ:8>439.0000', '<BAND:4>70CM'],
    [19000, '<FREQ:6>1.9000', '<BAND:4>160M'],
    [25000, '<FREQ:6>2.5000', '<BAND:0>'],
    [0, '<FREQ:0>', '<BAND:0>'],
  ])('freqHz %s exports %s and %s', (freqHz, freq, band) => {
    const text = buildAdifExport([{ timestamp: T0, toCallsign: 'K1', freqHz }], '1.0.0', new Date(0))
    expect(text).toContain(freq + ' ' + band + ' ')
  })

  it('counts a Chinese comment in bytes and keeps trailing blanks', () => {
    const text = buildAdifExport(
      [{ timestamp: T0, toCallsign: 'K1', toComment: '你好', relayAdmin: 'AB  ' }],
      '1.0.0',
      new Date(0),
    )
    expect(text).toContain('<APP_YVO_COMMENT_UTF8:6>你好 ')
    expect(text).toContain('<APP_YVO_RELAYADMIN:4>AB   <EOR>')
  })

  it('fails before any save dialog without a callsign or without data', async () => {
    await expect(exportAdifFile('')).rejects.toThrow('必须指定呼号才能导出')
    await expect(exportAdifFile('NOBODY')).rejects.toThrow('没有数据可导出')
    expect(exportFile).not.toHaveBeenCalled()
  })

  it('builds the file name from a portable callsign without its slash', async () => {
    await addRecords([{ fromCallsign: 'BG1ABC/P', toCallsign: 'K1', timestamp: T0 }])
    await exportAdifFile('BG1ABC/P')
    expect(exportFile.mock.calls[0][0]).toMatch(/^BG1ABC_P-yvo-logs-\d+\.adi$/)
  })

  it('passes a cancelled save back as its result', async () => {
    await addRecords([{ fromCallsign: 'BG1ABC', toCallsign: 'K1', timestamp: T0 }])
    exportFile.mockResolvedValue({ platform: 'desktop', canceled: true })
    await expect(exportAdifFile('BG1ABC')).resolves.toEqual({ platform: 'desktop', canceled: true })
  })
})

describe('export and read back', () => {
  it('returns every field of every contact', async () => {
    const source: QsoLog[] = [
      {
        timestamp: T0,
        freqHz: 1455000,
        fromCallsign: 'BG1ABC',
        fromGrid: 'OM89',
        toCallsign: 'BA1XYZ',
        toGrid: 'PM01',
        toComment: '你好，朋友 😀',
        mode: 'DMR',
        relayName: '中继 <一号>',
        relayAdmin: 'AB  ',
      },
      { timestamp: T0 + 3600, fromCallsign: 'BG1ABC', toCallsign: 'K2X' },
    ]
    await addRecords(source)
    const text = await exportedText('BG1ABC')
    const read = await readAdifContacts([pickedText('log.adi', text)])
    expect(read).toEqual([
      { ...source[0] },
      {
        timestamp: T0 + 3600,
        fromCallsign: 'BG1ABC',
        fromGrid: '',
        toCallsign: 'K2X',
        toGrid: '',
        toComment: 'via YVO network',
        mode: 'YVO',
        relayName: '',
        relayAdmin: '',
      },
    ])
    // The header is read as a header, not as a first record.
    expect(parseAdi(text).header?.adif_ver).toBe('3.1.6')
  })
})

describe('a log holding values no logger can read', () => {
  // Records a station could have stored before the contact check refused such values.
  const absurd: QsoLog[] = [
    {
      timestamp: T0 + 0.5,
      freqHz: 1e300,
      fromCallsign: 'BG1ABC',
      toCallsign: 'BA1\u202eXYZ',
      toGrid: 'PM\u000001',
      toComment: 'hi\u0007\nthere\u2066',
      relayName: 'R\u0085',
    },
    { timestamp: T0 + 3600, freqHz: -5, txFreqHz: 1455000.5, fromCallsign: 'BG1ABC', toCallsign: 'K2X\u0000' },
  ]

  it('exports an ADIF file that reads back with readable values only', async () => {
    await addRecords(absurd)
    const text = await exportedText('BG1ABC')
    expect(text).not.toMatch(/NaN|e\+/)
    for (const ch of ['\u0000', '\u0007', '\u0085', '\u202e', '\u2066']) expect(text).not.toContain(ch)
    const read = await readAdifContacts([pickedText('log.adi', text)])
    expect(read.map((c) => [c.timestamp, c.freqHz, c.toCallsign, c.toGrid, c.toComment, c.relayName])).toEqual([
      [T0, undefined, 'BA1XYZ', 'PM01', 'hi\nthere', 'R'],
      [T0 + 3600, undefined, 'K2X', '', 'via YVO network', ''],
    ])
  })
})

describe("reading the program's own export back", () => {
  const logs: QsoLog[] = [
    { timestamp: T0, fromCallsign: 'BG1ABC', toCallsign: 'BA1XYZ', freqHz: 1455000 },
    { timestamp: T0 + 60, fromCallsign: 'BG1ABC', toCallsign: 'K2X' },
  ]
  const exported = buildAdifExport(logs, '2.0.3', new Date(T0 * 1000))
  const withoutText = exported.slice(exported.indexOf('<'))
  it.each([
    ['as written', exported],
    ['without its text line', withoutText],
    ['with a byte-order mark', '\uFEFF' + exported],
    ['without its text line, after a mark and blank lines', '\uFEFF\r\n\r\n' + withoutText],
  ])('%s: the four header fields form the header and every contact is a record', async (_label, text) => {
    const doc = parseAdi(text)
    expect(doc.header).toMatchObject({ adif_ver: '3.1.6', programid: 'YVO', programversion: '2.0.3' })
    expect(doc.records?.map((r) => r.call)).toEqual(['BA1XYZ', 'K2X'])
    const read = await readAdifContacts([pickedText('log.adi', text)])
    expect(read.map((c) => c.toCallsign)).toEqual(['BA1XYZ', 'K2X'])
  })
})

describe('readAdifContacts', () => {
  it('keeps contacts with a callsign or a time, in file and record order, using the fallback', async () => {
    const a = pickedText('a.adi', '<CALL:2>K1<QSO_DATE:8>20250307<TIME_ON:4>0930<EOR><COMMENT:1>x<EOR>')
    const b = pickedText('b.adi', 'hdr<EOH><QSO_DATE:8>20250308<TIME_ON:4>1000<EOR><CALL:2>K3<QSO_DATE:3>bad<TIME_ON:4>1000<EOR>')
    const contacts = await readAdifContacts([a, b], 'ME')
    expect(contacts.map((c) => [c.toCallsign, c.timestamp, c.fromCallsign])).toEqual([
      ['K1', T0, 'ME'],
      ['', Date.UTC(2025, 2, 8, 10) / 1000, 'ME'],
      ['K3', NaN, 'ME'],
    ])
  })

  it('names the file that cannot be read and uses nothing of the others', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const good = pickedText('good.adi', '<CALL:2>K1<EOR>')
    const bad = pickedText('bad.adi', '<CALL:2>K1<EOR><BROKEN>')
    await expect(readAdifContacts([good, bad])).rejects.toThrow(
      '解析ADIF文件 bad.adi 失败: Encountered field tag without enough parts near byte 15: BROKEN',
    )
    expect(console.error).toHaveBeenCalledWith('解析ADIF文件 bad.adi 失败:', expect.any(Error))
  })
})
