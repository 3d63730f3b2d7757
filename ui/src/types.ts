/** One high-risk port under governance. */
export interface PortStatus {
  port: number;
  blocked: boolean;
  risk: string;
}

/** One security product the user can install. */
export interface SoftwareStatus {
  name: string;
  label: string;
  installed: boolean;
  source: string;
  lastActionAt: string | null;
}

/** One entry of the operation log. */
export interface ActionLog {
  id: string;
  timestamp: string;
  category: string;
  status: string;
  message: string;
}

/**
 * The back end's check of the operation log's hash chain. `firstMismatchId` names the oldest
 * entry whose content or place no longer matches, and is null exactly when `intact`; `headHash`
 * is the chain value of the newest entry as the log now stands (64 hex digits).
 */
export interface LogVerification {
  intact: boolean;
  entryCount: number;
  firstMismatchId: string | null;
  headHash: string;
  /** Only when an anchor (a head kept outside the machine) was given; the page sends none. */
  anchor?: LogAnchor;
}

/** An entry and its chain value as a collector kept them, checked against the log. */
export interface LogAnchor {
  id: string;
  value: string;
  found: boolean;
  holds: boolean;
}

/** What `exportReport` writes: the printable report, or the operation log as a table. */
export type ReportFormat = "html" | "csv" | "xccdf";

/** Where the desktop program saved an exported report. */
export interface ExportedReport {
  format: ReportFormat;
  /** The file's full path on the endpoint. */
  path: string;
}

/**
 * The service's verdict on one baseline item. Only the remote desktop item adds `portMet` (the
 * port alone is the target, whatever the rule) and `notApplicable` (remote desktop cannot be
 * used there, so the item is met).
 */
export interface ItemVerdict {
  met: boolean;
  portMet?: boolean;
  notApplicable?: boolean;
  /** The waiver that accepts the item as it is (it is then met). */
  waived?: Waived;
  /** The high-risk ports item only: each port a waiver keeps open, by port number as text. */
  waivedPorts?: Record<string, Waived>;
}

/** Which waiver accepts an item, why, who approved it and its last day (YYYY-MM-DD, local). */
export interface Waived {
  id: string;
  reason: string;
  approver: string;
  expires: string;
}

/** A baseline item a waiver covers: the ports item names its ports, the software item its product. */
export type WaiverItem = "remote" | "firewall" | "ports" | "software";

/** One waiver in force on the endpoint. */
export interface Waiver extends Waived {
  item: WaiverItem;
  ports?: number[];
  name?: string;
}

/** What `addWaiver` asks for; the service gives the waiver its id. */
export interface WaiverRequest {
  item: WaiverItem;
  ports?: number[];
  name?: string;
  reason: string;
  approver: string;
  expires: string;
}

/** Whether each item meets the baseline, judged once by the service; products by name. */
export interface ComplianceVerdicts {
  remote: ItemVerdict;
  firewall: ItemVerdict;
  ports: ItemVerdict;
  software: Record<string, ItemVerdict>;
}

/** Something the reading could not see, or that limits an item, for the card of that item. */
export interface ReadingNote {
  item: "remote" | "firewall" | "ports" | string;
  text: string;
}

/** The security snapshot of the endpoint, in the same JSON shape the desktop commands answer with. */
export interface SecurityState {
  terminalName: string;
  remoteDesktopPort: number;
  targetRemoteDesktopPort: number;
  remoteDesktopRuleReady: boolean;
  firewallEnabled: boolean;
  dangerousPorts: PortStatus[];
  softwares: SoftwareStatus[];
  logs: ActionLog[];
  lastScanAt: string;
  /** Entries of the operation log older than those in `logs`; absent when there are none. */
  olderLogCount?: number;
  /**
   * Why the remote desktop item does not apply on this endpoint (remote desktop switched off, no
   * host on this edition, no service); absent where it applies. The simulation never sets it.
   */
  remoteDesktopNotApplicable?: string;
  /** The waivers in force; absent when there are none. */
  waivers?: Waiver[];
  /** The service's verdicts; absent from a service that does not judge, and then nothing is judged. */
  compliance?: ComplianceVerdicts;
  /**
   * Why the entries in `logs` may not be trusted (one no longer matches the log's chain, or the
   * chain cannot be read); absent where they are sound. The simulation never sets it.
   */
  logDamage?: string;
  /**
   * What the reading could not see (a part the user may not read, "需要管理员权限读取…") or what
   * limits an item (a profile whose firewall is off); absent when there is none.
   */
  readingNotes?: ReadingNote[];
}
