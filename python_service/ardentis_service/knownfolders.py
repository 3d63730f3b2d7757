"""The system's known folders (ProgramData, Documents, Program Files), as Windows itself resolves
them from the machine's settings: the evidence store, the report and the Windows driver ask
for them. Windows only, through ctypes."""

from __future__ import annotations

from .errors import ServiceError

# Known folders by their fixed ids; the shell resolves them from the machine's own settings.
FOLDERID_PROGRAM_DATA = "62AB5D82-FDC1-4DC3-A9DD-070D1D495D97"
FOLDERID_PROGRAM_FILES = "905E63B6-C1BF-494E-B29C-65B732D3D21A"
FOLDERID_PROGRAM_FILES_X86 = "7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E"
FOLDERID_DOCUMENTS = "FDD39AD0-238F-46AF-ADB4-6C85480369C7"
KF_FLAG_CREATE = 0x00008000


def known_folder(folder_id: str, flags: int = 0) -> str:
    import ctypes
    import uuid
    from ctypes import wintypes

    class Guid(ctypes.Structure):
        _fields_ = [("bytes", ctypes.c_ubyte * 16)]

    shell32 = ctypes.WinDLL("shell32")
    ole32 = ctypes.WinDLL("ole32")
    shell32.SHGetKnownFolderPath.argtypes = [
        ctypes.POINTER(Guid),
        wintypes.DWORD,
        wintypes.HANDLE,
        ctypes.POINTER(ctypes.c_void_p),
    ]
    shell32.SHGetKnownFolderPath.restype = ctypes.c_long
    ole32.CoTaskMemFree.argtypes = [ctypes.c_void_p]
    guid = Guid.from_buffer_copy(uuid.UUID(folder_id).bytes_le)
    raw = ctypes.c_void_p()
    # No token: the folder of the machine, not of whoever set a variable of the same name.
    result = shell32.SHGetKnownFolderPath(ctypes.byref(guid), flags, None, ctypes.byref(raw))
    try:
        if result != 0 or not raw.value:
            raise ServiceError("无法确定系统文件夹 {%s}（错误 0x%08X）" % (folder_id, result & 0xFFFFFFFF))
        return ctypes.wstring_at(raw.value)
    finally:
        ole32.CoTaskMemFree(raw)


def program_data_directory() -> str:
    return known_folder(FOLDERID_PROGRAM_DATA)


def documents_directory() -> str:
    # The user's own Documents, wherever it was redirected; created if the profile lacks it.
    return known_folder(FOLDERID_DOCUMENTS, KF_FLAG_CREATE)
