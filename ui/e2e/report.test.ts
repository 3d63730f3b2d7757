import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, expect, it } from "vitest";
import { SCREENSHOTS, launchChromium } from "./browser";

// The HTML report as the service script writes it, opened the way a person opens the file.
const SERVICE = resolve(import.meta.dirname, "..", "..", "python_service");
const PYTHON = process.env.ARDENTIS_PYTHON ?? "python3";
const HOSTILE = [
  '<img src="https://attacker.invalid/x.png" onerror="alert(1)">',
  "<script>alert(2)</script>",
  "=cmd|'/c calc'!A1",
];

// A4 (210 mm) less the print stylesheet's side margins (12 mm each), at CSS's 96 px per inch.
const A4_PRINTABLE_PX = Math.floor(((210 - 2 * 12) / 25.4) * 96);

let browser: Browser;
let root: string;
let reportPath: string;

function service(env: NodeJS.ProcessEnv, ...args: string[]): string {
  return execFileSync(PYTHON, ["-I", join(SERVICE, "main.py"), ...args], { env, encoding: "utf-8" });
}

beforeAll(async () => {
  root = mkdtempSync(join(tmpdir(), "ardentis-report-"));
  const env = {
    ...process.env,
    ARDENTIS_DATA_DIR: join(root, "data"),
    XDG_DOCUMENTS_DIR: join(root, "文档"),
  };
  service(env, "fix_remote_port");
  service(env, "enable_firewall");
  // Messages no remediation writes, straight into the store, as a damaged or hostile log holds.
  const append = [
    "import json, os, sys",
    `sys.path.insert(0, ${JSON.stringify(SERVICE)})`,
    "from ardentis_service.clock import Clock",
    "from ardentis_service.store import Store",
    "with Store.open(os.environ['ARDENTIS_DATA_DIR'], Clock()) as store, store.write() as tx:",
    "    for text in json.loads(sys.argv[1]):",
    "        tx.append_log('测试', 'error', text)",
  ].join("\n");
  // Enough entries for several printed pages, with long messages and long ids.
  const filler = Array.from(
    { length: 40 },
    (_, n) => `第 ${n + 1} 条：远程桌面端口已由 3389 改为 33899，入站放行规则已添加，整改后复查通过。`,
  );
  execFileSync(PYTHON, ["-I", "-c", append, JSON.stringify([...HOSTILE, ...filler])], { env });
  const answer = JSON.parse(service(env, "export_report", '{"format": "html", "version": "0.1.0"}')) as {
    path: string;
  };
  reportPath = answer.path;
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  if (root) {
    rmSync(root, { recursive: true, force: true });
  }
});

it("renders the report from the file alone: nothing fetched, nothing run, hostile entries as text", async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, locale: "zh-CN" });
  const page = await context.newPage();
  const requests: string[] = [];
  const problems: string[] = [];
  page.on("request", (request) => requests.push(request.url()));
  page.on("dialog", (dialog) => {
    problems.push(`dialog: ${dialog.message()}`);
    void dialog.dismiss();
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  const url = pathToFileURL(reportPath).href;
  await page.goto(url);

  expect(await page.evaluate(() => document.documentElement.lang)).toBe("zh-CN");
  expect(await page.locator("h1").textContent()).toBe("终端安全基线报表");
  expect(await page.evaluate(() => document.scripts.length + document.images.length)).toBe(0);
  const messages = await page.locator("#log td.message").allTextContents();
  for (const text of HOSTILE) {
    expect(messages).toContain(text);
  }
  expect(await page.locator("#integrity .verdict").textContent()).toContain("完整");
  expect(await page.locator('[data-fact="head-hash"]').textContent()).toMatch(/^[0-9a-f]{64}$/);
  // The items the dashboard and check count: remote desktop and the firewall are remediated.
  expect(await page.locator("#baseline .summary").textContent()).toBe("2 / 5 项达标");
  await page.screenshot({ path: join(SCREENSHOTS, "report.png"), fullPage: true });

  // What a printer gets: the same content on plain paper.
  await page.emulateMedia({ media: "print" });
  expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(
    "rgb(255, 255, 255)",
  );
  await page.screenshot({ path: join(SCREENSHOTS, "report-print.png"), fullPage: true });
  // At an A4 page's printable width every column keeps room for a few characters, and the
  // message takes the most; the header row repeats on each page.
  await page.setViewportSize({ width: A4_PRINTABLE_PX, height: 1000 });
  const columns = await page.evaluate(() =>
    [...document.querySelectorAll("table")].map((table) =>
      [...table.querySelectorAll("thead th")].map((th) => ({
        text: th.textContent,
        width: th.getBoundingClientRect().width,
        em: parseFloat(getComputedStyle(table.querySelector("td") ?? th).fontSize),
      })),
    ),
  );
  for (const header of columns) {
    for (const column of header) {
      expect(column.width, column.text ?? "").toBeGreaterThanOrEqual(4 * column.em);
    }
  }
  const log = columns[columns.length - 1];
  const message = log.find((column) => column.text === "内容");
  expect(message?.width).toBe(Math.max(...log.map((column) => column.width)));
  expect(message!.width).toBeGreaterThanOrEqual(15 * message!.em);
  expect(await page.evaluate(() => getComputedStyle(document.querySelector("#log thead")!).display)).toBe(
    "table-header-group",
  );
  const pdf = await page.pdf({ preferCSSPageSize: true, printBackground: true });
  expect(pdf.subarray(0, 5).toString()).toBe("%PDF-");
  // Looked at page by page: pdftoppm -png report.pdf page
  writeFileSync(join(SCREENSHOTS, "report.pdf"), pdf);

  expect(requests).toEqual([url]);
  expect(problems).toEqual([]);
  await context.close();
});
