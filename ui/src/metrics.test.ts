import { describe, expect, it } from "vitest";
import { metricsOf } from "./metrics";
import type { SecurityState } from "./types";

function stateWith(change: Partial<SecurityState>): SecurityState {
  return {
    terminalName: "PC-01",
    remoteDesktopPort: 3389,
    targetRemoteDesktopPort: 33899,
    remoteDesktopRuleReady: false,
    firewallEnabled: false,
    dangerousPorts: [
      { port: 445, blocked: false, risk: "" },
      { port: 23, blocked: false, risk: "" },
    ],
    softwares: [
      { name: "huorong", label: "", installed: false, source: "", lastActionAt: null },
      { name: "360", label: "", installed: false, source: "", lastActionAt: null },
    ],
    logs: [],
    lastScanAt: "",
    ...change,
  };
}

const port = (blocked: boolean) => ({ port: 1, blocked, risk: "" });
const product = (installed: boolean) => ({ name: "x", label: "", installed, source: "", lastActionAt: null });

describe("metric cards", () => {
  it("keep their order and labels, the terminal always in the identity tone", () => {
    expect(metricsOf(stateWith({}))).toEqual([
      { label: "当前终端", value: "PC-01", tone: "identity" },
      { label: "远程端口", value: "3389", tone: "warn" },
      { label: "防火墙状态", value: "未开启", tone: "warn" },
      { label: "危险端口封禁数", value: "0/2", tone: "warn" },
      { label: "安全软件安装数", value: "0/2", tone: "warn" },
    ]);
  });

  it("give the reason remote desktop does not apply on hover, and no hover text otherwise", () => {
    const reason = "本机未启用远程桌面（系统设置为不允许远程连接），远程端口整改不适用。";
    expect(metricsOf(stateWith({ remoteDesktopNotApplicable: reason }))[1]!.title).toBe(reason);
    expect(metricsOf(stateWith({})).map((metric) => metric.title)).toEqual(Array(5).fill(undefined));
  });

  it.each([
    // The remote card compares with 33899 itself, not with the state's target.
    ["remote port on 33899", { remoteDesktopPort: 33899 }, 1, "33899", "good"],
    [
      "remote port on the target when the target is not 33899",
      { remoteDesktopPort: 4000, targetRemoteDesktopPort: 4000 },
      1,
      "4000",
      "warn",
    ],
    ["firewall on", { firewallEnabled: true }, 2, "已开启", "good"],
    ["some ports blocked", { dangerousPorts: [port(true), port(false)] }, 3, "1/2", "warn"],
    ["all ports blocked", { dangerousPorts: [port(true), port(true)] }, 3, "2/2", "good"],
    ["no ports listed", { dangerousPorts: [] }, 3, "0/0", "good"],
    ["one of two products installed", { softwares: [product(true), product(false)] }, 4, "1/2", "warn"],
    ["every product installed", { softwares: [product(true), product(true)] }, 4, "2/2", "good"],
    ["no products listed", { softwares: [] }, 4, "0/0", "good"],
    // Nothing listens for remote desktop: neither a port to warn about nor a success.
    [
      "remote desktop not applicable",
      { remoteDesktopNotApplicable: "本机为 Windows 家庭版，没有远程桌面主机，远程端口整改不适用。" },
      1,
      "不适用",
      "neutral",
    ],
    [
      "remote desktop not applicable on the governed port",
      {
        remoteDesktopPort: 33899,
        remoteDesktopNotApplicable: "本机远程桌面已被组策略禁用，远程端口整改不适用。",
      },
      1,
      "不适用",
      "neutral",
    ],
    ["an empty reason is none", { remoteDesktopNotApplicable: "" }, 1, "3389", "warn"],
  ] satisfies [string, Partial<SecurityState>, number, string, string][])(
    "%s",
    (_, change, index, value, tone) => {
      expect(metricsOf(stateWith(change))[index]).toMatchObject({ value, tone });
    },
  );
});
