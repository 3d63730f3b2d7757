import { act, cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SecurityService } from "../service";
import { createSimulatedService } from "../simulatedService";
import type { ActionLog, LogVerification } from "../types";
import { CHECK_IDLE, CHECK_NEEDS_PROGRAM, CHECK_RUNNING, shortHash } from "./LogCheck";
import { EXPORT_UNAVAILABLE_TEXT, LogsView } from "./LogsView";
import type { ReportExport } from "./LogsView";

afterEach(cleanup);

const entry = (id: string, status: string): ActionLog => ({
  id,
  timestamp: "2026-01-02T03:04:05.678Z",
  category: "防火墙治理",
  status,
  message: "m",
});

it("gives each entry's badge a tone from the fixed table, never the status as it came", () => {
  const statuses = ["success", "warning", "error", "info", "started", "error banner wide", ""];
  const { container } = render(<LogsView logs={statuses.map((s, i) => entry(String(i), s))} />);
  const classes = [...container.querySelectorAll(".log-item .badge")].map((badge) => badge.className);
  expect(classes).toEqual([
    "badge success",
    "badge warning",
    "badge error",
    "badge info",
    "badge neutral",
    "badge neutral",
    "badge neutral",
  ]);
});

it("says how many older entries the back end left out, and nothing when none", () => {
  const { container, rerender } = render(<LogsView logs={[entry("1", "info")]} olderCount={999500} />);
  expect(container.querySelector(".log-more")?.textContent).toBe(
    "另有 999500 条更早的记录未显示，可用 ardentis-cli list_logs 按页查看。",
  );
  rerender(<LogsView logs={[entry("1", "info")]} />);
  expect(container.querySelector(".log-more")).toBeNull();
});

it("shows a log the service could not vouch for under a banner with its reason, and none otherwise", () => {
  const reason = "条目 1 与日志完整性链不符：日志在写入后被改动。请运行日志完整性校验查看详情。";
  const { container, rerender } = render(<LogsView logs={[entry("1", "success")]} damage={reason} />);
  const banner = screen.getByRole("alert");
  expect(banner.className).toBe("banner error log-damage");
  expect([...banner.children].map((part) => part.textContent)).toEqual([
    "操作日志库已损坏，以下内容可能不可信",
    reason,
  ]);
  // Above the entries it speaks of.
  expect(banner.compareDocumentPosition(container.querySelector(".log-list")!)).toBe(
    Node.DOCUMENT_POSITION_FOLLOWING,
  );
  rerender(<LogsView logs={[entry("1", "success")]} />);
  expect(container.querySelector(".log-damage")).toBeNull();
});

describe("export buttons", () => {
  const exporter = (change: Partial<ReportExport> = {}): ReportExport => ({
    available: true,
    exporting: null,
    busy: false,
    start: vi.fn(),
    ...change,
  });
  const buttons = () =>
    [...document.querySelectorAll(".panel-actions button")].map((button) => ({
      text: button.textContent,
      class: button.className,
      // "aria": unusable, yet reachable by keyboard (aria-disabled rather than disabled).
      disabled:
        button.getAttribute("aria-disabled") === "true" ? "aria" : (button as HTMLButtonElement).disabled,
      title: button.getAttribute("title"),
    }));

  it("start the export of their format", () => {
    const handle = exporter();
    render(<LogsView logs={[]} exporter={handle} />);
    fireEvent.click(screen.getByRole("button", { name: "导出报表" }));
    fireEvent.click(screen.getByRole("button", { name: "导出 CSV" }));
    fireEvent.click(screen.getByRole("button", { name: "导出 XCCDF" }));
    expect(handle.start).toHaveBeenNthCalledWith(1, "html");
    expect(handle.start).toHaveBeenNthCalledWith(2, "csv");
    expect(handle.start).toHaveBeenNthCalledWith(3, "xccdf");
  });

  it.each([
    [
      "idle",
      {},
      ["导出报表", "导出 CSV", "导出 XCCDF"],
      [false, false, false],
      ["primary-button", "secondary-button", "secondary-button"],
    ],
    [
      "exporting the report",
      { exporting: "html" },
      ["报表导出中", "导出 CSV", "导出 XCCDF"],
      [true, true, true],
      ["primary-button is-running", "secondary-button", "secondary-button"],
    ],
    [
      "exporting the log",
      { exporting: "csv" },
      ["导出报表", "CSV 导出中", "导出 XCCDF"],
      [true, true, true],
      ["primary-button", "secondary-button is-running", "secondary-button"],
    ],
    [
      "exporting the results",
      { exporting: "xccdf" },
      ["导出报表", "导出 CSV", "XCCDF 导出中"],
      [true, true, true],
      ["primary-button", "secondary-button", "secondary-button is-running"],
    ],
    [
      "while a task runs",
      { busy: true },
      ["导出报表", "导出 CSV", "导出 XCCDF"],
      [true, true, true],
      ["primary-button", "secondary-button", "secondary-button"],
    ],
  ] as const)("%s", (_, change, texts, disabled, looks) => {
    render(<LogsView logs={[]} exporter={exporter(change as Partial<ReportExport>)} />);
    expect(buttons()).toEqual(
      texts.map((text, i) => ({ text, class: looks[i], disabled: disabled[i], title: null })),
    );
  });

  it("say why they are disabled where there is no program to export", () => {
    render(<LogsView logs={[]} exporter={exporter({ available: false })} />);
    expect(buttons()).toEqual([
      { text: "导出报表", class: "primary-button", disabled: "aria", title: EXPORT_UNAVAILABLE_TEXT },
      { text: "导出 CSV", class: "secondary-button", disabled: "aria", title: EXPORT_UNAVAILABLE_TEXT },
      { text: "导出 XCCDF", class: "secondary-button", disabled: "aria", title: EXPORT_UNAVAILABLE_TEXT },
    ]);
    expect(EXPORT_UNAVAILABLE_TEXT).toContain("需要在 Ardentis 程序中使用");
  });
});

describe("the integrity check", () => {
  const head = "c9c92388fee35a64251b9d886541c1ce4328f78bc93cc49883d5ee34e21ae0d1";
  const serviceWith = (verifyLog?: () => Promise<LogVerification>) =>
    ({ ...createSimulatedService(), verifyLog }) as SecurityService;

  it.each([
    [
      "intact",
      () => Promise.resolve({ intact: true, entryCount: 12, firstMismatchId: null, headHash: head }),
      "success",
      "日志完整：12 条记录均与完整性链相符。链首校验值 c9c92388fee3…e21ae0d1",
    ],
    [
      "broken",
      () => Promise.resolve({ intact: false, entryCount: 12, firstMismatchId: "1718-ab", headHash: head }),
      "error",
      "日志校验未通过：条目 1718-ab 的内容或位置与完整性链不符，该条及其后的记录在写入后可能被改动过（共 12 条记录）。",
    ],
    [
      "failed",
      () => Promise.reject(new Error("操作日志尚未建立完整性链")),
      "error",
      "日志校验未能完成：操作日志尚未建立完整性链",
    ],
    // The same default reason as every other failure on the page.
    ["failed without a reason", () => Promise.reject(new Error(" ")), "error", "日志校验未能完成：执行失败"],
  ] as const)("shows a %s result in its tone, the button busy meanwhile", async (_, answer, tone, text) => {
    let finish = () => {};
    const verifyLog = vi.fn(
      () =>
        new Promise<LogVerification>((resolve, reject) => {
          finish = () => void answer().then(resolve, reject);
        }),
    );
    const { container } = render(<LogsView logs={[entry("1", "info")]} service={serviceWith(verifyLog)} />);
    const button = screen.getByRole("button", { name: CHECK_IDLE });
    fireEvent.click(button);
    expect(button.textContent).toBe(CHECK_RUNNING);
    expect((button as HTMLButtonElement).disabled).toBe(true);
    expect(container.querySelector(".log-check-result")).toBeNull();
    await act(async () => {
      finish();
      await new Promise((settled) => setTimeout(settled, 0));
    });
    const result = container.querySelector(".log-check-result")!;
    expect(result.className).toBe(`log-check-result ${tone}`);
    expect(result.textContent).toBe(text);
    // Read out when it appears: a failure at once, a pass politely.
    expect(result.getAttribute("role")).toBe(tone === "error" ? "alert" : "status");
    expect(button.textContent).toBe(CHECK_IDLE);
    expect((button as HTMLButtonElement).disabled).toBe(false);
    expect(verifyLog).toHaveBeenCalledTimes(1);
    if (tone === "success") {
      expect(result.querySelector("code")?.getAttribute("title")).toBe(head);
    }
  });

  it("is disabled with a reason where no program stands behind the page", () => {
    render(<LogsView logs={[entry("1", "info")]} service={createSimulatedService()} />);
    const button = screen.getByRole("button", { name: CHECK_IDLE }) as HTMLButtonElement;
    expect([button.disabled, button.getAttribute("aria-disabled")]).toEqual([false, "true"]);
    expect(button.title).toBe(CHECK_NEEDS_PROGRAM);
  });

  it("clears a result once a newer entry makes it out of date", async () => {
    const service = serviceWith(() =>
      Promise.resolve({ intact: true, entryCount: 1, firstMismatchId: null, headHash: head }),
    );
    const { container, rerender } = render(<LogsView logs={[entry("1", "info")]} service={service} />);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: CHECK_IDLE }));
    });
    expect(container.querySelector(".log-check-result")).not.toBeNull();
    rerender(<LogsView logs={[entry("1", "info")]} service={service} />);
    expect(container.querySelector(".log-check-result")).not.toBeNull();
    rerender(<LogsView logs={[entry("2", "success"), entry("1", "info")]} service={service} />);
    expect(container.querySelector(".log-check-result")).toBeNull();
  });
});

it("shortens only a hash long enough to shorten", () => {
  expect(shortHash("0".repeat(64))).toBe("000000000000…00000000");
  expect(shortHash("abc")).toBe("abc");
});
