// Build of the main-layout test page: the interface's own modules and plugins.
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath, URL } from 'node:url'
import { sqlWasmPlugin } from '../../../web/logstore/vitePluginSqlWasm'
import { packagedFontsPlugin } from '../../../web/frame/vitePluginFonts'

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  base: '/',
  publicDir: fileURLToPath(new URL('../../../web/public', import.meta.url)),
  plugins: [vue(), packagedFontsPlugin(), sqlWasmPlugin()],
  logLevel: 'warn',
  build: {
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
})
