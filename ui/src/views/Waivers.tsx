import { useState } from "preact/hooks";
import { TaskButton } from "../TaskButton";
import type { TaskControls } from "../TaskButton";
import { addWaiverTask, revokeWaiverTask } from "../tasks";
import type { SecurityService } from "../service";
import type { ItemVerdict, SecurityState, Waived, Waiver, WaiverItem } from "../types";

export const WAIVED_TEXT = "已豁免";

/** "理由：…；批准人：…；有效期至 …": what the page says of a waiver wherever it shows one. */
export function waivedText(waived: Waived): string {
  return `理由：${waived.reason}；批准人：${waived.approver}；有效期至 ${waived.expires}（含当日）`;
}

/** The verdict of an item: the product's for `software`. */
function verdictOf(state: SecurityState, item: WaiverItem, name?: string): ItemVerdict | undefined {
  const verdicts = state.compliance;
  if (!verdicts) {
    return undefined;
  }
  return item === "software" ? verdicts.software[name ?? ""] : verdicts[item];
}

/** The waiver that accepts an item as it is, as the service judged it; null when none does. */
export function itemWaiver(state: SecurityState, item: WaiverItem, name?: string): Waived | null {
  return verdictOf(state, item, name)?.waived ?? null;
}

/** The waiver that keeps one high-risk port open, or null. */
export function portWaiver(state: SecurityState, port: number): Waived | null {
  return state.compliance?.ports.waivedPorts?.[String(port)] ?? null;
}

/** The local date, YYYY-MM-DD, `days` from today: a waiver's last day is the machine's date. */
export function localDate(days = 0, now: Date = new Date()): string {
  const day = new Date(now.getFullYear(), now.getMonth(), now.getDate() + days);
  const pad = (value: number) => String(value).padStart(2, "0");
  return `${day.getFullYear()}-${pad(day.getMonth() + 1)}-${pad(day.getDate())}`;
}

export function WaivedNote({ waived, label }: { waived: Waived; label?: string }) {
  return (
    <p class="panel-note waived" data-waiver={waived.id}>
      <span class="badge info">{WAIVED_TEXT}</span>
      {label ? `${label}：` : ""}
      {waivedText(waived)}（{waived.id}）
    </p>
  );
}

interface WaiverProps {
  state: SecurityState;
  item: WaiverItem;
  /** The product key, for `software`. */
  name?: string;
  service: SecurityService;
  controls: TaskControls;
}

/**
 * The waivers of one baseline item in its view: each one in force with its revoke button, and
 * the small form that asks for one (for the ports item, for the ports not blocked yet).
 */
export function WaiverSection({ state, item, name, service, controls }: WaiverProps) {
  const waivers: Waiver[] = (state.waivers ?? []).filter(
    (waiver) => waiver.item === item && (item !== "software" || waiver.name === name),
  );
  const canAdd = service.addWaiver !== undefined;
  const waivable =
    item === "ports"
      ? state.dangerousPorts
          .filter((entry) => portWaiver(state, entry.port) === null)
          .map((entry) => entry.port)
      : [];
  const open = item === "ports" ? waivable.length > 0 : waivers.length === 0;
  return (
    <div class="waiver-section">
      {waivers.map((waiver) => {
        const revoke = revokeWaiverTask(service, waiver.id);
        return (
          <div class="waiver-item" key={waiver.id}>
            <WaivedNote
              waived={waiver}
              label={waiver.ports ? `端口 ${waiver.ports.join("、")}` : undefined}
            />
            {revoke && <TaskButton task={revoke} controls={controls} look="secondary-button" />}
          </div>
        );
      })}
      {canAdd && open && (
        // Drawn afresh once a waiver of the item is added or revoked: the form starts empty again.
        <WaiverForm
          key={waivers.length}
          item={item}
          name={name}
          ports={waivable}
          service={service}
          controls={controls}
        />
      )}
    </div>
  );
}

function WaiverForm({
  item,
  name,
  ports,
  service,
  controls,
}: {
  item: WaiverItem;
  name?: string;
  ports: number[];
  service: SecurityService;
  controls: TaskControls;
}) {
  const [reason, setReason] = useState("");
  const [approver, setApprover] = useState("");
  const [expires, setExpires] = useState(localDate(30));
  const [chosen, setChosen] = useState<number[]>([]);
  const request = {
    item,
    // Only ports still offered: one waived meanwhile is no longer a choice.
    ...(item === "ports" ? { ports: chosen.filter((port) => ports.includes(port)) } : {}),
    ...(item === "software" && name !== undefined ? { name } : {}),
    reason: reason.trim(),
    approver: approver.trim(),
    expires,
  };
  const missing =
    request.reason === "" ||
    request.approver === "" ||
    expires === "" ||
    (item === "ports" && request.ports!.length === 0);
  const task = addWaiverTask(service, request);
  return (
    <details class="waiver-form">
      <summary>申请基线豁免（需填写理由、批准人与到期日期）</summary>
      {item === "ports" && (
        <fieldset class="waiver-ports">
          <legend>保留不封禁的端口</legend>
          {ports.map((port) => (
            <label key={port}>
              <input
                type="checkbox"
                checked={chosen.includes(port)}
                onChange={(event) => {
                  const on = (event.target as HTMLInputElement).checked;
                  setChosen(on ? [...chosen, port].sort((a, b) => a - b) : chosen.filter((p) => p !== port));
                }}
              />
              {port}
            </label>
          ))}
        </fieldset>
      )}
      <label>
        <span>豁免理由</span>
        <input
          type="text"
          maxLength={200}
          value={reason}
          placeholder="如：部门文件共享需要 445 端口"
          onInput={(event) => setReason((event.target as HTMLInputElement).value)}
        />
      </label>
      <label>
        <span>批准人</span>
        <input
          type="text"
          maxLength={200}
          value={approver}
          onInput={(event) => setApprover((event.target as HTMLInputElement).value)}
        />
      </label>
      <label>
        <span>有效期至</span>
        <input
          type="date"
          value={expires}
          min={localDate(0)}
          max={localDate(365)}
          onInput={(event) => setExpires((event.target as HTMLInputElement).value)}
        />
      </label>
      {task && (
        <TaskButton
          task={task}
          controls={controls}
          unavailable={
            missing ? "请填写理由、批准人和到期日期" + (item === "ports" ? "，并选择端口" : "") : null
          }
        />
      )}
    </details>
  );
}
