import { resolve } from "node:path";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// Entry chunks are named after what they draw; the strip lives in index.html.
const pages: Record<string, string> = { strip: "index", panel: "panel", cards: "cards", capture: "capture", select: "select", menu: "menu" };

export default defineConfig({
  base: "/",
  plugins: [react(), tailwindcss()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Every asset is served from the executable's table; inlining fonts or images as data: URLs would
    // only hide them from it.
    assetsInlineLimit: 0,
    // The notes editor loads as one chunk on first use and is served from the executable, not a network.
    chunkSizeWarningLimit: 700,
    rollupOptions: {
      input: Object.fromEntries(Object.entries(pages).map(([entry, page]) => [entry, resolve(import.meta.dirname, `${page}.html`)])),
    },
  },
  test: {
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    environment: "node",
    env: { TZ: "UTC" },
    // The front end's benchmarks live with the others under bench/.
    benchmark: { include: ["../bench/web/**/*.bench.{ts,tsx}"] },
  },
});
