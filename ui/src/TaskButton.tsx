import type { TaskSpec } from "./tasks";

export interface TaskControls {
  runningTask: string | null;
  start: (task: TaskSpec) => void;
}

/** A remediation button: disabled while any task runs, spinner and running text on its own. */
export function TaskButton({ task, controls }: { task: TaskSpec; controls: TaskControls }) {
  const running = controls.runningTask === task.key;
  return (
    <button
      type="button"
      class={running ? "primary-button is-running" : "primary-button"}
      disabled={controls.runningTask !== null}
      onClick={() => controls.start(task)}
    >
      {running ? (
        <>
          <span class="button-spinner" aria-hidden="true" />
          <span>{task.running}</span>
        </>
      ) : (
        task.idle
      )}
    </button>
  );
}
