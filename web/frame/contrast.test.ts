// Text on every filled control must stay readable in both themes: each style rule that
// sets both a solid background and a text colour, resolved through the theme
// variables, reaches 4.5:1 (the usual bar for normal-size text).
import fs from 'node:fs'
import path from 'node:path'
import { describe, expect, it } from 'vitest'

const WEB = path.resolve(__dirname, '..')
const MIN_RATIO = 4.5

function filesUnder(dir: string): string[] {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name)
    if (e.isDirectory()) return filesUnder(full)
    return /\.(vue|css)$/.test(e.name) ? [full] : []
  })
}

function declarations(body: string): Record<string, string> {
  const out: Record<string, string> = {}
  for (const part of body.split(';')) {
    const colon = part.indexOf(':')
    if (colon > 0) out[part.slice(0, colon).trim()] = part.slice(colon + 1).trim()
  }
  return out
}

/** The variable blocks of the theme file: light, and dark laid over it. */
function themes(): Record<'light' | 'dark', Record<string, string>> {
  const css = fs.readFileSync(path.join(WEB, 'frame/themeVariables.css'), 'utf8').replace(/\/\*[\s\S]*?\*\//g, '')
  const block = (selector: string) => {
    const start = css.indexOf(selector + ' {')
    expect(start).toBeGreaterThanOrEqual(0)
    return declarations(css.slice(css.indexOf('{', start) + 1, css.indexOf('}', start)))
  }
  const light = block(':root')
  return { light, dark: { ...light, ...block(":root[data-theme='dark']") } }
}

function resolve(value: string, vars: Record<string, string>): string | null {
  let v = value.replace(/!important/, '').trim()
  for (let i = 0; i < 5; i++) {
    const m = /^var\((--[\w-]+)(?:,\s*([^)]+))?\)$/.exec(v)
    if (!m) break
    v = vars[m[1]] ?? m[2] ?? ''
  }
  if (v === 'white') return '#ffffff'
  if (/^#[0-9a-f]{3}$/i.test(v)) return '#' + [...v.slice(1)].map((c) => c + c).join('')
  return /^#[0-9a-f]{6}$/i.test(v) ? v.toLowerCase() : null
}

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => {
    const c = parseInt(hex.slice(i, i + 2), 16) / 255
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
  })
  return 0.2126 * r + 0.7152 * g + 0.0722 * b
}

export function contrastRatio(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x)
  return (hi + 0.05) / (lo + 0.05)
}

interface Pair {
  where: string
  background: string
  color: string
}

interface Rule {
  file: string
  selector: string
  decls: Record<string, string>
}

/** Each rule block of the interface's styles: its selector list as written and its declarations. */
function ruleBlocks(): { file: string; selectors: string; decls: Record<string, string> }[] {
  const blocks: { file: string; selectors: string; decls: Record<string, string> }[] = []
  for (const file of filesUnder(WEB)) {
    if (file.endsWith('themeVariables.css')) continue
    let text = fs.readFileSync(file, 'utf8')
    if (file.endsWith('.vue')) text = [...text.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => m[1]).join('\n')
    text = text.replace(/\/\*[\s\S]*?\*\//g, '')
    for (const m of text.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
      blocks.push({ file: path.relative(WEB, file), selectors: m[1], decls: declarations(m[2]) })
    }
  }
  return blocks
}

function styleRules(): Rule[] {
  return ruleBlocks().flatMap((b) => b.selectors.split(',').map((selector) => ({ file: b.file, selector: selector.trim(), decls: b.decls })))
}

/** Every rule of the interface's styles with a background and a text colour of its own. */
function colourPairs(): Pair[] {
  const pairs: Pair[] = []
  for (const b of ruleBlocks()) {
    const background = b.decls['background-color'] ?? b.decls.background
    // Inactive controls are exempt from the contrast bar.
    if (/:disabled|\.disabled\b/.test(b.selectors)) continue
    if (background && b.decls.color) pairs.push({ where: b.file + ' ' + b.selectors.trim(), background, color: b.decls.color })
  }
  return pairs
}

describe('contrast of text on filled controls', () => {
  it('the measure matches known pairs', () => {
    expect(contrastRatio('#ffffff', '#000000')).toBeCloseTo(21, 5)
    expect(contrastRatio('#ffffff', '#45b6ff')).toBeCloseTo(2.24, 2)
  })

  it.each(['light', 'dark'] as const)('every button, badge and chip reaches 4.5:1 in the %s theme', (theme) => {
    const vars = themes()[theme]
    const pairs = colourPairs()
    expect(pairs.length).toBeGreaterThan(20)
    const failing: string[] = []
    for (const p of pairs) {
      const bg = resolve(p.background, vars)
      const fg = resolve(p.color, vars)
      if (!bg || !fg) continue // translucent or layered backgrounds are not solid fills
      const ratio = contrastRatio(bg, fg)
      if (ratio < MIN_RATIO) failing.push(`${p.where}: ${p.color} on ${p.background} = ${ratio.toFixed(2)}`)
    }
    expect(failing).toEqual([])
  })

  it.each(['light', 'dark'] as const)(
    'hovering an active (filled) control keeps its text readable in the %s theme',
    (theme) => {
      const vars = themes()[theme]
      const rules = styleRules()
      const failing: string[] = []
      for (const hover of rules) {
        const m = /^(.*?):hover(?::not\([^)]*\))?$/.exec(hover.selector)
        if (!m || !hover.decls.color || hover.decls.background || hover.decls['background-color']) continue
        const base = m[1]
        for (const active of rules) {
          if (active.file !== hover.file || active.selector !== base + '.active') continue
          const fill = active.decls.background ?? active.decls['background-color']
          if (!fill) continue
          // What a hovered active control shows: an own rule for that state, else the hover colour.
          const own = rules.find((r) => r.file === hover.file && r.selector.startsWith(base + '.active:hover'))
          const color = own?.decls.color ?? hover.decls.color
          const bg = resolve(own?.decls.background ?? fill, vars)
          const fg = resolve(color, vars)
          if (bg && fg && contrastRatio(bg, fg) < MIN_RATIO) failing.push(`${hover.file} ${base}.active:hover`)
        }
      }
      expect(failing).toEqual([])
    },
  )
})

describe('text in the quiet grey', () => {
  // The tertiary grey reaches only 3.1:1 on a white card in the light theme (2.9:1 on the
  // page), below the bar for text of normal size. It is kept for glyphs (carets, chevrons,
  // arrows, the pin, a clear button), an empty picker's placeholder and the idle text set in
  // large type; hints, labels, times and empty-list texts take the secondary grey.
  const GLYPH_OR_LARGE = /caret|chevron|arrow|\.pin\b|\.clear\b|\.empty \.trigger-text|\.big-callsign/

  it('is below the bar on white, so where it may stand matters', () => {
    const light = themes().light
    expect(contrastRatio(resolve('var(--text-tertiary)', light)!, '#ffffff')).toBeLessThan(MIN_RATIO)
    expect(contrastRatio(resolve('var(--text-secondary)', light)!, '#ffffff')).toBeGreaterThan(MIN_RATIO)
  })

  it('colours no hint, label or list text', () => {
    const misplaced = styleRules()
      .filter((r) => /var\(--text-tertiary\)/.test(r.decls.color ?? '') && !GLYPH_OR_LARGE.test(r.selector))
      .map((r) => `${r.file} ${r.selector}`)
    expect(misplaced).toEqual([])
  })
})
