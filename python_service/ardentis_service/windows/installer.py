"""An installer run: its file held against change while it is checked, and its process
started in a job that ends every process it starts."""

from __future__ import annotations

import os
import subprocess
import sys
from typing import Any, Callable, Dict, Optional

class LockedFile:
    """A file held open with writing and deleting denied to everyone else, ourselves included,
    so what is checked while it is held is what runs: Windows still lets the file be opened
    for reading and executing, which is all a signature check and process creation need."""

    GENERIC_READ = 0x80000000
    FILE_SHARE_READ = 0x1
    OPEN_EXISTING = 3
    FILE_ATTRIBUTE_NORMAL = 0x80

    def __init__(self, path: str) -> None:
        import ctypes
        from ctypes import wintypes

        self._kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        self._kernel32.CreateFileW.argtypes = [
            wintypes.LPCWSTR,
            wintypes.DWORD,
            wintypes.DWORD,
            ctypes.c_void_p,
            wintypes.DWORD,
            wintypes.DWORD,
            wintypes.HANDLE,
        ]
        self._kernel32.CreateFileW.restype = wintypes.HANDLE
        self._kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
        handle = self._kernel32.CreateFileW(
            path,
            self.GENERIC_READ,
            self.FILE_SHARE_READ,
            None,
            self.OPEN_EXISTING,
            self.FILE_ATTRIBUTE_NORMAL,
            None,
        )
        if handle is None or handle == wintypes.HANDLE(-1).value:
            raise OSError(ctypes.get_last_error(), "无法锁定文件", path)
        self._handle = handle

    def __enter__(self) -> "LockedFile":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        if self._handle is not None:
            self._kernel32.CloseHandle(self._handle)
            self._handle = None


CREATE_SUSPENDED = 0x00000004


class InstallerProcess:
    """A started installer: waited for with a bound, ended with every process it started
    when the bound has passed."""

    def __init__(
        self,
        process: "subprocess.Popen[bytes]",
        end_tree: Optional[Callable[[], None]] = None,
        release: Optional[Callable[[], None]] = None,
    ) -> None:
        self._process = process
        self._end_tree = end_tree
        self._release = release

    def wait(self, timeout: float) -> Optional[int]:
        """The exit code, or None when it is still running after `timeout` seconds."""
        try:
            return self._process.wait(timeout=max(0.0, timeout))
        except subprocess.TimeoutExpired:
            return None

    def kill(self) -> None:
        # Online installers hand over to processes of their own; the direct child alone may
        # be long gone.
        if self._end_tree is not None:
            try:
                self._end_tree()
            except OSError:
                pass
        if self._process.poll() is None:
            self._process.kill()
        try:
            self._process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass

    def close(self) -> None:
        if self._release is not None:
            self._release()
            self._release = None


class JobObjects:
    """Windows job objects: every process an installer starts belongs to its job, so the job
    ends them all. No kill-on-close: a second stage that is still finishing when we are done
    waiting must not die with our handle."""

    def __init__(self) -> None:
        import ctypes
        from ctypes import wintypes

        self._kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        self._kernel32.CreateJobObjectW.argtypes = [ctypes.c_void_p, wintypes.LPCWSTR]
        self._kernel32.CreateJobObjectW.restype = wintypes.HANDLE
        self._kernel32.AssignProcessToJobObject.argtypes = [wintypes.HANDLE, wintypes.HANDLE]
        self._kernel32.AssignProcessToJobObject.restype = wintypes.BOOL
        self._kernel32.TerminateJobObject.argtypes = [wintypes.HANDLE, wintypes.UINT]
        self._kernel32.TerminateJobObject.restype = wintypes.BOOL
        self._kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
        self._ntdll = ctypes.WinDLL("ntdll")
        self._ntdll.NtResumeProcess.argtypes = [wintypes.HANDLE]
        self._ntdll.NtResumeProcess.restype = ctypes.c_long
        self._get_last_error = ctypes.get_last_error

    def create(self) -> Any:
        job = self._kernel32.CreateJobObjectW(None, None)
        if not job:
            raise OSError(self._get_last_error(), "CreateJobObjectW")
        return job

    def assign(self, job: Any, process: Any) -> None:
        if not self._kernel32.AssignProcessToJobObject(job, int(process._handle)):
            raise OSError(self._get_last_error(), "AssignProcessToJobObject")

    def resume(self, process: Any) -> None:
        self._ntdll.NtResumeProcess(int(process._handle))

    def terminate(self, job: Any) -> None:
        if not self._kernel32.TerminateJobObject(job, 1):
            raise OSError(self._get_last_error(), "TerminateJobObject")

    def close(self, job: Any) -> None:
        self._kernel32.CloseHandle(job)


def start_installer(
    path: str,
    workdir: str,
    popen: Callable[..., Any] = subprocess.Popen,
    jobs: Optional[Any] = None,
) -> InstallerProcess:
    """Starts the installer without waiting for it.

    Its working directory holds nothing but the installer itself, so no DLL planted beside it
    can be loaded; its output must not reach ours, which carries the JSON reply. On Windows
    it starts suspended and runs only once it is in its job, so not even its first child
    escapes; elsewhere it leads a process group of its own."""
    options: Dict[str, Any] = dict(
        cwd=workdir,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    if jobs is None and sys.platform == "win32":
        jobs = JobObjects()
    if jobs is None:
        import signal

        process = popen([path], start_new_session=True, **options)

        def end_group() -> None:
            os.killpg(process.pid, getattr(signal, "SIGKILL", signal.SIGTERM))

        return InstallerProcess(process, end_group)
    process = popen([path], creationflags=CREATE_SUSPENDED, **options)
    job = None
    try:
        job = jobs.create()
        jobs.assign(job, process)
    except OSError:
        # Without a job (an old system that refuses nested jobs) only the installer itself
        # can be ended.
        if job is not None:
            jobs.close(job)
        job = None
    finally:
        jobs.resume(process)
    if job is None:
        return InstallerProcess(process)
    return InstallerProcess(
        process, lambda: jobs.terminate(job), lambda: jobs.close(job)
    )
