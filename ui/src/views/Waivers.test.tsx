import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, describe, expect, it, vi } from "vitest";
import { metricsOf } from "../metrics";
import type { SecurityService } from "../service";
import { createSimulatedService } from "../simulatedService";
import type { TaskControls } from "../TaskButton";
import type { SecurityState, Waived } from "../types";
import { FirewallView } from "./FirewallView";
import { LogsView } from "./LogsView";
import { OverviewView } from "./OverviewView";
import { localDate } from "./Waivers";

afterEach(cleanup);

const WAIVED: Waived = { id: "W-1A2B3C4D", reason: "部门文件共享", approver: "张三", expires: "2027-03-01" };

/** The baseline with 445 kept open by a waiver and the firewall accepted off, as the service judges it. */
async function waivedState(): Promise<SecurityState> {
  const state = await createSimulatedService().inspectState();
  const compliance = state.compliance!;
  return {
    ...state,
    waivers: [
      { ...WAIVED, item: "ports", ports: [445] },
      { ...WAIVED, id: "W-00000002", item: "firewall", reason: "实验室隔离网" },
    ],
    compliance: {
      ...compliance,
      firewall: { met: true, waived: { ...WAIVED, id: "W-00000002", reason: "实验室隔离网" } },
      ports: { met: false, waivedPorts: { "445": WAIVED } },
    },
  };
}

/** A service of the program: the simulation plus the administrator's operations, recorded. */
function programService(state: SecurityState) {
  const service = createSimulatedService() as SecurityService;
  const calls = {
    addWaiver: vi.fn(() => Promise.resolve(state)),
    revokeWaiver: vi.fn(() => Promise.resolve(state)),
    undoRemediation: vi.fn(() => Promise.resolve(state)),
  };
  return { service: { ...service, ...calls } as SecurityService, calls };
}

function controlsRunning(): TaskControls & { start: ReturnType<typeof vi.fn> } {
  return { runningTask: null, start: vi.fn((task) => void task.run()) };
}

describe("waivers on the page", () => {
  it("shows 已豁免 with the waiver on the cards, the overview and the port's own row", async () => {
    const state = await waivedState();
    const [, , firewall, ports] = metricsOf(state);
    expect(firewall).toMatchObject({ value: "未开启 · 已豁免", tone: "good" });
    expect(firewall!.title).toContain("实验室隔离网");
    expect(ports!.value).toBe("0/7 · 已豁免");
    expect(ports!.title).toContain("批准人：张三");

    const overview = render(<OverviewView state={state} />);
    const statuses = [...overview.container.querySelectorAll(".overview-list strong")].map(
      (e) => e.textContent,
    );
    const notes = [...overview.container.querySelectorAll(".overview-note")].map((e) => e.textContent);
    expect(statuses.slice(1, 3)).toEqual(["已豁免", "待处理"]);
    expect(notes).toEqual([
      "理由：实验室隔离网；批准人：张三；有效期至 2027-03-01（含当日）",
      "445 已豁免：理由：部门文件共享；批准人：张三；有效期至 2027-03-01（含当日）",
    ]);
    cleanup();

    const { service } = programService(state);
    const view = render(<FirewallView state={state} service={service} controls={controlsRunning()} />);
    const badges = [...view.container.querySelectorAll("tbody .badge")].map((e) => e.className);
    expect(badges[0]).toBe("badge info waived");
    expect(badges.slice(1)).toEqual(Array(6).fill("badge warning"));
    expect(view.container.querySelector("[data-waiver='W-00000002']")!.textContent).toContain("实验室隔离网");
  });

  it("adds a waiver from the form and revokes one from its note", async () => {
    const state = await waivedState();
    const { service, calls } = programService(state);
    const controls = controlsRunning();
    const view = render(<FirewallView state={state} service={service} controls={controls} />);
    // The firewall is waived: no form there, only its revoke button. The ports still offer one.
    const forms = view.container.querySelectorAll(".waiver-form");
    expect(forms).toHaveLength(1);
    const form = forms[0]!;
    const add = screen.getByRole("button", { name: "添加豁免" }) as HTMLButtonElement;
    expect(add.getAttribute("aria-disabled")).toBe("true");
    const [reason, approver] = [...form.querySelectorAll("input[type='text']")] as HTMLInputElement[];
    fireEvent.input(reason!, { target: { value: " 实验室 SQL Server " } });
    fireEvent.input(approver!, { target: { value: "李四" } });
    const choices = [...form.querySelectorAll("input[type='checkbox']")] as HTMLInputElement[];
    // 445 already has its waiver: the others can be chosen.
    expect(choices).toHaveLength(6);
    fireEvent.click(choices[3]!); // 1433
    expect(add.getAttribute("aria-disabled")).not.toBe("true");
    fireEvent.click(add);
    expect(calls.addWaiver).toHaveBeenCalledWith({
      item: "ports",
      ports: [1433],
      reason: "实验室 SQL Server",
      approver: "李四",
      expires: localDate(30),
    });
    const [revokeFirewall] = screen.getAllByRole("button", { name: "撤销豁免" });
    fireEvent.click(revokeFirewall!);
    expect(calls.revokeWaiver).toHaveBeenCalledWith("W-00000002");
  });

  it("starts the form afresh once the waiver asked for is in place", async () => {
    const plain = await createSimulatedService().inspectState();
    const { service } = programService(plain);
    const controls = controlsRunning();
    const view = render(<FirewallView state={plain} service={service} controls={controls} />);
    const reason = () =>
      view.container.querySelector(".panel.wide .waiver-form input[type='text']") as HTMLInputElement | null;
    fireEvent.input(reason()!, { target: { value: "隔离网" } });
    expect(reason()!.value).toBe("隔离网");
    const waived = await waivedState();
    view.rerender(
      <FirewallView
        state={{ ...waived, waivers: waived.waivers!.slice(0, 1) }}
        service={service}
        controls={controls}
      />,
    );
    expect(reason()!.value).toBe("");
  });

  it("offers nothing to add or revoke where the service cannot (the demonstration)", async () => {
    const state = await waivedState();
    const view = render(
      <FirewallView state={state} service={createSimulatedService()} controls={controlsRunning()} />,
    );
    expect(view.container.querySelectorAll(".waiver-form")).toHaveLength(0);
    expect(screen.queryAllByRole("button", { name: "撤销豁免" })).toHaveLength(0);
    // The waiver itself still shows.
    expect(view.container.querySelectorAll(".panel-note.waived")).toHaveLength(2);
  });
});

describe("undo from the log", () => {
  const logs = [
    {
      id: "e3",
      timestamp: "",
      category: "安全软件安装",
      status: "success",
      message: "火绒 安装流程已执行完成。",
    },
    {
      id: "e2",
      timestamp: "",
      category: "防火墙治理",
      status: "success",
      message: "Windows 防火墙已成功开启。",
    },
    {
      id: "e1",
      timestamp: "",
      category: "防火墙治理",
      status: "info",
      message: "开始执行，结果待确认。变更前：防火墙配置文件 域 关闭、专用 开启、公用 关闭。",
    },
  ];

  it("asks first, saying what will change, and undoes only once confirmed", async () => {
    const { service, calls } = programService(await waivedState());
    const controls = controlsRunning();
    const view = render(<LogsView logs={logs} service={service} controls={controls} />);
    // A product install cannot be undone: only the firewall's success entry offers it.
    const buttons = screen.getAllByRole("button", { name: "撤销" });
    expect(buttons).toHaveLength(1);
    fireEvent.click(buttons[0]!);
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain("本次整改开启的防火墙配置文件将恢复为关闭");
    expect(dialog.textContent).toContain("变更前：防火墙配置文件 域 关闭、专用 开启、公用 关闭。");
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    expect(view.container.querySelector("[role='dialog']")).toBeNull();
    expect(calls.undoRemediation).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "撤销" }));
    fireEvent.click(screen.getByRole("button", { name: "确认撤销" }));
    expect(calls.undoRemediation).toHaveBeenCalledWith("e2");
    expect(controls.start.mock.calls[0]![0].key).toBe("undo");
  });
});
