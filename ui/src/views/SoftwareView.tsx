import { formatTime } from "../format";
import { TaskButton } from "../TaskButton";
import { softwareTask } from "../tasks";
import { DetailCard, PanelHeader } from "./PanelHeader";
import type { TaskViewProps } from "./PanelHeader";
import { WaiverSection } from "./Waivers";

export function SoftwareView({ state, service, controls }: TaskViewProps) {
  return (
    <section class="panel-grid">
      {state.softwares.map((entry) => (
        <article class="panel" key={entry.name}>
          <PanelHeader title={entry.label} subtitle={`官方下载来源：${entry.source}`}>
            <TaskButton task={softwareTask(service, entry.name)} controls={controls} />
          </PanelHeader>
          <div class="detail-grid single">
            <DetailCard label="安装状态" value={entry.installed ? "已安装" : "未安装"} />
            <DetailCard label="最近操作时间" value={formatTime(entry.lastActionAt)} />
          </div>
          <WaiverSection
            state={state}
            item="software"
            name={entry.name}
            service={service}
            controls={controls}
          />
        </article>
      ))}
    </section>
  );
}
