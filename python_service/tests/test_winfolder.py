"""What an elevated Ardentis trusts on Windows: its folders' access lists and the environment
its PowerShell starts with. The system calls sit behind fakes here."""

from __future__ import annotations

import os
import tempfile
import unittest
from typing import Dict, List, Optional, Tuple

from ardentis_service import windows
from ardentis_service.errors import ServiceError
from ardentis_service.windows import folders as winfolder
from ardentis_service.windows.folders import (
    ADMINISTRATORS,
    CREATOR_OWNER,
    SYSTEM,
    Ace,
    FolderSecurity,
    unsafe_reason,
)

USERS = "S-1-5-32-545"
AUTHENTICATED = "S-1-5-11"
SOMEONE = "S-1-5-21-1-2-3-1001"
FULL = 0x1F01FF
READ_EXECUTE = 0x1200A9
OBJECT_AND_CONTAINER_INHERIT = 0x3
INHERIT_ONLY = 0x8


def allow(sid: str, mask: int, flags: int = OBJECT_AND_CONTAINER_INHERIT) -> Ace:
    return Ace(0x0, flags, mask, sid)


# What the folder looks like when Ardentis made it.
OURS = (allow(SYSTEM, FULL), allow(ADMINISTRATORS, FULL), allow(USERS, READ_EXECUTE))


class UnsafeReasonTest(unittest.TestCase):
    def test_only_system_and_administrators_may_change_the_folder(self) -> None:
        # (security, reason or None)
        cases = (
            (FolderSecurity(ADMINISTRATORS, OURS), None),
            (FolderSecurity(SYSTEM, OURS), None),
            # A deny entry or a read-only one changes nothing.
            (FolderSecurity(ADMINISTRATORS, OURS + (Ace(0x1, 0, FULL, USERS),)), None),
            # ProgramData's own pattern: what a creator makes is theirs, and only admins create.
            (
                FolderSecurity(ADMINISTRATORS, OURS + (allow(CREATOR_OWNER, FULL, 0xB),)),
                None,
            ),
            (FolderSecurity(SOMEONE, OURS), "所有者为 " + SOMEONE),
            (FolderSecurity("", OURS), "所有者为 未知"),
            (FolderSecurity(ADMINISTRATORS, None), "没有访问控制列表"),
            (FolderSecurity(ADMINISTRATORS, OURS + (allow(USERS, 0x2),)), USERS + " 拥有写入权限"),
            (
                FolderSecurity(ADMINISTRATORS, OURS + (allow(AUTHENTICATED, 0x1301BF),)),
                AUTHENTICATED + " 拥有写入权限",
            ),
            (FolderSecurity(ADMINISTRATORS, (allow(SOMEONE, 0x40000000),)), "拥有写入权限"),
            (FolderSecurity(ADMINISTRATORS, (allow(SOMEONE, 0x40000),)), "拥有写入权限"),
            # Inherit-only still reaches the log file Ardentis creates inside.
            (FolderSecurity(ADMINISTRATORS, (allow(USERS, FULL, 0xB),)), "拥有写入权限"),
            (FolderSecurity(ADMINISTRATORS, (Ace(0x5, 0, 0x4, ""),)), "未知账户 拥有写入权限"),
            (FolderSecurity(ADMINISTRATORS, OURS, is_link=True), "链接"),
            (FolderSecurity(ADMINISTRATORS, OURS, is_directory=False), "不是文件夹"),
        )
        for security, reason in cases:
            with self.subTest(security=security):
                found = unsafe_reason(security)
                if reason is None:
                    self.assertIsNone(found)
                else:
                    self.assertIsNotNone(found)
                    self.assertIn(reason, found or "")


class FakeFolders(winfolder.FolderAccess):
    """Creates real folders and answers their security from a table."""

    def __init__(self, security: Optional[FolderSecurity] = None) -> None:
        self.created: List[Tuple[str, str]] = []
        self.security = security or FolderSecurity(ADMINISTRATORS, OURS)
        self.create_error: Optional[OSError] = None

    def create(self, path: str, sddl: str) -> None:
        if self.create_error is not None:
            raise self.create_error
        os.mkdir(path)
        self.created.append((path, sddl))

    def read(self, path: str) -> FolderSecurity:
        return self.security


class EvidenceFolderTest(unittest.TestCase):
    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.root = temp.name
        self.path = os.path.join(self.root, "Ardentis")

    def test_a_new_folder_is_created_with_its_access_list(self) -> None:
        folders = FakeFolders()
        winfolder.prepare_evidence_folder(self.path, folders)
        self.assertEqual(folders.created, [(self.path, winfolder.EVIDENCE_SDDL)])
        # Owned by Administrators, nothing inherited, full control for SYSTEM and
        # Administrators, read for Users and nothing else.
        self.assertEqual(
            winfolder.EVIDENCE_SDDL,
            "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)",
        )
        self.assertEqual(winfolder.PRIVATE_SDDL, "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)")

    def test_an_existing_folder_is_used_only_when_it_is_safe(self) -> None:
        os.mkdir(self.path)
        winfolder.prepare_evidence_folder(self.path, FakeFolders())
        planted = FakeFolders(FolderSecurity(SOMEONE, OURS + (allow(SOMEONE, FULL),)))
        with self.assertRaises(ServiceError) as raised:
            winfolder.prepare_evidence_folder(self.path, planted)
        self.assertTrue(
            raised.exception.reason.startswith("操作日志目录权限不安全：" + self.path + " 所有者为 ")
        )
        self.assertEqual(planted.created, [])
        # A read checks the folder the same way and never tries to create it.
        with self.assertRaises(ServiceError) as checked:
            winfolder.check_evidence_folder(self.path, planted)
        self.assertEqual(checked.exception.reason, raised.exception.reason)
        safe = FakeFolders()
        winfolder.check_evidence_folder(self.path, safe)
        self.assertEqual((planted.created, safe.created), ([], []))

    def test_failures_to_create_or_read_are_reported(self) -> None:
        folders = FakeFolders()
        folders.create_error = PermissionError(13, "拒绝访问。")
        with self.assertRaisesRegex(ServiceError, "^无法创建操作日志目录 .*: 拒绝访问。"):
            winfolder.prepare_evidence_folder(self.path, folders)

        class Unreadable(FakeFolders):
            def read(self, path: str) -> FolderSecurity:
                raise PermissionError(5, "拒绝访问。")

        os.mkdir(self.path)
        with self.assertRaisesRegex(ServiceError, "^操作日志目录权限不安全：无法读取 .* 的权限"):
            winfolder.prepare_evidence_folder(self.path, Unreadable())

    def test_an_install_folder_is_private_and_checked(self) -> None:
        folders = FakeFolders()
        place = os.path.join(self.root, "install-1")
        self.assertEqual(winfolder.create_private_folder(place, folders), place)
        self.assertEqual(folders.created, [(place, winfolder.PRIVATE_SDDL)])
        with self.assertRaises(FileExistsError):
            winfolder.create_private_folder(place, folders)
        folders = FakeFolders(FolderSecurity(SOMEONE, OURS))
        with self.assertRaisesRegex(ServiceError, "^安装目录权限不安全："):
            winfolder.create_private_folder(os.path.join(self.root, "install-2"), folders)


FOLDERS = windows.SystemFolders(
    system=r"C:\Windows\system32",
    windows=r"C:\Windows",
    program_data=r"C:\ProgramData",
    program_files=r"C:\Program Files",
    program_files_x86=r"C:\Program Files (x86)",
)


class PowerShellEnvironmentTest(unittest.TestCase):
    def test_the_environment_comes_from_the_system_not_the_user(self) -> None:
        user: Dict[str, str] = {
            "SystemRoot": r"C:\Users\x\fake",
            "windir": r"C:\Users\x\fake",
            "PSModulePath": r"C:\Users\x\Documents\WindowsPowerShell\Modules",
            "Path": r"C:\Users\x\bin",
            "ProgramData": r"C:\Users\x\pd",
            "PSExecutionPolicyPreference": "Bypass",
            "COMSPEC": r"C:\Users\x\cmd.exe",
            "TEMP": r"C:\Users\x\AppData\Local\Temp",
            "UserProfile": r"C:\Users\x",
            "ARDENTIS_PS_PARAMS": "{}",
        }
        env = windows.powershell_environment(FOLDERS, user)
        modules = os.path.join(FOLDERS.system, "WindowsPowerShell", "v1.0", "Modules")
        self.assertEqual(
            {key: env[key] for key in ("SystemRoot", "windir", "ProgramData", "PSModulePath")},
            {
                "SystemRoot": r"C:\Windows",
                "windir": r"C:\Windows",
                "ProgramData": r"C:\ProgramData",
                "PSModulePath": modules,
            },
        )
        self.assertEqual(env[windows.MODULES_VARIABLE], modules)
        self.assertEqual(env["PATH"].split(";")[0], FOLDERS.system)
        self.assertNotIn(r"C:\Users\x\bin", env["PATH"])
        for dropped in ("Path", "PSExecutionPolicyPreference", "COMSPEC", "ARDENTIS_PS_PARAMS"):
            self.assertNotIn(dropped, env)
        self.assertEqual((env["TEMP"], env["UserProfile"]), (user["TEMP"], user["UserProfile"]))
        self.assertEqual(
            FOLDERS.powershell,
            os.path.join(FOLDERS.system, "WindowsPowerShell", "v1.0", "powershell.exe"),
        )

    def test_every_script_calls_its_cmdlets_by_module(self) -> None:
        import re

        from ardentis_service import windows

        scripts = (
            *windows.SCRIPTS,
            windows.AUTHENTICODE_SCRIPT,
            windows.DOWNLOAD_SCRIPT,
            windows.wrap_script(""),
        )
        # Verb-Noun names that are not preceded by a module name and a backslash, other than
        # the script's own functions.
        bare = re.compile(
            r"(?<![\\\w.-])(?:Get|Set|New|Remove|Restart|ConvertTo|ConvertFrom|Start|Complete|"
            r"Write)-\w+"
        )
        for script in scripts:
            with self.subTest(script=script[:40]):
                own = set(re.findall(r"function ([\w-]+)", script))
                self.assertEqual([name for name in bare.findall(script) if name not in own], [])


if __name__ == "__main__":
    unittest.main()
