// @vitest-environment node
import { PassThrough } from 'node:stream'
import { describe, expect, it, vi } from 'vitest'
import { packagedFontsPlugin } from './vitePluginFonts'

type Middleware = (req: { url?: string }, res: unknown, next: () => void) => void

function devMiddleware(): Middleware {
  let handler: Middleware | null = null
  const server = { middlewares: { use: (fn: Middleware) => (handler = fn) } }
  const hook = packagedFontsPlugin().configureServer as (s: unknown) => void
  hook(server)
  return handler!
}

describe('packaged fonts on the dev server', () => {
  it.each(['/fonts/constructor', '/fonts/__proto__', '/fonts/toString', '/fonts/other.woff2', '/index.html'])(
    'passes %s on untouched',
    (url) => {
      const next = vi.fn()
      const res = { setHeader: vi.fn() }
      devMiddleware()({ url }, res, next)
      expect(next).toHaveBeenCalledOnce()
      expect(res.setHeader).not.toHaveBeenCalled()
    },
  )

  it('serves a listed font as woff2', async () => {
    const next = vi.fn()
    const res = Object.assign(new PassThrough(), { setHeader: vi.fn() })
    const chunks: Buffer[] = []
    res.on('data', (c: Buffer) => chunks.push(c))
    const done = new Promise((resolve) => res.on('end', resolve))
    devMiddleware()({ url: '/fonts/IntelOneMono-Regular.woff2' }, res, next)
    await done
    expect(next).not.toHaveBeenCalled()
    expect(res.setHeader).toHaveBeenCalledWith('Content-Type', 'font/woff2')
    expect(Buffer.concat(chunks).subarray(0, 4).toString('latin1')).toBe('wOF2')
  })
})
