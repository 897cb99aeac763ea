// Build-time only (imported by vite.config.ts, never by the interface): ships the
// SQLite engine's compiled module at /sql-wasm.wasm, where the engine loader
// fetches it by its own file name.
import fs from 'node:fs'
import { createRequire } from 'node:module'
import type { Plugin } from 'vite'

const require = createRequire(import.meta.url)

function wasmSource(): string {
  return require.resolve('sql.js/dist/sql-wasm.wasm')
}

export function sqlWasmPlugin(): Plugin {
  return {
    name: 'yvo-sql-wasm',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        if (!/^\/sql-wasm\.wasm(?:[?#]|$)/.test(req.url ?? '')) return next()
        res.setHeader('Content-Type', 'application/wasm')
        fs.createReadStream(wasmSource()).pipe(res)
      })
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: 'sql-wasm.wasm', source: fs.readFileSync(wasmSource()) })
    },
  }
}
