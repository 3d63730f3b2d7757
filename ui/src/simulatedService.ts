import { BASELINE } from "./baseline";
import type { SecurityService } from "./service";
import type { ActionLog, SecurityState } from "./types";

export interface SimulatedServiceOptions {
  /** Milliseconds since the Unix epoch; defaults to the page clock. */
  now?: () => number;
  /** A fraction in [0, 1); defaults to `Math.random`. */
  random?: () => number;
}

/** Deep copy through the JSON form, so callers can never reach the held state. */
function copyOf<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

/**
 * The in-page security service: holds one state from the baseline for the life of the page,
 * changes it at the moment of each call and delivers copies asynchronously.
 */
export function createSimulatedService(options: SimulatedServiceOptions = {}): SecurityService {
  const now = options.now ?? (() => Date.now());
  const random = options.random ?? Math.random;
  const isoNow = () => new Date(now()).toISOString();
  // Built here rather than when the module loads, so a page built without the simulation
  // leaves the module, and the baseline with it, out of its bundle.
  const TEXTS = BASELINE.remediations;
  const PRODUCT_NAMES: Readonly<Record<string, string>> = Object.fromEntries(
    BASELINE.softwares.map((entry) => [entry.name, entry.label]),
  );

  // The simulation judges nothing: it starts from the verdicts the baseline file gives, and each
  // remediation, which always succeeds here, brings its own item to the baseline.
  const verdicts = copyOf(BASELINE.compliance);
  const state: SecurityState = {
    terminalName: BASELINE.terminalName,
    remoteDesktopPort: BASELINE.remoteDesktopPort,
    targetRemoteDesktopPort: BASELINE.targetRemoteDesktopPort,
    remoteDesktopRuleReady: false,
    firewallEnabled: false,
    dangerousPorts: BASELINE.dangerousPorts.map((entry) => ({
      port: entry.port,
      blocked: false,
      risk: entry.risk,
    })),
    softwares: BASELINE.softwares.map((entry) => ({
      name: entry.name,
      label: entry.label,
      installed: false,
      source: entry.source,
      lastActionAt: null,
    })),
    logs: [],
    lastScanAt: isoNow(),
    compliance: verdicts,
  };
  state.logs.push({
    id: BASELINE.bootstrap.id,
    timestamp: isoNow(),
    category: BASELINE.bootstrap.category,
    status: BASELINE.bootstrap.status,
    message: BASELINE.bootstrap.message,
  });

  function appendLog(category: string, status: string, message: string): void {
    const entry: ActionLog = {
      id: `${now()}-${random().toString(16).slice(2)}`,
      timestamp: isoNow(),
      category,
      status,
      message,
    };
    state.logs = [entry, ...state.logs];
    state.lastScanAt = isoNow();
  }

  // Every remediation changes the held state, logs one success entry and delivers a copy.
  function remediate(change: () => void, category: string, message: string): Promise<SecurityState> {
    change();
    appendLog(category, "success", message);
    return Promise.resolve(copyOf(state));
  }

  // The service's texts carry their numbers as %d, in order.
  function filled(text: string, ...numbers: number[]): string {
    return numbers.reduce<string>((done, number) => done.replace("%d", String(number)), text);
  }

  return {
    inspectState: () => Promise.resolve(copyOf(state)),

    // Entries are never changed once recorded, so the new list may share them.
    listLogs: () => Promise.resolve([...state.logs]),

    // As the Windows driver does: with remote desktop already on the target port and its rule in
    // place there is nothing to move, and the entry says so rather than claim a change.
    fixRemotePort: () =>
      state.remoteDesktopPort === state.targetRemoteDesktopPort && state.remoteDesktopRuleReady
        ? remediate(
            () => undefined,
            TEXTS.fixRemotePort.category,
            filled(
              TEXTS.fixRemotePort.unchanged,
              state.targetRemoteDesktopPort,
              state.targetRemoteDesktopPort,
            ),
          )
        : remediate(
            () => {
              state.remoteDesktopPort = state.targetRemoteDesktopPort;
              state.remoteDesktopRuleReady = true;
              verdicts.remote = { met: true, portMet: true };
            },
            TEXTS.fixRemotePort.category,
            TEXTS.fixRemotePort.message,
          ),

    enableFirewall: () =>
      remediate(
        () => {
          state.firewallEnabled = true;
          verdicts.firewall = { met: true };
        },
        TEXTS.enableFirewall.category,
        TEXTS.enableFirewall.message,
      ),

    // Refused, as the Windows driver refuses it, while remote desktop listens on one of the ports:
    // blocking it would cut remote administration off. The refusal is logged as a failure.
    blockDangerousPorts: () => {
      const inUse = state.dangerousPorts.find((entry) => entry.port === state.remoteDesktopPort);
      if (inUse) {
        const reason = filled(
          TEXTS.blockDangerousPorts.refusedWhileRemoteListens,
          inUse.port,
          state.targetRemoteDesktopPort,
        );
        appendLog(TEXTS.blockDangerousPorts.category, "error", reason);
        return Promise.reject(new Error(reason));
      }
      return remediate(
        () => {
          state.dangerousPorts = state.dangerousPorts.map((entry) => ({ ...entry, blocked: true }));
          verdicts.ports = { met: true };
        },
        TEXTS.blockDangerousPorts.category,
        TEXTS.blockDangerousPorts.message,
      );
    },

    installSecuritySoftware: (name: string) => {
      const target = state.softwares.find((entry) => entry.name === name);
      if (!target) {
        // Logging a success for a product that is not offered would be a false record.
        return Promise.reject(new Error(`未找到安全软件: ${name}`));
      }
      // The install message names the product by its key, whatever the entry's label says.
      const product = PRODUCT_NAMES[name] ?? target.label;
      return remediate(
        () => {
          const at = isoNow();
          state.softwares = state.softwares.map((entry) =>
            entry.name === name ? { ...entry, installed: true, lastActionAt: at } : entry,
          );
          verdicts.software[name] = { met: true };
        },
        TEXTS.installSecuritySoftware.category,
        product + TEXTS.installSecuritySoftware.messageSuffix,
      );
    },
  };
}
