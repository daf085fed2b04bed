import { defineConfig } from 'vitest/config';

// Relative asset URLs so the page loads from any root: a file, the browser
// door, or the window's custom scheme (brevanto://app/).
export default defineConfig({
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
  },
  test: {
    include: ['src/**/*.test.ts'],
    environment: 'node',
  },
});
