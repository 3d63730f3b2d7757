import type {
  ActionLog,
  ExportedReport,
  LogVerification,
  ReportFormat,
  SecurityState,
  WaiverRequest,
} from "./types";

/**
 * Everything the dashboard reads or changes goes through this interface, so the in-page
 * simulation and the desktop program's commands can stand in for each other.
 *
 * Every operation delivers asynchronously. A failure rejects with an `Error` whose message is
 * the text to show the user (an implementation that receives bare error texts wraps them).
 */
export interface SecurityService {
  inspectState(): Promise<SecurityState>;
  listLogs(): Promise<ActionLog[]>;
  fixRemotePort(): Promise<SecurityState>;
  enableFirewall(): Promise<SecurityState>;
  blockDangerousPorts(): Promise<SecurityState>;
  /** `name` is the `name` of one of the state's `softwares` entries. */
  installSecuritySoftware(name: string): Promise<SecurityState>;
  /**
   * Recomputes the operation log's hash chain in the back end. Absent where nothing can vouch
   * for a log (the standalone demonstration), and the page then shows the control disabled.
   */
  verifyLog?(): Promise<LogVerification>;
  /**
   * Saves a report into the user's documents folder and tells where. Only the desktop program
   * can: where there is none behind the page (the standalone demonstration) this is absent.
   */
  exportReport?(format: ReportFormat): Promise<ExportedReport>;
  /**
   * Accepts a baseline item (or some high-risk ports) as it is, with a reason, an approver and
   * an expiry date; revokeWaiver ends one by its id. Decisions an administrator takes on the
   * machine's own record: the standalone demonstration has neither.
   */
  addWaiver?(waiver: WaiverRequest): Promise<SecurityState>;
  revokeWaiver?(id: string): Promise<SecurityState>;
  /** Takes back the remediation whose success entry is `entryId`, where the machine allows. */
  undoRemediation?(entryId: string): Promise<SecurityState>;
}
