import { useEffect, useState } from "preact/hooks";
import { BusyButton } from "../BusyButton";
import { failureText } from "../tasks";
import type { LogVerification } from "../types";

export const CHECK_IDLE = "校验日志完整性";
export const CHECK_RUNNING = "正在校验…";
export const CHECK_NEEDS_PROGRAM = "日志完整性校验需要在 Ardentis 程序中使用";

/** The head value as a person can compare it at a glance; the whole value is in the tooltip. */
export function shortHash(hash: string): string {
  return hash.length > 20 ? `${hash.slice(0, 12)}…${hash.slice(-8)}` : hash;
}

type Outcome = { verification: LogVerification } | { failure: string };

function Result({ outcome }: { outcome: Outcome }) {
  if ("failure" in outcome) {
    return (
      <p class="log-check-result error" role="alert">
        日志校验未能完成：{outcome.failure}
      </p>
    );
  }
  const { intact, entryCount, firstMismatchId, headHash } = outcome.verification;
  if (!intact) {
    return (
      <p class="log-check-result error" role="alert">
        日志校验未通过：条目 <code>{firstMismatchId}</code>{" "}
        的内容或位置与完整性链不符，该条及其后的记录在写入后可能被改动过（共 {entryCount} 条记录）。
      </p>
    );
  }
  return (
    <p class="log-check-result success" role="status">
      日志完整：{entryCount} 条记录均与完整性链相符。链首校验值{" "}
      <code title={headHash}>{shortHash(headHash)}</code>
    </p>
  );
}

/**
 * Runs the back end's check of the log on request. `verify` is absent in the standalone
 * demonstration, which has no log worth vouching for: the button is shown disabled there.
 * `newestId` is the newest entry shown; when it changes the result no longer describes the
 * log, so it is cleared.
 */
export function LogCheck({
  verify,
  newestId,
}: {
  verify?: () => Promise<LogVerification>;
  newestId?: string;
}) {
  const [running, setRunning] = useState(false);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  useEffect(() => setOutcome(null), [newestId]);

  async function run() {
    if (!verify) {
      return;
    }
    setRunning(true);
    setOutcome(null);
    try {
      setOutcome({ verification: await verify() });
    } catch (failure) {
      setOutcome({ failure: failureText(failure) });
    } finally {
      setRunning(false);
    }
  }

  return (
    <div class="log-check">
      <BusyButton
        look="secondary-button"
        running={running}
        disabled={running}
        reason={verify ? undefined : CHECK_NEEDS_PROGRAM}
        onClick={() => void run()}
        idle={CHECK_IDLE}
        busy={CHECK_RUNNING}
      />
      {outcome && <Result outcome={outcome} />}
    </div>
  );
}
