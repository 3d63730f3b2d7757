import { cleanup, render } from "@testing-library/preact";
import { afterEach, expect, it } from "vitest";
import type { ActionLog } from "../types";
import { LogsView } from "./LogsView";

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
