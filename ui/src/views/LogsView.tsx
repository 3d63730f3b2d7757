import { statusTone } from "../display";
import { BusyButton } from "../BusyButton";
import { formatTime } from "../format";
import type { SecurityService } from "../service";
import type { ActionLog, ReportFormat } from "../types";
import { LogCheck } from "./LogCheck";
import { PanelHeader } from "./PanelHeader";

/** Why the export buttons are disabled where no program is behind the page. */
export const EXPORT_UNAVAILABLE_TEXT = "导出需要在 Ardentis 程序中使用，演示页面无法导出";

const EXPORT_BUTTONS: readonly { format: ReportFormat; idle: string; running: string; look: string }[] = [
  { format: "html", idle: "导出报表", running: "报表导出中", look: "primary-button" },
  { format: "csv", idle: "导出 CSV", running: "CSV 导出中", look: "secondary-button" },
  { format: "xccdf", idle: "导出 XCCDF", running: "XCCDF 导出中", look: "secondary-button" },
];

/** The log view's export buttons, as the dashboard hands them over. */
export interface ReportExport {
  /** False in the standalone demonstration: the buttons show, disabled, and say why. */
  available: boolean;
  /** The export under way, if any. */
  exporting: ReportFormat | null;
  /** Something else holds the page (a task runs). */
  busy: boolean;
  start: (format: ReportFormat) => void;
}

function ExportButtons({ exporter }: { exporter: ReportExport }) {
  const disabled = exporter.busy || exporter.exporting !== null;
  return (
    <div class="panel-actions">
      {EXPORT_BUTTONS.map((button) => (
        <BusyButton
          key={button.format}
          look={button.look}
          running={exporter.exporting === button.format}
          disabled={disabled}
          reason={exporter.available ? undefined : EXPORT_UNAVAILABLE_TEXT}
          onClick={() => exporter.start(button.format)}
          idle={button.idle}
          busy={button.running}
        />
      ))}
    </div>
  );
}

/** Above a log whose entries the service could not vouch for. */
export const LOG_DAMAGE_TITLE = "操作日志库已损坏，以下内容可能不可信";

/**
 * `olderCount`: entries older than the ones shown, which the back end leaves out of its answers.
 * `damage`: why the entries shown may not be trusted, as the service found it.
 */
export function LogsView({
  logs,
  olderCount = 0,
  damage,
  service,
  exporter,
}: {
  logs: ActionLog[];
  olderCount?: number;
  damage?: string;
  service?: SecurityService;
  exporter?: ReportExport;
}) {
  const verify = service?.verifyLog?.bind(service);
  return (
    <section class="panel-grid">
      <article class="panel wide">
        <PanelHeader title="操作日志" subtitle="展示全部检测、整改、安装留痕，可作为验收与汇报依据。">
          {exporter && <ExportButtons exporter={exporter} />}
        </PanelHeader>
        {damage !== undefined && (
          <div class="banner error log-damage" role="alert">
            <strong>{LOG_DAMAGE_TITLE}</strong>
            {damage && <p>{damage}</p>}
          </div>
        )}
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
