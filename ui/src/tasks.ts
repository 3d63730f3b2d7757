import { administrationOf, COMMANDS, remediationOf } from "./commands";
import type { PageMethod } from "./commands";
import { REMEDIATIONS } from "../generated/contract";
import type { RemediationItem } from "../generated/contract";
import type { SecurityService } from "./service";
import type { SecurityState, WaiverRequest } from "./types";

export const MIN_TASK_MS = 10_000;
export const COUNTDOWN_START = 10;
export const COUNTDOWN_PERIOD_MS = 120;
export const DEFAULT_FAILURE_TEXT = "执行失败";

export interface TaskTexts {
  idle: string;
  running: string;
}

export type TaskOperation = () => Promise<SecurityState>;

/** A task button as the views place it: its key, its texts and its operation bound to its argument. */
export interface TaskSpec extends TaskTexts {
  key: string;
  run: TaskOperation;
}

/** A remediation's button texts, as the contract gives them. */
function textsOf(method: PageMethod): TaskTexts {
  const { idle, running } = remediationOf(method);
  return { idle, running };
}

/** The progress dialog's caption of each task key, from every remediation's row. */
const CAPTIONS: Readonly<Record<string, string>> = Object.fromEntries([
  ...COMMANDS.flatMap((row) => Object.entries(row.remediation?.captions ?? {})),
  ...COMMANDS.flatMap((row) =>
    row.administration ? [[row.administration.task, row.administration.caption]] : [],
  ),
]);

const FALLBACK_CAPTION = "正在执行系统操作";

export function captionOf(key: string): string {
  return Object.hasOwn(CAPTIONS, key) ? CAPTIONS[key]! : FALLBACK_CAPTION;
}

/** The items whose remediation takes nothing: one task each, keyed by the item. */
export type PlainItem = {
  [I in RemediationItem]: Parameters<(typeof REMEDIATIONS)[I]["run"]>["length"] extends 1 ? I : never;
}[RemediationItem];

export function remediationTask(service: SecurityService, item: PlainItem): TaskSpec {
  const { method, run } = REMEDIATIONS[item];
  return { key: item, ...textsOf(method), run: () => run(service) };
}

/** Software tasks are keyed by the product's `name`, whatever product that is. */
export function softwareTask(service: SecurityService, name: string): TaskSpec {
  const { method, run } = REMEDIATIONS.software;
  return { key: name, ...textsOf(method), run: () => run(service, name) };
}

/** An administrator's task: a waiver added or revoked, a remediation undone. */
function administered(method: PageMethod, run: TaskOperation): TaskSpec {
  const { task, idle, running } = administrationOf(method);
  return { key: task, idle, running, run };
}

/** Null where the service cannot (the standalone demonstration). */
export function addWaiverTask(service: SecurityService, waiver: WaiverRequest): TaskSpec | null {
  const add = service.addWaiver?.bind(service);
  return add ? administered("addWaiver", () => add(waiver)) : null;
}

export function revokeWaiverTask(service: SecurityService, id: string): TaskSpec | null {
  const revoke = service.revokeWaiver?.bind(service);
  return revoke ? administered("revokeWaiver", () => revoke(id)) : null;
}

export function undoTask(service: SecurityService, entryId: string): TaskSpec | null {
  const undo = service.undoRemediation?.bind(service);
  return undo ? administered("undoRemediation", () => undo(entryId)) : null;
}

/** The button texts of an administrator's operation. */
export function administrationTexts(method: PageMethod): TaskTexts {
  const { idle, running } = administrationOf(method);
  return { idle, running };
}

/** The countdown figure after `elapsedMs` of a task: whole seconds left, never below 1. */
export function countdownAt(elapsedMs: number): number {
  const remaining = Math.max(MIN_TASK_MS - elapsedMs, 0);
  return Math.max(1, Math.ceil(remaining / 1000));
}

/** Whether the dialog has shown its whole countdown and the task is still running. */
export function isWaiting(elapsedMs: number): boolean {
  return elapsedMs >= MIN_TASK_MS;
}

/** "35 秒", "2 分 05 秒": how long a task has been running, for the waiting dialog. */
export function elapsedText(elapsedMs: number): string {
  const seconds = Math.max(0, Math.floor(elapsedMs / 1000));
  if (seconds < 60) {
    return `${seconds} 秒`;
  }
  return `${Math.floor(seconds / 60)} 分 ${String(seconds % 60).padStart(2, "0")} 秒`;
}

/**
 * The banner text for a failed operation. A failure always has a reason on screen: one that
 * carries no text, or only blanks, shows the default text.
 */
export function failureText(failure: unknown): string {
  let message: unknown;
  if (failure instanceof Error) {
    message = failure.message;
  } else if (typeof failure === "object" && failure !== null && "message" in failure) {
    message = (failure as { message: unknown }).message;
  }
  return typeof message === "string" && message.trim() !== "" ? message : DEFAULT_FAILURE_TEXT;
}
