import type { ComponentChildren } from "preact";

export interface BusyButtonProps {
  /** The button's look, e.g. "primary-button". */
  look: string;
  running: boolean;
  disabled: boolean;
  title?: string;
  onClick: () => void;
  idle: ComponentChildren;
  /** Shown beside a spinner while `running`. */
  busy: string;
}

/** A button whose command takes a while: spinner and running text while it runs. */
export function BusyButton({ look, running, disabled, title, onClick, idle, busy }: BusyButtonProps) {
  return (
    <button
      type="button"
      class={running ? `${look} is-running` : look}
      disabled={disabled}
      title={title}
      onClick={onClick}
    >
      {running ? (
        <>
          <span class="button-spinner" aria-hidden="true" />
          <span>{busy}</span>
        </>
      ) : (
        idle
      )}
    </button>
  );
}
