import { defineConfig } from "vite";

// The build writes into TAVMIN_WEBUI_OUT (the CMake build tree) when set, so the source tree stays
// clean; TAVMIN_WEB_ORIGIN is the web origin of this build, from the CMake cache.
const outDir = process.env.TAVMIN_WEBUI_OUT || "dist";
const origin = (process.env.TAVMIN_WEB_ORIGIN || "https://tavmin.invalid").replace(/\/+$/, "");

export default defineConfig({
  base: "/",
  define: {
    __TAVMIN_INSTALL_URL__: JSON.stringify(origin + "/install"),
  },
  oxc: {
    jsx: { runtime: "automatic", importSource: "preact" },
  },
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: "assets",
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    rolldownOptions: {
      output: { codeSplitting: false },
    },
  },
  test: {
    include: ["app/**/*.test.ts", "app/**/*.test.tsx"],
    environment: "node",
  },
});
