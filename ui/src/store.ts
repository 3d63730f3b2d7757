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
    this.update({ runningTask: key, error: null, countdown: COUNTDOWN_START });
    this.startCountdown();
    const minimum = new Promise<void>((resolve) => setTimeout(resolve, MIN_TASK_MS));

    let delivered: SecurityState | undefined;
    let failure: string | undefined;
    try {
      delivered = await operation();
    } catch (caught) {
      failure = failureText(caught);
    }
    await minimum;

    this.stopCountdown();
    this.update({
      ...(delivered ? { snapshot: delivered, logs: delivered.logs } : {}),
      ...(failure ? { error: failure } : {}),
      runningTask: null,
      countdown: 0,
    });
  }

  private startCountdown(): void {
    this.stopCountdown();
    const start = Date.now();
    this.ticker = setInterval(() => {
      const countdown = countdownAt(Date.now() - start);
      if (countdown !== this.current.countdown) {
        this.update({ countdown });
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
