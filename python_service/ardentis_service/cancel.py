"""A cancel the caller asked for: Ctrl-C, a termination request, a console break.

ardentis-cli passes its own on to the script's process group, then waits a few seconds for
the script to end. Until a remediation's intent is on record nothing has been done, and a
cancel stops the script at once. From the intent on it is only noted: a remediation stops
where it can still log what happened (before its action starts, or while it waits for the
action), and an action that has finished is carried through to its logged outcome and its
answer. The caller then reads what the script says, not merely that it was cancelled.
"""

from __future__ import annotations


class Cancellation:
    def __init__(self) -> None:
        self._requested = False
        self._deferred = False

    def on_signal(self, signal_number: int, frame: object) -> None:
        """The handler for every signal that means "stop"."""
        del signal_number, frame
        self._requested = True
        if not self._deferred:
            raise KeyboardInterrupt

    def requested(self) -> bool:
        return self._requested

    def defer(self) -> None:
        """From now on a cancel is only noted; the code asks `requested` where it may stop."""
        self._deferred = True
