// Named imports, so the bundle keeps only the parts the page uses.
import { commands, records } from "../../python_service/ardentis_service/commands.json";
import type { SecurityService } from "./service";

/**
 * The commands as the service script and the desktop program know them, one row each: the name
 * the page sends for each of its operations, the argument it sends with it, and for the
 * remediations their button texts and progress captions. The file lives beside the baseline and
 * is read by the service; the build writes the program's table and the page's service interface
 * (generated/contract.ts) from it.
 */
export type PageMethod = keyof SecurityService;

export interface Remediation {
  item: string;
  check: string;
  action: string;
  idle: string;
  running: string;
  /** By task key: the item's own, or for the install each product's `name`. */
  captions: Readonly<Record<string, string>>;
}

export interface CommandRow {
  command: string;
  method: PageMethod;
  /** `name`: the product key, `format`: the report's format; `none`, `page` and `anchor` send
   * `{}` from the page. */
  argument: "none" | "name" | "page" | "format" | "anchor" | "waiver" | "waiverId" | "entry";
  record: string;
  conversionFault: string;
  remediation?: Remediation;
  /** The waivers: what the command does, its button texts and its progress caption. */
  administration?: Administration;
  /** False where the standalone demonstration cannot offer the operation (optional on the page). */
  simulated?: boolean;
}

export interface Administration {
  action: string;
  /** The task key the page runs it under. */
  task: string;
  idle: string;
  running: string;
  caption: string;
}

export interface RecordShape {
  fields: readonly string[];
  optional: readonly string[];
}

export const COMMANDS = commands as readonly CommandRow[];
/** The records' JSON keys, for the tests that hold the page's records to them. */
export const RECORDS: Readonly<Record<string, RecordShape>> = records;

/** The row of one page operation; every operation of the service has one. */
export function commandOf(method: PageMethod): CommandRow {
  const row = COMMANDS.find((entry) => entry.method === method);
  if (!row) {
    throw new Error(`no command for ${method}`);
  }
  return row;
}

/** The texts of an administrator's operation (waivers, undo). */
export function administrationOf(method: PageMethod): Administration {
  const administration = commandOf(method).administration;
  if (!administration) {
    throw new Error(`${method} is no administration`);
  }
  return administration;
}

/** The remediation texts of one page operation that changes the machine. */
export function remediationOf(method: PageMethod): Remediation {
  const remediation = commandOf(method).remediation;
  if (!remediation) {
    throw new Error(`${method} changes nothing`);
  }
  return remediation;
}
