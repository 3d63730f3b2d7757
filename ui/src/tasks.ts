import type { SecurityService } from "./service";
import type { SecurityState } from "./types";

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

const SOFTWARE_TEXTS: TaskTexts = { idle: "执行安装流程", running: "安装执行中" };

const CAPTIONS: Readonly<Record<string, string>> = {
  remote: "正在执行远程端口整改",
  firewall: "正在启用 Windows 防火墙",
  ports: "正在批量封禁危险端口",
  huorong: "正在执行火绒安全软件安装",
  "360": "正在执行 360 安全卫士安装",
};

const FALLBACK_CAPTION = "正在执行系统操作";

export function captionOf(key: string): string {
  return Object.hasOwn(CAPTIONS, key) ? CAPTIONS[key]! : FALLBACK_CAPTION;
}

export function remoteTask(service: SecurityService): TaskSpec {
  return { key: "remote", idle: "执行端口整改", running: "整改执行中", run: () => service.fixRemotePort() };
}

export function firewallTask(service: SecurityService): TaskSpec {
  return {
    key: "firewall",
    idle: "启用防火墙",
    running: "防火墙启用中",
    run: () => service.enableFirewall(),
  };
}

export function portsTask(service: SecurityService): TaskSpec {
  return {
    key: "ports",
    idle: "批量封禁端口",
    running: "端口封禁中",
    run: () => service.blockDangerousPorts(),
  };
}

/** Software tasks are keyed by the product's `name`, whatever product that is. */
export function softwareTask(service: SecurityService, name: string): TaskSpec {
  return { key: name, ...SOFTWARE_TEXTS, run: () => service.installSecuritySoftware(name) };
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
