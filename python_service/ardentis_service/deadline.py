"""The time a command may take, and running a remediation within it.

The desktop program ends a script that outlives its bound by killing it, and a killed
script can no longer log why its remediation stopped. So the program tells the script
its bound (ARDENTIS_TIME_LIMIT_MS: milliseconds as decimal digits, counted from the start
of the script's process) and the script gives up on a remediation somewhat earlier, with
time left to log the failure and answer.
"""

from __future__ import annotations

import time

from .errors import RemediationError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Mapping, Optional, TypeVar

    T = TypeVar("T")

LIMIT_VARIABLE = "ARDENTIS_TIME_LIMIT_MS"
# Kept back from the bound for logging, answering and the interpreter's own start.
MAX_RESERVE_SECONDS = 60.0
RESERVE_SHARE = 0.1
_CANCEL_POLL_SECONDS = 0.05


class Deadline:
    """A point on the monotonic clock by which a remediation must have ended."""

    def __init__(self, at: float, limit_seconds: float, now: Callable[[], float]) -> None:
        self.at = at
        self.limit_seconds = limit_seconds
        self._now = now

    @classmethod
    def from_environment(
        cls,
        environ: Mapping[str, str],
        started: float,
        now: Callable[[], float] = time.monotonic,
    ) -> Optional[Deadline]:
        """None when no valid bound is set, as when an administrator runs the script."""
        text = environ.get(LIMIT_VARIABLE, "")
        if not text.isdigit() or not text.isascii():
            return None
        limit = int(text) / 1000.0
        if limit <= 0:
            return None
        reserve = min(MAX_RESERVE_SECONDS, limit * RESERVE_SHARE)
        return cls(started + limit - reserve, limit, now)

    def remaining(self) -> float:
        return max(0.0, self.at - self._now())

    def overrun_text(self) -> str:
        return (
            "整改未能在时限内完成（时限 %s），已停止等待。系统可能已完成部分变更，"
            "请重新检测后再决定是否重试。" % _duration_text(self.limit_seconds)
        )


def _duration_text(seconds: float) -> str:
    if seconds >= 60 and seconds % 60 == 0:
        return "%d 分钟" % (seconds // 60)
    return "%g 秒" % seconds


def run_within(
    deadline: Optional[Deadline],
    work: Callable[[], T],
    cancelled: Optional[Callable[[], bool]] = None,
) -> T:
    """Runs `work`, giving up on it once the deadline has passed, or once `cancelled` says so
    while it still runs (raising KeyboardInterrupt). Work that has finished is never given up.

    The work runs on a daemon thread, so a step that hangs (an installer, a system call)
    cannot hold the script past its bound; the script logs the overrun and ends while the
    abandoned step is left to the program's own bound, which ends the whole process tree.
    """
    if deadline is None and cancelled is None:
        return work()
    import threading

    result: list = []
    failure: list = []

    def target() -> None:
        try:
            result.append(work())
        except BaseException as error:  # handed to the waiting thread, which re-raises it
            failure.append(error)

    worker = threading.Thread(target=target, name="remediation", daemon=True)
    worker.start()
    while worker.is_alive() and not (result or failure):
        wait = None if deadline is None else deadline.remaining()
        if wait == 0.0:
            break
        if cancelled is not None:
            # The cancel is noted by a signal handler on this thread; look at it often.
            wait = _CANCEL_POLL_SECONDS if wait is None else min(wait, _CANCEL_POLL_SECONDS)
        worker.join(wait)
        if cancelled is not None and cancelled() and not (result or failure):
            raise KeyboardInterrupt
    if not (result or failure):
        assert deadline is not None
        raise RemediationError(deadline.overrun_text())
    if failure:
        raise failure[0]
    return result[0]
