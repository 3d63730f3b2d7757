import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef } from "preact/hooks";

export interface BusyButtonProps {
  /** The button's look, e.g. "primary-button". */
  look: string;
  running: boolean;
  /** Disabled for now: its own work or another runs. */
  disabled: boolean;
  /**
   * Why the button cannot be used here at all. It then looks disabled and ignores clicks, but
   * stays reachable by keyboard and tells assistive technology why; the mouse gets the tooltip.
   */
  reason?: string | null;
  onClick: () => void;
  idle: ComponentChildren;
  /** Shown beside a spinner while `running`. */
  busy: string;
}

/** A button whose command takes a while: spinner and running text while it runs. */
export function BusyButton({ look, running, disabled, reason, onClick, idle, busy }: BusyButtonProps) {
  const button = useRef<HTMLButtonElement>(null);
  const reasonId = useId();
  // Disabled while it runs, the button loses the keyboard focus; once its work is over the focus
  // comes back to it, unless the person has put it somewhere else meanwhile.
  const wasRunning = useRef(running);
  useEffect(() => {
    if (wasRunning.current && !running) {
      const focused = document.activeElement;
      if (focused === null || focused === document.body) {
        button.current?.focus();
      }
    }
    wasRunning.current = running;
  }, [running]);
  const unavailable = Boolean(reason) && !disabled;
  return (
    <>
      <button
        ref={button}
        type="button"
        class={running ? `${look} is-running` : look}
        disabled={disabled}
        aria-disabled={unavailable ? "true" : undefined}
        aria-describedby={reason ? reasonId : undefined}
        title={reason ?? undefined}
        onClick={() => {
          if (!reason) {
            onClick();
          }
        }}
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
      {reason && (
        <span id={reasonId} class="visually-hidden">
          {reason}
        </span>
      )}
    </>
  );
}
