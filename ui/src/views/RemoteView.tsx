import { TaskButton } from "../TaskButton";
import { remoteTask } from "../tasks";
import { DetailCard, PanelHeader } from "./PanelHeader";
import type { TaskViewProps } from "./PanelHeader";

export function RemoteView({ state, service, controls }: TaskViewProps) {
  return (
    <section class="panel-grid">
      <article class="panel wide">
        <PanelHeader title="远程端口检测与整改" subtitle="检测当前远程桌面端口，并在需要时统一整改为 33899。">
          <TaskButton task={remoteTask(service)} controls={controls} />
        </PanelHeader>
        <div class="detail-grid">
          <DetailCard label="当前端口" value={state.remoteDesktopPort} />
          <DetailCard label="目标端口" value={state.targetRemoteDesktopPort} />
          <DetailCard label="防火墙放行规则" value={state.remoteDesktopRuleReady ? "已就绪" : "未配置"} />
        </div>
      </article>
    </section>
  );
}
