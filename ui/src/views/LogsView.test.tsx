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
