import type { ComponentChildren } from "preact";
import type { TaskControls } from "../TaskButton";
import type { SecurityService } from "../service";
import type { SecurityState } from "../types";

/** What a view with task buttons is drawn from. */
export interface TaskViewProps {
  state: SecurityState;
  service: SecurityService;
  controls: TaskControls;
}

export function PanelHeader({
  title,
  subtitle,
  children,
}: {
  title: string;
  subtitle: string;
  children?: ComponentChildren;
}) {
  return (
    <div class="panel-header">
      <div>
        <h2>{title}</h2>
        <p>{subtitle}</p>
      </div>
      {children}
    </div>
  );
}

/** Label and value on one line: no whitespace may come between them. */
export function DetailCard({
  label,
  value,
  large,
}: {
  label: string;
  value: string | number;
  large?: boolean;
}) {
  return (
    <div class={large ? "detail-card large" : "detail-card"}>
      <span>{label}</span>
      <strong>{value}</strong>
    </div>
  );
}
