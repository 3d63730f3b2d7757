"""`doctor`: what holds on this machine for the service, one check at a time.

It changes nothing: no folder or store is created, no entry logged, no run lock taken, and
a write cut off in the store is reported rather than rolled back. Each check is a small
function over a reading of the machine (`FolderReading`, `StoreReading`, ...) that returns
(status, found, fix); the readings are taken once, through the seams the drivers use, so
the judgements can be tested as tables. A reading that fails becomes a warning that says
why, never a failed command.

On Windows the machine is read through one PowerShell start at most, bounded in time
(windows/doctor_reading.py); the checks here judge that reading.
"""

from __future__ import annotations

import ntpath
import os
import sys
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple

from . import catalog
from .errors import ServiceError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .clock import Clock
    from .windows.doctor_reading import (
        FirewallReading, IntuneReading, MachineReading, OwnFilesReading, PowerShellReading,
        ProductReading, RemoteDesktopReading,
    )
    from .windows.folders import FolderSecurity

PASS, WARN, FAIL = "pass", "warn", "fail"
Result = Tuple[str, str, str]

NAMES = {
    "evidence_folder": "操作日志目录",
    "store": "操作日志库",
    "log_chain": "日志完整性链",
    "event_writes": "事件日志写入",
    "powershell": "Windows PowerShell",
    "firewall_profiles": "防火墙配置文件",
    "firewall_local_rules": "本地防火墙规则（组策略）",
    "blocked_ports": "高危端口封禁",
    "remote_desktop": "远程桌面",
    "intune_tool": "Intune 脚本所用的 ardentis-cli",
    "own_signatures": "Ardentis 程序与脚本的签名",
}


def product_check_id(product: catalog.Product) -> str:
    return "product_" + product.key


def check_name(check_id: str) -> str:
    for product in catalog.PRODUCTS:
        if check_id == product_check_id(product):
            return "安全软件：%s" % product.label
    return NAMES[check_id]


def judged(judge: Callable[..., Result], *readings: Any) -> Result:
    """The judgement of a reading; a fault in the judging itself is a warning that says so."""
    try:
        return judge(*readings)
    except Exception as error:  # reported as the check's finding, never a crashed command
        return (
            WARN,
            "检查未能完成（内部错误: %s: %s）" % (type(error).__name__, error),
            "请将本次输出反馈给 Ardentis 维护方。",
        )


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
    if reading.error is not None and path:
        return WARN, "无法查看目录 %s：%s" % (path, reading.error), "请确认当前用户可以访问该目录及其上级目录。"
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
    from .windows.folders import unsafe_reason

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
        from .windows.folders import FolderAccess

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
    from .store import logchain
    from .store import (
        BUSY_TEXT, DATABASE_NAME, DamagedError, RecoveryNeededError, Store, store_present
    )

    if data_dir is None:
        return (StoreReading("", exists=False),
                ChainReading(not_checked="操作日志目录无法确定"))
    path = os.path.join(data_dir, DATABASE_NAME)
    try:
        if not store_present(path):
            return StoreReading(path, exists=False), ChainReading(not_checked="尚无操作日志")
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


# --- the event log's copy of the evidence ----------------------------------------------------


def read_event_failures(data_dir: Optional[str], environ: Mapping[str, str],
                        windows: bool) -> List[Dict[str, Any]]:
    """The failed event writes counted beside the store and in this user's folder."""
    from . import events

    if data_dir is None:
        return []
    found = []
    for folder in events.failure_folders(data_dir, environ, windows):
        counted = events.read_failures(os.path.join(folder, events.FAILURES_FILE))
        if counted is not None and counted["count"] > 0:
            found.append(dict(counted, folder=folder))
    return found


def event_writes_check(failures: List[Dict[str, Any]]) -> Result:
    if not failures:
        return (PASS, "没有写入失败的事件", "")
    total = sum(int(f["count"]) for f in failures)
    last = max(failures, key=lambda f: str(f.get("lastAt", "")))
    return (
        WARN,
        "%d 个事件未能写入应用程序日志，最近一次 %s（事件 %s）：%s" % (
            total, last.get("lastAt", "时间未知"), last.get("lastEventId", "?"),
            last.get("lastReason", "原因未知")),
        "操作日志本身不受影响；请确认 Windows Event Log 服务正在运行、事件来源 Ardentis 已登记"
        "（见 event_source 检查）。计数记录在 %s，确认后可删除该文件。"
        % os.path.join(last["folder"], "event-failures.json"),
    )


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
    try:
        store, chain = read_store(data_dir, clock)
    except Exception as failure:  # a store no one foresaw: reported, not a crashed command
        reason = "内部错误: %s: %s" % (type(failure).__name__, failure)
        store = StoreReading(data_dir or "", problem=UNREADABLE, reason=reason)
        chain = ChainReading(not_checked="操作日志库未通过检查")
    checks = [
        check("evidence_folder",
              judged(lambda: evidence_folder_check(read_folder(data_dir, error, windows)))),
        check("store", judged(store_check, store)),
        check("log_chain", judged(log_chain_check, chain)),
        check("event_writes",
              judged(lambda: event_writes_check(read_event_failures(data_dir, environ, windows)))),
    ]
    if windows:
        from .deadline import Deadline
        from .windows.doctor_reading import error_text, read_machine, unreadable_machine

        deadline = Deadline.from_environment(environ, started)
        try:
            machine = read_machine(deadline)
        except Exception as failure:
            # The system's own folders could not even be found: nothing below can be read.
            machine = unreadable_machine(error_text(failure))
        checks.extend(windows_checks(machine))
    return {"checks": checks}


# --- Windows --------------------------------------------------------------------------------

# A reading slower than this makes every dashboard refresh slow.
SLOW_POWERSHELL_SECONDS = 15.0
_PROFILE_NAMES = {"domain": "域", "private": "专用", "public": "公用"}


def powershell_check(reading: PowerShellReading) -> Result:
    if not reading.exists:
        return (
            FAIL,
            "未找到系统的 Windows PowerShell：%s" % reading.path,
            "Ardentis 通过系统自带的 Windows PowerShell 5.1 读取和整改防火墙；"
            "请在“启用或关闭 Windows 功能”中恢复 Windows PowerShell。",
        )
    if reading.error is not None:
        return (
            FAIL,
            "%s 未能完成读取：%s" % (reading.path, reading.error),
            "请确认 PowerShell 未被软件限制策略或 App Control 禁止运行，且 WMI 服务正常。",
        )
    found = "%s，版本 %s，语言模式 %s，启动会话并读取用时 %.1f 秒" % (
        reading.path, reading.version or "未知", reading.language_mode or "未知", reading.seconds
    )
    if not reading.net_security:
        return (
            FAIL,
            "%s；NetSecurity 模块无法加载：%s" % (found, reading.net_security_error or "原因未知"),
            "Ardentis 用 NetSecurity 模块读取和修改防火墙；请确认系统的 PowerShell 模块目录完整，"
            "Windows Defender 防火墙服务（mpssvc）正在运行。",
        )
    found += "，NetSecurity 模块可加载"
    if reading.seconds > SLOW_POWERSHELL_SECONDS:
        return (
            WARN,
            found + "（偏慢）",
            "每次刷新状态都要启动一次 PowerShell；请检查安全软件是否逐次扫描 PowerShell，"
            "以及 WMI 服务是否繁忙。",
        )
    return PASS, found, ""


def _profile_name(name: str) -> str:
    return _PROFILE_NAMES.get(name.strip().lower(), name)


def _unread(what: str, error: str) -> Result:
    return WARN, "无法读取%s：%s" % (what, error), "请查看“Windows PowerShell”一项，再次运行检查。"


def firewall_profiles_check(reading: FirewallReading) -> Result:
    if reading.error is not None:
        return _unread("防火墙状态", reading.error)
    driver = reading.driver
    if driver is not None and "profiles" in driver.refused:
        return (
            WARN,
            "需要管理员权限读取防火墙配置文件（本次以标准用户运行，读取被拒绝）",
            "请以管理员身份再次运行检查；Ardentis 的窗口在此情况下会在卡片上注明。",
        )
    if not reading.profiles:
        return _unread("防火墙状态", "没有返回任何网络配置文件")
    blocking = driver.inbound_blocked() if driver is not None else ()
    if blocking:
        from .windows.firewall import inbound_blocked_text

        return (
            WARN,
            "防火墙已开启，但" + inbound_blocked_text(blocking).split("；")[0],
            "若需远程桌面，请在该配置文件上取消“阻止所有传入连接”，或由组策略调整。",
        )
    off = [_profile_name(name) for name, enabled, _ in reading.profiles if not enabled]
    if off:
        return (
            WARN,
            "防火墙未开启的配置文件：%s" % "、".join(off),
            "在 Ardentis 中执行“开启防火墙”整改；若开启后又被关闭，请检查组策略的防火墙设置。",
        )
    names = "、".join(_profile_name(name) for name, _, _ in reading.profiles)
    found = "防火墙已在全部配置文件开启（%s）" % names
    if driver is not None:
        found += "；默认入站操作：%s" % "、".join(
            "%s %s" % (_profile_name(p.name), p.default_inbound or "未知") for p in driver.profiles
        )
    return PASS, found, ""


def firewall_local_rules_check(reading: FirewallReading) -> Result:
    if reading.error is not None:
        return _unread("防火墙的组策略设置", reading.error)
    ignored = [_profile_name(name) for name, _, local in reading.profiles
               if local.strip().lower() == "false"]
    if ignored:
        return (
            WARN,
            "组策略设置了“应用本地防火墙规则: 否”（%s），Ardentis 添加的规则不会生效，"
            "远程端口与高危端口整改将拒绝执行" % "、".join(ignored),
            "请在组策略中允许本地防火墙规则，或由组策略直接下发高危端口封禁与远程桌面放行规则。",
        )
    settings = "、".join(
        "%s: %s" % (_profile_name(name), local or "未知") for name, _, local in reading.profiles
    )
    return PASS, "本地防火墙规则可以生效（%s）" % settings, ""


def _why_not_blocking(rule: Any, port: int) -> Optional[str]:
    """Why a block rule that names `port` does not count as closing it; None when it does
    or when it is no block rule for the port at all."""
    if rule.action != "block" or not rule.covers(port):
        return None
    if not rule.inbound:
        why = "为出站规则"
    elif not rule.tcp:
        why = "协议不是 TCP"
    elif not rule.enabled:
        why = "未启用"
    elif not rule.all_profiles:
        why = "只适用于部分网络配置文件"
    elif not rule.all_remotes:
        why = "只针对部分远程地址"
    elif rule.narrowed_by:
        why = "另有条件限制（%s）" % "、".join(rule.narrowed_by)
    else:
        return None
    return "规则“%s”%s" % (rule.name, why)


def blocked_ports_check(reading: FirewallReading) -> Result:
    if reading.error is not None:
        return _unread("防火墙规则", reading.error)
    unread = reading.rules_unread()
    if unread is not None:
        return (
            WARN,
            "无法读取防火墙规则：%s" % unread,
            "请以管理员身份再次运行检查；若仍无法读取，请确认 Windows Defender 防火墙服务（mpssvc）"
            "正在运行。",
        )
    blocked, open_ports, bypassing = [], [], set()
    off = tuple(name for name, enabled, _ in reading.profiles if not enabled)
    for port, _ in catalog.DANGEROUS_PORTS:
        by = [r.name for r in reading.rules if r.blocks(port)]
        over = [r.name for r in reading.rules if r.bypasses_blocks(port)]
        if by and not over and not off:
            blocked.append("%d（%s）" % (port, "、".join(by)))
            continue
        reasons = [w for w in (_why_not_blocking(r, port) for r in reading.rules) if w]
        if by and off:
            reasons.insert(0, "防火墙在%s配置文件上未开启" % "、".join(_profile_name(n) for n in off))
        if by and over:
            reasons.insert(0, "阻止规则“%s”被放行规则“%s”的“替代阻止规则”越过"
                           % ("、".join(by), "、".join(over)))
            bypassing.update(over)
        open_ports.append("%d（%s）" % (port, "；".join(reasons) if reasons else "没有阻止规则"))
    parts = []
    if blocked:
        parts.append("已封禁：" + "、".join(blocked))
    if open_ports:
        parts.append("未封禁：" + "、".join(open_ports))
    driver = reading.driver
    if driver is not None and driver.skipped:
        parts.append("已跳过无法读取的规则：%s" % "、".join(
            "%s（%s）" % (name or "无名称", why or "原因未知") for name, why in driver.skipped
        ))
    if driver is not None:
        # Shapes only a real machine shows; counted so that a person can confirm them.
        parts.append("读取到 %d 条 TCP 端口规则，其中程序包（Package）为空的 %d 条按不限应用计，"
                     "以数字给出的枚举值 %d 个" % (len(reading.rules), driver.blank_packages,
                                           driver.enum_numbers))
    found = "；".join(parts)
    if not open_ports and not (driver is not None and driver.skipped):
        return PASS, found, ""
    if not open_ports:
        return (WARN, found, "请检查上述无法读取的第三方防火墙规则（可在“高级安全 Windows Defender "
                "防火墙”中查看或删除）；它们不计入封禁。")
    fix = "在 Ardentis 中执行“封禁高危端口”整改。"
    if off:
        fix = "在 Ardentis 中执行“开启防火墙”整改，再执行“封禁高危端口”整改。"
    if bypassing:
        fix = "请删除或修改设置了“替代阻止规则”的放行规则（%s），再执行“封禁高危端口”整改。" % (
            "、".join(sorted(bypassing))
        )
    return WARN, found, fix


def remote_desktop_check(reading: RemoteDesktopReading) -> Result:
    target = catalog.TARGET_RDP_PORT
    if reading.listener_error is not None:
        return _unread("远程桌面服务的监听端口", reading.listener_error)
    if reading.unavailable is not None:
        return PASS, reading.unavailable.rstrip("，") + "，远程端口整改不适用", ""
    if reading.configured is None:
        return _unread("远程桌面端口的注册表值", reading.configured_error or "原因未知")
    listening = "、".join(map(str, reading.listening)) or "无"
    found = "已启用；注册表端口 %d，TermService 正在监听 %s" % (reading.configured, listening)
    if reading.rule_ready is not None:
        found += "；%d 端口放行规则%s" % (target, "已就绪" if reading.rule_ready else "未就绪")
    if reading.listening and reading.configured not in reading.listening:
        return (
            WARN,
            found + "（注册表端口尚未生效）",
            "远程桌面服务在下次启动时才会改用注册表端口；请在本机重启远程桌面服务或计算机，"
            "重启前确认 %d 端口已放行。" % reading.configured,
        )
    if reading.configured != target or reading.rule_ready is False:
        return WARN, found, "在 Ardentis 中执行“远程端口整改”，迁移到 %d 并放行。" % target
    return PASS, found, ""


def _signature_text(signature: Any) -> str:
    return "签名状态 %s，签名者“%s”，颁发者“%s”，指纹 %s" % (
        signature.status or "未知",
        signature.signer or "无",
        signature.issuer or "无",
        signature.thumbprint or "无",
    )


def product_check(product: catalog.Product, reading: ProductReading) -> Result:
    if reading.registry_error is not None:
        return _unread("已安装软件列表", reading.registry_error)
    if not reading.registered:
        return PASS, "未安装（HKLM 的卸载信息中没有 %s）" % product.label, ""
    if not reading.programs:
        return (
            WARN,
            "已在 HKLM 登记，但未找到主程序（查找了 %s），Ardentis 显示为未安装"
            % "、".join(reading.looked_for),
            "请重新安装 %s；若其安装位置与上述路径不同，请将实际路径告知 Ardentis 维护方。"
            % product.label,
        )
    if reading.signatures is None:
        return _unread("%s 的程序签名" % product.label, reading.signature_error or "原因未知")
    seen = "；".join(
        "%s：%s" % (path, _signature_text(signature))
        for path, signature in zip(reading.programs, reading.signatures)
    )
    if any(product.trusts(signature) for signature in reading.signatures):
        return PASS, "已安装；%s；与内置的签名者相符" % seen, ""
    if not any(signature.status == "Valid" for signature in reading.signatures):
        return (
            FAIL,
            "已安装，但主程序签名无效；%s" % seen,
            "程序可能已损坏或被篡改：请从官方渠道（%s）重新安装 %s。" % (product.source, product.label),
        )
    return (
        FAIL,
        "已安装，签名有效，但签名证书不是内置的 %s 签名者，Ardentis 显示为未安装；%s"
        % (product.label, seen),
        "若确认该证书属于 %s 的发行方（如证书已更新），请将上面的指纹加入 Ardentis 的签名者列表"
        "（与旧证书并存）；否则请从官方渠道重新安装。" % product.label,
    )


def _same_folder(first: str, second: str) -> bool:
    return ntpath.normcase(ntpath.normpath(first)) == ntpath.normcase(ntpath.normpath(second))


def intune_tool_check(reading: IntuneReading) -> Result:
    from .windows.doctor_reading import CLI_NAME, INSTALL_DIR_VALUE, INSTALL_KEY

    if reading.registry_error is not None:
        return _unread("安装目录的注册表值", reading.registry_error)
    recorded = reading.install_dir
    if recorded and ntpath.isabs(recorded) and recorded in reading.found_in:
        cli = ntpath.join(recorded, CLI_NAME)
        if reading.default_dir and _same_folder(recorded, reading.default_dir):
            return PASS, "Intune 检测/整改脚本将使用 %s（HKLM 登记的安装目录）" % cli, ""
        found = (
            "Intune 检测/整改脚本将使用 %s（HKLM 登记的安装目录，非默认位置；"
            "32 位 PowerShell 在受限语言模式下读不到该值）" % cli
        )
        if reading.language_mode and reading.language_mode != "FullLanguage":
            return (
                WARN,
                found + "；本机 PowerShell 语言模式为 %s" % reading.language_mode,
                "请在 Intune 中将该修正脚本包的“在 64 位 PowerShell 中运行脚本”设为“是”。",
            )
        return PASS, found, ""
    fallback = [d for d in reading.found_in if reading.default_dir and d == reading.default_dir]
    where = "HKLM\\%s 的 %s" % (INSTALL_KEY, INSTALL_DIR_VALUE)
    if fallback:
        return (
            WARN,
            "%s%s；Intune 脚本将改用默认位置 %s"
            % (where, "未登记" if not recorded else "（%s）下没有 %s" % (recorded, CLI_NAME),
               ntpath.join(fallback[0], CLI_NAME)),
            "请用 Ardentis 的 MSI 安装包重新安装（修复），以登记安装目录。",
        )
    return (
        WARN,
        "Intune 检测/整改脚本将找不到 %s：%s%s，默认位置 %s 下也没有"
        % (CLI_NAME, where, "未登记" if not recorded else "为 %s" % recorded,
           reading.default_dir or "未知"),
        "如需通过 Intune 部署，请用 Ardentis 的 MSI 安装包安装（会登记安装目录）。",
    )


UNSIGNED_FIX = (
    "App Control for Business（WDAC）与 AppLocker 按签名者放行时，会阻止未签名的程序运行；"
    "设置了“只提升已签名并验证的可执行文件”时，未签名的 ardentis-cli.exe 也无法提升权限。"
    "Intune 修正脚本启用“强制执行脚本签名检查”，或组策略的执行策略为 AllSigned 时，未签名的"
    "脚本以“未进行数字签名”失败，Intune 在每台设备上记为脚本错误。请用组织的代码签名证书构建"
    "签名版本（README：Signing a build），安装其 MSI、上传其 Intune 脚本，并在 App Control / "
    "AppLocker 中为该证书添加签名者规则。"
)


def own_signatures_check(reading: OwnFilesReading) -> Result:
    notes = []
    if reading.missing:
        notes.append("未找到 %s（程序不是由 MSI 安装的？）" % "、".join(reading.missing))
    if reading.scripts_error is not None:
        notes.append("无法查看 Intune 脚本缓存: %s" % reading.scripts_error)
    elif not reading.scripts:
        notes.append("本机的 Intune 脚本缓存中没有 Ardentis 的检测/整改脚本")
    if reading.signature_error is not None:
        return _unread("Ardentis 程序与脚本的签名", reading.signature_error)
    if not reading.files or reading.signatures is None:
        return (WARN, "；".join(notes),
                "请用 Ardentis 的 MSI 安装包安装，再运行 doctor 检查签名。")
    # Each file by its name within its folder, the folders named once: the line stays within
    # what the tool shows of it.
    names = {path: ntpath.basename(path) if path not in reading.scripts
             else ntpath.join(*ntpath.normpath(path).split("\\")[-2:]) for path in reading.files}
    seen = ["%s：%s" % (names[path], _signature_text(signature))
            for path, signature in zip(reading.files, reading.signatures)]
    folders = []
    if len(reading.scripts) < len(reading.files):
        folders.append("程序目录 %s" % reading.program_dir)
    if reading.scripts:
        folders.append("Intune 脚本缓存 %s" % ntpath.dirname(ntpath.dirname(reading.scripts[0])))
    found = "；".join(seen + notes) + "（%s）" % "；".join(folders)
    statuses = [signature.status for signature in reading.signatures]
    if "HashMismatch" in statuses:
        return (
            FAIL,
            "签名与文件内容不符，文件在签名后被改动过；" + found,
            "请重新安装 Ardentis 的 MSI，并重新上传构建输出的 Intune 脚本；签名后的文件不可再编辑。",
        )
    if "NotSigned" in statuses:
        unsigned = [names[path] for path, status in zip(reading.files, statuses)
                    if status == "NotSigned"]
        return WARN, "未签名: %s；%s" % ("、".join(unsigned), found), UNSIGNED_FIX
    if any(status != "Valid" for status in statuses):
        return (
            WARN,
            "已签名，但签名未通过本机的校验；" + found,
            "请将组织的根证书部署到本机“受信任的根证书颁发机构”，签名证书部署到“受信任的发布者”"
            "（Intune 的脚本签名检查与 AllSigned 需要）；若状态为 NotSupportedFileFormat 或"
            " UnknownError，请在本机以管理员身份重新运行 doctor。",
        )
    return PASS, "签名有效；" + found, ""


def windows_checks(machine: MachineReading) -> List[Dict[str, str]]:
    from .windows.doctor_reading import ProductReading

    results: List[Tuple[str, Result]] = [
        ("powershell", judged(powershell_check, machine.powershell)),
        ("firewall_profiles", judged(firewall_profiles_check, machine.firewall)),
        ("firewall_local_rules", judged(firewall_local_rules_check, machine.firewall)),
        ("blocked_ports", judged(blocked_ports_check, machine.firewall)),
        ("remote_desktop", judged(remote_desktop_check, machine.remote_desktop)),
    ]
    for product in catalog.PRODUCTS:
        reading = machine.products.get(product.key, ProductReading())
        results.append((product_check_id(product), judged(product_check, product, reading)))
    results.append(("intune_tool", judged(intune_tool_check, machine.intune)))
    results.append(("own_signatures", judged(own_signatures_check, machine.own)))
    return [check(check_id, result) for check_id, result in results]
