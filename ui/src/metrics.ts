import type { ItemVerdict, SecurityState, Waived } from "./types";

export type MetricTone = "good" | "warn" | "identity" | "neutral";

export interface Metric {
  label: string;
  value: string;
  tone: MetricTone;
  /** More than the value can say, shown on hover. */
  title?: string;
  /** What the reading could not see, what limits the item, or the waiver that accepts it: on the card. */
  note?: string;
}

/** The card's notes for one item, joined; undefined where there are none. */
function noteOf(state: SecurityState, item: string): string | undefined {
  const texts = (state.readingNotes ?? []).filter((note) => note.item === item).map((note) => note.text);
  return texts.length ? texts.join("；") : undefined;
}

function withNote(metric: Metric, state: SecurityState, item: string): Metric {
  const note = noteOf(state, item);
  return note === undefined
    ? metric
    : { ...metric, note, title: metric.title ? `${metric.title}；${note}` : note };
}

function ratio(done: number, total: number): Metric["value"] {
  return `${done}/${total}`;
}

/**
 * Whether the items meet the baseline, as the service judged them: true, false, or null where the
 * state carries no verdict to read (nothing is judged here).
 */
export function verdictOf(...verdicts: (ItemVerdict | undefined)[]): boolean | null {
  if (verdicts.some((verdict) => verdict === undefined)) {
    return null;
  }
  return verdicts.every((verdict) => verdict!.met);
}

/** The products' verdicts together: every listed product installed. */
export function softwareVerdict(state: SecurityState): boolean | null {
  const software = state.compliance?.software;
  if (!software) {
    return null;
  }
  return verdictOf(...state.softwares.map((entry) => software[entry.name]));
}

/** The remote port alone (the card and the overview leave the rule to the remote view). */
export function remotePortVerdict(state: SecurityState): boolean | null {
  const remote = state.compliance?.remote;
  // A waiver accepts the port where it is.
  return remote ? remote.portMet === true || remote.waived !== undefined : null;
}

function toneOf(verdict: boolean | null): MetricTone {
  return verdict === null ? "neutral" : verdict ? "good" : "warn";
}

/** "不适用：…" where remote desktop cannot be used on the endpoint, null where the item applies. */
export function remoteNotApplicableText(state: SecurityState): string | null {
  return state.remoteDesktopNotApplicable ? `不适用：${state.remoteDesktopNotApplicable}` : null;
}

/** " · 已豁免" and the waiver's words for the card's hover text, where a waiver accepts the item. */
function waivedCard(metric: Metric, waived: Waived[]): Metric {
  if (waived.length === 0) {
    return metric;
  }
  const texts = waived.map((w) => `理由：${w.reason}；批准人：${w.approver}；有效期至 ${w.expires}`);
  return {
    ...metric,
    value: `${metric.value} · 已豁免`,
    title: [metric.title, ...texts.map((text) => `已豁免：${text}（含当日）`)].filter(Boolean).join("\n"),
    note: [metric.note, ...texts].filter(Boolean).join("；"),
  };
}

function remoteMetric(state: SecurityState): Metric {
  // Nothing to move where nothing listens for remote desktop: neither a gap nor a success.
  if (state.remoteDesktopNotApplicable) {
    return { label: "远程端口", value: "不适用", tone: "neutral", title: state.remoteDesktopNotApplicable };
  }
  return {
    label: "远程端口",
    value: String(state.remoteDesktopPort),
    tone: toneOf(remotePortVerdict(state)),
  };
}

/** The five metric cards for a snapshot, in display order. */
export function metricsOf(state: SecurityState): Metric[] {
  const blocked = state.dangerousPorts.filter((entry) => entry.blocked).length;
  const installed = state.softwares.filter((entry) => entry.installed).length;
  const verdicts = state.compliance;
  const one = (verdict: ItemVerdict | undefined): Waived[] => (verdict?.waived ? [verdict.waived] : []);
  const products = state.softwares.flatMap((entry) => one(verdicts?.software[entry.name]));
  return [
    { label: "当前终端", value: state.terminalName, tone: "identity" },
    waivedCard(
      withNote(remoteMetric(state), state, "remote"),
      state.remoteDesktopNotApplicable ? [] : one(verdicts?.remote),
    ),
    waivedCard(
      withNote(
        {
          label: "防火墙状态",
          value: state.firewallEnabled ? "已开启" : "未开启",
          tone: toneOf(verdictOf(verdicts?.firewall)),
        },
        state,
        "firewall",
      ),
      one(verdicts?.firewall),
    ),
    waivedCard(
      withNote(
        {
          label: "危险端口封禁数",
          value: ratio(blocked, state.dangerousPorts.length),
          tone: toneOf(verdictOf(verdicts?.ports)),
        },
        state,
        "ports",
      ),
      Object.values(verdicts?.ports.waivedPorts ?? {}),
    ),
    waivedCard(
      {
        label: "安全软件安装数",
        value: ratio(installed, state.softwares.length),
        tone: toneOf(softwareVerdict(state)),
      },
      products,
    ),
  ];
}
