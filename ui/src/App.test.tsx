import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App, DEMONSTRATION_NOTE } from "./App";
import { formatTime } from "./format";
import { BASELINE } from "./baseline";
import { createSimulatedService } from "./simulatedService";
import type { SecurityService } from "./service";
import { DashboardStore } from "./store";
import type { SecurityState } from "./types";
import { EXPORT_UNAVAILABLE_TEXT } from "./views/LogsView";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function renderDashboard(service: SecurityService = createSimulatedService()) {
  const result = render(<App store={new DashboardStore(service)} />);
  await settle();
  return result;
}

/** A service that always answers with the given state, for shapes the simulation never has. */
function serviceWith(state: SecurityState): SecurityService {
  const copy = () => Promise.resolve(structuredClone(state));
  return {
    inspectState: copy,
    listLogs: () => Promise.resolve(structuredClone(state.logs)),
    fixRemotePort: copy,
    enableFirewall: copy,
    blockDangerousPorts: copy,
    installSecuritySoftware: copy,
  };
}

async function baselineWith(change: Partial<SecurityState>): Promise<SecurityState> {
  return { ...(await createSimulatedService().inspectState()), ...change };
}

const $ = (selector: string) => document.querySelector(selector);
const $$ = (selector: string) => [...document.querySelectorAll(selector)];
const texts = (selector: string) => $$(selector).map((element) => element.textContent);
const classes = (selector: string) => $$(selector).map((element) => element.getAttribute("class"));

function show(label: string) {
  fireEvent.click(within($(".nav-list") as HTMLElement).getByRole("button", { name: label }));
}

function overviewStatuses() {
  show("首页总览");
  return texts(".overview-list strong");
}

describe("loading and failure screens", () => {
  it("draws the loading screen first, then the dashboard on the overview", async () => {
    const { container } = render(<App store={new DashboardStore(createSimulatedService())} />);
    expect(container.innerHTML).toBe('<div class="loading-shell">正在载入系统状态...</div>');
    await settle();
    expect($(".app-shell")).not.toBeNull();
    expect($(".panel-grid h2")!.textContent).toBe("整改闭环概览");
  });

  it("stays on the loading screen while a read has not delivered", async () => {
    const service = { ...createSimulatedService(), listLogs: () => new Promise<never>(() => {}) };
    const { container } = await renderDashboard(service);
    expect(container.textContent).toBe("正在载入系统状态...");
  });

  it("shows the failure screen with the reason and a retry that reads again", async () => {
    const simulated = createSimulatedService();
    let fail = true;
    const service = {
      ...simulated,
      inspectState: () =>
        fail
          ? Promise.reject(new Error("操作日志库已损坏：database disk image is malformed。"))
          : simulated.inspectState(),
    };
    await renderDashboard(service);
    const screenBox = screen.getByRole("alert");
    expect(screenBox.getAttribute("class")).toBe("loading-shell failed");
    expect(texts(".loading-shell > *")).toEqual([
      "无法获取系统状态。",
      "操作日志库已损坏：database disk image is malformed。",
      "重试",
    ]);

    fail = false;
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    expect(document.body.textContent).toBe("正在载入系统状态...");
    await settle();
    expect($(".app-shell")).not.toBeNull();
  });
});

describe("frame", () => {
  it("shows the sidebar, the metric cards and the footer for the baseline", async () => {
    const service = createSimulatedService();
    await renderDashboard(service);
    const state = await service.inspectState();

    expect(texts(".sidebar-header > *")).toEqual([
      "Windows 终端安全治理",
      "Ardentis",
      "企业级终端安全基线管控平台",
    ]);
    expect(texts(".nav-list button")).toEqual([
      "首页总览",
      "远程端口管理",
      "防火墙与端口管控",
      "安全软件安装",
      "操作日志与报表",
    ]);
    expect($$(".nav-list button").every((button) => button.getAttribute("type") === "button")).toBe(true);
    expect(texts(".status-panel > *")).toEqual(["最近检测时间", formatTime(state.lastScanAt)]);
    expect(classes(".metrics-grid > article")).toEqual([
      "metric-card identity",
      "metric-card warn",
      "metric-card warn",
      "metric-card warn",
      "metric-card warn",
    ]);
    expect(texts(".metric-card span")).toEqual([
      "当前终端",
      "远程端口",
      "防火墙状态",
      "危险端口封禁数",
      "安全软件安装数",
    ]);
    expect(texts(".metric-card strong")).toEqual([BASELINE.terminalName, "3389", "未开启", "0/7", "0/2"]);
    expect($("footer.footer")!.textContent).not.toBe("");
    expect($(".banner")).toBeNull();
    expect($(".action-modal-overlay")).toBeNull();
  });

  it("switches views with exactly one active navigation item", async () => {
    await renderDashboard();
    const views: [string, string][] = [
      ["远程端口管理", "远程端口检测与整改"],
      ["防火墙与端口管控", "防火墙管理"],
      ["安全软件安装", "火绒安全软件"],
      ["操作日志与报表", "操作日志"],
      ["首页总览", "整改闭环概览"],
      ["首页总览", "整改闭环概览"],
    ];
    for (const [label, title] of views) {
      show(label);
      expect(texts(".nav-item.active")).toEqual([label]);
      // Told to assistive technology, not by colour alone.
      expect(texts('.nav-item[aria-current="page"]')).toEqual([label]);
      expect($$("main > section.panel-grid")).toHaveLength(1);
      expect($(".panel-grid h2")!.textContent).toBe(title);
    }
  });

  it("shows 未执行 for a missing last detection time", async () => {
    await renderDashboard(serviceWith(await baselineWith({ lastScanAt: "" })));
    expect($(".status-panel strong")!.textContent).toBe("未执行");
  });
});

describe("the demonstration mark", () => {
  it("marks the standalone page by its name and on the overview only", async () => {
    render(<App store={new DashboardStore(createSimulatedService())} demonstration />);
    await settle();
    expect(texts(".sidebar h1 .demo-badge")).toEqual(["演示"]);
    expect(texts("main.content > .demo-note")).toEqual([DEMONSTRATION_NOTE]);
    expect(DEMONSTRATION_NOTE).toBe("演示模式：数据为页面内模拟，不会修改本机");
    // Above the cards, where the banner would be.
    expect($("main.content > .demo-note")!.nextElementSibling!.className).toBe("metrics-grid");
    show("远程端口管理");
    expect($(".demo-note")).toBeNull();
    expect(texts(".demo-badge")).toEqual(["演示"]);
  });

  it("shows the exports disabled, saying they need the program, and never runs them", async () => {
    render(<App store={new DashboardStore(createSimulatedService())} demonstration />);
    await settle();
    show("操作日志与报表");
    const buttons = $$(".panel-actions button") as HTMLButtonElement[];
    // Unusable but reachable by keyboard, with the reason read out beside the tooltip.
    expect(
      buttons.map((button) => [
        button.textContent,
        button.getAttribute("aria-disabled"),
        button.title,
        document.getElementById(button.getAttribute("aria-describedby")!)?.textContent,
      ]),
    ).toEqual([
      ["导出报表", "true", EXPORT_UNAVAILABLE_TEXT, EXPORT_UNAVAILABLE_TEXT],
      ["导出 CSV", "true", EXPORT_UNAVAILABLE_TEXT, EXPORT_UNAVAILABLE_TEXT],
      ["导出 XCCDF", "true", EXPORT_UNAVAILABLE_TEXT, EXPORT_UNAVAILABLE_TEXT],
    ]);
    fireEvent.click(buttons[0]!);
    await settle();
    expect($(".banner")).toBeNull();
  });

  it("is absent from the program's page", async () => {
    await renderDashboard();
    expect($(".demo-badge")).toBeNull();
    expect($(".demo-note")).toBeNull();
    expect($(".sidebar h1")!.textContent).toBe("Ardentis");
  });
});

describe("views for the baseline", () => {
  it("overview: four pending statuses and the fixed advice", async () => {
    await renderDashboard();
    expect($("article.panel.wide .panel-header p")!.textContent).toBe(
      "对照 PRD 展示远程端口、防火墙、高危端口与安全软件安装现状。",
    );
    expect(texts(".overview-list span")).toEqual([
      "远程端口整改目标",
      "防火墙启用状态",
      "危险端口封禁状态",
      "安全软件覆盖状态",
    ]);
    expect(texts(".overview-list strong")).toEqual(["待整改", "待启用", "待处理", "待安装"]);
    expect(classes(".panel-grid > article")).toEqual(["panel wide", "panel"]);
    expect($("article.panel:not(.wide) > h2")!.textContent).toBe("处理建议");
    expect(texts("ul.simple-list li")).toEqual([
      "优先整改远程端口到 33899，并补齐入站规则。",
      "统一启用 Windows 防火墙，减少终端暴露面。",
      "批量封禁 445、139、135、23、1433、3306、3389。",
      "补齐火绒与 360 安装记录，形成检查留痕。",
    ]);
  });

  it("remote: current port, target port and rule", async () => {
    await renderDashboard();
    show("远程端口管理");
    expect($(".panel-header p")!.textContent).toBe("检测当前远程桌面端口，并在需要时统一整改为 33899。");
    expect(texts(".detail-grid .detail-card")).toEqual([
      "当前端口3389",
      "目标端口33899",
      "防火墙放行规则未配置",
    ]);
    // Whoever clicks it may be connected through the very service it restarts.
    expect($(".panel-note")!.textContent).toContain("当前所有远程桌面会话（包括正在使用的这一个）都会断开");
    expect(texts(".panel-header button")).toEqual(["执行端口整改"]);
  });

  it("firewall: state card and the seven ports, all unblocked", async () => {
    await renderDashboard();
    show("防火墙与端口管控");
    expect(classes(".panel-grid > article")).toEqual(["panel", "panel wide"]);
    expect(texts(".panel-header h2")).toEqual(["防火墙管理", "危险端口封禁"]);
    expect(texts(".panel-header p")).toEqual([
      "自动检测并启用 Windows 防火墙。",
      "批量治理高危端口，降低攻击面。",
    ]);
    expect(texts(".panel-header button")).toEqual(["启用防火墙", "批量封禁端口"]);
    expect(texts("div.detail-card.large")).toEqual(["当前状态未开启"]);
    expect(texts(".table-shell thead th")).toEqual(["端口", "风险说明", "当前状态"]);
    expect(texts(".table-shell tbody td:first-child")).toEqual([
      "445",
      "139",
      "135",
      "23",
      "1433",
      "3306",
      "3389",
    ]);
    expect($(".table-shell tbody tr:nth-child(4) td:nth-child(2)")!.textContent).toBe("Telnet 明文传输风险");
    expect(classes(".table-shell tbody span")).toEqual(Array(7).fill("badge warning"));
    expect(texts(".table-shell tbody span")).toEqual(Array(7).fill("未封禁"));
  });

  it("software: one panel per product, not installed, never run", async () => {
    const service = createSimulatedService();
    await renderDashboard(service);
    show("安全软件安装");
    const { softwares } = await service.inspectState();
    expect(classes(".panel-grid > article")).toEqual(["panel", "panel"]);
    expect(texts(".panel-header h2")).toEqual(["火绒安全软件", "360 安全卫士"]);
    expect(texts(".panel-header p")).toEqual(softwares.map((entry) => `官方下载来源：${entry.source}`));
    expect($(".panel-header a")).toBeNull();
    expect(texts(".panel-header button")).toEqual(["执行安装流程", "执行安装流程"]);
    expect(classes(".detail-grid")).toEqual(["detail-grid single", "detail-grid single"]);
    expect(texts(".detail-card")).toEqual([
      "安装状态未安装",
      "最近操作时间未执行",
      "安装状态未安装",
      "最近操作时间未执行",
    ]);
  });

  it("logs: the initial entry with its info badge", async () => {
    const service = createSimulatedService();
    await renderDashboard(service);
    show("操作日志与报表");
    const [entry] = await service.listLogs();
    expect(texts(".panel-header p")).toEqual(["展示全部检测、整改、安装留痕，可作为验收与汇报依据。"]);
    // No task button: the header holds the three exports only.
    expect(texts(".panel-header button")).toEqual(["导出报表", "导出 CSV", "导出 XCCDF"]);
    expect($$(".log-list > .log-item")).toHaveLength(1);
    expect(classes(".log-item .badge")).toEqual(["badge info"]);
    expect(texts(".log-item > div > *")).toEqual([
      "系统初始化",
      "系统已载入终端安全基线，等待执行检测与整改。",
    ]);
    expect(texts(".log-item time")).toEqual([formatTime(entry!.timestamp)]);
  });
});

describe("views with shapes the simulation never has", () => {
  it("an empty port list: header row only, and blocking counts as done", async () => {
    const state = await baselineWith({ dangerousPorts: [] });
    // As the service judges it: nothing listed, nothing left open.
    state.compliance!.ports = { met: true };
    await renderDashboard(serviceWith(state));
    expect(overviewStatuses()[2]).toBe("已完成");
    show("防火墙与端口管控");
    expect($$(".table-shell tr")).toHaveLength(1);
  });

  it("an empty product list: an empty view, and coverage counts as done", async () => {
    await renderDashboard(serviceWith(await baselineWith({ softwares: [] })));
    expect(overviewStatuses()[3]).toBe("已覆盖");
    show("安全软件安装");
    expect($("section.panel-grid")!.children).toHaveLength(0);
  });

  it("remote desktop not applicable: the reason on the overview and the card, no red item", async () => {
    const reason = "本机为 Windows 家庭版，没有远程桌面主机，远程端口整改不适用。";
    await renderDashboard(serviceWith(await baselineWith({ remoteDesktopNotApplicable: reason })));
    expect(overviewStatuses()[0]).toBe(`不适用：${reason}`);
    const card = $$(".metric-card")[1]!;
    expect(card.getAttribute("class")).toBe("metric-card neutral");
    expect(card.textContent).toBe("远程端口不适用");
    expect(card.getAttribute("title")).toBe(reason);
    show("远程端口管理");
    expect(screen.getByRole("button", { name: "执行端口整改" }).getAttribute("title")).toBe(
      `不适用：${reason}`,
    );
  });

  it("a log status outside the four tones gets the neutral badge", async () => {
    const logs = [{ id: "a", timestamp: "", category: "审计", status: "pending", message: "待复核" }];
    await renderDashboard(serviceWith(await baselineWith({ logs })));
    show("操作日志与报表");
    expect(classes(".log-item .badge")).toEqual(["badge neutral"]);
    expect(texts(".log-item time")).toEqual(["未执行"]);
  });

  it("an empty log: an empty list with no placeholder", async () => {
    await renderDashboard(serviceWith(await baselineWith({ logs: [] })));
    show("操作日志与报表");
    expect($(".log-list")!.innerHTML).toBe("");
  });

  it("a product with another key runs under the general caption", async () => {
    const softwares = [{ name: "nod32", label: "NOD32", installed: false, source: "x", lastActionAt: null }];
    await renderDashboard(serviceWith(await baselineWith({ softwares })));
    show("安全软件安装");
    fireEvent.click(screen.getByRole("button", { name: "执行安装流程" }));
    expect($(".action-modal h3")!.textContent).toBe("正在执行系统操作");
    expect(texts(".primary-button.is-running span")).toEqual(["", "安装执行中"]);
  });
});

interface Step {
  view: string;
  /** Which of the view's task buttons, in page order. */
  panel: number;
  button: string;
  running: string;
  caption: string;
  /** What the task's own view shows once it ended. */
  after: { selector: string; texts: string[] };
  overview: string[];
  cards: string[];
  tones: string[];
  category: string;
}

// Each task in turn, on the state the previous ones left.
const steps: Step[] = [
  {
    view: "远程端口管理",
    panel: 0,
    button: "执行端口整改",
    running: "整改执行中",
    caption: "正在执行远程端口整改",
    after: { selector: ".detail-card", texts: ["当前端口33899", "目标端口33899", "防火墙放行规则已就绪"] },
    overview: ["已达标", "待启用", "待处理", "待安装"],
    cards: ["33899", "未开启", "0/7", "0/2"],
    tones: ["good", "warn", "warn", "warn"],
    category: "远程端口整改",
  },
  {
    view: "防火墙与端口管控",
    panel: 0,
    button: "启用防火墙",
    running: "防火墙启用中",
    caption: "正在启用 Windows 防火墙",
    after: { selector: ".detail-card.large", texts: ["当前状态已开启"] },
    overview: ["已达标", "已启用", "待处理", "待安装"],
    cards: ["33899", "已开启", "0/7", "0/2"],
    tones: ["good", "good", "warn", "warn"],
    category: "防火墙治理",
  },
  {
    view: "防火墙与端口管控",
    panel: 1,
    button: "批量封禁端口",
    running: "端口封禁中",
    caption: "正在批量封禁危险端口",
    after: { selector: ".table-shell tbody .badge.success", texts: Array(7).fill("已封禁") },
    overview: ["已达标", "已启用", "已完成", "待安装"],
    cards: ["33899", "已开启", "7/7", "0/2"],
    tones: ["good", "good", "good", "warn"],
    category: "危险端口封禁",
  },
  {
    view: "安全软件安装",
    panel: 0,
    button: "执行安装流程",
    running: "安装执行中",
    caption: "正在执行火绒安全软件安装",
    after: { selector: ".detail-card:first-child strong", texts: ["已安装", "未安装"] },
    overview: ["已达标", "已启用", "已完成", "待安装"],
    cards: ["33899", "已开启", "7/7", "1/2"],
    tones: ["good", "good", "good", "warn"],
    category: "安全软件安装",
  },
  {
    view: "安全软件安装",
    panel: 1,
    button: "执行安装流程",
    running: "安装执行中",
    caption: "正在执行 360 安全卫士安装",
    after: { selector: ".detail-card:first-child strong", texts: ["已安装", "已安装"] },
    overview: ["已达标", "已启用", "已完成", "已覆盖"],
    cards: ["33899", "已开启", "7/7", "2/2"],
    tones: ["good", "good", "good", "good"],
    category: "安全软件安装",
  },
];

describe("tasks through the page", () => {
  it("says it waits once the countdown has run out and the task still runs", async () => {
    const service = createSimulatedService();
    service.enableFirewall = () => new Promise<SecurityState>(() => {});
    await renderDashboard(service);
    show("防火墙与端口管控");
    fireEvent.click(screen.getByRole("button", { name: "启用防火墙" }));

    await settle(9_900);
    expect(texts(".action-modal-countdown > *")).toEqual(["1", "秒后完成本次任务处理"]);
    await settle(300);
    expect(classes(".action-modal-countdown")).toEqual(["action-modal-countdown is-waiting"]);
    expect(texts(".action-modal-countdown > *")).toEqual(["正在等待系统完成操作…", "已用时 10 秒"]);
    await settle(65_000);
    expect(texts(".action-modal-countdown > *")).toEqual(["正在等待系统完成操作…", "已用时 1 分 15 秒"]);
    expect($(".action-modal h3")!.textContent).toBe("正在启用 Windows 防火墙");
  });

  it("runs each remediation under the dialog and shows its result when it ends", async () => {
    await renderDashboard();
    for (const [index, step] of steps.entries()) {
      show(step.view);
      const button = $$(".panel-header button")[step.panel]!;
      expect(button.textContent).toBe(step.button);
      fireEvent.click(button);
      const cardsBefore = texts(".metric-card strong");

      // Running: the dialog at 10, every task button disabled, only this one with its spinner.
      expect($(".action-modal-overlay")!.getAttribute("role")).toBe("status");
      expect($(".action-modal-overlay")!.getAttribute("aria-live")).toBe("polite");
      expect($(".action-modal-spinner")!.getAttribute("aria-hidden")).toBe("true");
      expect($(".action-modal h3")!.textContent).toBe(step.caption);
      expect(texts(".action-modal > *")).toEqual([
        "",
        "系统任务执行中",
        step.caption,
        "系统正在后台处理本次安全治理任务，请稍候片刻。",
        "10秒后完成本次任务处理",
      ]);
      const buttons = $$(".panel-header button") as HTMLButtonElement[];
      expect(buttons.every((button) => button.disabled)).toBe(true);
      expect(classes(".primary-button.is-running")).toHaveLength(1);
      expect(texts(".primary-button.is-running > span")).toEqual(["", step.running]);
      expect($(".is-running .button-spinner")!.getAttribute("aria-hidden")).toBe("true");
      expect($$(".nav-item").some((button) => (button as HTMLButtonElement).disabled)).toBe(false);

      // The figure follows the 120 ms ticks: 6 shows from the first tick after four seconds.
      await settle(4_080);
      expect($(".action-modal-countdown strong")!.textContent).toBe("6");
      expect(texts(".metric-card strong")).toEqual(cardsBefore);

      await settle(5_919);
      expect($(".action-modal-overlay")).not.toBeNull();
      await settle(1);
      expect($(".action-modal-overlay")).toBeNull();
      expect(($$(".panel-header button") as HTMLButtonElement[]).some((button) => button.disabled)).toBe(
        false,
      );
      expect(texts(step.after.selector)).toEqual(step.after.texts);
      expect(texts(".metric-card strong").slice(1)).toEqual(step.cards);
      expect(classes(".metric-card").slice(1)).toEqual(step.tones.map((tone) => `metric-card ${tone}`));
      expect(overviewStatuses()).toEqual(step.overview);

      show("操作日志与报表");
      expect($$(".log-item")).toHaveLength(index + 2);
      expect(classes(".log-item .badge")[0]).toBe("badge success");
      expect(texts(".log-item .badge")[0]).toBe(step.category);
      expect(classes(".log-item .badge").at(-1)).toBe("badge info");
    }
    show("安全软件安装");
    expect(
      texts(".detail-card:last-child strong").every((text) =>
        /^\d{4}\/\d+\/\d+ \d{2}:\d{2}:\d{2}$/.test(text!),
      ),
    ).toBe(true);
  });

  it("shows a failure above the metric cards on every view until the next task starts", async () => {
    const service = createSimulatedService();
    await renderDashboard({ ...service, enableFirewall: () => Promise.reject(new Error("拒绝访问")) });
    show("防火墙与端口管控");
    const button = screen.getByRole("button", { name: "启用防火墙" });
    button.focus();
    fireEvent.click(button);
    // A disabled button loses the focus in a browser.
    button.blur();
    await settle(10_000);

    expect($("main > :first-child")!.outerHTML).toBe('<div class="banner error" role="alert">拒绝访问</div>');
    expect(texts(".metric-card strong")[2]).toBe("未开启");
    // The keyboard focus is back on the button that started the task.
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "启用防火墙" }));
    show("操作日志与报表");
    expect($(".banner.error")).not.toBeNull();

    show("远程端口管理");
    fireEvent.click(screen.getByRole("button", { name: "执行端口整改" }));
    expect($(".banner")).toBeNull();
  });
});
