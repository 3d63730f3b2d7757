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

/** The waivers under an item's status: "445：理由：…", "360 安全卫士：理由：…", or the one waiver. */
function notesOf(waived: [string, Waived][]): string | null {
  if (waived.length === 0) {
    return null;
  }
  return waived.map(([what, waiver]) => (what ? `${what}：` : "") + waivedText(waiver)).join("；");
}

export function OverviewView({ state }: { state: SecurityState }) {
  const remote = itemWaiver(state, "remote");
  const firewall = itemWaiver(state, "firewall");
  const ports = Object.entries(state.compliance?.ports.waivedPorts ?? {});
  const products = state.softwares.flatMap((entry): [string, Waived][] => {
    const waived = itemWaiver(state, "software", entry.name);
    return waived ? [[entry.label, waived]] : [];
  });
  const items: [string, string, string | null][] = [
    [
      "远程端口整改目标",
      remoteNotApplicableText(state) ??
        (remote ? WAIVED_TEXT : statusText(remotePortVerdict(state), "已达标", "待整改")),
      remote && !state.remoteDesktopNotApplicable ? waivedText(remote) : null,
    ],
    [
      "防火墙启用状态",
      firewall ? WAIVED_TEXT : statusText(verdictOf(state.compliance?.firewall), "已启用", "待启用"),
      firewall ? waivedText(firewall) : null,
    ],
    [
      "危险端口封禁状态",
      statusText(verdictOf(state.compliance?.ports), "已完成", "待处理"),
      notesOf(ports.map(([port, waiver]) => [`${port} ${WAIVED_TEXT}`, waiver])),
    ],
    [
      "安全软件覆盖状态",
      statusText(softwareVerdict(state), "已覆盖", "待安装"),
      notesOf(products.map(([label, waiver]) => [`${label} ${WAIVED_TEXT}`, waiver])),
    ],
  ];
  return (
    <section class="panel-grid">
      <article class="panel wide">
        <PanelHeader
          title="整改闭环概览"
          subtitle="对照 PRD 展示远程端口、防火墙、高危端口与安全软件安装现状。"
        />
        <div class="overview-list">
          {items.map(([label, status, note]) => (
            <div key={label}>
              <span>{label}</span>
              <strong>{status}</strong>
              {note && <small class="overview-note">{note}</small>}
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
