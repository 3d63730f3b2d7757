import { captionOf, elapsedText, isWaiting } from "./tasks";

export const WAITING_TEXT = "正在等待系统完成操作…";

/**
 * The modal shown while a task runs; it has no way out but the task's end. Once its countdown
 * has run out and the task is still running (an install can take minutes), it says so and
 * shows how long the task has run instead of a figure that no longer moves.
 */
export function ProgressDialog({
  taskKey,
  countdown,
  elapsedMs,
}: {
  taskKey: string;
  countdown: number;
  elapsedMs: number;
}) {
  return (
    <div class="action-modal-overlay" role="status" aria-live="polite">
      <div class="action-modal">
        <div class="action-modal-spinner" aria-hidden="true">
          <span class="spinner-ring spinner-ring-lg" />
        </div>
        <p class="action-modal-eyebrow">系统任务执行中</p>
        <h3>{captionOf(taskKey)}</h3>
        <p class="action-modal-text">系统正在后台处理本次安全治理任务，请稍候片刻。</p>
        {isWaiting(elapsedMs) ? (
          <div class="action-modal-countdown is-waiting">
            <span>{WAITING_TEXT}</span>
            <strong>已用时 {elapsedText(elapsedMs)}</strong>
          </div>
        ) : (
          <div class="action-modal-countdown">
            <strong>{countdown}</strong>
            <span>秒后完成本次任务处理</span>
          </div>
        )}
      </div>
    </div>
  );
}
