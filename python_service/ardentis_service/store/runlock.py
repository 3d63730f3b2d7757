"""A lock file held for as long as a remediation's process lives.

The operating system drops the lock when the process ends, however it ends (a kill, a
crash, a power cut), so whoever can take it knows its owner is gone.
"""

from __future__ import annotations

import os

TYPE_CHECKING = False
if TYPE_CHECKING:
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
            fd = _open(self.path)
        except FileNotFoundError:
            # No lock file at all: its process never got as far as creating it, or is gone.
            return True
        except PermissionError:
            if os.name != "nt":
                raise
            # Windows refuses to open a file that is being deleted: its owner is releasing it.
            return False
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

    def _open(path: str) -> int:
        # os.open shares a file for reading and writing only, so os.remove fails on it while
        # it is held and the lock files would pile up; opened with delete sharing, it goes
        # once its last handle is closed.
        import ctypes
        from ctypes import wintypes

        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        kernel32.CreateFileW.argtypes = [wintypes.LPCWSTR, wintypes.DWORD, wintypes.DWORD,
                                         ctypes.c_void_p, wintypes.DWORD, wintypes.DWORD,
                                         wintypes.HANDLE]
        kernel32.CreateFileW.restype = wintypes.HANDLE
        generic_read_write = 0x80000000 | 0x40000000
        share_all = 0x1 | 0x2 | 0x4  # read, write, delete
        open_always, normal = 4, 0x80
        handle = kernel32.CreateFileW(path, generic_read_write, share_all, None, open_always,
                                      normal, None)
        if handle is None or handle == wintypes.HANDLE(-1).value:
            code = ctypes.get_last_error()
            # ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND; ERROR_ACCESS_DENIED also for a file
            # whose deletion is pending.
            if code in (2, 3):
                raise FileNotFoundError(code, "lock file not found", path)
            if code == 5:
                raise PermissionError(code, "lock file refused", path)
            raise OSError(code, "lock file cannot be opened", path)
        return msvcrt.open_osfhandle(handle, os.O_RDWR)

    def _lock(fd: int) -> bool:
        try:
            msvcrt.locking(fd, msvcrt.LK_NBLCK, 1)
        except OSError:
            return False
        return True

else:
    import fcntl

    def _open(path: str) -> int:
        return os.open(path, os.O_RDWR | os.O_CREAT, 0o600)

    def _lock(fd: int) -> bool:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False
        return True
