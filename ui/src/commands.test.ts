import { describe, expect, it } from "vitest";
import { COMMANDS, RECORDS } from "./commands";
import { createNativeService } from "./nativeService";
import { createSimulatedService } from "./simulatedService";

describe("the command contract", () => {
  it("names every operation of both services, and only those", () => {
    const methods: string[] = COMMANDS.map((row) => row.method).sort();
    expect(Object.keys(createNativeService(() => undefined)).sort()).toEqual(methods);
    // The standalone demonstration has no log check, no report and no waivers: those are optional.
    const simulated = Object.keys(createSimulatedService());
    expect(simulated.filter((method) => !methods.includes(method))).toEqual([]);
    expect(methods.filter((method) => !simulated.includes(method))).toEqual([
      "addWaiver",
      "exportReport",
      "revokeWaiver",
      "undoRemediation",
      "verifyLog",
    ]);
  });

  it("gives the records the simulation answers with their fields", async () => {
    const state = await createSimulatedService().inspectState();
    const shapes: [string, object][] = [
      ["SecurityState", state],
      ["PortStatus", state.dangerousPorts[0]!],
      ["SoftwareStatus", state.softwares[0]!],
      ["ActionLog", state.logs[0]!],
    ];
    for (const [name, value] of shapes) {
      const { fields, optional } = RECORDS[name]!;
      const keys = Object.keys(value);
      expect(
        keys.filter((key) => !optional.includes(key)),
        name,
      ).toEqual(fields);
    }
  });
});
