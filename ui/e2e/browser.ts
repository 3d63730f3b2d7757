import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { chromium } from "playwright-core";
import type { Browser } from "playwright-core";

// Where the browser tests leave their screenshots: the build tree's folder when run from CTest.
export const SCREENSHOTS = resolve(
  process.env.ARDENTIS_UI_SCREENSHOTS ?? join(import.meta.dirname, "..", "screenshots"),
);

const CHROMIUM = process.env.ARDENTIS_CHROMIUM ?? "/usr/bin/chromium";
const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

// Debian's Chromium, quiet and headless, with the screenshot folder ready.
export function launchChromium(): Promise<Browser> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_FLAGS });
}
