import { defineConfig } from 'vitest/config'
import { fileURLToPath, URL } from 'node:url'

// Whole-program tests: headless Chromium against the built interface and the simulator.
export default defineConfig({
  resolve: {
    alias: { '@': fileURLToPath(new URL('./web', import.meta.url)) },
  },
  test: {
    include: ['tests/e2e/**/*.test.ts'],
    // Suites that load the interface's stores in Node choose the platform service set first, as every entry does.
    setupFiles: ['tests/e2e/support/pinClock.ts', 'web/app/platformServices.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
})
