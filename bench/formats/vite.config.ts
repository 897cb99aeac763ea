// Test page for the log file formats in a real browser: the benchmark and the
// whole-program tests build it with the interface's own modules and engine module.
import { defineConfig } from 'vite'
import { fileURLToPath, URL } from 'node:url'
import { sqlWasmPlugin } from '../../web/logstore/vitePluginSqlWasm'

export default defineConfig({
  root: fileURLToPath(new URL('./harness', import.meta.url)),
  base: '/',
  publicDir: false,
  plugins: [sqlWasmPlugin()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('../../web', import.meta.url)) },
  },
  logLevel: 'warn',
  build: {
    outDir: process.env.FORMATS_HARNESS_OUT ?? '/tmp/yvo-formats-harness',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
})
