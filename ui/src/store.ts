import type { SecurityService } from "./service";
import { COUNTDOWN_PERIOD_MS, COUNTDOWN_START, MIN_TASK_MS, countdownAt, failureText } from "./tasks";
import type { TaskOperation } from "./tasks";
import type { ActionLog, SecurityState } from "./types";

export type ViewKey = "overview" | "remote" | "firewall" | "software" | "logs";

export const LOADING_TEXT = "正在载入系统状态...";

export interface DashboardState {
  view: ViewKey;
  snapshot: SecurityState | null;
  logs: ActionLog[];
  /** Non-empty while the first read is under way. */
  loadingText: string;
  runningTask: string | null;
  countdown: number;
  /** Whole seconds' worth of milliseconds since the running task started; 0 when idle. */
  elapsedMs: number;
  error: string | null;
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
    runningTask: null,
    countdown: 0,
    elapsedMs: 0,
    error: null,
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

  /** Reads the state and the log once; a failure of either leaves the failure screen for good. */
  async load(): Promise<void> {
    if (this.loadStarted) {
      return;
    }
    this.loadStarted = true;
    try {
      const [snapshot, logs] = await Promise.all([this.service.inspectState(), this.service.listLogs()]);
      this.update({ snapshot, logs, loadingText: "" });
    } catch {
      this.update({ loadingText: "" });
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
    this.update({ runningTask: key, error: null, countdown: COUNTDOWN_START, elapsedMs: 0 });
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
