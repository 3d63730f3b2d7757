import { remoteNotApplicableText } from "../metrics";
import { TaskButton } from "../TaskButton";
import { remediationTask } from "../tasks";
import { DetailCard, PanelHeader } from "./PanelHeader";
import type { TaskViewProps } from "./PanelHeader";
import { WaiverSection } from "./Waivers";

/** Moving the port restarts the remote desktop service, which ends every session on it. */
export function restartNote(target: number): string {
  return (
    `整改会重启远程桌面服务：当前所有远程桌面会话（包括正在使用的这一个）都会断开，请改用 ${target} 端口重新连接。` +
    "若服务重启后未在新端口监听，将自动恢复原端口。"
  );
}

export function RemoteView({ state, service, controls }: TaskViewProps) {
  // Where remote desktop cannot be used there is no port to move and no rule to add.
  const notApplicable = remoteNotApplicableText(state);
  const rule = state.remoteDesktopRuleReady ? "已就绪" : notApplicable ? "无需配置" : "未配置";
  return (
    <section class="panel-grid">
      <article class="panel wide">
        <PanelHeader
          title="远程端口检测与整改"
          subtitle={`检测当前远程桌面端口，并在需要时统一整改为 ${state.targetRemoteDesktopPort}。`}
        >
          <TaskButton
            task={remediationTask(service, "remote")}
            controls={controls}
            unavailable={notApplicable}
          />
        </PanelHeader>
        <div class="detail-grid">
          <DetailCard label="当前端口" value={state.remoteDesktopPort} />
          <DetailCard label="目标端口" value={state.targetRemoteDesktopPort} />
          <DetailCard label="防火墙放行规则" value={rule} />
        </div>
        {notApplicable ? (
          <p class="panel-note info">{notApplicable}</p>
        ) : (
          <p class="panel-note">{restartNote(state.targetRemoteDesktopPort)}</p>
        )}
        <WaiverSection state={state} item="remote" service={service} controls={controls} />
      </article>
    </section>
  );
}
