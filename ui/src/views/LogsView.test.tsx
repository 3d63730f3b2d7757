import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ActionLog } from "../types";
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

describe("export buttons", () => {
  const exporter = (change: Partial<ReportExport> = {}): ReportExport => ({
    available: true,
    exporting: null,
    busy: false,
    start: vi.fn(),
    ...change,
  });
  const buttons = () =>
    screen.getAllByRole("button").map((button) => ({
      text: button.textContent,
      class: button.className,
      disabled: (button as HTMLButtonElement).disabled,
      title: button.getAttribute("title"),
    }));

  it("start the export of their format", () => {
    const handle = exporter();
    render(<LogsView logs={[]} exporter={handle} />);
    fireEvent.click(screen.getByRole("button", { name: "导出报表" }));
    fireEvent.click(screen.getByRole("button", { name: "导出 CSV" }));
    expect(handle.start).toHaveBeenNthCalledWith(1, "html");
    expect(handle.start).toHaveBeenNthCalledWith(2, "csv");
  });

  it.each([
    ["idle", {}, ["导出报表", "导出 CSV"], [false, false], ["primary-button", "secondary-button"]],
    [
      "exporting the report",
      { exporting: "html" },
      ["报表导出中", "导出 CSV"],
      [true, true],
      ["primary-button is-running", "secondary-button"],
    ],
    [
      "exporting the log",
      { exporting: "csv" },
      ["导出报表", "CSV 导出中"],
      [true, true],
      ["primary-button", "secondary-button is-running"],
    ],
    [
      "while a task runs",
      { busy: true },
      ["导出报表", "导出 CSV"],
      [true, true],
      ["primary-button", "secondary-button"],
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
      { text: "导出报表", class: "primary-button", disabled: true, title: EXPORT_UNAVAILABLE_TEXT },
      { text: "导出 CSV", class: "secondary-button", disabled: true, title: EXPORT_UNAVAILABLE_TEXT },
    ]);
    expect(EXPORT_UNAVAILABLE_TEXT).toContain("需要在 Ardentis 程序中使用");
  });
});
