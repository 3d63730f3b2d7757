/**
 * Text from the back end comes from the service script, which may quote whatever the machine
 * holds (a registry value, an installer's output). Bidirectional embedding, override and
 * isolate controls in such text could make it read differently from what it says, so they are
 * removed before anything is shown; the marks (LRM, RLM, ALM) can't reorder text and stay.
 */
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

export function displayText(text: string): string {
  return text.replace(BIDI_CONTROLS, "");
}

/** A copy of a JSON value with `displayText` applied to every string in it. */
export function neutralised<T>(value: T): T {
  if (typeof value === "string") {
    return displayText(value) as T;
  }
  if (Array.isArray(value)) {
    return value.map((item: unknown) => neutralised(item)) as T;
  }
  if (value !== null && typeof value === "object") {
    const copy: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value)) {
      copy[key] = neutralised(item);
    }
    return copy as T;
  }
  return value;
}

export type StatusTone = "success" | "warning" | "error" | "info" | "neutral";

const STATUS_TONES: Readonly<Record<string, StatusTone>> = {
  success: "success",
  warning: "warning",
  error: "error",
  info: "info",
};

/** The badge tone of a log entry's status; any status not in the table reads neutral. */
export function statusTone(status: string): StatusTone {
  return Object.hasOwn(STATUS_TONES, status) ? STATUS_TONES[status] : "neutral";
}
