import { defineConfig } from "vitest/config";

// One module script, one stylesheet, the fonts and the favicon as files of their own under
// /assets/: the desktop program embeds exactly what lands in the output folder.
// The "e2e" mode is the test build: it exposes the store to WebDriver and writes elsewhere,
// so a test build never overwrites the files the program users run embeds.
export default defineConfig(({ mode }) => ({
  base: "/",
  build: {
    outDir: mode === "e2e" ? "dist-e2e" : "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    assetsInlineLimit: 0,
    // The minifier would shorten "#ffffff" to "#fff"; the contrast check reads only six-digit tokens.
    cssMinify: false,
    modulePreload: { polyfill: false },
    rollupOptions: { output: { codeSplitting: false } },
    // One script by design, 647 kB minified (183 kB compressed) when this was set: the default
    // 500 kB warned at every build. A jump past this still warns.
    chunkSizeWarningLimit: 1024,
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // The machine the suite runs on is shared; a loaded one renders a first view in seconds.
    testTimeout: 30_000,
    setupFiles: ["src/testing/setup.ts"],
  },
}));
