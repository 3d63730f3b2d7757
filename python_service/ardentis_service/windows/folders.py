"""Folders an elevated Ardentis writes into: created with an explicit access list, and refused
when they already exist in a form a standard user could have prepared.

Under %ProgramData% any user may create a folder first and own it; evidence written into it,
or an installer started from it, would then be in that user's hands. The access list is read
and created through `FolderAccess`, so the judgement can be tested without Windows.
"""

from __future__ import annotations

import os
import stat
from dataclasses import dataclass
from typing import Optional, Tuple

from ..errors import ServiceError

SYSTEM = "S-1-5-18"
ADMINISTRATORS = "S-1-5-32-544"
CREATOR_OWNER = "S-1-3-0"
TRUSTED = (SYSTEM, ADMINISTRATORS)

# Owner Administrators; SYSTEM and Administrators full control; nothing inherited from the
# parent (P), so the parent's "Users may create" does not reach in.
_OWNED = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
# The operation log: Users may read it (read and execute: 0x1200a9), never change it.
EVIDENCE_SDDL = _OWNED + "(A;OICI;0x1200a9;;;BU)"
# Where an installer is downloaded to and started from: nobody else at all.
PRIVATE_SDDL = _OWNED

ACCESS_ALLOWED_TYPES = (0x0, 0x5, 0x9, 0xB)
INHERIT_ONLY = 0x8
# Any right that lets a holder add, replace or remove what is inside, or take the folder over.
WRITE_RIGHTS = (
    0x2  # add a file
    | 0x4  # add a subfolder
    | 0x10  # write extended attributes
    | 0x40  # delete a child
    | 0x100  # write attributes
    | 0x10000  # delete
    | 0x40000  # change the access list
    | 0x80000  # take ownership
    | 0x10000000  # generic all
    | 0x40000000  # generic write
)

UNSAFE_PREFIX = "操作日志目录权限不安全："


@dataclass(frozen=True)
class Ace:
    ace_type: int
    flags: int
    mask: int
    # Empty where the entry's kind carries no plain SID we read.
    sid: str


@dataclass(frozen=True)
class FolderSecurity:
    owner: str
    # None: no access list at all, which lets everyone do everything.
    aces: Optional[Tuple[Ace, ...]]
    is_directory: bool = True
    is_link: bool = False


def unsafe_reason(security: FolderSecurity) -> Optional[str]:
    """Why a folder cannot be trusted with evidence, or None."""
    if security.is_link:
        return "是指向其他位置的链接"
    if not security.is_directory:
        return "不是文件夹"
    if security.owner not in TRUSTED:
        return "所有者为 %s，不是 SYSTEM 或 Administrators" % (security.owner or "未知")
    if security.aces is None:
        return "没有访问控制列表，任何用户都可写入"
    for ace in security.aces:
        if ace.ace_type not in ACCESS_ALLOWED_TYPES or not ace.mask & WRITE_RIGHTS:
            continue
        if ace.sid in TRUSTED:
            continue
        # Reaches only what its creator makes, and only administrators can create here.
        if ace.sid == CREATOR_OWNER and ace.flags & INHERIT_ONLY:
            continue
        return "%s 拥有写入权限" % (ace.sid or "未知账户")
    return None


class FolderAccess:
    """The two system calls the judgement needs; Windows only."""

    def create(self, path: str, sddl: str) -> None:
        """Creates one folder with exactly this security; FileExistsError when it exists."""
        import ctypes
        from ctypes import wintypes

        advapi32 = ctypes.WinDLL("advapi32", use_last_error=True)
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)

        class SecurityAttributes(ctypes.Structure):
            _fields_ = [
                ("nLength", wintypes.DWORD),
                ("lpSecurityDescriptor", ctypes.c_void_p),
                ("bInheritHandle", wintypes.BOOL),
            ]

        convert = advapi32.ConvertStringSecurityDescriptorToSecurityDescriptorW
        convert.argtypes = [
            wintypes.LPCWSTR,
            wintypes.DWORD,
            ctypes.POINTER(ctypes.c_void_p),
            ctypes.c_void_p,
        ]
        kernel32.CreateDirectoryW.argtypes = [wintypes.LPCWSTR, ctypes.c_void_p]
        kernel32.LocalFree.argtypes = [ctypes.c_void_p]
        descriptor = ctypes.c_void_p()
        if not convert(sddl, 1, ctypes.byref(descriptor), None):
            raise ctypes.WinError(ctypes.get_last_error())
        try:
            attributes = SecurityAttributes(ctypes.sizeof(SecurityAttributes), descriptor, False)
            if not kernel32.CreateDirectoryW(path, ctypes.byref(attributes)):
                raise ctypes.WinError(ctypes.get_last_error())
        finally:
            kernel32.LocalFree(descriptor)

    def read(self, path: str) -> FolderSecurity:
        import ctypes
        from ctypes import wintypes

        info = os.lstat(path)
        is_link = bool(getattr(info, "st_file_attributes", 0) & stat.FILE_ATTRIBUTE_REPARSE_POINT)
        advapi32 = ctypes.WinDLL("advapi32", use_last_error=True)
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        get_info = advapi32.GetNamedSecurityInfoW
        get_info.argtypes = [wintypes.LPCWSTR, ctypes.c_int, wintypes.DWORD] + [
            ctypes.POINTER(ctypes.c_void_p)
        ] * 5
        get_info.restype = wintypes.DWORD
        advapi32.ConvertSidToStringSidW.argtypes = [
            ctypes.c_void_p,
            ctypes.POINTER(ctypes.c_wchar_p),
        ]
        advapi32.GetAce.argtypes = [
            ctypes.c_void_p,
            wintypes.DWORD,
            ctypes.POINTER(ctypes.c_void_p),
        ]
        kernel32.LocalFree.argtypes = [ctypes.c_void_p]
        owner, dacl, descriptor = ctypes.c_void_p(), ctypes.c_void_p(), ctypes.c_void_p()
        owner_and_dacl = 0x1 | 0x4
        error = get_info(
            path,
            1,  # a file or folder
            owner_and_dacl,
            ctypes.byref(owner),
            None,
            ctypes.byref(dacl),
            None,
            ctypes.byref(descriptor),
        )
        if error:
            raise ctypes.WinError(error)
        try:

            def sid_text(sid: int) -> str:
                text = ctypes.c_wchar_p()
                if not advapi32.ConvertSidToStringSidW(sid, ctypes.byref(text)):
                    return ""
                try:
                    return text.value or ""
                finally:
                    kernel32.LocalFree(ctypes.cast(text, ctypes.c_void_p))

            aces: Optional[Tuple[Ace, ...]] = None
            if dacl.value:
                # ACL: revision, padding, size (2 bytes), ace count (2 bytes), padding.
                count = ctypes.c_uint16.from_address(dacl.value + 4).value
                found = []
                for index in range(count):
                    entry = ctypes.c_void_p()
                    if not advapi32.GetAce(dacl, index, ctypes.byref(entry)):
                        raise ctypes.WinError(ctypes.get_last_error())
                    base = entry.value or 0
                    ace_type = ctypes.c_uint8.from_address(base).value
                    flags = ctypes.c_uint8.from_address(base + 1).value
                    mask = ctypes.c_uint32.from_address(base + 4).value
                    # Plain allowed and denied entries carry the SID right after the mask.
                    sid = sid_text(base + 8) if ace_type in (0x0, 0x1) else ""
                    found.append(Ace(ace_type, flags, mask, sid))
                aces = tuple(found)
            return FolderSecurity(
                sid_text(owner.value or 0), aces, stat.S_ISDIR(info.st_mode), is_link
            )
        finally:
            kernel32.LocalFree(descriptor)


def prepare_evidence_folder(path: str, access: Optional[FolderAccess] = None) -> None:
    """Creates the operation log's folder with its access list, or accepts an existing one
    only when no one but SYSTEM and Administrators can change what is inside."""
    access = access or FolderAccess()
    parent = os.path.dirname(path)
    try:
        if parent and not os.path.isdir(parent):
            os.makedirs(parent)
        access.create(path, EVIDENCE_SDDL)
        return
    except FileExistsError:
        pass
    except OSError as error:
        raise ServiceError("无法创建操作日志目录 %s: %s" % (path, error.strerror or error))
    _refuse_unless_safe(path, access, UNSAFE_PREFIX)


def check_evidence_folder(path: str, access: Optional[FolderAccess] = None) -> None:
    """The check of an existing evidence folder, without the attempt to create it: a read
    runs as the user, whose token may not even ask for a folder owned by Administrators."""
    _refuse_unless_safe(path, access or FolderAccess(), UNSAFE_PREFIX)


def create_private_folder(path: str, access: Optional[FolderAccess] = None) -> str:
    """A new folder that only SYSTEM and Administrators can see or change."""
    access = access or FolderAccess()
    access.create(path, PRIVATE_SDDL)
    # Created just now by us, yet checked: the call must not have taken another's folder.
    _refuse_unless_safe(path, access, "安装目录权限不安全：")
    return path


def _refuse_unless_safe(path: str, access: FolderAccess, prefix: str) -> None:
    try:
        security = access.read(path)
    except OSError as error:
        raise ServiceError("%s无法读取 %s 的权限: %s" % (prefix, path, error.strerror or error))
    reason = unsafe_reason(security)
    if reason is not None:
        raise ServiceError(
            "%s%s %s。为防止记录被篡改，已停止；请删除该目录或由管理员修正其权限后重试。"
            % (prefix, path, reason)
        )
