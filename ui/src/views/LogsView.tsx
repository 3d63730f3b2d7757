import { statusTone } from "../display";
import { formatTime } from "../format";
import type { SecurityService } from "../service";
import type { ActionLog } from "../types";
import { LogCheck } from "./LogCheck";
import { PanelHeader } from "./PanelHeader";

/** `olderCount`: entries older than the ones shown, which the back end leaves out of its answers. */
export function LogsView({
  logs,
  olderCount = 0,
  service,
}: {
  logs: ActionLog[];
  olderCount?: number;
  service?: SecurityService;
}) {
  const verify = service?.verifyLog?.bind(service);
  return (
    <section class="panel-grid">
      <article class="panel wide">
        <PanelHeader title="操作日志" subtitle="展示全部检测、整改、安装留痕，可作为验收与汇报依据。" />
        <LogCheck verify={verify} newestId={logs[0]?.id} />
        <div class="log-list">
          {logs.map((entry) => (
            <div class="log-item" key={entry.id}>
              <div>
                <span class={`badge ${statusTone(entry.status)}`}>{entry.category}</span>
                <strong>{entry.message}</strong>
              </div>
              <time>{formatTime(entry.timestamp)}</time>
            </div>
          ))}
        </div>
        {olderCount > 0 && (
          <p class="log-more">另有 {olderCount} 条更早的记录未显示，可用 ardentis-cli list_logs 按页查看。</p>
        )}
      </article>
    </section>
  );
}
