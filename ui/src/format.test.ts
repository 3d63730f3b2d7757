import { describe, expect, it } from "vitest";
import { formatTime } from "./format";

// Built from local wall-clock parts so the expectations hold in any time zone.
const local = (...parts: [number, number, number, number, number, number]) =>
  new Date(...parts).toISOString();

describe("formatTime", () => {
  it.each([
    ["no value", null, "未执行"],
    ["an absent value", undefined, "未执行"],
    ["an empty text", "", "未执行"],
    ["an afternoon time", local(2026, 11, 15, 14, 5, 9), "2026/12/15 14:05:09"],
    ["a morning time", local(2026, 2, 1, 9, 0, 0), "2026/3/1 09:00:00"],
    ["midnight, which must not read 24", local(2026, 0, 5, 0, 0, 7), "2026/1/5 00:00:07"],
    ["the last second of a day", local(2026, 11, 31, 23, 59, 59), "2026/12/31 23:59:59"],
    ["an unreadable text, shown as it is", "yesterday", "yesterday"],
  ])("shows %s", (_, value, expected) => {
    expect(formatTime(value)).toBe(expected);
  });
});
