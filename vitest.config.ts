import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath, URL } from 'node:url'

export default defineConfig({
  plugins: [vue()],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./web', import.meta.url)) },
  },
  test: {
    include: ['web/**/*.test.ts'],
    environment: 'jsdom',
    // Every entry chooses the host's platform service set before any store loads; so do the tests.
    setupFiles: ['web/app/platformServices.ts'],
    restoreMocks: true,
    // Timings are faked where they matter; the bounds only stop a test that hangs, and a
    // loaded two-core machine needs more than the default 5 s to mount the larger views.
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
})
