import type { SecurityState } from "./types";

export type MetricTone = "good" | "warn" | "identity" | "neutral";

export interface Metric {
  label: string;
  value: string;
  tone: MetricTone;
  /** More than the value can say, shown on hover. */
  title?: string;
}

// The card is good only on the governed port itself, not on whatever target the state names.
const GOVERNED_REMOTE_PORT = 33899;

function ratio(done: number, total: number): Metric["value"] {
  return `${done}/${total}`;
}

/** "不适用：…" where remote desktop cannot be used on the endpoint, null where the item applies. */
export function remoteNotApplicableText(state: SecurityState): string | null {
  return state.remoteDesktopNotApplicable ? `不适用：${state.remoteDesktopNotApplicable}` : null;
}

function remoteMetric(state: SecurityState): Metric {
  // Nothing to move where nothing listens for remote desktop: neither a gap nor a success.
  if (state.remoteDesktopNotApplicable) {
    return { label: "远程端口", value: "不适用", tone: "neutral", title: state.remoteDesktopNotApplicable };
  }
  return {
    label: "远程端口",
    value: String(state.remoteDesktopPort),
    tone: state.remoteDesktopPort === GOVERNED_REMOTE_PORT ? "good" : "warn",
  };
}

/** The five metric cards for a snapshot, in display order. */
export function metricsOf(state: SecurityState): Metric[] {
  const blocked = state.dangerousPorts.filter((entry) => entry.blocked).length;
  const ports = state.dangerousPorts.length;
  const installed = state.softwares.filter((entry) => entry.installed).length;
  const products = state.softwares.length;
  return [
    { label: "当前终端", value: state.terminalName, tone: "identity" },
    remoteMetric(state),
    {
      label: "防火墙状态",
      value: state.firewallEnabled ? "已开启" : "未开启",
      tone: state.firewallEnabled ? "good" : "warn",
    },
    { label: "危险端口封禁数", value: ratio(blocked, ports), tone: blocked === ports ? "good" : "warn" },
    {
      label: "安全软件安装数",
      value: ratio(installed, products),
      tone: installed === products ? "good" : "warn",
    },
  ];
}
