import { describe, expect, it } from "vitest";
import { displayText, neutralised, statusTone } from "./display";

describe("statusTone", () => {
  it.each([
    ["success", "success"],
    ["warning", "warning"],
    ["error", "error"],
    ["info", "info"],
    ["", "neutral"],
    ["Success", "neutral"],
    ["success evil-class", "neutral"],
    ["constructor", "neutral"],
    ["__proto__", "neutral"],
  ])("maps %j to %s", (status, tone) => {
    expect(statusTone(status)).toBe(tone);
  });
});

describe("displayText", () => {
  it.each([
    ["plain text", "端口 33899 已放行", "端口 33899 已放行"],
    ["right-to-left override", "invoice\u202Egpj.exe", "invoicegpj.exe"],
    ["embeddings and pop", "\u202Aa\u202Bb\u202Cc\u202Dd", "abcd"],
    ["isolates", "\u2066x\u2067y\u2068z\u2069", "xyz"],
    ["marks stay", "a\u200Eb\u200Fc", "a\u200Eb\u200Fc"],
  ])("cleans %s", (_, input, expected) => {
    expect(displayText(input)).toBe(expected);
  });

  it("cleans every string of a record, keys and other values untouched", () => {
    const value = {
      terminalName: "PC\u202E01",
      remoteDesktopPort: 3389,
      logs: [{ id: "1", message: "\u2067m\u2069", status: "info" }],
      lastActionAt: null,
      "\u202Ekey": true,
    };
    expect(neutralised(value)).toEqual({
      terminalName: "PC01",
      remoteDesktopPort: 3389,
      logs: [{ id: "1", message: "m", status: "info" }],
      lastActionAt: null,
      "\u202Ekey": true,
    });
  });
});
