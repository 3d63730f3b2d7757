import { displayText, neutralised } from "./display";
import { commandMethods } from "../generated/contract";
import type { SecurityService } from "./service";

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
  /** Sends one command with its JSON arguments, built by the contract's method for it. */
  async function send<T>(command: string, args: Record<string, unknown>): Promise<T> {
    const target = channel();
    if (!target) {
      throw new Error(NO_CHANNEL_TEXT);
    }
    const started = performance.now();
    try {
      return neutralised(await target.invoke(command, args)) as T;
    } catch (failure) {
      throw asError(failure);
    } finally {
      // Each round trip shows in the web inspector's timeline, and the latency benchmark
      // reads its answer time from the same entry.
      performance.measure(`${MEASURE_PREFIX}${command}`, { start: started });
    }
  }

  return commandMethods(send);
}
