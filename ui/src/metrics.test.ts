import { describe, expect, it } from "vitest";
import { metricsOf } from "./metrics";
import type { ComplianceVerdicts, SecurityState } from "./types";

// The service's verdicts with nothing met.
function unmet(): ComplianceVerdicts {
  return {
    remote: { met: false, portMet: false },
    firewall: { met: false },
    ports: { met: false },
    software: { huorong: { met: false }, "360": { met: false } },
  };
}

function stateWith(
  change: Partial<SecurityState>,
  verdicts: Partial<ComplianceVerdicts> = {},
): SecurityState {
  return {
    terminalName: "PC-01",
    remoteDesktopPort: 3389,
    targetRemoteDesktopPort: 4000,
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
    compliance: { ...unmet(), ...verdicts },
    ...change,
  };
}

const port = (blocked: boolean) => ({ port: 1, blocked, risk: "" });
const product = (name: string, installed: boolean) => ({
  name,
  label: "",
  installed,
  source: "",
  lastActionAt: null,
});
const met = { met: true };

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

  // The tones are the service's verdicts, read as they are: the values beside them are not judged
  // again (the states here are made to disagree with their verdicts where that shows it).
  it.each([
    [
      "remote port on the target",
      { remoteDesktopPort: 4000 },
      { remote: { met: true, portMet: true } },
      1,
      "4000",
      "good",
    ],
    // The card speaks of the port alone, whatever the rule.
    [
      "remote port moved, rule missing",
      { remoteDesktopPort: 4000 },
      { remote: { met: false, portMet: true } },
      1,
      "4000",
      "good",
    ],
    ["remote port elsewhere", {}, { remote: { met: false, portMet: false } }, 1, "3389", "warn"],
    ["firewall on", { firewallEnabled: true }, { firewall: met }, 2, "已开启", "good"],
    ["firewall judged off", { firewallEnabled: true }, {}, 2, "已开启", "warn"],
    ["some ports blocked", { dangerousPorts: [port(true), port(false)] }, {}, 3, "1/2", "warn"],
    ["all ports blocked", { dangerousPorts: [port(true), port(true)] }, { ports: met }, 3, "2/2", "good"],
    ["no ports listed", { dangerousPorts: [] }, { ports: met }, 3, "0/0", "good"],
    [
      "one of two products installed",
      { softwares: [product("huorong", true), product("360", false)] },
      { software: { huorong: met, "360": { met: false } } },
      4,
      "1/2",
      "warn",
    ],
    [
      "every product installed",
      { softwares: [product("huorong", true), product("360", true)] },
      { software: { huorong: met, "360": met } },
      4,
      "2/2",
      "good",
    ],
    ["no products listed", { softwares: [] }, { software: {} }, 4, "0/0", "good"],
    // Nothing listens for remote desktop: neither a port to warn about nor a success.
    [
      "remote desktop not applicable",
      { remoteDesktopNotApplicable: "本机为 Windows 家庭版，没有远程桌面主机，远程端口整改不适用。" },
      { remote: { met: true, portMet: false, notApplicable: true } },
      1,
      "不适用",
      "neutral",
    ],
    [
      "remote desktop not applicable on the target port",
      {
        remoteDesktopPort: 4000,
        remoteDesktopNotApplicable: "本机远程桌面已被组策略禁用，远程端口整改不适用。",
      },
      { remote: { met: true, portMet: true, notApplicable: true } },
      1,
      "不适用",
      "neutral",
    ],
    ["an empty reason is none", { remoteDesktopNotApplicable: "" }, {}, 1, "3389", "warn"],
    // A product the service did not judge is not judged here either.
    ["a product without a verdict", {}, { software: { huorong: met } }, 4, "0/2", "neutral"],
  ] satisfies [string, Partial<SecurityState>, Partial<ComplianceVerdicts>, number, string, string][])(
    "%s",
    (_, change, verdicts, index, value, tone) => {
      expect(metricsOf(stateWith(change, verdicts))[index]).toMatchObject({ value, tone });
    },
  );

  it("judge nothing for a state without verdicts, from a service that does not give them", () => {
    expect(metricsOf(stateWith({ compliance: undefined })).map((metric) => metric.tone)).toEqual([
      "identity",
      "neutral",
      "neutral",
      "neutral",
      "neutral",
    ]);
  });
});

describe("reading notes", () => {
  it("puts each note on its item's card and nowhere else", () => {
    const metrics = metricsOf(
      stateWith({
        readingNotes: [
          { item: "ports", text: "需要管理员权限读取防火墙规则" },
          { item: "ports", text: "防火墙在公用配置文件上未开启，该配置文件上的封禁规则不起作用" },
          { item: "firewall", text: "需要管理员权限读取防火墙配置文件" },
        ],
      }),
    );
    expect(metrics.map((metric) => metric.note)).toEqual([
      undefined,
      undefined,
      "需要管理员权限读取防火墙配置文件",
      "需要管理员权限读取防火墙规则；防火墙在公用配置文件上未开启，该配置文件上的封禁规则不起作用",
      undefined,
    ]);
    expect(metrics[3]!.title).toBe(metrics[3]!.note);
  });

  it("keeps the remote card's own reason beside its note", () => {
    const [, remote] = metricsOf(
      stateWith({
        remoteDesktopNotApplicable: "本机远程桌面已被组策略禁用，远程端口整改不适用。",
        readingNotes: [{ item: "remote", text: "需要管理员权限读取远程桌面服务的状态" }],
      }),
    );
    expect(remote!.title).toBe(
      "本机远程桌面已被组策略禁用，远程端口整改不适用。；需要管理员权限读取远程桌面服务的状态",
    );
  });
});
