"""`doctor`: what holds on this machine for the service, one check at a time.

It changes nothing: no folder or store is created, no entry logged, no run lock taken, and
a write cut off in the store is reported rather than rolled back. Each check is a small
function over a reading of the machine (`FolderReading`, `StoreReading`, ...) that returns
(status, found, fix); the readings are taken once, through the seams the drivers use, so
the judgements can be tested as tables. A reading that fails becomes a warning that says
why, never a failed command.

On Windows the machine is read through one PowerShell start at most, bounded in time.
"""

from __future__ import annotations

import os
import sys
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

from . import catalog
from .errors import ServiceError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .clock import Clock
    from .winfolder import FolderSecurity

PASS, WARN, FAIL = "pass", "warn", "fail"
Result = Tuple[str, str, str]

NAMES = {
    "evidence_folder": "操作日志目录",
    "store": "操作日志库",
    "log_chain": "日志完整性链",
    "powershell": "Windows PowerShell",
    "firewall_profiles": "防火墙配置文件",
    "firewall_local_rules": "本地防火墙规则（组策略）",
    "blocked_ports": "高危端口封禁",
    "remote_desktop": "远程桌面",
    "intune_tool": "Intune 脚本所用的 ardentis-cli",
}


def product_check_id(product: catalog.Product) -> str:
    return "product_" + product.key


def check_name(check_id: str) -> str:
    for product in catalog.PRODUCTS:
        if check_id == product_check_id(product):
            return "安全软件：%s" % product.label
    return NAMES[check_id]


def check(check_id: str, result: Result) -> Dict[str, str]:
    status, found, fix = result
    return {
        "id": check_id,
        "status": status,
        "name": check_name(check_id),
        "found": found,
        "fix": "" if status == PASS else fix,
    }


# --- the evidence folder --------------------------------------------------------------------


@dataclass(frozen=True)
class FolderReading:
    path: str
    # Why the folder could not even be named (an invalid ARDENTIS_DATA_DIR, say).
    error: Optional[str] = None
    exists: bool = False
    is_dir: bool = True
    windows: bool = False
    # Windows: the folder's owner and access list, or why they could not be read.
    security: Optional[FolderSecurity] = None
    security_error: Optional[str] = None
    # POSIX: the permission bits, and whether this user owns it.
    mode: int = 0o700
    owned_by_user: bool = True


def evidence_folder_check(reading: FolderReading) -> Result:
    path = reading.path
    if reading.error is not None:
        return WARN, "无法确定操作日志目录：%s" % reading.error, "请更正 ARDENTIS_DATA_DIR 后重试。"
    if not reading.exists:
        if reading.windows:
            fix = "目录由安装程序或首次以管理员身份执行的整改创建，并带有正确的访问权限；无需手工创建。"
        else:
            fix = "首次运行 Ardentis 的任一命令时会自动创建；无需手工创建。"
        return WARN, "目录 %s 不存在（尚未记录过任何操作）" % path, fix
    if not reading.is_dir:
        return FAIL, "%s 存在，但不是文件夹" % path, "请移走该文件，Ardentis 会在原位置创建操作日志目录。"
    if reading.windows:
        return _windows_folder(reading)
    problems = []
    if not reading.owned_by_user:
        problems.append("不属于当前用户")
    if reading.mode & 0o022:
        problems.append("其他用户可写入（权限 %04o）" % (reading.mode & 0o7777))
    if problems:
        return (
            FAIL,
            "目录 %s %s，记录可能被他人篡改" % (path, "，".join(problems)),
            "请将该目录交由当前用户所有并设为仅本人可写（chmod 700 %s）。" % path,
        )
    return PASS, "目录 %s 存在，仅当前用户可写（权限 %04o）" % (path, reading.mode & 0o7777), ""


# What the folder is created with: owner Administrators; SYSTEM and Administrators full
# control; Users read and execute; nothing inherited.
_FULL_CONTROL = 0x1F01FF
_READ_EXECUTE = 0x1200A9
_EXPECTED_ACES = (("S-1-5-18", _FULL_CONTROL), ("S-1-5-32-544", _FULL_CONTROL),
                  ("S-1-5-32-545", _READ_EXECUTE))
_SID_NAMES = {
    "S-1-5-18": "SYSTEM",
    "S-1-5-32-544": "Administrators",
    "S-1-5-32-545": "Users",
    "S-1-5-11": "Authenticated Users",
    "S-1-1-0": "Everyone",
    "S-1-3-0": "CREATOR OWNER",
}
# The groups through which a standard user may read the folder.
_READERS = ("S-1-5-32-545", "S-1-5-11", "S-1-1-0")
_LIST_FOLDER = 0x1


def _sid_name(sid: str) -> str:
    return _SID_NAMES.get(sid, sid or "未知账户")


def folder_differences(security: FolderSecurity) -> List[str]:
    """How the folder's owner and access list differ from the ones Ardentis creates it with."""
    differences = []
    if security.owner != "S-1-5-32-544":
        differences.append("所有者为 %s（应为 Administrators）" % _sid_name(security.owner))
    allowed = {
        (ace.sid, ace.mask)
        for ace in security.aces or ()
        if ace.ace_type == 0x0 and not ace.flags & 0x8
    }
    for sid, mask in _EXPECTED_ACES:
        if (sid, mask) not in allowed:
            differences.append("缺少 %s 的权限 0x%X" % (_sid_name(sid), mask))
    for ace in security.aces or ():
        if ace.ace_type == 0x0 and (ace.sid, ace.mask) in _EXPECTED_ACES:
            continue
        kind = "拒绝" if ace.ace_type == 0x1 else "允许"
        inherited = "（继承）" if ace.flags & 0x10 else ""
        differences.append(
            "多出%s项：%s %s 0x%X" % (inherited, kind, _sid_name(ace.sid), ace.mask)
        )
    return differences


def _windows_folder(reading: FolderReading) -> Result:
    from .winfolder import unsafe_reason

    path = reading.path
    if reading.security is None:
        return (
            WARN,
            "无法读取目录 %s 的权限：%s" % (path, reading.security_error or "未知原因"),
            "请以管理员身份运行 ardentis-cli doctor 再次检查。",
        )
    security = reading.security
    differences = folder_differences(security)
    detail = "；".join(differences)
    reason = unsafe_reason(security)
    if reason is not None:
        return (
            FAIL,
            "目录 %s %s，记录可能被篡改（与预期的差异：%s）" % (path, reason, detail or "无"),
            "请由管理员删除该目录（Ardentis 会以正确权限重建）或修正其权限：所有者 Administrators，"
            "SYSTEM 与 Administrators 完全控制，Users 读取和执行，不继承上级权限。",
        )
    readable = any(
        ace.ace_type == 0x0 and ace.sid in _READERS and ace.mask & _LIST_FOLDER
        for ace in security.aces or ()
    )
    if not readable:
        return (
            WARN,
            "目录 %s 权限安全，但标准用户无法读取（%s）" % (path, detail),
            "标准用户打开 Ardentis 时将看不到操作日志；请由管理员为 Users 授予读取和执行权限。",
        )
    if differences:
        return PASS, "目录 %s 权限安全（与创建时的权限有差异：%s）" % (path, detail), ""
    return PASS, "目录 %s 所有者与访问权限均符合预期" % path, ""


# --- the store and its chain ----------------------------------------------------------------

# What kind of trouble opening or checking the store met.
DAMAGED, RECOVERY, BUSY, UNREADABLE = "damaged", "recovery", "busy", "unreadable"


@dataclass(frozen=True)
class StoreReading:
    path: str
    exists: bool = True
    # None when the store opened and passed its checks; else one of the kinds above and the
    # store's own reason.
    problem: Optional[str] = None
    reason: str = ""
    version: int = 0
    entries: int = 0


@dataclass(frozen=True)
class ChainReading:
    # False: the store predates the chain (and is read here without upgrading it).
    established: bool = True
    # What `logchain.verify` answered, or None when it did not run.
    verdict: Optional[Dict[str, Any]] = None
    # Why the chain could not be checked (the store's own trouble, say).
    not_checked: Optional[str] = None


def store_check(reading: StoreReading) -> Result:
    from .store import SCHEMA_VERSION

    if not reading.path:
        return WARN, "未检查：操作日志目录无法确定", "先处理“操作日志目录”一项的问题，再次运行检查。"
    if not reading.exists:
        return (
            WARN,
            "操作日志库 %s 尚未创建（尚未记录过任何操作）" % reading.path,
            "Ardentis 首次需要时会自动创建；无需手工处理。",
        )
    if reading.problem == DAMAGED:
        return (
            FAIL,
            reading.reason,
            "Ardentis 不会再写入已损坏的操作日志库。请备份该文件交管理员检查；"
            "备份后将其移出该目录，下次整改时会新建操作日志库（旧记录以备份为准）。",
        )
    if reading.problem == RECOVERY:
        return (
            WARN,
            reading.reason,
            "请由管理员执行一次整改（或以管理员身份打开 Ardentis），中断的写入会被自动撤销。",
        )
    if reading.problem == BUSY:
        return WARN, "%s，本次未能检查" % reading.reason, "请稍后再次运行 ardentis-cli doctor。"
    if reading.problem is not None:
        return (
            FAIL,
            reading.reason,
            "请确认当前用户可读取该文件及其目录，且本机 Ardentis 不比写入该文件的版本旧。",
        )
    if reading.version < SCHEMA_VERSION:
        version = "架构版本 %d（下次整改时自动升级到 %d）" % (reading.version, SCHEMA_VERSION)
    else:
        version = "架构版本 %d（当前版本）" % reading.version
    return (
        PASS,
        "%s 可读取，%s，共 %d 条记录，完整性检查通过" % (reading.path, version, reading.entries),
        "",
    )


def log_chain_check(reading: ChainReading) -> Result:
    if reading.not_checked is not None:
        return WARN, "未校验：%s" % reading.not_checked, "先处理“操作日志库”一项的问题，再次运行检查。"
    if not reading.established:
        return (
            WARN,
            "完整性链尚未建立：操作日志库为旧版本格式，只读打开时不会升级",
            "请以有写入权限的账户（管理员）执行一次整改，完整性链会自动建立。",
        )
    verdict = reading.verdict or {}
    if verdict.get("intact"):
        return (
            PASS,
            "完整性链已建立，%d 条记录校验一致，链头校验值 %s"
            % (verdict.get("entryCount", 0), verdict.get("headHash", "")),
            "",
        )
    return (
        FAIL,
        "日志在写入后被改动：最早不一致的条目为 %s（共 %d 条记录）"
        % (verdict.get("firstMismatchId"), verdict.get("entryCount", 0)),
        "请保留该文件作为证据并报告安全负责人，不要修改或删除它；"
        "可与此前导出报表中的链头校验值比对，确定改动范围。",
    )


# --- readings on every system ---------------------------------------------------------------


def read_folder(data_dir: Optional[str], error: Optional[str], windows: bool,
                read_security: Optional[Callable[[str], FolderSecurity]] = None) -> FolderReading:
    if data_dir is None:
        return FolderReading("", error=error, windows=windows)
    try:
        info = os.lstat(data_dir)
    except FileNotFoundError:
        return FolderReading(data_dir, windows=windows)
    except OSError as error_:
        return FolderReading(data_dir, error=error_.strerror or str(error_), windows=windows)
    import stat

    if not windows:
        return FolderReading(
            data_dir,
            exists=True,
            is_dir=stat.S_ISDIR(info.st_mode),
            mode=info.st_mode,
            owned_by_user=not hasattr(os, "geteuid") or info.st_uid == os.geteuid(),
        )
    if read_security is None:
        from .winfolder import FolderAccess

        read_security = FolderAccess().read
    try:
        security = read_security(data_dir)
    except OSError as error_:
        return FolderReading(data_dir, exists=True, windows=True,
                             security_error=error_.strerror or str(error_))
    return FolderReading(data_dir, exists=True, is_dir=security.is_directory, windows=True,
                         security=security)


def read_store(data_dir: Optional[str], clock: Clock) -> Tuple[StoreReading, ChainReading]:
    """Opens the store read-only, never creating or repairing it, checks it as a writer would
    before its first change, and verifies its chain."""
    from . import logchain
    from .store import (
        BUSY_TEXT, DATABASE_NAME, DamagedError, RecoveryNeededError, Store
    )

    if data_dir is None:
        return (StoreReading("", exists=False),
                ChainReading(not_checked="操作日志目录无法确定"))
    path = os.path.join(data_dir, DATABASE_NAME)
    if not os.path.lexists(path):
        return StoreReading(path, exists=False), ChainReading(not_checked="尚无操作日志")
    try:
        with Store.open(data_dir, clock, read_only=True, create=False, recover=False) as store:
            store.check_sound()
            with store.reasons(), store.read() as tx:
                entries = tx.older_count(0)
                try:
                    verdict: Optional[Dict[str, Any]] = logchain.verify(tx)
                    established = True
                except logchain.ChainMissingError:
                    verdict, established = None, False
            version = store.version
    except ServiceError as error:
        if isinstance(error, DamagedError):
            problem = DAMAGED
        elif isinstance(error, RecoveryNeededError):
            problem = RECOVERY
        elif error.reason == BUSY_TEXT:
            problem = BUSY
        else:
            problem = UNREADABLE
        return (StoreReading(path, problem=problem, reason=error.reason),
                ChainReading(not_checked="操作日志库未通过检查"))
    return (StoreReading(path, version=version, entries=entries),
            ChainReading(established=established, verdict=verdict))


def run_doctor(environ: Mapping[str, str], clock: Clock, started: float,
               windows: Optional[bool] = None) -> Dict[str, Any]:
    """Every check's result, in their fixed order: the evidence first, then (on Windows)
    the machine."""
    from .store import default_data_dir

    if windows is None:
        windows = sys.platform == "win32"
    data_dir: Optional[str] = None
    error: Optional[str] = None
    try:
        data_dir = default_data_dir(environ, windows)
    except ServiceError as failure:
        error = failure.reason
    store, chain = read_store(data_dir, clock)
    checks = [
        check("evidence_folder", evidence_folder_check(read_folder(data_dir, error, windows))),
        check("store", store_check(store)),
        check("log_chain", log_chain_check(chain)),
    ]
    if windows:
        from .deadline import Deadline

        deadline = Deadline.from_environment(environ, started)
        checks.extend(windows_checks(read_machine(deadline)))
    return {"checks": checks}


# --- Windows --------------------------------------------------------------------------------


def windows_checks(machine: Any) -> List[Dict[str, str]]:
    """Filled in with the machine's reading (see below)."""
    results = [
        ("powershell", (WARN, "尚未实现", "")),
        ("firewall_profiles", (WARN, "尚未实现", "")),
        ("firewall_local_rules", (WARN, "尚未实现", "")),
        ("blocked_ports", (WARN, "尚未实现", "")),
        ("remote_desktop", (WARN, "尚未实现", "")),
    ]
    results += [(product_check_id(p), (WARN, "尚未实现", "")) for p in catalog.PRODUCTS]
    results.append(("intune_tool", (WARN, "尚未实现", "")))
    return [check(check_id, result) for check_id, result in results]


def read_machine(deadline: Any) -> Any:
    return None
