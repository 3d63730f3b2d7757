import { BusyButton } from "./BusyButton";
import type { TaskSpec } from "./tasks";

export interface TaskControls {
  runningTask: string | null;
  start: (task: TaskSpec) => void;
}

/** A remediation button: disabled while any task runs, spinner and running text on its own. */
export function TaskButton({ task, controls }: { task: TaskSpec; controls: TaskControls }) {
  return (
    <BusyButton
      look="primary-button"
      running={controls.runningTask === task.key}
      disabled={controls.runningTask !== null}
      onClick={() => controls.start(task)}
      idle={task.idle}
      busy={task.running}
    />
  );
}
