import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { BASELINE } from "./baseline";
import type { Baseline } from "./baseline";
import { createSimulatedService } from "./simulatedService";
import type { SecurityService } from "./service";
import type { SecurityState } from "./types";

const ISO_UTC = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;
const LOAD_TIME = Date.UTC(2026, 4, 20, 8, 30, 0, 0);

/** A clock that moves on one millisecond per reading, so every recorded time is distinct. */
function steppingClock(start = LOAD_TIME) {
  let t = start;
  return () => t++;
}

const remediations: {
  name: string;
  call: (service: SecurityService) => Promise<SecurityState>;
  category: string;
  message: string;
  changed: (state: SecurityState) => unknown;
  expected: unknown;
  /** What must be done first for the remediation to apply. */
  before?: (service: SecurityService) => Promise<unknown>;
}[] = [
  {
    name: "fixRemotePort",
    call: (s) => s.fixRemotePort(),
    category: "远程端口整改",
    message: "已将远程桌面端口统一整改为 33899，并补齐放行规则。",
    changed: (s) => [s.remoteDesktopPort, s.remoteDesktopRuleReady],
    expected: [33899, true],
  },
  {
    name: "enableFirewall",
    call: (s) => s.enableFirewall(),
    category: "防火墙治理",
    message: "Windows 防火墙已成功开启。",
    changed: (s) => s.firewallEnabled,
    expected: true,
  },
  {
    name: "blockDangerousPorts",
    call: (s) => s.blockDangerousPorts(),
    category: "危险端口封禁",
    message: "已批量封禁高危端口 445、139、135、23、1433、3306、3389。",
    changed: (s) => s.dangerousPorts.map((p) => [p.port, p.blocked]),
    expected: [445, 139, 135, 23, 1433, 3306, 3389].map((port) => [port, true]),
    // Remote desktop leaves 3389 first, as the Windows driver insists.
    before: (s) => s.fixRemotePort(),
  },
  {
    name: "installSecuritySoftware huorong",
    call: (s) => s.installSecuritySoftware("huorong"),
    category: "安全软件安装",
    message: "火绒安全软件 安装流程已执行完成。",
    changed: (s) => s.softwares.map((p) => [p.name, p.installed, p.lastActionAt !== null]),
    expected: [
      ["huorong", true, true],
      ["360", false, false],
    ],
  },
  {
    name: "installSecuritySoftware 360",
    call: (s) => s.installSecuritySoftware("360"),
    category: "安全软件安装",
    message: "360 安全卫士 安装流程已执行完成。",
    changed: (s) => s.softwares.map((p) => [p.name, p.installed, p.lastActionAt]),
    expected: [
      ["huorong", false, null],
      ["360", true, expect.stringMatching(ISO_UTC)],
    ],
  },
];

describe("simulated security service", () => {
  it("takes its baseline and texts from the file the service script reads", async () => {
    const file = JSON.parse(
      readFileSync(
        join(dirname(fileURLToPath(import.meta.url)), "../../python_service/ardentis_service/baseline.json"),
        "utf8",
      ),
    ) as Baseline;
    const service = createSimulatedService();
    const state = await service.inspectState();
    expect(state.terminalName).toBe(file.terminalName);
    expect([state.remoteDesktopPort, state.targetRemoteDesktopPort]).toEqual([
      file.remoteDesktopPort,
      file.targetRemoteDesktopPort,
    ]);
    expect(state.dangerousPorts).toEqual(file.dangerousPorts.map((entry) => ({ ...entry, blocked: false })));
    expect(state.softwares.map(({ name, label, source }) => ({ name, label, source }))).toEqual(
      file.softwares,
    );
    const { id, category, status, message } = state.logs[0]!;
    expect({ id, category, status, message }).toEqual(file.bootstrap);

    const texts = file.remediations;
    const entries = [
      await service.fixRemotePort(),
      await service.enableFirewall(),
      await service.blockDangerousPorts(),
      await service.installSecuritySoftware(file.softwares[0]!.name),
    ].map((after) => [after.logs[0]!.category, after.logs[0]!.message]);
    expect(entries).toEqual([
      [texts.fixRemotePort.category, texts.fixRemotePort.message],
      [texts.enableFirewall.category, texts.enableFirewall.message],
      [texts.blockDangerousPorts.category, texts.blockDangerousPorts.message],
      [
        texts.installSecuritySoftware.category,
        file.softwares[0]!.label + texts.installSecuritySoftware.messageSuffix,
      ],
    ]);
  });

  it("starts from the baseline", async () => {
    const service = createSimulatedService({ now: steppingClock() });
    const state = await service.inspectState();

    expect(state).toMatchObject({
      terminalName: BASELINE.terminalName,
      remoteDesktopPort: 3389,
      targetRemoteDesktopPort: 33899,
      remoteDesktopRuleReady: false,
      firewallEnabled: false,
    });
    expect(state.dangerousPorts.map((p) => [p.port, p.blocked])).toEqual(
      [445, 139, 135, 23, 1433, 3306, 3389].map((port) => [port, false]),
    );
    expect(state.dangerousPorts[0]!.risk).toBe("勒索传播与 SMB 横向移动风险");
    expect(
      state.softwares.map(({ name, label, installed, lastActionAt }) => ({
        name,
        label,
        installed,
        lastActionAt,
      })),
    ).toEqual([
      { name: "huorong", label: "火绒安全软件", installed: false, lastActionAt: null },
      { name: "360", label: "360 安全卫士", installed: false, lastActionAt: null },
    ]);
    for (const product of state.softwares) {
      expect(product.source).toMatch(/^https:\/\//);
    }
    expect(state.logs).toEqual([
      {
        id: "bootstrap-1",
        timestamp: expect.stringMatching(ISO_UTC),
        category: "系统初始化",
        status: "info",
        message: "系统已载入终端安全基线，等待执行检测与整改。",
      },
    ]);
    expect(state.lastScanAt).toMatch(ISO_UTC);
    expect(Date.parse(state.lastScanAt) - LOAD_TIME).toBeLessThan(5);
    // The page in memory has a remote desktop to govern, whatever the machine it runs on.
    expect(state).not.toHaveProperty("remoteDesktopNotApplicable");
    expect(await service.listLogs()).toEqual(state.logs);
  });

  it.each(remediations)("$name changes the state and logs one success entry first", async (row) => {
    const service = createSimulatedService({ now: steppingClock() });
    await row.before?.(service);
    const logged = (await service.listLogs()).length;
    const state = await row.call(service);

    expect(row.changed(state)).toEqual(row.expected);
    expect(state).not.toHaveProperty("remoteDesktopNotApplicable");
    expect(state.logs).toHaveLength(logged + 1);
    expect(state.logs[0]).toMatchObject({ category: row.category, status: "success", message: row.message });
    expect(state.logs[0]!.id).toMatch(/^\d+-[0-9a-f]*$/);
    expect(state.logs[0]!.timestamp).toMatch(ISO_UTC);
    expect(state.logs.at(-1)!.id).toBe("bootstrap-1");
    // The last detection moves on with every remediation, right after the entry is recorded.
    const gap = Date.parse(state.lastScanAt) - Date.parse(state.logs[0]!.timestamp);
    expect(gap).toBeGreaterThanOrEqual(0);
    expect(gap).toBeLessThan(5);
    expect(await service.inspectState()).toEqual(state);
  });

  it("changes the held state at the call but delivers the result later", async () => {
    const service = createSimulatedService();
    let delivered = false;
    const pending = service.enableFirewall().then(() => (delivered = true));
    expect(delivered).toBe(false);
    expect((await service.inspectState()).firewallEnabled).toBe(true);
    await pending;
    expect(delivered).toBe(true);
  });

  it("repeats a remediation as another entry and keeps every id distinct, newest first", async () => {
    const service = createSimulatedService({ now: steppingClock() });
    await service.fixRemotePort();
    await service.fixRemotePort();
    await service.installSecuritySoftware("360");
    const first = (await service.inspectState()).softwares[1]!.lastActionAt;
    await service.installSecuritySoftware("360");
    await service.blockDangerousPorts();
    const state = await service.inspectState();

    expect([state.remoteDesktopPort, state.remoteDesktopRuleReady]).toEqual([33899, true]);
    expect(state.logs.map((entry) => entry.category)).toEqual([
      "危险端口封禁",
      "安全软件安装",
      "安全软件安装",
      "远程端口整改",
      "远程端口整改",
      "系统初始化",
    ]);
    expect(new Set(state.logs.map((entry) => entry.id)).size).toBe(6);
    const times = state.logs.map((entry) => Date.parse(entry.timestamp));
    expect(times).toEqual([...times].sort((a, b) => b - a));
    expect(Date.parse(state.softwares[1]!.lastActionAt!)).toBeGreaterThan(Date.parse(first!));
  });

  it("starts from the baseline file's verdicts and meets each remediated item only", async () => {
    const service = createSimulatedService();
    expect((await service.inspectState()).compliance).toEqual(BASELINE.compliance);
    await service.enableFirewall();
    await service.installSecuritySoftware("360");
    const unmet = { met: false };
    const met = { met: true };
    expect((await service.inspectState()).compliance).toEqual({
      remote: { met: false, portMet: false },
      firewall: met,
      ports: unmet,
      software: { huorong: unmet, "360": met },
    });
    await service.fixRemotePort();
    await service.blockDangerousPorts();
    await service.installSecuritySoftware("huorong");
    expect((await service.inspectState()).compliance).toEqual({
      remote: { met: true, portMet: true },
      firewall: met,
      ports: met,
      software: { huorong: met, "360": met },
    });
    // The baseline itself is never changed by a remediation.
    expect(BASELINE.compliance.firewall).toEqual(unmet);
  });

  it("builds ids from the clock and a hexadecimal random suffix", async () => {
    const service = createSimulatedService({ now: () => 1_700_000_000_123, random: () => 0.5 });
    const state = await service.fixRemotePort();
    expect(state.logs[0]!.id).toBe("1700000000123-8");
  });

  it("hands out copies that never reach the held state", async () => {
    const service = createSimulatedService();
    const copy = await service.inspectState();
    copy.firewallEnabled = true;
    copy.dangerousPorts[0]!.blocked = true;
    copy.softwares.pop();
    copy.logs.length = 0;
    const logs = await service.listLogs();
    logs.push({ ...logs[0]!, id: "forged" });

    const fresh = await service.inspectState();
    expect(fresh.firewallEnabled).toBe(false);
    expect(fresh.dangerousPorts[0]!.blocked).toBe(false);
    expect(fresh.softwares).toHaveLength(2);
    expect((await service.listLogs()).map((entry) => entry.id)).toEqual(["bootstrap-1"]);

    // …and a later change of the held state does not reach an earlier copy.
    const before = await service.inspectState();
    await service.fixRemotePort();
    expect(before.remoteDesktopPort).toBe(3389);
    expect(before.logs).toHaveLength(1);
  });

  // The two cases where the Windows driver does not do what it is asked, and says so.
  it("refuses to block the ports while remote desktop listens on one, logging the refusal", async () => {
    const service = createSimulatedService();
    const reason =
      "远程桌面仍在 3389 端口监听，此时封禁高危端口会切断远程管理。请先执行远程端口整改，将远程桌面迁移到 33899 后再封禁。";
    await expect(service.blockDangerousPorts()).rejects.toThrow(reason);
    const state = await service.inspectState();
    expect(state.dangerousPorts.some((entry) => entry.blocked)).toBe(false);
    expect(state.compliance!.ports).toEqual({ met: false });
    expect(state.logs[0]).toMatchObject({ category: "危险端口封禁", status: "error", message: reason });
  });

  it("moves the port once; a second move changes nothing and says so", async () => {
    const service = createSimulatedService();
    await service.fixRemotePort();
    const again = await service.fixRemotePort();
    expect([again.remoteDesktopPort, again.remoteDesktopRuleReady]).toEqual([33899, true]);
    expect(again.logs.map((entry) => [entry.status, entry.message]).slice(0, 2)).toEqual([
      ["success", "远程桌面端口已是 33899，33899 端口放行规则已就绪，未做任何变更。"],
      ["success", "已将远程桌面端口统一整改为 33899，并补齐放行规则。"],
    ]);
  });

  it("refuses to install a product it does not offer, recording nothing", async () => {
    const service = createSimulatedService();
    await expect(service.installSecuritySoftware("nod32")).rejects.toThrow("nod32");
    expect(await service.listLogs()).toHaveLength(1);
  });
});
