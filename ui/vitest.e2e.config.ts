import { defineConfig } from "vitest/config";

// The page in Chromium: kept apart from the unit run, which must not need a browser.
export default defineConfig({
  test: {
    environment: "node",
    include: ["e2e/**/*.test.ts"],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
