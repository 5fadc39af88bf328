import { defineConfig, type Plugin } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The host serves the built page from an asset map holding exactly the start
// page, one script bundle and one style sheet, and allows that one script by
// its hash. Everything is therefore bundled into a single chunk, nothing is
// inlined, and the build fails if any other file would come out.
function singleBundle(): Plugin {
  return {
    name: "cavendrel-single-bundle",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      const files = Object.keys(bundle).sort();
      const scripts = files.filter((file) => /^assets\/index-[\w-]+\.js$/.test(file));
      const styles = files.filter((file) => /^assets\/index-[\w-]+\.css$/.test(file));
      const others = files.filter(
        (file) => !file.endsWith(".html") && !scripts.includes(file) && !styles.includes(file),
      );
      if (scripts.length !== 1 || styles.length !== 1 || others.length > 0) {
        this.error(`expected one script and one style sheet, got: ${files.join(", ")}`);
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), singleBundle()],
  clearScreen: false,
  publicDir: false,
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
    rolldownOptions: {
      output: {
        codeSplitting: false,
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["./src/test/setup.ts"],
    restoreMocks: true,
  },
});
