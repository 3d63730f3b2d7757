import { useState } from "preact/hooks";
import { BASELINE } from "../baseline";
import { statusTone } from "../display";
import { BusyButton } from "../BusyButton";
import type { TaskControls } from "../TaskButton";
import { undoTask } from "../tasks";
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

/** What an undo of each remediation changes, for its confirmation, by the remediation's category. */
export const UNDO_EFFECTS: Readonly<Record<string, string>> = Object.fromEntries(
  Object.values(BASELINE.remediations).flatMap((texts) =>
    "undo" in texts ? [[texts.category, texts.undo]] : [],
  ),
);

export const UNDO_LABEL = "撤销";

/** The record the remediation's start entry holds ("变更前：…"): the start is the next older entry. */
function recordOf(logs: ActionLog[], index: number): string | null {
  const start = logs[index + 1];
  if (!start || start.category !== logs[index]!.category || start.status !== "info") {
    return null;
  }
  const at = start.message.indexOf("变更前：");
  return at < 0 ? null : start.message.slice(at);
}

function UndoConfirmation({
  entry,
  record,
  onCancel,
  onConfirm,
}: {
  entry: ActionLog;
  record: string | null;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <div class="action-modal-overlay" role="dialog" aria-modal="true" aria-labelledby="undo-title">
      <div class="action-modal confirm-modal">
        <p class="action-modal-eyebrow">撤销整改</p>
        <h3 id="undo-title">确认撤销“{entry.category}”？</h3>
        <p class="action-modal-text">{UNDO_EFFECTS[entry.category]}</p>
        {record && <p class="confirm-record">{record}</p>}
        <p class="confirm-note">
          若本机在此次整改后已被改动，撤销会被拒绝且不做任何更改。撤销本身会记入操作日志。
        </p>
        <div class="panel-actions">
          <button type="button" class="secondary-button" onClick={onCancel}>
            取消
          </button>
          <button type="button" class="primary-button" onClick={onConfirm}>
            确认撤销
          </button>
        </div>
      </div>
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
  controls,
}: {
  logs: ActionLog[];
  olderCount?: number;
  damage?: string;
  service?: SecurityService;
  exporter?: ReportExport;
  /** Where undo is possible (the desktop program): the task runner. */
  controls?: TaskControls;
}) {
  const verify = service?.verifyLog?.bind(service);
  const [asked, setAsked] = useState<number | null>(null);
  const canUndo = controls !== undefined && service?.undoRemediation !== undefined;
  const askedEntry = asked === null ? undefined : logs[asked];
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
          {logs.map((entry, index) => (
            <div class="log-item" key={entry.id}>
              <div>
                <span class={`badge ${statusTone(entry.status)}`}>{entry.category}</span>
                <strong>{entry.message}</strong>
              </div>
              <time>{formatTime(entry.timestamp)}</time>
              {canUndo && entry.status === "success" && Object.hasOwn(UNDO_EFFECTS, entry.category) && (
                <button
                  type="button"
                  class="secondary-button undo-button"
                  disabled={controls!.runningTask !== null}
                  onClick={() => setAsked(index)}
                >
                  {UNDO_LABEL}
                </button>
              )}
            </div>
          ))}
        </div>
        {olderCount > 0 && (
          <p class="log-more">另有 {olderCount} 条更早的记录未显示，可用 ardentis-cli list_logs 按页查看。</p>
        )}
      </article>
      {askedEntry && (
        <UndoConfirmation
          entry={askedEntry}
          record={recordOf(logs, asked!)}
          onCancel={() => setAsked(null)}
          onConfirm={() => {
            setAsked(null);
            const task = undoTask(service!, askedEntry.id);
            if (task) {
              controls!.start(task);
            }
          }}
        />
      )}
    </section>
  );
}
