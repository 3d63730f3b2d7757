import { remoteNotApplicableText, remotePortVerdict, softwareVerdict, verdictOf } from "../metrics";
import type { SecurityState } from "../types";
import { PanelHeader } from "./PanelHeader";
import { itemWaiver, WAIVED_TEXT, waivedText } from "./Waivers";
import type { Waived } from "../types";

/** The baseline's values come from the state, which names them as the service has them. */
function adviceOf(state: SecurityState): string[] {
  return [
    `优先整改远程端口到 ${state.targetRemoteDesktopPort}，并补齐入站规则。`,
    "统一启用 Windows 防火墙，减少终端暴露面。",
    `批量封禁 ${state.dangerousPorts.map((entry) => entry.port).join("、")}。`,
    "补齐火绒与 360 安装记录，形成检查留痕。",
  ];
}

/** The service's verdict in words; a state without one is not judged here. */
function statusText(verdict: boolean | null, met: string, unmet: string): string {
  return verdict === null ? "未判定" : verdict ? met : unmet;
}

/** "已豁免（理由：…）" for an item a waiver accepts, else the status itself. */
function waivedOr(waived: Waived | null | undefined, status: string): string {
  return waived ? `${WAIVED_TEXT}（${waivedText(waived)}）` : status;
}

/** The waived high-risk ports, each with its waiver. */
function waivedPortsText(state: SecurityState): string | null {
  const waived = Object.entries(state.compliance?.ports.waivedPorts ?? {});
  if (waived.length === 0) {
    return null;
  }
  return waived.map(([port, waiver]) => `${port} ${WAIVED_TEXT}（${waivedText(waiver)}）`).join("；");
}

export function OverviewView({ state }: { state: SecurityState }) {
  const ports = statusText(verdictOf(state.compliance?.ports), "已完成", "待处理");
  const waivedPorts = waivedPortsText(state);
  const software = state.softwares
    .map((entry) => [entry.label, itemWaiver(state, "software", entry.name)] as const)
    .filter(([, waived]) => waived !== null)
    .map(([label, waived]) => `${label} ${WAIVED_TEXT}（${waivedText(waived!)}）`);
  const items: [string, string][] = [
    [
      "远程端口整改目标",
      remoteNotApplicableText(state) ??
        waivedOr(itemWaiver(state, "remote"), statusText(remotePortVerdict(state), "已达标", "待整改")),
    ],
    [
      "防火墙启用状态",
      waivedOr(
        itemWaiver(state, "firewall"),
        statusText(verdictOf(state.compliance?.firewall), "已启用", "待启用"),
      ),
    ],
    ["危险端口封禁状态", waivedPorts ? `${ports}；${waivedPorts}` : ports],
    ["安全软件覆盖状态", [statusText(softwareVerdict(state), "已覆盖", "待安装"), ...software].join("；")],
  ];
  return (
    <section class="panel-grid">
      <article class="panel wide">
        <PanelHeader
          title="整改闭环概览"
          subtitle="对照 PRD 展示远程端口、防火墙、高危端口与安全软件安装现状。"
        />
        <div class="overview-list">
          {items.map(([label, status]) => (
            <div key={label}>
              <span>{label}</span>
              <strong>{status}</strong>
            </div>
          ))}
        </div>
      </article>
      <article class="panel">
        <h2>处理建议</h2>
        <ul class="simple-list">
          {adviceOf(state).map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      </article>
    </section>
  );
}
