"""The system calls the driver needs beyond the registry: where the system keeps its folders,
who this process runs as, and whether anyone sees its desktop. Windows only, through ctypes;
nothing here is imported on other systems except for its tests."""

from __future__ import annotations

import os
import sys
from dataclasses import dataclass
from typing import Any, Callable

from ..errors import ServiceError
from ..knownfolders import (
    FOLDERID_PROGRAM_FILES,
    FOLDERID_PROGRAM_FILES_X86,
    known_folder,
    program_data_directory,
)

CREATE_NO_WINDOW = 0x08000000


def no_window() -> int:
    # Our own process has no console; without this each child would open one.
    return CREATE_NO_WINDOW if sys.platform == "win32" else 0


def _system_text(call: Callable[[Any, int], int], what: str) -> str:
    import ctypes

    buffer = ctypes.create_unicode_buffer(32768)
    length = call(buffer, len(buffer))
    if not 0 < length < len(buffer):
        raise ServiceError("无法确定%s" % what)
    return buffer.value


def system_directory() -> str:
    import ctypes

    return _system_text(ctypes.WinDLL("kernel32").GetSystemDirectoryW, "系统目录")


def windows_directory() -> str:
    import ctypes

    # The system's own folder even on a terminal server, where GetWindowsDirectory answers a
    # per-user one.
    return _system_text(ctypes.WinDLL("kernel32").GetSystemWindowsDirectoryW, "Windows 目录")


@dataclass(frozen=True)
class SystemFolders:
    """Where the system keeps its programs and shared data, as the system itself says."""

    system: str
    windows: str
    program_data: str
    program_files: str
    program_files_x86: str

    @classmethod
    def of_this_machine(cls) -> "SystemFolders":
        return cls(
            system=system_directory(),
            windows=windows_directory(),
            program_data=program_data_directory(),
            program_files=known_folder(FOLDERID_PROGRAM_FILES),
            program_files_x86=known_folder(FOLDERID_PROGRAM_FILES_X86),
        )

    @property
    def powershell(self) -> str:
        return os.path.join(self.system, "WindowsPowerShell", "v1.0", "powershell.exe")

    @property
    def powershell_modules(self) -> str:
        return os.path.join(self.system, "WindowsPowerShell", "v1.0", "Modules")


def token_account() -> tuple:
    """DOMAIN\\user and the SID of this process's token."""
    import ctypes
    from ctypes import wintypes

    advapi32 = ctypes.WinDLL("advapi32", use_last_error=True)
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.GetCurrentProcess.restype = wintypes.HANDLE
    advapi32.OpenProcessToken.argtypes = [wintypes.HANDLE, wintypes.DWORD,
                                          ctypes.POINTER(wintypes.HANDLE)]
    advapi32.GetTokenInformation.argtypes = [wintypes.HANDLE, ctypes.c_int, ctypes.c_void_p,
                                             wintypes.DWORD, ctypes.POINTER(wintypes.DWORD)]
    advapi32.ConvertSidToStringSidW.argtypes = [ctypes.c_void_p,
                                                ctypes.POINTER(wintypes.LPWSTR)]
    advapi32.LookupAccountSidW.argtypes = [wintypes.LPCWSTR, ctypes.c_void_p, wintypes.LPWSTR,
                                           ctypes.POINTER(wintypes.DWORD), wintypes.LPWSTR,
                                           ctypes.POINTER(wintypes.DWORD),
                                           ctypes.POINTER(ctypes.c_int)]
    kernel32.LocalFree.argtypes = [ctypes.c_void_p]
    kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
    token = wintypes.HANDLE()
    if not advapi32.OpenProcessToken(kernel32.GetCurrentProcess(), 0x0008, ctypes.byref(token)):
        raise OSError(ctypes.get_last_error(), "OpenProcessToken")
    try:
        buffer = ctypes.create_string_buffer(256)
        size = wintypes.DWORD()
        # TokenUser (1): a TOKEN_USER, whose first member points at the SID.
        if not advapi32.GetTokenInformation(token, 1, buffer, len(buffer), ctypes.byref(size)):
            raise OSError(ctypes.get_last_error(), "GetTokenInformation")
        sid = ctypes.c_void_p.from_buffer(buffer).value
        text = wintypes.LPWSTR()
        if not advapi32.ConvertSidToStringSidW(sid, ctypes.byref(text)):
            raise OSError(ctypes.get_last_error(), "ConvertSidToStringSidW")
        sid_text = text.value or ""
        kernel32.LocalFree(text)
        name = ctypes.create_unicode_buffer(256)
        domain = ctypes.create_unicode_buffer(256)
        name_size, domain_size = wintypes.DWORD(256), wintypes.DWORD(256)
        use = ctypes.c_int()
        if not advapi32.LookupAccountSidW(None, sid, name, ctypes.byref(name_size), domain,
                                          ctypes.byref(domain_size), ctypes.byref(use)):
            raise OSError(ctypes.get_last_error(), "LookupAccountSidW")
        return "%s\\%s" % (domain.value, name.value), sid_text
    finally:
        kernel32.CloseHandle(token)


def session_account() -> str:
    """DOMAIN\\user logged on to this process's session, "" where nobody is (session 0)."""
    import ctypes
    from ctypes import wintypes

    wtsapi32 = ctypes.WinDLL("wtsapi32", use_last_error=True)
    wtsapi32.WTSQuerySessionInformationW.argtypes = [
        wintypes.HANDLE, wintypes.DWORD, ctypes.c_int, ctypes.POINTER(wintypes.LPWSTR),
        ctypes.POINTER(wintypes.DWORD)]
    wtsapi32.WTSFreeMemory.argtypes = [ctypes.c_void_p]

    def query(info_class: int) -> str:
        text = wintypes.LPWSTR()
        size = wintypes.DWORD()
        # WTS_CURRENT_SERVER_HANDLE (0), WTS_CURRENT_SESSION (-1 as a DWORD).
        if not wtsapi32.WTSQuerySessionInformationW(None, 0xFFFFFFFF, info_class,
                                                    ctypes.byref(text), ctypes.byref(size)):
            raise OSError(ctypes.get_last_error(), "WTSQuerySessionInformationW")
        try:
            return text.value or ""
        finally:
            wtsapi32.WTSFreeMemory(text)

    user = query(5)  # WTSUserName
    if not user:
        return ""
    return "%s\\%s" % (query(7), user)  # WTSDomainName


def has_interactive_desktop() -> bool:
    """False in session 0, where services and SYSTEM tasks (Intune, Configuration Manager,
    the task scheduler) run with no desktop anyone sees."""
    import ctypes
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.ProcessIdToSessionId.argtypes = [wintypes.DWORD, ctypes.POINTER(wintypes.DWORD)]
    kernel32.ProcessIdToSessionId.restype = wintypes.BOOL
    session = wintypes.DWORD()
    if not kernel32.ProcessIdToSessionId(kernel32.GetCurrentProcessId(), ctypes.byref(session)):
        return True  # not known: the install goes on as it would in a user's window
    return session.value != 0


def is_admin() -> bool:
    import ctypes

    try:
        return bool(ctypes.windll.shell32.IsUserAnAdmin())  # type: ignore[attr-defined]
    except (AttributeError, OSError):
        return False
