import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { svelte } from "@sveltejs/vite-plugin-svelte";

// The webview loads one classic, deferred script: the page is a single bundle, not a module
// graph, and it carries every style itself (one style element added before anything else).
function classicScript(): Plugin {
  return {
    name: "brivane-classic-script",
    apply: "build",
    enforce: "post",
    transformIndexHtml: {
      order: "post",
      handler: (html) =>
        html
          .replace(/<script type="module" crossorigin/g, "<script defer crossorigin")
          .replace(/\s*<link rel="stylesheet"[^>]*>/g, ""),
    },
    generateBundle(_options, bundle) {
      let css = "";
      for (const [name, file] of Object.entries(bundle)) {
        if (file.type === "asset" && name.endsWith(".css")) {
          css += String(file.source);
          delete bundle[name];
        }
      }
      if (!css) return;
      const entry = Object.values(bundle).find((file) => file.type === "chunk" && file.isEntry);
      if (!entry || entry.type !== "chunk") throw new Error("the page has no entry script");
      entry.code =
        `(function(){var s=document.createElement("style");s.textContent=${JSON.stringify(css)};` +
        `document.head.appendChild(s)})();\n` +
        entry.code;
    },
  };
}

export default defineConfig({
  plugins: [svelte(), classicScript()],
  base: "/",
  build: {
    // The window's webview is Chromium 102; nothing newer may be assumed.
    target: "chrome102",
    cssTarget: "chrome102",
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        format: "iife",
        assetFileNames: (asset) =>
          (asset.names ?? []).some((name) => name.includes("ibm-plex-sans-latin-wdth-normal"))
            ? "assets/IBMPlexSansVar-Roman-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
  },
});
