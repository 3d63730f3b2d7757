import type { SecurityService } from "./service";
import { COUNTDOWN_PERIOD_MS, COUNTDOWN_START, MIN_TASK_MS, countdownAt, failureText } from "./tasks";
import type { TaskOperation } from "./tasks";
import type { ActionLog, ReportFormat, SecurityState } from "./types";

export type ViewKey = "overview" | "remote" | "firewall" | "software" | "logs";

export const LOADING_TEXT = "正在载入系统状态...";

export interface DashboardState {
  view: ViewKey;
  snapshot: SecurityState | null;
  logs: ActionLog[];
  /** Non-empty while the first read (or a retry of it) is under way. */
  loadingText: string;
  /** Why the first read failed, for the failure screen; null once a retry starts. */
  loadError: string | null;
  runningTask: string | null;
  countdown: number;
  /** Whole seconds' worth of milliseconds since the running task started; 0 when idle. */
  elapsedMs: number;
  error: string | null;
  /** The report being exported, while the command runs. */
  exporting: ReportFormat | null;
  /** A success worth telling (where a report was saved), until dismissed or the next action. */
  notice: string | null;
}

/** The notice after an export: what was saved and the full path, for the user to find it. */
export function savedNotice(format: ReportFormat, path: string): string {
  const what = { html: "报表", csv: "操作日志 CSV 表格", xccdf: "XCCDF 检测结果" }[format];
  return `${what}已保存到：${path}`;
}

type Listener = (state: DashboardState) => void;

/**
 * The dashboard's own state and everything that changes it. The components only draw it, so
 * the task runner's timing can be tested without a browser.
 */
export class DashboardStore {
  private current: DashboardState = {
    view: "overview",
    snapshot: null,
    logs: [],
    loadingText: LOADING_TEXT,
    loadError: null,
    runningTask: null,
    countdown: 0,
    elapsedMs: 0,
    error: null,
    exporting: null,
    notice: null,
  };
  private readonly listeners = new Set<Listener>();
  private ticker: ReturnType<typeof setInterval> | undefined;
  private loadStarted = false;

  constructor(readonly service: SecurityService) {}

  get state(): DashboardState {
    return this.current;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /**
   * Reads the state and the log once; a failure of either leaves the failure screen with its
   * reason until `retryLoad`.
   */
  async load(): Promise<void> {
    if (this.loadStarted) {
      return;
    }
    this.loadStarted = true;
    await this.readAll();
  }

  /** The failure screen's retry: reads both again, unless a read is under way or has delivered. */
  async retryLoad(): Promise<void> {
    if (!this.loadStarted || this.current.loadingText || this.current.snapshot) {
      return;
    }
    this.update({ loadingText: LOADING_TEXT, loadError: null });
    await this.readAll();
  }

  private async readAll(): Promise<void> {
    try {
      const [snapshot, logs] = await Promise.all([this.service.inspectState(), this.service.listLogs()]);
      this.update({ snapshot, logs, loadingText: "" });
    } catch (caught) {
      // The reason is the back end's own text (a damaged store, an answer too large), which
      // the command channel has already made safe to show.
      this.update({ loadingText: "", loadError: failureText(caught) });
    }
  }

  selectView(view: ViewKey): void {
    if (view !== this.current.view) {
      this.update({ view });
    }
  }

  /**
   * Runs one remediation under the progress dialog for at least the minimum duration, then
   * shows its result or its failure in one step. One task at a time is the buttons' business.
   */
  async runTask(key: string, operation: TaskOperation): Promise<void> {
    this.update({ runningTask: key, error: null, notice: null, countdown: COUNTDOWN_START, elapsedMs: 0 });
    this.startCountdown();
    const minimum = new Promise<void>((resolve) => setTimeout(resolve, MIN_TASK_MS));

    let delivered: SecurityState | undefined;
    let failure: string | undefined;
    try {
      delivered = await operation();
    } catch (caught) {
      failure = failureText(caught);
      // A failed remediation may still have changed part of the machine, and it has logged
      // its failure: the dashboard must not go on showing the picture from before.
      delivered = await this.service.inspectState().catch(() => undefined);
    }
    await minimum;

    this.stopCountdown();
    this.update({
      ...(delivered ? { snapshot: delivered, logs: delivered.logs } : {}),
      ...(failure ? { error: failure } : {}),
      runningTask: null,
      countdown: 0,
      elapsedMs: 0,
    });
  }

  /**
   * Exports a report through the service, one at a time and never while a task runs: the
   * button shows the export running, then a notice with the saved path or the usual banner.
   */
  async exportReport(format: ReportFormat): Promise<void> {
    const service = this.service;
    if (!service.exportReport || this.current.exporting !== null || this.current.runningTask !== null) {
      return;
    }
    this.update({ exporting: format, error: null, notice: null });
    try {
      const saved = await service.exportReport(format);
      this.update({ exporting: null, notice: savedNotice(saved.format, saved.path) });
    } catch (caught) {
      this.update({ exporting: null, error: failureText(caught) });
    }
  }

  dismissNotice(): void {
    if (this.current.notice !== null) {
      this.update({ notice: null });
    }
  }

  private startCountdown(): void {
    this.stopCountdown();
    const start = Date.now();
    this.ticker = setInterval(() => {
      const elapsed = Date.now() - start;
      const countdown = countdownAt(elapsed);
      // Whole seconds are all the dialog shows, so the page redraws once a second at most.
      const elapsedMs = elapsed - (elapsed % 1000);
      if (countdown !== this.current.countdown || elapsedMs !== this.current.elapsedMs) {
        this.update({ countdown, elapsedMs });
      }
    }, COUNTDOWN_PERIOD_MS);
  }

  private stopCountdown(): void {
    if (this.ticker !== undefined) {
      clearInterval(this.ticker);
      this.ticker = undefined;
    }
  }

  private update(change: Partial<DashboardState>): void {
    this.current = { ...this.current, ...change };
    for (const listener of this.listeners) {
      listener(this.current);
    }
  }
}
