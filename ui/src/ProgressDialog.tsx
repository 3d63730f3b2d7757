import { captionOf } from "./tasks";

/** The modal shown while a task runs; it has no way out but the task's end. */
export function ProgressDialog({ taskKey, countdown }: { taskKey: string; countdown: number }) {
  return (
    <div class="action-modal-overlay" role="status" aria-live="polite">
      <div class="action-modal">
        <div class="action-modal-spinner" aria-hidden="true">
          <span class="spinner-ring spinner-ring-lg" />
        </div>
        <p class="action-modal-eyebrow">系统任务执行中</p>
        <h3>{captionOf(taskKey)}</h3>
        <p class="action-modal-text">系统正在后台处理本次安全治理任务，请稍候片刻。</p>
        <div class="action-modal-countdown">
          <strong>{countdown}</strong>
          <span>秒后完成本次任务处理</span>
        </div>
      </div>
    </div>
  );
}
