import { useLayoutEffect, useState } from "preact/hooks";
import { formatTime } from "./format";
import { metricsOf } from "./metrics";
import { ProgressDialog } from "./ProgressDialog";
import type { DashboardState, DashboardStore, ViewKey } from "./store";
import type { TaskControls } from "./TaskButton";
import { FirewallView } from "./views/FirewallView";
import { LogsView } from "./views/LogsView";
import { OverviewView } from "./views/OverviewView";
import { RemoteView } from "./views/RemoteView";
import { SoftwareView } from "./views/SoftwareView";
import type { SecurityState } from "./types";

export const NAVIGATION: readonly { key: ViewKey; label: string }[] = [
  { key: "overview", label: "首页总览" },
  { key: "remote", label: "远程端口管理" },
  { key: "firewall", label: "防火墙与端口管控" },
  { key: "software", label: "安全软件安装" },
  { key: "logs", label: "操作日志与报表" },
];

export const FAILURE_TEXT = "无法获取系统状态。";
export const RETRY_TEXT = "重试";

function useDashboardState(store: DashboardStore): DashboardState {
  const [state, setState] = useState(store.state);
  useLayoutEffect(() => {
    const unsubscribe = store.subscribe(setState);
    setState(store.state);
    void store.load();
    return unsubscribe;
  }, [store]);
  return state;
}

export const DEMONSTRATION_BADGE = "演示";
export const DEMONSTRATION_NOTE = "演示模式：数据为页面内模拟，不会修改本机";

/**
 * `demonstration` is set only for the standalone page, whose data is the in-page simulation:
 * a person must see at once that nothing they do there reaches a machine.
 */
export function App({ store, demonstration = false }: { store: DashboardStore; demonstration?: boolean }) {
  const state = useDashboardState(store);
  if (state.loadingText) {
    return <div class="loading-shell">{state.loadingText}</div>;
  }
  if (!state.snapshot) {
    return (
      <div class="loading-shell failed" role="alert">
        <p class="failure-title">{FAILURE_TEXT}</p>
        {state.loadError !== null && <p class="failure-reason">{state.loadError}</p>}
        <button type="button" class="primary-button" onClick={() => void store.retryLoad()}>
          {RETRY_TEXT}
        </button>
      </div>
    );
  }
  return <Dashboard store={store} state={state} snapshot={state.snapshot} demonstration={demonstration} />;
}

function Dashboard({
  store,
  state,
  snapshot,
  demonstration,
}: {
  store: DashboardStore;
  state: DashboardState;
  snapshot: SecurityState;
  demonstration: boolean;
}) {
  const controls: TaskControls = {
    runningTask: state.runningTask,
    start: (task) => void store.runTask(task.key, task.run),
  };
  return (
    <div class="app-shell">
      <aside class="sidebar">
        <div class="sidebar-header">
          <p class="eyebrow">Windows 终端安全治理</p>
          <h1>
            Ardentis
            {demonstration && <span class="demo-badge">{DEMONSTRATION_BADGE}</span>}
          </h1>
          <p class="muted">企业级终端安全基线管控平台</p>
        </div>
        <nav class="nav-list">
          {NAVIGATION.map((row) => (
            <button
              type="button"
              key={row.key}
              class={row.key === state.view ? "nav-item active" : "nav-item"}
              aria-current={row.key === state.view ? "page" : undefined}
              onClick={() => store.selectView(row.key)}
            >
              {row.label}
            </button>
          ))}
        </nav>
        <div class="status-panel">
          <span>最近检测时间</span>
          <strong>{formatTime(snapshot.lastScanAt)}</strong>
        </div>
      </aside>
      <div class="content-wrapper">
        <main class="content">
          {state.error !== null && (
            <div class="banner error" role="alert">
              {state.error}
            </div>
          )}
          {state.notice !== null && (
            <div class="banner success" role="status">
              <span>{state.notice}</span>
              <button type="button" class="banner-close" onClick={() => store.dismissNotice()}>
                关闭
              </button>
            </div>
          )}
          {demonstration && state.view === "overview" && <p class="demo-note">{DEMONSTRATION_NOTE}</p>}
          <section class="metrics-grid">
            {metricsOf(snapshot).map((metric) => (
              <article class={`metric-card ${metric.tone}`} key={metric.label} title={metric.title}>
                <span>{metric.label}</span>
                <strong>{metric.value}</strong>
                {metric.note && <small class="metric-note">{metric.note}</small>}
              </article>
            ))}
          </section>
          <CurrentView state={state} snapshot={snapshot} store={store} controls={controls} />
        </main>
        <footer class="footer">© Ardentis 企业终端安全基线管控平台 · 保留所有权利</footer>
      </div>
      {state.runningTask !== null && (
        <ProgressDialog taskKey={state.runningTask} countdown={state.countdown} elapsedMs={state.elapsedMs} />
      )}
    </div>
  );
}

function CurrentView({
  state,
  snapshot,
  store,
  controls,
}: {
  state: DashboardState;
  snapshot: SecurityState;
  store: DashboardStore;
  controls: TaskControls;
}) {
  switch (state.view) {
    case "overview":
      return <OverviewView state={snapshot} />;
    case "remote":
      return <RemoteView state={snapshot} service={store.service} controls={controls} />;
    case "firewall":
      return <FirewallView state={snapshot} service={store.service} controls={controls} />;
    case "software":
      return <SoftwareView state={snapshot} service={store.service} controls={controls} />;
    case "logs":
      return (
        <LogsView
          logs={state.logs}
          olderCount={snapshot.olderLogCount ?? 0}
          damage={snapshot.logDamage}
          service={store.service}
          controls={controls}
          exporter={{
            available: store.service.exportReport !== undefined,
            exporting: state.exporting,
            busy: state.runningTask !== null,
            start: (format) => void store.exportReport(format),
          }}
        />
      );
  }
}
