import { defineConfig } from "vitest/config";

export default defineConfig({
  oxc: {
    jsx: { runtime: "automatic", importSource: "preact" },
  },
  server: {
    // The baseline is shared with the service script and lives beside it.
    fs: { allow: [".", "../python_service/ardentis_service/baseline.json"] },
  },
  build: {
    // One script and one stylesheet: the preload helper would only add bytes.
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
