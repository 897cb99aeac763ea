import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath, URL } from 'node:url'
import { sqlWasmPlugin } from './web/logstore/vitePluginSqlWasm'
import { packagedFontsPlugin } from './web/frame/vitePluginFonts'
import { callsignClipsPlugin } from './web/dashboard/vitePluginCallsignClips'

// The interface lives in web/; the shell packs dist/ into the executable.
export default defineConfig({
  root: fileURLToPath(new URL('./web', import.meta.url)),
  base: '/',
  publicDir: fileURLToPath(new URL('./web/public', import.meta.url)),
  plugins: [vue(), packagedFontsPlugin(), sqlWasmPlugin(), callsignClipsPlugin()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./web', import.meta.url)) },
  },
  build: {
    outDir: fileURLToPath(new URL('./dist', import.meta.url)),
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2020',
    // The engines the interface runs in. Left at es2020 the CSS step writes out system-ui as
    // eleven font families for old Firefox, and WebKitGTK looks each missing one up on the
    // first layout (about 150 ms before the first paint).
    cssTarget: ['chrome80', 'edge80', 'safari14', 'firefox92'],
    // Every script must be a file of its own so the shell can hash it for the CSP.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
})
