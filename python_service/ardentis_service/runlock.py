"""A lock file held for as long as a remediation's process lives.

The operating system drops the lock when the process ends, however it ends (a kill, a
crash, a power cut), so whoever can take it knows its owner is gone.
"""

from __future__ import annotations

import os
from typing import Optional


class RunLock:
    def __init__(self, path: str) -> None:
        self.path = path
        self._fd: Optional[int] = None

    def acquire(self) -> None:
        """Takes the lock; raises OSError when it can't."""
        if not self.try_acquire(create_dir=True):
            raise OSError("lock file %s is held by another process" % self.path)

    def try_acquire(self, create_dir: bool = False) -> bool:
        if create_dir:
            os.makedirs(os.path.dirname(self.path), mode=0o700, exist_ok=True)
        try:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o600)
        except FileNotFoundError:
            # No lock file at all: its process never got as far as creating it, or is gone.
            return True
        if not _lock(fd):
            os.close(fd)
            return False
        self._fd = fd
        return True

    def release(self, remove: bool = False) -> None:
        if self._fd is None:
            return
        if remove:
            # Removed while still held, so no one can take a lock on a file about to vanish.
            try:
                os.remove(self.path)
            except OSError:
                pass
        os.close(self._fd)
        self._fd = None


if os.name == "nt":
    import msvcrt

    def _lock(fd: int) -> bool:
        try:
            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
        except OSError:
            return False
        return True

else:
    import fcntl

    def _lock(fd: int) -> bool:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False
        return True
