import { defineConfig } from "vitest/config";

export default defineConfig({
  oxc: {
    jsx: { runtime: "automatic", importSource: "preact" },
  },
  server: {
    // The baseline and the commands are shared with the service script and live beside it.
    fs: {
      allow: [
        ".",
        "../python_service/ardentis_service/baseline.json",
        "../python_service/ardentis_service/commands.json",
      ],
    },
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
