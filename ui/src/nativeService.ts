import { commandOf } from "./commands";
import type { PageMethod } from "./commands";
import { displayText, neutralised } from "./display";
import type { SecurityService } from "./service";
import type {
  ActionLog,
  ExportedReport,
  LogVerification,
  ReportFormat,
  SecurityState,
  WaiverRequest,
} from "./types";

/** The desktop program's page-to-native command channel, as its start-up script installs it. */
export interface CommandChannel {
  /** Resolves with the command's JSON answer; rejects with the error text as a plain string. */
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __ARDENTIS__?: CommandChannel;
  }
}

/** Only seen when the page runs outside the desktop program, where every read fails at once. */
export const NO_CHANNEL_TEXT = "未连接到桌面程序的命令通道。";

/** Names the performance entry of each command's round trip: the prefix and the command name. */
export const MEASURE_PREFIX = "ardentis:";

/**
 * The channel rejects with a bare string, which the task runner would report only as a
 * generic failure: an `Error` carrying the same text keeps the back end's reason word for word.
 */
function asError(failure: unknown): unknown {
  return typeof failure === "string" ? new Error(displayText(failure)) : failure;
}

function windowChannel(): CommandChannel | undefined {
  return typeof window === "undefined" ? undefined : window.__ARDENTIS__;
}

/**
 * The security service of the desktop program: every operation is one command of its back end,
 * which runs the service script and answers with the same records as the in-page simulation.
 * The channel is looked up at each call, so a page opened without it fails its first read.
 */
export function createNativeService(
  channel: () => CommandChannel | undefined = windowChannel,
): SecurityService {
  /** Sends the command of the page operation `method`, with its one argument where it has one. */
  async function call<T>(method: PageMethod, argument?: string | object): Promise<T> {
    const target = channel();
    if (!target) {
      throw new Error(NO_CHANNEL_TEXT);
    }
    const row = commandOf(method);
    // An object argument (a waiver) is the command's whole argument object.
    const args: Record<string, unknown> =
      argument === undefined
        ? {}
        : typeof argument === "object"
          ? { ...argument }
          : { [row.argument]: argument };
    const started = performance.now();
    try {
      return neutralised(await target.invoke(row.command, args)) as T;
    } catch (failure) {
      throw asError(failure);
    } finally {
      // Each round trip shows in the web inspector's timeline, and the latency benchmark
      // reads its answer time from the same entry.
      performance.measure(`${MEASURE_PREFIX}${row.command}`, { start: started });
    }
  }

  return {
    inspectState: () => call<SecurityState>("inspectState"),
    listLogs: () => call<ActionLog[]>("listLogs"),
    fixRemotePort: () => call<SecurityState>("fixRemotePort"),
    enableFirewall: () => call<SecurityState>("enableFirewall"),
    blockDangerousPorts: () => call<SecurityState>("blockDangerousPorts"),
    installSecuritySoftware: (name: string) => call<SecurityState>("installSecuritySoftware", name),
    verifyLog: () => call<LogVerification>("verifyLog"),
    exportReport: (format: ReportFormat) => call<ExportedReport>("exportReport", format),
    addWaiver: (waiver: WaiverRequest) => call<SecurityState>("addWaiver", waiver),
    revokeWaiver: (id: string) => call<SecurityState>("revokeWaiver", { waiver: id }),
    undoRemediation: (entryId: string) => call<SecurityState>("undoRemediation", { entry: entryId }),
  };
}
