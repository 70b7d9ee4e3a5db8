import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The webview loads one classic, deferred script: the page is a single bundle, not a module graph.
function classicScript(): Plugin {
  return {
    name: "brivane-classic-script",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler: (html) => html.replace(/<script type="module" crossorigin/g, "<script defer crossorigin"),
    },
  };
}

export default defineConfig({
  plugins: [svelte(), classicScript()],
  base: "/",
  build: {
    // The window's webview is Chromium 102; nothing newer may be assumed.
    target: "chrome102",
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: { format: "iife", inlineDynamicImports: true },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
