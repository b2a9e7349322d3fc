import { defineConfig } from 'vite';

// The built page is embedded into the executable: one script, one style sheet, fixed top-level
// pictures. JSX is compiled by Vite's own transform (automatic runtime), so no plugin is needed.
export default defineConfig({
  base: '/',
  // Development only: the window always shows the embedded build.
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: { output: { codeSplitting: false } },
  },
  oxc: { jsx: { runtime: 'automatic' } },
  test: {
    include: ['src/**/*.test.{js,jsx}'],
    environment: 'node',
  },
});
