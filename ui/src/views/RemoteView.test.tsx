import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { BASELINE } from "../baseline";
import { createSimulatedService } from "../simulatedService";
import type { TaskControls } from "../TaskButton";
import type { SecurityState } from "../types";
import { RemoteView, restartNote } from "./RemoteView";

afterEach(cleanup);

const REASON = "本机未启用远程桌面（系统设置为不允许远程连接），远程端口整改不适用。";

async function stateWith(change: Partial<SecurityState>): Promise<SecurityState> {
  return { ...(await createSimulatedService().inspectState()), ...change };
}

function renderView(state: SecurityState, runningTask: string | null = null) {
  const controls: TaskControls = { runningTask, start: vi.fn() };
  const result = render(<RemoteView state={state} service={createSimulatedService()} controls={controls} />);
  const button = screen.getByRole("button", { name: "执行端口整改" }) as HTMLButtonElement;
  const cards = [...result.container.querySelectorAll(".detail-card")].map((card) => card.textContent);
  const note = result.container.querySelector(".panel-note")!;
  return { controls, button, cards, note };
}

describe("remote view", () => {
  it("offers the move, warning that it ends the sessions, where remote desktop applies", async () => {
    const view = renderView(await stateWith({}));
    expect(view.cards).toEqual([
      "当前端口3389",
      `目标端口${BASELINE.targetRemoteDesktopPort}`,
      "防火墙放行规则未配置",
    ]);
    expect(view.note.className).toBe("panel-note");
    expect(view.note.textContent).toBe(restartNote(BASELINE.targetRemoteDesktopPort));
    expect(view.button.disabled).toBe(false);
    expect(view.button.getAttribute("title")).toBeNull();
    fireEvent.click(view.button);
    expect(view.controls.start).toHaveBeenCalledTimes(1);
  });

  it("says plainly why it does not apply and offers no move", async () => {
    const view = renderView(await stateWith({ remoteDesktopNotApplicable: REASON }));
    expect(view.cards).toEqual([
      "当前端口3389",
      `目标端口${BASELINE.targetRemoteDesktopPort}`,
      "防火墙放行规则无需配置",
    ]);
    expect(view.note.className).toBe("panel-note info");
    expect(view.note.textContent).toBe(`不适用：${REASON}`);
    // Unusable, yet reachable by keyboard and saying why to assistive technology.
    expect(view.button.disabled).toBe(false);
    expect(view.button.getAttribute("aria-disabled")).toBe("true");
    expect(view.button.getAttribute("title")).toBe(`不适用：${REASON}`);
    expect(document.getElementById(view.button.getAttribute("aria-describedby")!)?.textContent).toBe(
      `不适用：${REASON}`,
    );
    fireEvent.click(view.button);
    expect(view.controls.start).not.toHaveBeenCalled();
  });

  it("keeps a rule already in place as it is", async () => {
    const view = renderView(
      await stateWith({ remoteDesktopRuleReady: true, remoteDesktopNotApplicable: REASON }),
    );
    expect(view.cards[2]).toBe("防火墙放行规则已就绪");
  });

  it("reads an empty reason as none", async () => {
    const view = renderView(await stateWith({ remoteDesktopNotApplicable: "" }));
    expect(view.note.textContent).toBe(restartNote(BASELINE.targetRemoteDesktopPort));
    expect(view.button.disabled).toBe(false);
  });

  it("stays disabled without a reason while another task runs", async () => {
    const view = renderView(await stateWith({}), "firewall");
    expect(view.button.disabled).toBe(true);
    expect(view.button.getAttribute("title")).toBeNull();
  });
});
