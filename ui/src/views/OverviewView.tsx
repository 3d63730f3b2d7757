import { remoteNotApplicableText } from "../metrics";
import type { SecurityState } from "../types";
import { PanelHeader } from "./PanelHeader";

const ADVICE = [
  "优先整改远程端口到 33899，并补齐入站规则。",
  "统一启用 Windows 防火墙，减少终端暴露面。",
  "批量封禁 445、139、135、23、1433、3306、3389。",
  "补齐火绒与 360 安装记录，形成检查留痕。",
];

export function OverviewView({ state }: { state: SecurityState }) {
  const items: [string, string][] = [
    [
      "远程端口整改目标",
      remoteNotApplicableText(state) ?? (state.remoteDesktopPort === 33899 ? "已达标" : "待整改"),
    ],
    ["防火墙启用状态", state.firewallEnabled ? "已启用" : "待启用"],
    ["危险端口封禁状态", state.dangerousPorts.every((entry) => entry.blocked) ? "已完成" : "待处理"],
    ["安全软件覆盖状态", state.softwares.every((entry) => entry.installed) ? "已覆盖" : "待安装"],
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
          {ADVICE.map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      </article>
    </section>
  );
}
