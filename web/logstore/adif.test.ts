import { describe, expect, it } from 'vitest'
import {
  adifDateTimeToUnix,
  adifRecordToContact,
  bandForFrequency,
  formatAdi,
  parseAdi,
  utf8Length,
} from './adif'

const enc = new TextEncoder()

describe('parseAdi', () => {
  it('reads byte-exact UTF-8 values, case-insensitive tags and ignores the data type', () => {
    const doc = parseAdi('<call:6>BG1ABC <Comment:6:S>你好 <APP_YVO_RELAYADMIN:4>AB  <eor>\n')
    expect(doc.header).toBeUndefined()
    expect(doc.records).toEqual([{ call: 'BG1ABC', comment: '你好', app_yvo_relayadmin: 'AB  ' }])
  })

  it('takes the same input as bytes, array buffer or text', () => {
    const text = 'head\n<ADIF_VER:5>3.1.6<EOH><CALL:2>K1<EOR>'
    const bytes = enc.encode(text)
    const expected = { header: { text: 'head', adif_ver: '3.1.6' }, records: [{ call: 'K1' }] }
    expect(parseAdi(text)).toEqual(expected)
    expect(parseAdi(bytes)).toEqual(expected)
    expect(parseAdi(bytes.buffer.slice(0))).toEqual(expected)
  })

  it('rejects other input types', () => {
    expect(() => parseAdi(42 as unknown as string)).toThrow('Invalid input type, expected string or ArrayBuffer')
  })

  it('gives an empty document for empty input and for a file of only <EOR> tags', () => {
    expect(parseAdi('')).toEqual({})
    expect(parseAdi('<EOR><eor>\n<EOR>')).toEqual({})
  })

  it('reads a header when the file starts with text, up to <EOH>', () => {
    const doc = parseAdi('  Some log  \n<PROGRAMID:3>ABC\n<EOH>\n<CALL:3>K1A <EOR>\n<CALL:3>K2B<EOR>')
    expect(doc.header).toEqual({ text: 'Some log', programid: 'ABC' })
    expect(doc.records).toEqual([{ call: 'K1A' }, { call: 'K2B' }])
  })

  describe('a header exactly when <EOH> comes before the first <EOR>', () => {
    const fronts: [string, string][] = [
      ['nothing', ''],
      ['a byte-order mark', '\uFEFF'],
      ['a blank', ' '],
      ['a line break', '\n'],
      ['blank lines', '\r\n\r\n  \t'],
      ['a mark and a line break', '\uFEFF\r\n'],
    ]
    const header =
      '<ADIF_VER:5>3.1.6\n<PROGRAMID:7>monolog\n<USERDEF1:8:N>QRP_ARCI\n<USERDEF2:19:E>SweaterSize,{S,M,L}\n<EOH>\n'
    const body = '<CALL:3>K1A <QSO_DATE:8>19900620 <EOR>\n<CALL:3>K2B <EOR>\n'

    it.each(fronts)('in front of a header: %s', (_label, front) => {
      const doc = parseAdi(front + header + body)
      expect(doc.header).toEqual({
        text: '',
        adif_ver: '3.1.6',
        programid: 'monolog',
        userdef1: 'QRP_ARCI',
        userdef2: 'SweaterSize,{S,M,L}',
      })
      expect(doc.records).toEqual([{ call: 'K1A', qso_date: '19900620' }, { call: 'K2B' }])
    })

    it.each(fronts)('in front of a headerless file: %s', (_label, front) => {
      const doc = parseAdi(front + body)
      expect(doc.header).toBeUndefined()
      expect(doc.records).toEqual([{ call: 'K1A', qso_date: '19900620' }, { call: 'K2B' }])
    })

    it.each(fronts)('text after %s is the header text when <EOH> follows, else ignored', (_label, front) => {
      expect(parseAdi(front + 'Made by hand\n' + header + body).header?.text).toBe('Made by hand')
      const plain = parseAdi(front + 'Made by hand\n' + body)
      expect(plain.header).toBeUndefined()
      expect(plain.records).toHaveLength(2)
    })

    it('a header of text only, and a stray <EOH> after the first record', () => {
      expect(parseAdi('Only text\n<EOH>\n<CALL:3>K1A<EOR>')).toEqual({ header: { text: 'Only text' }, records: [{ call: 'K1A' }] })
      expect(parseAdi('<CALL:3>K1A<EOR><CALL:3>K2B<EOH><CALL:3>K3C<EOR>')).toEqual({
        records: [{ call: 'K1A' }, { call: 'K2B' }, { call: 'K3C' }],
      })
      expect(parseAdi('no tags at all')).toEqual({})
    })
  })

  it('treats APP_LoTW_EOF as the end of a record and keeps the last of repeated names', () => {
    const doc = parseAdi('<CALL:2>K1<CALL:2>K2<APP_LoTW_EOF><CALL:2>K3')
    expect(doc.records).toEqual([{ call: 'K2' }, { call: 'K3' }])
  })

  it('reads a value whose length runs past the end as far as the file goes', () => {
    expect(parseAdi('<CALL:2>K1<EOR><COMMENT:50>short').records).toEqual([{ call: 'K1' }, { comment: 'short' }])
  })

  it('stops quietly at an unclosed tag', () => {
    expect(parseAdi('<CALL:2>K1<EOR><CALL:2').records).toEqual([{ call: 'K1' }])
  })

  it('names the byte position of a tag without a length, counted in bytes', () => {
    // "你" is three bytes, so the second "<" sits at byte 15, not at character 13.
    const text = '<COMMENT:3>你 <BADTAG>x<EOR>'
    expect(() => parseAdi(text)).toThrow('Encountered field tag without enough parts near byte 15: BADTAG')
  })

  it('cuts the tag text of that error to 80 characters', () => {
    const long = 'X'.repeat(100)
    expect(() => parseAdi(`<${long}>`)).toThrow(
      new Error('Encountered field tag without enough parts near byte 0: ' + 'X'.repeat(80)),
    )
  })

  it('rejects a width that is not a number, naming position and tag', () => {
    expect(() => parseAdi('<CALL:2>K1 <FREQ:abc>1')).toThrow('Invalid field width near byte 11: FREQ:abc')
  })

  it.each([
    ['without enough parts', 'Encountered field tag without enough parts near byte 0: '],
    ['with a width that is not a number', 'Invalid field width near byte 0: '],
  ])('cuts a megabyte tag %s to 80 characters in the message', (kind, prefix) => {
    const tag = kind.startsWith('without') ? '长'.repeat(1_000_000) : 'CALL:' + 'x'.repeat(1_000_000)
    let message = ''
    try {
      parseAdi('<' + tag + '>')
    } catch (e) {
      message = (e as Error).message
    }
    expect(message).toBe(prefix + tag.slice(0, 80))
  })
})

describe('formatAdi', () => {
  it('writes header lines and one line per record with byte lengths', () => {
    const text = formatAdi({
      header: { text: 'hello', ADIF_VER: '3.1.6' },
      records: [{ CALL: 'K1', comment: '你好' }, { call: '' }],
    })
    expect(text).toBe('hello\n<ADIF_VER:5>3.1.6\n<EOH>\n<CALL:2>K1 <COMMENT:6>你好 <EOR>\n<CALL:0> <EOR>\n')
  })

  it('writes no header text line when the text is empty and nothing for an empty document', () => {
    expect(formatAdi({ header: { text: '', ADIF_VER: '3.1.6' } })).toBe('<ADIF_VER:5>3.1.6\n<EOH>\n')
    expect(formatAdi({})).toBe('')
  })

  it('keeps trailing blanks of the last value of a record', () => {
    const text = formatAdi({ records: [{ APP_YVO_RELAYADMIN: 'AB  ' }] })
    expect(text).toBe('<APP_YVO_RELAYADMIN:4>AB   <EOR>\n')
    expect(parseAdi(text).records).toEqual([{ app_yvo_relayadmin: 'AB  ' }])
  })

  it('counts UTF-8 bytes like the encoder, astral characters and lone surrogates included', () => {
    for (const s of ['', 'abc', 'é', '你好', '😀x', '\uD800', 'a\uDC00b']) {
      expect(utf8Length(s)).toBe(enc.encode(s).length)
    }
  })
})

describe('bandForFrequency', () => {
  it.each([
    [undefined, ''],
    [0, ''],
    [18000, '160M'], // 1.8 MHz, lower bound
    [19000, '160M'],
    [20000, '160M'], // 2 MHz, upper bound
    [25000, ''],
    [249900, '12M'],
    [1455000, '2M'],
    [4390000, '70CM'],
    [13000000, '23CM'],
    [13000001, ''],
  ])('%s -> %s', (freq, band) => {
    expect(bandForFrequency(freq)).toBe(band)
  })
})

describe('adifDateTimeToUnix', () => {
  it('reads HHMM and HHMMSS alike, in UTC', () => {
    const expected = Date.UTC(2025, 2, 7, 9, 30, 0) / 1000
    expect(adifDateTimeToUnix('20250307', '0930')).toBe(expected)
    expect(adifDateTimeToUnix('20250307', '093000')).toBe(expected)
    expect(adifDateTimeToUnix('20250307', '093015')).toBe(expected + 15)
  })

  it('gives 0 for missing parts and no valid time for parts that are not numbers', () => {
    expect(adifDateTimeToUnix('', '0930')).toBe(0)
    expect(adifDateTimeToUnix('20250307', undefined)).toBe(0)
    expect(adifDateTimeToUnix('2025AB07', '0930')).toBeNaN()
    expect(adifDateTimeToUnix('20250307', '09')).toBeNaN()
  })
})

describe('adifRecordToContact', () => {
  it('maps our own fields first and falls back through the alternatives', () => {
    const full = adifRecordToContact(
      {
        call: 'BA1XYZ',
        station_callsign: 'BG1ABC',
        operator: 'OP1',
        qso_date: '20250307',
        time_on: '0930',
        freq: '145.5000',
        my_gridsquare: 'OM89',
        gridsquare: 'PM01',
        comment: 'via YVO network',
        app_yvo_comment_utf8: '你好',
        app_yvo_mode: 'DMR',
        app_yvo_relayname: 'Relay',
        app_yvo_relayadmin: 'AD',
      },
      'FALLBACK',
    )
    expect(full).toEqual({
      fromCallsign: 'BG1ABC',
      timestamp: Date.UTC(2025, 2, 7, 9, 30) / 1000,
      freqHz: 1455000,
      fromGrid: 'OM89',
      toCallsign: 'BA1XYZ',
      toGrid: 'PM01',
      toComment: '你好',
      mode: 'DMR',
      relayName: 'Relay',
      relayAdmin: 'AD',
    })

    const bare = adifRecordToContact({ call: 'K1', owner_callsign: 'OWN', comment: 'c', freq: '' })
    expect(bare).toEqual({
      fromCallsign: 'OWN',
      timestamp: 0,
      fromGrid: '',
      toCallsign: 'K1',
      toGrid: '',
      toComment: 'c',
      mode: 'YVO',
      relayName: '',
      relayAdmin: '',
    })
    expect(adifRecordToContact({ operator: 'OP' }).fromCallsign).toBe('OP')
    expect(adifRecordToContact({}, 'FB').fromCallsign).toBe('FB')
    expect(adifRecordToContact({}).fromCallsign).toBe('')
  })
})
