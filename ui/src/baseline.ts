import data from "../../python_service/ardentis_service/baseline.json";
import type { ComplianceVerdicts, PortStatus, SoftwareStatus } from "./types";

/**
 * The baseline the simulation starts from and the texts its log records. They come from the
 * same file as the service script's catalogue, so the demonstration and the program show the
 * same ports, products and messages.
 */
export interface Baseline {
  terminalName: string;
  remoteDesktopPort: number;
  targetRemoteDesktopPort: number;
  dangerousPorts: readonly Omit<PortStatus, "blocked">[];
  softwares: readonly Pick<SoftwareStatus, "name" | "label" | "source">[];
  /**
   * The service's verdicts on the starting state (nothing remediated yet), kept beside it so the
   * simulation never judges; the service's tests hold them to its own judgement.
   */
  compliance: ComplianceVerdicts;
  bootstrap: { id: string; category: string; status: string; message: string };
  /**
   * Each remediation's log texts, under its page operation's name, and its undo's confirmation
   * (`undo`, where the service can take it back). `unchanged`: the move asked for where there is
   * nothing to move (the port twice, as %d); `refusedWhileRemoteListens`: remote desktop's port,
   * then the target port, as %d. Typed as the file has them, so a new remediation's texts need no
   * line here.
   */
  remediations: (typeof data)["remediations"];
}

export const BASELINE: Baseline = data;
