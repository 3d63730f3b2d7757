import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createSimulatedService } from "./simulatedService";
import type { SecurityService } from "./service";
import { DashboardStore, LOADING_TEXT, savedNotice } from "./store";
import type { DashboardState } from "./store";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

async function loadedStore(service: SecurityService = createSimulatedService()) {
  const store = new DashboardStore(service);
  await store.load();
  return store;
}

function never<T>(): Promise<T> {
  return new Promise<T>(() => {});
}

function after<T>(ms: number, outcome: () => T): Promise<Awaited<T>> {
  return new Promise((resolve, reject) =>
    setTimeout(() => {
      try {
        resolve(outcome() as Awaited<T>);
      } catch (failure) {
        reject(failure);
      }
    }, ms),
  );
}

describe("loading", () => {
  it("shows the loading text until both reads have delivered, then both at once", async () => {
    const service = createSimulatedService();
    const store = new DashboardStore(service);
    expect(store.state).toMatchObject({
      loadingText: LOADING_TEXT,
      snapshot: null,
      logs: [],
      view: "overview",
    });

    const seen: DashboardState[] = [];
    store.subscribe((state) => seen.push(state));
    await store.load();

    expect(seen).toHaveLength(1);
    expect(seen[0]!.loadingText).toBe("");
    expect(seen[0]!.snapshot).toEqual(await service.inspectState());
    expect(seen[0]!.logs).toEqual(await service.listLogs());
  });

  it.each([
    ["the state read fails", { inspectState: () => Promise.reject(new Error("x")) }],
    [
      "the log read fails while the state read never ends",
      { inspectState: never, listLogs: () => Promise.reject(new Error("x")) },
    ],
  ])("ends loading with no snapshot and the reason when %s", async (_, overrides) => {
    const store = await loadedStore({ ...createSimulatedService(), ...overrides } as SecurityService);
    expect(store.state).toMatchObject({ loadingText: "", snapshot: null, loadError: "x" });
  });

  it("retries a failed first read on request, once at a time, and keeps the newest reason", async () => {
    const service = createSimulatedService();
    const failures = ["操作日志库已损坏：索引损坏", "Python 服务输出过大"];
    let reads = 0;
    const store = await loadedStore({
      ...service,
      inspectState: () => {
        reads += 1;
        const failure = failures.shift();
        return failure ? Promise.reject(new Error(failure)) : service.inspectState();
      },
    });
    expect(store.state.loadError).toBe("操作日志库已损坏：索引损坏");

    const second = store.retryLoad();
    expect(store.state).toMatchObject({ loadingText: LOADING_TEXT, loadError: null });
    void store.retryLoad(); // a second click while the first retry runs reads nothing more
    await second;
    expect(store.state).toMatchObject({ loadingText: "", snapshot: null, loadError: "Python 服务输出过大" });
    expect(reads).toBe(2);

    await store.retryLoad();
    expect(store.state).toMatchObject({ loadingText: "", loadError: null });
    expect(store.state.snapshot).toEqual(await service.inspectState());
    await store.retryLoad(); // delivered: nothing to retry
    expect(reads).toBe(3);
  });

  it("gives a reason even for a failure without a message", async () => {
    const store = await loadedStore({
      ...createSimulatedService(),
      listLogs: () => Promise.reject(new Error("")),
    });
    expect(store.state.loadError).toBe("执行失败");
  });
});

describe("runTask", () => {
  it("keeps the dialog for ten seconds even when the operation delivers at once", async () => {
    const service = createSimulatedService();
    const store = await loadedStore(service);
    const before = store.state.snapshot;

    const task = store.runTask("remote", () => service.fixRemotePort());
    expect(store.state).toMatchObject({ runningTask: "remote", countdown: 10 });

    await vi.advanceTimersByTimeAsync(9_999);
    expect(store.state.runningTask).toBe("remote");
    // The service changed at the call, but the dashboard still shows the old snapshot.
    expect(store.state.snapshot).toBe(before);

    await vi.advanceTimersByTimeAsync(1);
    await task;
    expect(store.state).toMatchObject({ runningTask: null, countdown: 0, error: null });
    expect(store.state.snapshot!.remoteDesktopPort).toBe(33899);
    expect(store.state.logs).toBe(store.state.snapshot!.logs);
    expect(store.state.logs[0]!.category).toBe("远程端口整改");
  });

  it("counts down whole seconds, each at most one period late, and never shows 0", async () => {
    const store = await loadedStore();
    void store.runTask("firewall", never);
    const figures: [number, number][] = [];
    for (let t = 0; t <= 10_500; t += 10) {
      figures.push([t, store.state.countdown]);
      await vi.advanceTimersByTimeAsync(10);
    }
    const at = (t: number) => figures.find(([time]) => time === t)![1];
    expect([at(0), at(990), at(1_000)]).toEqual([10, 10, 10]);
    expect(at(1_080)).toBe(9);
    expect(at(5_040)).toBe(5);
    expect(at(8_990)).toBe(2);
    expect(at(9_000)).toBe(1);
    expect(at(10_500)).toBe(1);
    // Every second shows, in order, with no figure skipped.
    expect([...new Set(figures.map(([, figure]) => figure))]).toEqual([10, 9, 8, 7, 6, 5, 4, 3, 2, 1]);
  });

  it("lasts as long as a slow operation, the figure staying at 1", async () => {
    const service = createSimulatedService();
    await service.fixRemotePort();
    const store = await loadedStore(service);
    void store.runTask("ports", () => after(12_000, () => service.blockDangerousPorts()));

    await vi.advanceTimersByTimeAsync(9_999);
    expect(store.state.elapsedMs).toBeLessThan(10_000);
    // The countdown has run out; the dialog now shows how long the task has been running.
    await vi.advanceTimersByTimeAsync(2_000);
    expect(store.state).toMatchObject({ runningTask: "ports", countdown: 1, elapsedMs: 11_000 });
    expect(store.state.snapshot!.dangerousPorts.some((entry) => entry.blocked)).toBe(false);

    await vi.advanceTimersByTimeAsync(1);
    expect(store.state.runningTask).toBeNull();
    expect(store.state.snapshot!.dangerousPorts.every((entry) => entry.blocked)).toBe(true);
  });

  it.each([
    ["an error with a message shows it", () => new Error("权限不足: 拒绝访问"), "权限不足: 拒绝访问"],
    ["a failure that is no error shows the default text", () => "bare text", "执行失败"],
    ["a failure with nothing shows the default text", () => undefined, "执行失败"],
    ["an error with an empty message shows the default text", () => new Error(""), "执行失败"],
    ["an error with only blanks shows the default text", () => new Error(" \n"), "执行失败"],
  ])("after a failed operation, %s", async (_, failure, banner) => {
    const store = await loadedStore();
    const before = store.state;
    const task = store.runTask("firewall", () => Promise.reject(failure()));

    await vi.advanceTimersByTimeAsync(9_999);
    expect(store.state.error).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    await task;

    expect(store.state.error).toBe(banner);
    expect(store.state.runningTask).toBeNull();
    // Read again, and the simulation's state has not changed.
    expect(store.state.snapshot).toEqual(before.snapshot);
    expect(store.state.logs).toEqual(before.logs);
  });

  it("after a failed operation, reads the state again and shows it with the banner", async () => {
    // A remediation that got halfway on the machine and logged its failure.
    const service = createSimulatedService();
    const store = await loadedStore(service);
    const seen: DashboardState[] = [];
    store.subscribe((state) => seen.push(state));
    const task = store.runTask("remote", async () => {
      await service.enableFirewall();
      throw new Error("重启远程桌面服务失败");
    });
    await vi.advanceTimersByTimeAsync(9_999);
    expect(store.state.snapshot!.firewallEnabled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await task;

    expect(store.state).toMatchObject({ error: "重启远程桌面服务失败", runningTask: null });
    expect(store.state.snapshot!.firewallEnabled).toBe(true);
    expect(store.state.logs).toEqual(store.state.snapshot!.logs);
    expect(store.state.logs).toHaveLength(2);
    // The new picture and the banner arrive in one step, as a success's result does.
    expect(seen.filter((state) => state.snapshot!.firewallEnabled)).toHaveLength(1);
  });

  it("after a failed operation whose re-read fails too, keeps the picture it has", async () => {
    const service = createSimulatedService();
    const store = await loadedStore(service);
    const before = store.state;
    service.inspectState = () => Promise.reject(new Error("通道已断开"));
    void store.runTask("firewall", () => Promise.reject(new Error("拒绝访问")));
    await vi.advanceTimersByTimeAsync(10_000);

    expect(store.state).toMatchObject({ error: "拒绝访问", runningTask: null });
    expect(store.state.snapshot).toBe(before.snapshot);
    expect(store.state.logs).toBe(before.logs);
  });

  it("treats an operation that throws before it delivers like any failure", async () => {
    const store = await loadedStore();
    const task = store.runTask("remote", () => {
      throw new Error("无法连接");
    });
    await vi.advanceTimersByTimeAsync(10_000);
    await task;
    expect(store.state).toMatchObject({ runningTask: null, error: "无法连接" });
  });

  it("clears the previous banner the moment the next task starts", async () => {
    const service = createSimulatedService();
    const store = await loadedStore(service);
    void store.runTask("remote", () => Promise.reject(new Error("失败一次")));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.state.error).toBe("失败一次");

    void store.runTask("remote", () => service.fixRemotePort());
    expect(store.state.error).toBeNull();
  });

  it("keeps the task and its countdown while the view changes", async () => {
    const store = await loadedStore();
    void store.runTask("huorong", never);
    await vi.advanceTimersByTimeAsync(3_000);
    store.selectView("logs");
    expect(store.state).toMatchObject({ view: "logs", runningTask: "huorong", countdown: 7 });
  });

  it("stops the countdown timer when the task ends", async () => {
    const service = createSimulatedService();
    const store = await loadedStore(service);
    await Promise.all([
      store.runTask("remote", () => service.fixRemotePort()),
      vi.advanceTimersByTimeAsync(10_000),
    ]);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("exportReport", () => {
  function exporting(exportReport: SecurityService["exportReport"]): SecurityService {
    return { ...createSimulatedService(), exportReport };
  }

  it("shows the export running, then where it was saved, and clears an earlier banner", async () => {
    let deliver: (path: string) => void = () => {};
    const exportReport = vi.fn(
      (format: "html" | "csv") =>
        new Promise<{ format: "html" | "csv"; path: string }>((resolve) => {
          deliver = (path) => resolve({ format, path });
        }),
    );
    const store = await loadedStore(exporting(exportReport));
    void store.runTask("remote", () => Promise.reject(new Error("上次失败")));
    await vi.advanceTimersByTimeAsync(10_000);

    const done = store.exportReport("csv");
    expect(store.state).toMatchObject({ exporting: "csv", error: null, notice: null });
    // One export at a time: a second click while it runs is not a second command.
    void store.exportReport("html");
    expect(exportReport.mock.calls).toEqual([["csv"]]);

    deliver("/home/甲/文档/Ardentis 报表/Ardentis-操作日志-20261215-093000.csv");
    await done;
    expect(store.state).toMatchObject({
      exporting: null,
      error: null,
      notice: "操作日志 CSV 表格已保存到：/home/甲/文档/Ardentis 报表/Ardentis-操作日志-20261215-093000.csv",
    });
    store.dismissNotice();
    expect(store.state.notice).toBeNull();
  });

  it("shows a failure in the banner, like a task's", async () => {
    const store = await loadedStore(
      exporting(() => Promise.reject(new Error("磁盘空间不足，无法保存报表 /r.html"))),
    );
    await store.exportReport("html");
    expect(store.state).toMatchObject({
      exporting: null,
      notice: null,
      error: "磁盘空间不足，无法保存报表 /r.html",
    });
  });

  it("does nothing where the service cannot export, or while a task runs", async () => {
    const withoutExport = await loadedStore();
    const before = withoutExport.state;
    await withoutExport.exportReport("html");
    expect(withoutExport.state).toBe(before);

    const exportReport = vi.fn(() => Promise.resolve({ format: "html" as const, path: "/r.html" }));
    const busy = await loadedStore(exporting(exportReport));
    void busy.runTask("remote", never);
    await busy.exportReport("html");
    expect(exportReport).not.toHaveBeenCalled();
  });

  it("a task that starts takes the notice away", async () => {
    const service = exporting(() => Promise.resolve({ format: "html", path: "/r.html" }));
    const store = await loadedStore(service);
    await store.exportReport("html");
    expect(store.state.notice).toBe(savedNotice("html", "/r.html"));
    void store.runTask("remote", never);
    expect(store.state.notice).toBeNull();
  });
});

describe("selectView", () => {
  it("changes only the current view, and nothing for the view already shown", async () => {
    const store = await loadedStore();
    const listener = vi.fn<(state: DashboardState) => void>();
    store.subscribe(listener);
    const before = store.state;

    store.selectView("overview");
    expect(listener).not.toHaveBeenCalled();

    store.selectView("firewall");
    expect(store.state).toEqual({ ...before, view: "firewall" });
  });
});
