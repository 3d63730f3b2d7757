import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { MEASURE_PREFIX, createNativeService } from "./nativeService";
import type { CommandChannel } from "./nativeService";
import { createSimulatedService } from "./simulatedService";
import type { SecurityService } from "./service";
import { DashboardStore } from "./store";
import type { SecurityState } from "./types";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

type Answer = { resolve: unknown } | { reject: unknown };

/** Records every call and answers each command from a table; unknown commands are rejected. */
function fakeChannel(answers: Record<string, Answer> = {}) {
  const calls: [string, Record<string, unknown>][] = [];
  const channel: CommandChannel = {
    invoke(name, args) {
      calls.push([name, args]);
      const answer = answers[name];
      if (!answer) {
        return Promise.reject(`Command ${name} not found`);
      }
      return "resolve" in answer ? Promise.resolve(answer.resolve) : Promise.reject(answer.reject);
    },
  };
  return { channel, calls };
}

async function someState(change: Partial<SecurityState> = {}): Promise<SecurityState> {
  return { ...(await createSimulatedService().inspectState()), terminalName: "ENDPOINT-7", ...change };
}

describe("commands", () => {
  beforeEach(() => {
    performance.clearMeasures();
  });

  const operations: [string, string, object, (service: SecurityService) => Promise<unknown>][] = [
    ["inspectState", "inspect_state", {}, (s) => s.inspectState()],
    ["listLogs", "list_logs", {}, (s) => s.listLogs()],
    ["fixRemotePort", "fix_remote_port", {}, (s) => s.fixRemotePort()],
    ["enableFirewall", "enable_firewall", {}, (s) => s.enableFirewall()],
    ["blockDangerousPorts", "block_dangerous_ports", {}, (s) => s.blockDangerousPorts()],
    [
      "installSecuritySoftware",
      "install_security_software",
      { name: "360" },
      (s) => s.installSecuritySoftware("360"),
    ],
    ["exportReport", "export_report", { format: "csv" }, (s) => s.exportReport!("csv")],
    ["verifyLog", "verify_log", {}, (s) => s.verifyLog!()],
  ];

  it.each(operations)(
    "%s sends %s once and delivers its answer as it came",
    async (_, command, args, run) => {
      const answer = { any: ["json", 1, null] };
      const { channel, calls } = fakeChannel({ [command]: { resolve: answer } });

      await expect(run(createNativeService(() => channel))).resolves.toEqual(answer);
      expect(calls).toEqual([[command, args]]);
      expect(performance.getEntriesByName(MEASURE_PREFIX + command, "measure")).toHaveLength(1);
    },
  );

  it("neutralises bidirectional controls in answers and error texts", async () => {
    const state = await someState({ terminalName: "PC\u202Eexe.txt" });
    const { channel } = fakeChannel({
      inspect_state: { resolve: state },
      enable_firewall: { reject: "拒绝\u2067访问\u2069" },
    });
    const service = createNativeService(() => channel);
    expect((await service.inspectState()).terminalName).toBe("PCexe.txt");
    await expect(service.enableFirewall()).rejects.toThrow(/^拒绝访问$/);
  });

  it("passes the product key through unchecked, the empty key included", async () => {
    const { channel, calls } = fakeChannel({ install_security_software: { resolve: {} } });
    const service = createNativeService(() => channel);
    await service.installSecuritySoftware("");
    await service.installSecuritySoftware("huorong");
    expect(calls.map(([, args]) => args)).toEqual([{ name: "" }, { name: "huorong" }]);
  });

  it.each([
    ["a plain string", "执行 Python 服务失败: 拒绝访问", "执行 Python 服务失败: 拒绝访问"],
    ["an empty string", "", ""],
    ["an Error", new Error("页面内部错误"), "页面内部错误"],
  ])("turns a rejection with %s into an Error with the same text", async (_, reason, message) => {
    const { channel } = fakeChannel({ enable_firewall: { reject: reason } });
    const failure = await createNativeService(() => channel)
      .enableFirewall()
      .catch((caught: unknown) => caught);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe(message);
    expect(performance.getEntriesByName(MEASURE_PREFIX + "enable_firewall", "measure")).toHaveLength(1);
  });

  it("fails every call without touching anything when the page has no channel", async () => {
    const service = createNativeService(() => undefined);
    await expect(service.inspectState()).rejects.toThrow(/命令通道/);
    await expect(service.installSecuritySoftware("360")).rejects.toBeInstanceOf(Error);
  });
});

async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

const $ = (selector: string) => document.querySelector(selector);
const texts = (selector: string) => [...document.querySelectorAll(selector)].map((e) => e.textContent);

describe("the dashboard on the channel", () => {
  // The task runner's ten seconds pass at once; fake timers also stop the page clock.
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it.each([
    ["the channel is missing", () => undefined, "未连接到桌面程序的命令通道。"],
    [
      "the state read is rejected",
      () => fakeChannel({ list_logs: { resolve: [] } }).channel,
      "Command inspect_state not found",
    ],
    [
      "the log read is rejected",
      async () =>
        fakeChannel({
          inspect_state: { resolve: await someState() },
          list_logs: { reject: "操作日志库已损坏：\u202eerrata\u202c。" },
        }).channel,
      // The back end's text, with the controls that would reorder it taken out.
      "操作日志库已损坏：errata。",
    ],
  ])("shows the failure screen with the reason when %s", async (_, makeChannel, reason) => {
    const channel = await makeChannel();
    const { container } = render(<App store={new DashboardStore(createNativeService(() => channel))} />);
    await settle();
    expect(texts(".loading-shell.failed > *")).toEqual(["无法获取系统状态。", reason, "重试"]);
    expect(container.querySelector(".loading-shell")!.getAttribute("role")).toBe("alert");
  });

  it("shows the script's state and, after a task, the state and log it answered with", async () => {
    const before = await someState();
    const after = await someState({ firewallEnabled: true, logs: [] });
    const { channel } = fakeChannel({
      inspect_state: { resolve: before },
      list_logs: { resolve: before.logs },
      enable_firewall: { resolve: after },
    });
    render(<App store={new DashboardStore(createNativeService(() => channel))} />);
    await settle();
    expect(texts(".metric-card strong").slice(0, 3)).toEqual(["ENDPOINT-7", "3389", "未开启"]);

    fireEvent.click(within($(".nav-list") as HTMLElement).getByRole("button", { name: "防火墙与端口管控" }));
    fireEvent.click(screen.getByRole("button", { name: "启用防火墙" }));
    await settle(10_000);
    expect(texts(".metric-card strong")[2]).toBe("已开启");
    expect($(".banner")).toBeNull();
  });

  it.each([
    [
      "the script's reason, word for word",
      "端口 445 封禁失败: 拒绝访问 (0x5)",
      "端口 445 封禁失败: 拒绝访问 (0x5)",
    ],
    ["the fixed text for an empty reason", "", "执行失败"],
    ["the fixed text for a rejection that carries no text", undefined, "执行失败"],
  ])("a rejected task shows %s and keeps the cards", async (_, reason, banner) => {
    const state = await someState();
    const { channel } = fakeChannel({
      inspect_state: { resolve: state },
      list_logs: { resolve: state.logs },
      block_dangerous_ports: { reject: reason },
    });
    render(<App store={new DashboardStore(createNativeService(() => channel))} />);
    await settle();
    const cards = texts(".metric-card strong");

    fireEvent.click(within($(".nav-list") as HTMLElement).getByRole("button", { name: "防火墙与端口管控" }));
    fireEvent.click(screen.getByRole("button", { name: "批量封禁端口" }));
    await settle(10_000);
    expect($(".action-modal-overlay")).toBeNull();
    expect($(".banner.error")?.textContent ?? null).toBe(banner);
    expect(texts(".metric-card strong")).toEqual(cards);
  });

  it("exports from the log view: the running button, then the saved path; a failure in the banner", async () => {
    const state = await someState();
    const path = "C:\\Users\\甲\\Documents\\Ardentis 报表\\Ardentis-报表-20261215-093000.html";
    let answer: Answer = { resolve: { format: "html", path } };
    const calls: [string, Record<string, unknown>][] = [];
    const channel: CommandChannel = {
      invoke(name, args) {
        calls.push([name, args]);
        if (name === "inspect_state") return Promise.resolve(state);
        if (name === "list_logs") return Promise.resolve(state.logs);
        const given = answer;
        return new Promise((resolve, reject) =>
          setTimeout(() => ("resolve" in given ? resolve(given.resolve) : reject(given.reject)), 500),
        );
      },
    };
    render(<App store={new DashboardStore(createNativeService(() => channel))} />);
    await settle();
    fireEvent.click(within($(".nav-list") as HTMLElement).getByRole("button", { name: "操作日志与报表" }));

    fireEvent.click(screen.getByRole("button", { name: "导出报表" }));
    await settle();
    expect(texts(".panel-actions button")).toEqual(["报表导出中", "导出 CSV", "导出 XCCDF"]);
    await settle(500);
    expect(calls.slice(2)).toEqual([["export_report", { format: "html" }]]);
    expect($(".banner.success span")?.textContent).toBe(`报表已保存到：${path}`);
    expect(texts(".panel-actions button")).toEqual(["导出报表", "导出 CSV", "导出 XCCDF"]);

    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect($(".banner.success")).toBeNull();

    answer = { reject: "无法创建报表文件夹 C:\\Users\\甲\\Documents\\Ardentis 报表: 拒绝访问。" };
    fireEvent.click(screen.getByRole("button", { name: "导出 CSV" }));
    await settle(500);
    expect($(".banner.error")?.textContent).toBe(
      "无法创建报表文件夹 C:\\Users\\甲\\Documents\\Ardentis 报表: 拒绝访问。",
    );
    expect($(".banner.success")).toBeNull();
  });
});
