"""Time stamps and entry ids in the form the page records them."""

from __future__ import annotations

import os
import time

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Tuple


def format_utc(epoch_ms: int) -> str:
    """YYYY-MM-DDTHH:mm:ss.sssZ, the 24-character form the page writes."""
    seconds, millis = divmod(epoch_ms, 1000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".%03dZ" % millis


class Clock:
    """Reads the wall clock; tests pass their own reader to fix the time."""

    def __init__(self, read_ns: Callable[[], int] = time.time_ns) -> None:
        self._read_ns = read_ns

    def now_ms(self) -> int:
        return self._read_ns() // 1_000_000

    def now_iso(self) -> str:
        return format_utc(self.now_ms())

    def stamp(self) -> Tuple[int, str]:
        """One clock reading as epoch milliseconds and its text form."""
        ms = self.now_ms()
        return ms, format_utc(ms)


def new_entry_id(epoch_ms: int) -> str:
    # 64 random bits beside the millisecond keep ids apart across processes that
    # append in the same millisecond; the store's unique key backs this up.
    return "%d-%s" % (epoch_ms, os.urandom(8).hex())
