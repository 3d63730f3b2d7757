// A 23-hour cycle, not `hour12: false`: some engines render midnight as 24:00:00 with the latter.
const DISPLAY_FORMAT = new Intl.DateTimeFormat("zh-CN", {
  year: "numeric",
  month: "numeric",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hourCycle: "h23",
});

export const NOT_RUN_TEXT = "未执行";

/** Display form of a stored ISO 8601 time in the local time zone; "未执行" when there is none. */
export function formatTime(value: string | null | undefined): string {
  if (!value) {
    return NOT_RUN_TEXT;
  }
  const time = new Date(value);
  // Times from the desktop program are passed through unchecked; showing an unreadable one as
  // it is beats taking the whole page down with the formatter's RangeError.
  if (Number.isNaN(time.getTime())) {
    return value;
  }
  return DISPLAY_FORMAT.format(time);
}
