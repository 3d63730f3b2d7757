import { existsSync } from "node:fs";
import { join, resolve } from "node:path";
import type { Browser, BrowserContext, Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SCREENSHOTS, launchChromium } from "./browser";
import { serveDirectory } from "./staticServer";
import type { StaticServer } from "./staticServer";

// The build tree's dist when run from CTest, otherwise what `npm run build` wrote.
const DIST = resolve(process.env.ARDENTIS_UI_DIST ?? join(import.meta.dirname, "..", "dist"));
// 09:30 in Shanghai; the page formats times in the browser's zone.
const LOAD_TIME = new Date("2026-12-15T01:30:00.000Z");
const LOAD_TIME_SHOWN = "2026/12/15 09:30:00";

const BRAND = "rgb(37, 99, 235)";
const SUCCESS = "rgb(22, 163, 74)";
const WARNING = "rgb(217, 119, 6)";
const PRIMARY = "rgb(17, 24, 39)";
const SECONDARY = "rgb(75, 85, 99)";
const MUTED = "rgb(107, 114, 128)";
const BORDER = "1px solid rgb(229, 231, 235)";
const SHADOW_SM = "rgba(0, 0, 0, 0.05) 0px 1px 2px 0px";

let server: StaticServer;
let browser: Browser;

beforeAll(async () => {
  if (!existsSync(join(DIST, "index.html"))) {
    throw new Error(`no built page in ${DIST}: build it first (npm run build)`);
  }
  server = await serveDirectory(DIST);
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage(
  loadTime = LOAD_TIME,
): Promise<{ context: BrowserContext; page: Page; problems: string[] }> {
  const context = await browser.newContext({
    viewport: { width: 1440, height: 960 },
    locale: "zh-CN",
    timezoneId: "Asia/Shanghai",
  });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    const favicon = message.location().url.endsWith("/favicon.ico");
    if ((message.type() === "error" || message.type() === "warning") && !favicon) {
      problems.push(`console ${message.type()}: ${message.text()}`);
    }
  });
  page.on("requestfailed", (request) => problems.push(`request failed: ${request.url()}`));
  page.on("response", (response) => {
    // The browser asks for an icon on its own; the page has none to offer.
    if (response.status() >= 400 && !response.url().endsWith("/favicon.ico")) {
      problems.push(`HTTP ${response.status()}: ${response.url()}`);
    }
  });
  // Timers and Date run on a clock the test moves, so no task waits ten real seconds.
  // Paused, so that only the test moves it on.
  await page.clock.install({ time: loadTime.getTime() - 1_000 });
  await page.clock.pauseAt(loadTime);
  await page.goto(server.url + "/");
  await page.locator(".app-shell").waitFor();
  return { context, page, problems };
}

const texts = (page: Page, selector: string) => page.locator(selector).allTextContents();
const classesOf = (page: Page, selector: string) =>
  page.locator(selector).evaluateAll((elements) => elements.map((element) => element.className));

const styleOf = (page: Page, selector: string, property: string) =>
  page
    .locator(selector)
    .evaluate((element, name) => getComputedStyle(element).getPropertyValue(name), property);

async function show(page: Page, label: string) {
  await page.locator(".nav-list button", { hasText: label }).click();
  await page.locator(".nav-item.active", { hasText: label }).waitFor();
}

async function screenshot(page: Page, name: string) {
  await page.screenshot({ path: join(SCREENSHOTS, `${name}.png`), animations: "disabled", caret: "hide" });
}

type StyleCheck = [
  selector: string,
  property: string,
  expected: string | RegExp | ((value: string) => boolean),
  pseudo?: string,
];

/** Track sizes may differ in the last subpixel digit; what matters is that they are equal. */
const equalColumns = (count: number) => (value: string) => {
  const sizes = value.split(" ").map((size) => Number.parseFloat(size));
  return sizes.length === count && sizes.every((size) => size > 0 && Math.abs(size - sizes[0]!) < 0.05);
};

async function checkStyles(page: Page, checks: StyleCheck[]) {
  const actual = await page.evaluate(
    (rows) =>
      rows.map(([selector, property, pseudo]) => {
        const element = document.querySelector(selector);
        return element
          ? getComputedStyle(element, pseudo ?? null).getPropertyValue(property)
          : `no ${selector}`;
      }),
    checks.map(([selector, property, , pseudo]) => [selector, property, pseudo] as const),
  );
  checks.forEach(([selector, property, expected, pseudo], index) => {
    const where = `${selector}${pseudo ?? ""} ${property}`;
    if (typeof expected === "function") {
      expect(expected(actual[index]!), `${where}: ${actual[index]}`).toBe(true);
    } else if (expected instanceof RegExp) {
      expect(actual[index], where).toMatch(expected);
    } else {
      expect(actual[index], where).toBe(expected);
    }
  });
}

interface Task {
  view: string;
  /** Which of the view's task buttons, in page order. */
  button: number;
  idle: string;
  running: string;
  caption: string;
  /** What the view itself shows once the task has ended. */
  done: [selector: string, texts: string[]];
  cards: string[];
  category: string;
  shot?: string;
}

const TASKS: Task[] = [
  {
    view: "远程端口管理",
    button: 0,
    idle: "执行端口整改",
    running: "整改执行中",
    caption: "正在执行远程端口整改",
    done: [".detail-card", ["当前端口33899", "目标端口33899", "防火墙放行规则已就绪"]],
    cards: ["33899", "未开启", "0/7", "0/2"],
    category: "远程端口整改",
    shot: "dialog-remote",
  },
  {
    view: "防火墙与端口管控",
    button: 0,
    idle: "启用防火墙",
    running: "防火墙启用中",
    caption: "正在启用 Windows 防火墙",
    done: [".detail-card.large", ["当前状态已开启"]],
    cards: ["33899", "已开启", "0/7", "0/2"],
    category: "防火墙治理",
  },
  {
    view: "防火墙与端口管控",
    button: 1,
    idle: "批量封禁端口",
    running: "端口封禁中",
    caption: "正在批量封禁危险端口",
    done: [".table-shell tbody .badge.success", Array(7).fill("已封禁")],
    cards: ["33899", "已开启", "7/7", "0/2"],
    category: "危险端口封禁",
  },
  {
    view: "安全软件安装",
    button: 0,
    idle: "执行安装流程",
    running: "安装执行中",
    caption: "正在执行火绒安全软件安装",
    done: [".detail-card:first-child strong", ["已安装", "未安装"]],
    cards: ["33899", "已开启", "7/7", "1/2"],
    category: "安全软件安装",
    shot: "dialog-software",
  },
  {
    view: "安全软件安装",
    button: 1,
    idle: "执行安装流程",
    running: "安装执行中",
    caption: "正在执行 360 安全卫士安装",
    done: [".detail-card:first-child strong", ["已安装", "已安装"]],
    cards: ["33899", "已开启", "7/7", "2/2"],
    category: "安全软件安装",
  },
];

describe("the built page in Chromium", () => {
  it("is one document with one stylesheet, one module script and an empty root", async () => {
    const { context, page, problems } = await openPage();
    const html = await (await fetch(server.url + "/")).text();
    expect(html).toMatch(/<html lang="zh-CN">/);
    expect(html).toMatch(/<meta charset="UTF-8"/);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1.0"/);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
    expect(html.match(/<link rel="stylesheet"[^>]* href="\/assets\/index-[\w-]+\.css"/g)).toHaveLength(1);
    expect(html.match(/<script type="module"[^>]* src="\/assets\/index-[\w-]+\.js"/g)).toHaveLength(1);
    expect(html.match(/<script|<link/g)).toHaveLength(2);
    expect(await page.title()).toBe("Ardentis");
    expect(problems).toEqual([]);
    await context.close();
  });

  it("shows a time at local midnight as 00, not 24", async () => {
    const { context, page } = await openPage(new Date("2026-12-15T16:00:00.000Z"));
    expect(await page.locator(".status-panel strong").textContent()).toBe("2026/12/16 00:00:00");
    await context.close();
  });

  it("shows the baseline in every view, with the look of its classes", async () => {
    const { context, page, problems } = await openPage();

    expect(await texts(page, ".metric-card strong")).toEqual([
      "ARDENTIS-DEMO-PC",
      "3389",
      "未开启",
      "0/7",
      "0/2",
    ]);
    // The standalone page is the demonstration, and says so where a person looks first.
    expect(await texts(page, ".sidebar h1 .demo-badge")).toEqual(["演示"]);
    expect(await texts(page, ".demo-note")).toEqual(["演示模式：数据为页面内模拟，不会修改本机"]);
    expect(await page.locator(".status-panel strong").textContent()).toBe(LOAD_TIME_SHOWN);
    expect(await texts(page, ".overview-list strong")).toEqual(["待整改", "待启用", "待处理", "待安装"]);
    await checkStyles(page, [
      [":root", "--brand-primary", "#2563eb"],
      [":root", "--bg-app", "#f3f4f6"],
      [":root", "--color-info", "#0284c7"],
      ["body", "margin", "0px"],
      ["body", "min-width", "1200px"],
      ["body", "background-color", "rgb(243, 244, 246)"],
      ["body", "color", PRIMARY],
      ["body", "line-height", "24px"],
      [
        "body",
        "font-family",
        /^-apple-system, BlinkMacSystemFont, "Segoe UI", .*"Microsoft YaHei", sans-serif$/,
      ],
      ["#root", "min-height", "960px"],
      [".app-shell", "grid-template-columns", "280px 1160px"],
      [".sidebar", "background-color", "rgb(255, 255, 255)"],
      [".sidebar", "border-right", BORDER],
      [".sidebar", "padding", "32px 24px"],
      [".sidebar", "z-index", "10"],
      [".sidebar", "box-shadow", SHADOW_SM],
      [".sidebar", "height", "960px"],
      [".eyebrow", "font-size", "12px"],
      [".eyebrow", "color", BRAND],
      [".eyebrow", "text-transform", "uppercase"],
      [".eyebrow", "letter-spacing", "0.6px"],
      [".sidebar h1", "font-size", "22px"],
      [".sidebar h1", "margin", "8px 0px 12px"],
      [".sidebar h1", "line-height", "28.6px"],
      [".muted", "font-size", "13px"],
      [".muted", "color", MUTED],
      [".nav-list", "row-gap", "6px"],
      [".nav-list", "margin-top", "32px"],
      [".nav-item:not(.active)", "background-color", "rgba(0, 0, 0, 0)"],
      [".nav-item:not(.active)", "color", SECONDARY],
      [".nav-item:not(.active)", "font-weight", "500"],
      [".nav-item:not(.active)", "padding", "12px 16px"],
      [".nav-item:not(.active)", "border-radius", "8px"],
      [".nav-item:not(.active)", "text-align", "left"],
      [".nav-item:not(.active)", "transition-duration", "0.2s"],
      [".nav-item.active", "background-color", "rgb(239, 246, 255)"],
      [".nav-item.active", "color", BRAND],
      [".nav-item.active", "font-weight", "600"],
      [".nav-item.active", "width", "4px", "::before"],
      [".nav-item.active", "background-color", BRAND, "::before"],
      [".status-panel", "background-color", "rgb(248, 250, 252)"],
      [".status-panel", "padding", "16px"],
      [".status-panel", "row-gap", "4px"],
      [".status-panel span", "font-size", "12px"],
      [".status-panel strong", "font-size", "14px"],
      [".content-wrapper", "height", "960px"],
      [".content-wrapper", "overflow-y", "auto"],
      [".content", "padding", "32px 40px"],
      [".footer", "padding", "24px 40px"],
      [".footer", "text-align", "center"],
      [".footer", "border-top", BORDER],
      [".footer", "background-color", "rgb(243, 244, 246)"],
      [".footer", "font-size", "13px"],
      [".footer", "color", MUTED],
      [".metrics-grid", "grid-template-columns", equalColumns(5)],
      [".metrics-grid", "column-gap", "16px"],
      [".metrics-grid", "margin-bottom", "24px"],
      [".metric-card", "background-color", "rgb(255, 255, 255)"],
      [".metric-card", "border", BORDER],
      [".metric-card", "border-radius", "12px"],
      [".metric-card", "box-shadow", SHADOW_SM],
      [".metric-card", "padding", "20px"],
      [".metric-card span", "font-size", "13px"],
      [".metric-card span", "color", SECONDARY],
      [".metric-card strong", "font-size", "26px"],
      [".metric-card.identity strong", "color", BRAND],
      [".metric-card.warn strong", "color", WARNING],
      [".panel-grid", "grid-template-columns", equalColumns(2)],
      [".panel-grid", "column-gap", "24px"],
      [".panel", "padding", "28px"],
      [".panel.wide", "grid-column-start", "1"],
      [".panel.wide", "grid-column-end", "-1"],
      [".panel-header", "justify-content", "space-between"],
      [".panel-header", "align-items", "flex-start"],
      [".panel-header", "margin-bottom", "24px"],
      [".panel-header h2", "font-size", "18px"],
      [".panel-header h2", "margin-bottom", "6px"],
      [".panel-header p", "font-size", "14px"],
      [".panel-header p", "color", SECONDARY],
      [".overview-list > div", "background-color", "rgb(249, 250, 251)"],
      [".overview-list > div", "border-radius", "8px"],
      [".overview-list > div", "row-gap", "8px"],
      [".overview-list strong", "font-size", "20px"],
      [".simple-list", "list-style-type", "none"],
      [".simple-list", "padding-left", "0px"],
      [".simple-list li", "padding", "12px 0px"],
      [".simple-list li", "border-bottom", BORDER],
      [".simple-list li:last-child", "border-bottom-style", "none"],
      [".simple-list li", "color", SECONDARY],
      // The advice heading is outside any panel header and keeps the browser's heading size.
      [".panel:not(.wide) > h2", "font-size", "24px"],
    ]);
    await checkStyles(page, [
      [".demo-badge", "color", WARNING],
      [".demo-badge", "background-color", "rgb(254, 243, 199)"],
      [".demo-note", "color", WARNING],
      [".demo-note", "margin-bottom", "24px"],
    ]);
    await screenshot(page, "overview");

    await show(page, "远程端口管理");
    expect(await page.locator(".demo-note").count()).toBe(0);
    expect(await texts(page, ".detail-card")).toEqual([
      "当前端口3389",
      "目标端口33899",
      "防火墙放行规则未配置",
    ]);
    await checkStyles(page, [
      [".detail-grid", "grid-template-columns", equalColumns(2)],
      [".detail-card", "padding", "20px"],
      [".detail-card", "border-radius", "12px"],
      [".detail-card", "display", "block"],
      [".detail-card strong", "font-size", "20px"],
      // Inline flex, blockified to flex as an item of the flex header.
      [".primary-button", "display", "flex"],
      [".primary-button", "align-items", "center"],
      [".primary-button", "column-gap", "10px"],
      [".primary-button", "min-width", "152px"],
      [".primary-button", "border-radius", "10px"],
      [".primary-button", "padding", "11px 20px"],
      [".primary-button", "border-style", "none"],
      [".primary-button", "color", "rgb(255, 255, 255)"],
      [".primary-button", "font-size", "14px"],
      [".primary-button", "font-weight", "600"],
      [".primary-button", "background-image", "linear-gradient(135deg, rgb(37, 99, 235), rgb(59, 130, 246))"],
      [".primary-button", "transition-duration", "0.2s"],
    ]);
    await screenshot(page, "remote");

    await show(page, "防火墙与端口管控");
    expect(await texts(page, ".table-shell tbody td:first-child")).toEqual([
      "445",
      "139",
      "135",
      "23",
      "1433",
      "3306",
      "3389",
    ]);
    expect(await texts(page, ".detail-card.large")).toEqual(["当前状态未开启"]);
    await checkStyles(page, [
      [".detail-card.large strong", "font-size", "28px"],
      [".table-shell", "border", BORDER],
      [".table-shell", "border-radius", "8px"],
      [".table-shell", "overflow", "hidden"],
      [".table-shell table", "border-collapse", "collapse"],
      [".table-shell th", "padding", "14px 20px"],
      [".table-shell th", "background-color", "rgb(249, 250, 251)"],
      [".table-shell th", "color", SECONDARY],
      [".table-shell th", "font-weight", "600"],
      [".table-shell td", "color", PRIMARY],
      [".table-shell td", "border-bottom", BORDER],
      [".badge.warning", "background-color", "rgb(254, 243, 199)"],
      [".badge.warning", "color", WARNING],
      [".badge.warning", "border-radius", "6px"],
      [".badge.warning", "padding", "4px 10px"],
      [".badge.warning", "font-size", "12px"],
    ]);
    // The firewall panel keeps the left column, the right one stays empty.
    const [firewall, ports] = await page.locator(".panel-grid > article").all();
    const [firewallBox, portsBox] = [await firewall!.boundingBox(), await ports!.boundingBox()];
    expect(firewallBox!.x).toBe(portsBox!.x);
    expect(firewallBox!.width).toBeLessThan(portsBox!.width / 2);
    await screenshot(page, "firewall");

    await show(page, "安全软件安装");
    expect(await texts(page, ".panel-header h2")).toEqual(["火绒安全软件", "360 安全卫士"]);
    expect(await texts(page, ".panel-header p")).toEqual([
      "官方下载来源：https://www.huorong.cn/person5.html",
      "官方下载来源：https://weishi.360.cn/",
    ]);
    await checkStyles(page, [[".detail-grid.single", "grid-template-columns", equalColumns(1)]]);
    await screenshot(page, "software");

    await show(page, "操作日志与报表");
    expect(await texts(page, ".log-item time")).toEqual([LOAD_TIME_SHOWN]);
    await checkStyles(page, [
      [".log-list", "display", "grid"],
      [".log-list", "row-gap", "12px"],
      [".log-item", "display", "flex"],
      [".log-item", "justify-content", "space-between"],
      [".log-item", "padding", "16px 20px"],
      [".log-item", "background-color", "rgb(249, 250, 251)"],
      [".log-item > div", "column-gap", "16px"],
      [".log-item strong", "font-weight", "500"],
      [".log-item time", "white-space", "nowrap"],
      [".log-item time", "color", MUTED],
      [".badge.info", "background-color", "rgb(224, 242, 254)"],
      [".badge.info", "color", "rgb(2, 132, 199)"],
    ]);
    // Nothing stands behind the demonstration's log: its check is offered, unusable, with the
    // reason; nor can it export. Each stays reachable by keyboard and says why beside its tooltip.
    const reachable = (button: Locator) =>
      button.evaluate((element) => {
        element.focus();
        const reason = document.getElementById(element.getAttribute("aria-describedby") ?? "");
        return [
          document.activeElement === element,
          element.getAttribute("aria-disabled"),
          reason?.textContent,
        ];
      });
    const check = page.locator(".log-check button");
    expect(await check.getAttribute("title")).toBe("日志完整性校验需要在 Ardentis 程序中使用");
    expect(await reachable(check)).toEqual([true, "true", "日志完整性校验需要在 Ardentis 程序中使用"]);
    const exports = page.locator(".panel-actions button");
    expect(await exports.allTextContents()).toEqual(["导出报表", "导出 CSV", "导出 XCCDF"]);
    for (const button of await exports.all()) {
      expect(await button.getAttribute("title")).toBe("导出需要在 Ardentis 程序中使用，演示页面无法导出");
      expect(await reachable(button)).toEqual([
        true,
        "true",
        "导出需要在 Ardentis 程序中使用，演示页面无法导出",
      ]);
    }
    await page.locator(".log-check button").blur();
    await page.locator(".panel-actions button").last().blur();
    await screenshot(page, "logs");

    expect(problems).toEqual([]);
    await context.close();
  });

  it("runs the five tasks under the dialog and its countdown, ten seconds of the page clock each", async () => {
    const { context, page, problems } = await openPage();

    for (const [index, task] of TASKS.entries()) {
      await show(page, task.view);
      const button = page.locator(".panel-header button").nth(task.button);
      expect(await button.textContent()).toBe(task.idle);
      await button.click();

      const dialog = page.locator(".action-modal-overlay[role=status][aria-live=polite]");
      await dialog.waitFor();
      expect(await page.locator(".action-modal h3").textContent()).toBe(task.caption);
      expect(await page.locator(".action-modal-countdown strong").textContent()).toBe("10");
      expect(await page.locator(".is-running").textContent()).toBe(task.running);
      expect(await page.locator(".panel-header button:enabled").count()).toBe(0);
      expect(await page.locator(".nav-item:disabled").count()).toBe(0);

      if (index === 0) {
        // Buttons ease into their running look over 0.2 s of real time, not of the page clock.
        await expect.poll(() => styleOf(page, ".is-running", "opacity")).toBe("0.88");
        await checkStyles(page, [
          [".action-modal-overlay", "position", "fixed"],
          [".action-modal-overlay", "z-index", "1000"],
          [".action-modal-overlay", "background-color", "rgba(15, 23, 42, 0.34)"],
          [".action-modal-overlay", "backdrop-filter", "blur(7px)"],
          [".action-modal-overlay", "width", "1440px"],
          [".action-modal-overlay", "height", "960px"],
          [".action-modal", "width", "460px"],
          [".action-modal", "padding", "34px 30px 30px"],
          [".action-modal", "border-radius", "24px"],
          [".action-modal", "text-align", "center"],
          [".action-modal", "border", "1px solid rgba(255, 255, 255, 0.36)"],
          [".spinner-ring-lg", "width", "74px"],
          [".spinner-ring-lg", "border-top-color", BRAND],
          [".spinner-ring-lg", "border-right-color", "rgb(56, 189, 248)"],
          [".spinner-ring-lg", "animation-name", "spin"],
          [".spinner-ring-lg", "animation-duration", "0.85s"],
          [".spinner-ring-lg", "animation-iteration-count", "infinite"],
          [".action-modal-eyebrow", "margin", "18px 0px 10px"],
          [".action-modal-eyebrow", "font-weight", "700"],
          [".action-modal-eyebrow", "letter-spacing", "1.2px"],
          [".action-modal h3", "font-size", "28px"],
          [".action-modal h3", "line-height", "35px"],
          [".action-modal-text", "margin", "0px"],
          [".action-modal-text", "color", SECONDARY],
          [".action-modal-countdown", "display", "inline-flex"],
          [".action-modal-countdown", "border-radius", "999px"],
          [".action-modal-countdown", "margin-top", "22px"],
          [".action-modal-countdown", "background-color", "rgba(37, 99, 235, 0.08)"],
          [".action-modal-countdown strong", "font-size", "32px"],
          [".action-modal-countdown strong", "color", BRAND],
          [".action-modal-countdown span", "font-size", "13px"],
          [".is-running", "background-image", "linear-gradient(135deg, rgb(29, 78, 216), rgb(37, 99, 235))"],
          [".is-running", "cursor", "not-allowed"],
          [".is-running", "inset", "1px", "::after"],
          [".is-running", "border-radius", "9px", "::after"],
          [".is-running", "pointer-events", "none", "::after"],
          [".button-spinner", "width", "16px"],
          [".button-spinner", "animation-duration", "0.75s"],
          [".button-spinner", "border-top-color", "rgb(255, 255, 255)"],
        ]);
      }
      if (task.shot) {
        await screenshot(page, task.shot);
      }

      // 120 ms ticks: 6 shows from the first tick after four seconds, 1 from nine on.
      await page.clock.runFor(4_080);
      expect(await page.locator(".action-modal-countdown strong").textContent()).toBe("6");
      await page.clock.runFor(4_920);
      expect(await page.locator(".action-modal-countdown strong").textContent()).toBe("1");
      await page.clock.runFor(999);
      expect(await dialog.count()).toBe(1);
      await page.clock.runFor(1);
      await dialog.waitFor({ state: "detached" });

      expect(await page.locator(".panel-header button:disabled").count()).toBe(0);
      expect(await texts(page, task.done[0])).toEqual(task.done[1]);
      expect((await texts(page, ".metric-card strong")).slice(1)).toEqual(task.cards);

      await show(page, "操作日志与报表");
      expect(await page.locator(".log-item").count()).toBe(index + 2);
      expect(await classesOf(page, ".log-item .badge")).toEqual([
        ...Array(index + 1).fill("badge success"),
        "badge info",
      ]);
      expect(await page.locator(".log-item .badge").first().textContent()).toBe(task.category);
    }

    await checkStyles(page, [
      [".badge.success", "background-color", "rgb(220, 252, 231)"],
      [".badge.success", "color", SUCCESS],
      [".metric-card.good strong", "color", SUCCESS],
    ]);
    expect(await classesOf(page, ".metric-card")).toEqual([
      "metric-card identity",
      ...Array(4).fill("metric-card good"),
    ]);
    // Each entry is recorded at its click, and each task held the page ten seconds of its clock.
    expect(await texts(page, ".log-item time")).toEqual([
      "2026/12/15 09:30:40",
      "2026/12/15 09:30:30",
      "2026/12/15 09:30:20",
      "2026/12/15 09:30:10",
      LOAD_TIME_SHOWN,
      LOAD_TIME_SHOWN,
    ]);
    expect(await page.locator(".status-panel strong").textContent()).toBe("2026/12/15 09:30:40");
    await screenshot(page, "logs-after-tasks");
    await show(page, "首页总览");
    expect(await texts(page, ".overview-list strong")).toEqual(["已达标", "已启用", "已完成", "已覆盖"]);
    await screenshot(page, "overview-after-tasks");
    await show(page, "防火墙与端口管控");
    await screenshot(page, "firewall-after-tasks");
    await show(page, "安全软件安装");
    expect(await texts(page, ".detail-card:last-child strong")).toEqual([
      "2026/12/15 09:30:30",
      "2026/12/15 09:30:40",
    ]);
    await screenshot(page, "software-after-tasks");

    expect(problems).toEqual([]);
    await context.close();
  });

  it("gives hover looks to the enabled navigation and task buttons only", async () => {
    const { context, page } = await openPage();
    await show(page, "远程端口管理");
    const style = (selector: string, property: string) =>
      page
        .locator(selector)
        .evaluate((element, name) => getComputedStyle(element).getPropertyValue(name), property);

    // Transitions run on real time, so poll until the 0.2 s easing has finished.
    await page.locator(".nav-item", { hasText: "首页总览" }).hover();
    await expect.poll(() => style(".nav-item:hover", "background-color")).toBe("rgb(248, 250, 252)");
    await expect.poll(() => style(".nav-item:hover", "color")).toBe(PRIMARY);

    await page.locator(".primary-button").hover();
    await expect
      .poll(() => style(".primary-button", "background-image"))
      .toBe("linear-gradient(135deg, rgb(29, 78, 216), rgb(37, 99, 235))");
    await expect.poll(() => style(".primary-button", "transform")).toBe("matrix(1, 0, 0, 1, 0, -1)");
    await expect
      .poll(() => style(".primary-button", "box-shadow"))
      .toBe("rgba(37, 99, 235, 0.65) 0px 14px 24px -16px");

    // A disabled button takes no hover look.
    await page.locator(".primary-button").click();
    await page.locator(".is-running").waitFor();
    await page.mouse.move(0, 0);
    await page.locator(".is-running").hover({ force: true });
    await expect.poll(() => style(".is-running", "transform")).toBe("none");
    await context.close();
  });

  it("keeps its layout at other window sizes: no breakpoints, only the dialog follows the width", async () => {
    const { context, page } = await openPage();
    await page.setViewportSize({ width: 900, height: 600 });
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBe(1200);
    await checkStyles(page, [
      [".app-shell", "grid-template-columns", "280px 920px"],
      [".metrics-grid", "grid-template-columns", equalColumns(5)],
    ]);

    // A long page scrolls inside the content column; the sidebar stays where it is.
    await show(page, "防火墙与端口管控");
    const sidebarBefore = await page.locator(".sidebar").boundingBox();
    await page.locator(".content-wrapper").evaluate((element) => element.scrollTo(0, 400));
    expect(await page.locator(".content-wrapper").evaluate((element) => element.scrollTop)).toBe(400);
    expect(await page.locator(".sidebar").boundingBox()).toEqual(sidebarBefore);
    expect(await page.evaluate(() => window.scrollY)).toBe(0);

    // The computer's name breaks after its hyphen, never inside a word, down to the narrowest
    // window.
    for (const width of [1200, 1280, 1440]) {
      await page.setViewportSize({ width, height: 800 });
      const lines = await page.locator(".metric-card.identity strong").evaluate((element) => {
        const text = element.firstChild!;
        const range = document.createRange();
        const found: string[] = [];
        let top = Number.NaN;
        for (let i = 0; i < text.textContent!.length; i += 1) {
          range.setStart(text, i);
          range.setEnd(text, i + 1);
          const at = range.getBoundingClientRect().top;
          if (!(Math.abs(at - top) < 2)) {
            found.push("");
            top = at;
          }
          found[found.length - 1] += text.textContent![i];
        }
        return found;
      });
      expect(lines, `${width}`).toEqual(["ARDENTIS-", "DEMO-PC"]);
    }

    await page.setViewportSize({ width: 400, height: 700 });
    await page.locator(".panel-header button").first().click();
    await checkStyles(page, [[".action-modal", "width", "352px"]]);
    await context.close();
  });

  // Neither shows in a normal run of the simulated service, so the test puts them in place itself.
  it("gives the loading screen its ring, the failed read its reason and the error banner its look", async () => {
    const { context, page } = await openPage();
    await page.evaluate(() => {
      const banner = document.createElement("div");
      banner.className = "banner error";
      banner.textContent = "执行 Python 服务失败: 拒绝访问";
      document.querySelector("main.content")!.prepend(banner);
    });
    await checkStyles(page, [
      [".banner.error", "padding", "14px 16px"],
      [".banner.error", "border-radius", "8px"],
      [".banner.error", "margin-bottom", "24px"],
      [".banner.error", "background-color", "rgb(254, 226, 226)"],
      [".banner.error", "color", "rgb(220, 38, 38)"],
      [".banner.error", "border", "1px solid rgb(252, 165, 165)"],
      [".banner.error", "font-size", "14px"],
    ]);
    await screenshot(page, "banner");

    await page.evaluate(() => {
      const shell = document.createElement("div");
      shell.className = "loading-shell";
      shell.textContent = "正在载入系统状态...";
      document.body.replaceChildren(shell);
    });
    await checkStyles(page, [
      [".loading-shell", "display", "grid"],
      [".loading-shell", "min-height", "960px"],
      [".loading-shell", "row-gap", "14px"],
      [".loading-shell", "font-size", "16px"],
      [".loading-shell", "color", SECONDARY],
      [".loading-shell", "text-align", "center"],
      [".loading-shell", "width", "28px", "::before"],
      [".loading-shell", "border-top-color", BRAND, "::before"],
      [".loading-shell", "border-right-color", "rgba(37, 99, 235, 0.16)", "::before"],
      [".loading-shell", "animation-duration", "0.9s", "::before"],
    ]);
    await screenshot(page, "loading");

    // The same screen once the first read failed, as the page draws it: the ring gives way to
    // a mark that stands still, the back end's reason and the retry.
    await page.evaluate(() => {
      const shell = document.createElement("div");
      shell.className = "loading-shell failed";
      shell.setAttribute("role", "alert");
      const title = document.createElement("p");
      title.className = "failure-title";
      title.textContent = "无法获取系统状态。";
      const reason = document.createElement("p");
      reason.className = "failure-reason";
      reason.textContent =
        "操作日志库已损坏：file is not a database。文件 /var/lib/ardentis/ardentis.db 已原样保留，请联系管理员检查。";
      const retry = document.createElement("button");
      retry.type = "button";
      retry.className = "primary-button";
      retry.textContent = "重试";
      shell.append(title, reason, retry);
      document.body.replaceChildren(shell);
    });
    await checkStyles(page, [
      [".loading-shell.failed", "animation-name", "none", "::before"],
      [".loading-shell.failed", "border-top-color", "rgb(220, 38, 38)", "::before"],
      [".loading-shell.failed", "color", "rgb(220, 38, 38)", "::before"],
      [".failure-title", "color", "rgb(17, 24, 39)"],
      [".failure-reason", "background-color", "rgb(254, 226, 226)"],
      [".failure-reason", "color", "rgb(220, 38, 38)"],
      [".failure-reason", "max-width", "640px"],
    ]);
    await screenshot(page, "load-failed");
    await context.close();
  });
});
