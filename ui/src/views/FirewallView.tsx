import { TaskButton } from "../TaskButton";
import { remediationTask } from "../tasks";
import { DetailCard, PanelHeader } from "./PanelHeader";
import type { TaskViewProps } from "./PanelHeader";
import { portWaiver, WAIVED_TEXT, WaiverSection, waivedText } from "./Waivers";

export function FirewallView({ state, service, controls }: TaskViewProps) {
  return (
    <section class="panel-grid">
      <article class="panel">
        <PanelHeader title="防火墙管理" subtitle="自动检测并启用 Windows 防火墙。">
          <TaskButton task={remediationTask(service, "firewall")} controls={controls} />
        </PanelHeader>
        <DetailCard label="当前状态" value={state.firewallEnabled ? "已开启" : "未开启"} large />
        <WaiverSection state={state} item="firewall" service={service} controls={controls} />
      </article>
      <article class="panel wide">
        <PanelHeader title="危险端口封禁" subtitle="批量治理高危端口，降低攻击面。">
          <TaskButton task={remediationTask(service, "ports")} controls={controls} />
        </PanelHeader>
        <div class="table-shell">
          <table>
            <thead>
              <tr>
                <th>端口</th>
                <th>风险说明</th>
                <th>当前状态</th>
              </tr>
            </thead>
            <tbody>
              {state.dangerousPorts.map((entry) => (
                <tr key={entry.port}>
                  <td>{entry.port}</td>
                  <td>{entry.risk}</td>
                  <td>
                    <PortBadge state={state} port={entry.port} blocked={entry.blocked} />
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
        <WaiverSection state={state} item="ports" service={service} controls={controls} />
      </article>
    </section>
  );
}

/** A port a waiver keeps open has a badge of its own, which says by which waiver. */
function PortBadge({
  state,
  port,
  blocked,
}: {
  state: TaskViewProps["state"];
  port: number;
  blocked: boolean;
}) {
  if (blocked) {
    return <span class="badge success">已封禁</span>;
  }
  const waived = portWaiver(state, port);
  if (waived) {
    return (
      <span class="badge info waived" title={waivedText(waived)}>
        {WAIVED_TEXT}
      </span>
    );
  }
  return <span class="badge warning">未封禁</span>;
}
