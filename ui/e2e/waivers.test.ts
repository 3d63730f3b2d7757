import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SCREENSHOTS, launchChromium } from "./browser";
import { serveDirectory } from "./staticServer";
import type { StaticServer } from "./staticServer";

// The page every program embeds, in Chromium, with a command channel that runs the service
// script the way the program's dispatcher does: the command's one argument (a product key, a
// report format) as text, an object argument (a waiver, an undo) as its JSON.
const DIST = resolve(process.env.ARDENTIS_UI_NATIVE_DIST ?? join(import.meta.dirname, "..", "dist-native"));
const SERVICE = resolve(import.meta.dirname, "..", "..", "python_service");
const PYTHON = process.env.ARDENTIS_PYTHON ?? "python3";

let server: StaticServer;
let browser: Browser;
let data: string;

function runScript(name: string, args: Record<string, unknown>): unknown {
  const extra: string[] = [];
  const keys = Object.keys(args);
  if (keys.length === 1 && keys[0] === "name") {
    extra.push(String(args.name));
  } else if (keys.length > 0) {
    extra.push(JSON.stringify(args));
  }
  try {
    const out = execFileSync(PYTHON, ["-I", "-S", "-X", "utf8", join(SERVICE, "main.py"), name, ...extra], {
      env: { ...process.env, ARDENTIS_DATA_DIR: data },
      encoding: "utf-8",
      stdio: ["ignore", "pipe", "pipe"],
    });
    return { ok: JSON.parse(out) as unknown };
  } catch (failure) {
    return { error: String((failure as { stderr?: string }).stderr ?? failure).trim() };
  }
}

beforeAll(async () => {
  if (!existsSync(join(DIST, "index.html"))) {
    throw new Error(`no page built in native mode in ${DIST}`);
  }
  data = mkdtempSync(join(tmpdir(), "ardentis-waivers-"));
  server = await serveDirectory(DIST);
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  rmSync(data, { recursive: true, force: true });
});

async function openProgramPage(): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 1440, height: 960 }, locale: "zh-CN" });
  const page = await context.newPage();
  await page.exposeFunction("ardentisCommand", runScript);
  await page.addInitScript(() => {
    const call = (
      window as unknown as {
        ardentisCommand: (n: string, a: object) => Promise<{ ok?: unknown; error?: string }>;
      }
    ).ardentisCommand;
    (window as unknown as { __ARDENTIS__: object }).__ARDENTIS__ = {
      invoke: async (name: string, args: object) => {
        const answer = await call(name, args ?? {});
        if (answer.error !== undefined) {
          throw answer.error;
        }
        return answer.ok;
      },
    };
  });
  // Timers run on a clock the test moves, so no task waits its ten real seconds.
  await page.clock.install();
  await page.goto(server.url + "/");
  await page.locator(".app-shell").waitFor();
  return page;
}

async function show(page: Page, label: string) {
  await page.getByRole("button", { name: label, exact: true }).click();
}

/** Runs the task the click started to its end: ten seconds of the page's clock. */
async function finishTask(page: Page) {
  await page.locator(".action-modal-overlay[role='status']").waitFor();
  await page.clock.runFor(11_000);
  await page.locator(".action-modal-overlay[role='status']").waitFor({ state: "detached" });
}

const texts = (page: Page, selector: string) => page.locator(selector).allTextContents();

describe("waivers and undo in the program's page", () => {
  it("adds a waiver from the form, shows it everywhere, revokes it, and undoes a remediation", async () => {
    const page = await openProgramPage();
    await show(page, "防火墙与端口管控");
    const form = page.locator(".panel.wide .waiver-form");
    await form.locator("summary").click();
    await form.locator("label", { hasText: "445" }).locator("input").check();
    await form.locator("label", { hasText: "豁免理由" }).locator("input").fill("部门文件共享");
    await form.locator("label", { hasText: "批准人" }).locator("input").fill("张三");
    await page.screenshot({ path: join(SCREENSHOTS, "waiver-form.png") });
    await form.getByRole("button", { name: "添加豁免" }).click();
    await finishTask(page);
    expect(await page.locator(".banner.error").count()).toBe(0);

    // The port's own badge, the note with its waiver, and the card.
    expect(await texts(page, "tbody tr:first-child .badge")).toEqual(["已豁免"]);
    expect(await texts(page, ".panel.wide .panel-note.waived")).toEqual([
      expect.stringContaining("理由：部门文件共享；批准人：张三"),
    ]);
    expect(await texts(page, ".metric-card strong")).toContain("0/7 · 已豁免");
    expect(await texts(page, ".metric-card .metric-note")).toEqual([expect.stringContaining("批准人：张三")]);
    await page.screenshot({ path: join(SCREENSHOTS, "waiver-ports.png") });

    // The port blocking leaves it open.
    await page.getByRole("button", { name: "批量封禁端口" }).click();
    await finishTask(page);
    expect(await texts(page, "tbody .badge")).toEqual(["已豁免", ...Array(6).fill("已封禁")]);
    await show(page, "首页总览");
    expect((await texts(page, ".overview-list strong"))[2]).toBe("已完成");
    expect(await texts(page, ".overview-note")).toEqual([
      expect.stringContaining("445 已豁免：理由：部门文件共享"),
    ]);
    await page.screenshot({ path: join(SCREENSHOTS, "waiver-overview.png") });

    // The undo asks first and says what changes.
    await show(page, "操作日志与报表");
    await page.getByRole("button", { name: "撤销", exact: true }).first().click();
    const dialog = page.getByRole("dialog");
    expect(await dialog.textContent()).toContain("将删除本次整改添加的端口封禁规则");
    expect(await dialog.textContent()).toContain("变更前：将添加封禁规则");
    await page.screenshot({ path: join(SCREENSHOTS, "undo-confirmation.png") });
    await dialog.getByRole("button", { name: "确认撤销" }).click();
    await finishTask(page);
    const newest = await texts(page, ".log-item:first-child strong");
    expect(newest[0]).toContain("已撤销整改");

    // Revoked: the port counts against the machine again.
    await show(page, "防火墙与端口管控");
    await page.getByRole("button", { name: "撤销豁免" }).click();
    await finishTask(page);
    expect(await texts(page, "tbody tr:first-child .badge")).toEqual(["未封禁"]);
    await page.context().close();
  });

  it("shows the service's own reason when the waiver asked for is refused", async () => {
    const page = await openProgramPage();
    await show(page, "防火墙与端口管控");
    const form = page.locator(".panel:not(.wide) .waiver-form");
    await form.locator("summary").click();
    await form.locator("label", { hasText: "豁免理由" }).locator("input").fill("隔离网");
    await form.locator("label", { hasText: "批准人" }).locator("input").fill("李四");
    await form.locator("label", { hasText: "有效期至" }).locator("input").fill("2020-01-01");
    await form.getByRole("button", { name: "添加豁免" }).click();
    await finishTask(page);
    expect(await texts(page, ".banner.error")).toEqual([
      expect.stringMatching(/^参数无效：到期日期（expires）2020-01-01 已过/),
    ]);
    await page.context().close();
  });
});
