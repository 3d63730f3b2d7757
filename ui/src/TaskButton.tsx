import { BusyButton } from "./BusyButton";
import type { TaskSpec } from "./tasks";

export interface TaskControls {
  runningTask: string | null;
  start: (task: TaskSpec) => void;
}

/**
 * A remediation button: disabled while any task runs, spinner and running text on its own.
 * `unavailable` says why the remediation cannot apply: the button stays unusable, saying so.
 */
export function TaskButton({
  task,
  controls,
  unavailable,
  look = "primary-button",
}: {
  task: TaskSpec;
  controls: TaskControls;
  unavailable?: string | null;
  look?: string;
}) {
  return (
    <BusyButton
      look={look}
      running={controls.runningTask === task.key}
      disabled={controls.runningTask !== null}
      reason={unavailable}
      onClick={() => controls.start(task)}
      idle={task.idle}
      busy={task.running}
    />
  );
}
