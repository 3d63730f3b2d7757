import type { SecurityService } from "./service";
import type { ActionLog, PortStatus, SecurityState, SoftwareStatus } from "./types";

export const SAMPLE_TERMINAL_NAME = "WIN-SEC01";

const BASELINE_PORTS: readonly PortStatus[] = [
  { port: 445, blocked: false, risk: "勒索传播与 SMB 横向移动风险" },
  { port: 139, blocked: false, risk: "共享枚举与弱口令爆破风险" },
  { port: 135, blocked: false, risk: "RPC 攻击与横向移动风险" },
  { port: 23, blocked: false, risk: "Telnet 明文传输风险" },
  { port: 1433, blocked: false, risk: "SQL Server 暴露风险" },
  { port: 3306, blocked: false, risk: "MySQL 暴露风险" },
  { port: 3389, blocked: false, risk: "默认远程桌面端口暴露风险" },
];

const BASELINE_SOFTWARES: readonly SoftwareStatus[] = [
  {
    name: "huorong",
    label: "火绒安全软件",
    installed: false,
    source: "https://www.huorong.cn/",
    lastActionAt: null,
  },
  {
    name: "360",
    label: "360 安全卫士",
    installed: false,
    source: "https://weishi.360.cn/",
    lastActionAt: null,
  },
];

// The install message names the product by its key, whatever the entry's label says.
const PRODUCT_NAMES: Readonly<Record<string, string>> = {
  huorong: "火绒安全软件",
  "360": "360 安全卫士",
};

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

  const state: SecurityState = {
    terminalName: SAMPLE_TERMINAL_NAME,
    remoteDesktopPort: 3389,
    targetRemoteDesktopPort: 33899,
    remoteDesktopRuleReady: false,
    firewallEnabled: false,
    dangerousPorts: copyOf(BASELINE_PORTS as PortStatus[]),
    softwares: copyOf(BASELINE_SOFTWARES as SoftwareStatus[]),
    logs: [],
    lastScanAt: isoNow(),
  };
  state.logs.push({
    id: "bootstrap-1",
    timestamp: isoNow(),
    category: "系统初始化",
    status: "info",
    message: "系统已载入终端安全基线，等待执行检测与整改。",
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

  return {
    inspectState: () => Promise.resolve(copyOf(state)),

    // Entries are never changed once recorded, so the new list may share them.
    listLogs: () => Promise.resolve([...state.logs]),

    fixRemotePort: () =>
      remediate(
        () => {
          state.remoteDesktopPort = state.targetRemoteDesktopPort;
          state.remoteDesktopRuleReady = true;
        },
        "远程端口整改",
        "已将远程桌面端口统一整改为 33899，并补齐放行规则。",
      ),

    enableFirewall: () =>
      remediate(
        () => {
          state.firewallEnabled = true;
        },
        "防火墙治理",
        "Windows 防火墙已成功开启。",
      ),

    blockDangerousPorts: () =>
      remediate(
        () => {
          state.dangerousPorts = state.dangerousPorts.map((entry) => ({ ...entry, blocked: true }));
        },
        "危险端口封禁",
        "已批量封禁高危端口 445、139、135、23、1433、3306、3389。",
      ),

    installSecuritySoftware: (name: string) => {
      const target = state.softwares.find((entry) => entry.name === name);
      if (!target) {
        // Logging a success for a product that is not offered would be a false record.
        return Promise.reject(new Error(`未找到安全软件: ${name}`));
      }
      const product = PRODUCT_NAMES[name] ?? target.label;
      return remediate(
        () => {
          const at = isoNow();
          state.softwares = state.softwares.map((entry) =>
            entry.name === name ? { ...entry, installed: true, lastActionAt: at } : entry,
          );
        },
        "安全软件安装",
        `${product} 安装流程已执行完成。`,
      );
    },
  };
}
