"""The real endpoint: reads and changes this Windows machine.

Firewall state and rules go through the NetSecurity cmdlets with JSON output, never
through the text of netsh, which is localized. Every rule Ardentis creates carries one
group name so an administrator can find or remove them together. Each remediation
checks the machine again afterwards and fails unless the goal is really reached.
"""

from __future__ import annotations

import os
import platform
import re
import shutil
import time
from dataclasses import dataclass, field
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    ContextManager,
    Dict,
    List,
    Optional,
    Sequence,
    Tuple,
)

if TYPE_CHECKING:
    from .records import Json

from . import catalog
from .catalog import Product
from .clock import Clock
from .endpoint import Endpoint, Outcome
from .errors import RemediationError, ServiceError
from .records import port_status, security_state, software_status
from .store import Store
from .winsys import HKLM, VIEW_32, VIEW_64, Signature

RDP_KEY = r"SYSTEM\CurrentControlSet\Control\Terminal Server\WinStations\RDP-Tcp"
RDP_PORT_VALUE = "PortNumber"
UNINSTALL_KEY = r"SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall"
# 64-bit programs and 32-bit programs on 64-bit Windows. Per-user registrations (HKCU) are
# not counted: any user can write them, and a security product is installed per machine.
UNINSTALL_LOCATIONS: Tuple[Tuple[str, Optional[str]], ...] = (
    (HKLM, VIEW_64),
    (HKLM, VIEW_32),
)

RULE_GROUP = "Ardentis"
RDP_ALLOW_RULE = "Ardentis-Allow-RDP-TCP-%d" % catalog.TARGET_RDP_PORT
BLOCK_RULE_PREFIX = "Ardentis-Block-TCP-"

LAST_INSTALL_KEY = "last_install_at:"

INSTALL_POLL_SECONDS = 5.0
# The longest an install may take, from download to the product's registration, when no
# command time limit is known (an administrator running the script by hand).
INSTALL_LIMIT_SECONDS = 14 * 60.0
# Kept back from the command's own deadline: ending the installer, reading the machine again
# and logging the outcome must all fit before the program's bound ends the script.
INSTALL_MARGIN_SECONDS = 45.0

MESSAGE_REMOTE_PORT_UNCHANGED = "远程桌面端口已是 %d，%d 端口放行规则已就绪，未做任何变更。"
MESSAGE_RULE_ONLY = (
    "远程桌面端口已是 %d，已补齐 %d 端口放行规则；端口未变，未重启远程桌面服务。"
)
MESSAGE_FIREWALL_UNCHANGED = "Windows 防火墙已处于开启状态，未做任何变更。"
MESSAGE_PORTS_UNCHANGED = "高危端口均已封禁，未做任何变更。"

ADMIN_REQUIRED = "需要管理员权限：请以管理员身份运行 Ardentis 后再执行整改。"

QUERY_FIREWALL_SCRIPT = r"""$profiles = @(
    NetSecurity\Get-NetFirewallProfile -PolicyStore ActiveStore | ForEach-Object {
        [pscustomobject]@{ name = [string]$_.Name; enabled = [string]$_.Enabled }
    }
)
$rules = @{}
foreach ($rule in @(NetSecurity\Get-NetFirewallRule -PolicyStore ActiveStore)) {
    $rules[[string]$rule.InstanceID] = $rule
}
$addresses = @{}
foreach ($filter in @(NetSecurity\Get-NetFirewallAddressFilter -PolicyStore ActiveStore)) {
    $addresses[[string]$filter.InstanceID] = $filter
}
$found = [System.Collections.ArrayList]::new()
foreach ($filter in @(NetSecurity\Get-NetFirewallPortFilter -PolicyStore ActiveStore)) {
    if (@('TCP', '6') -notcontains [string]$filter.Protocol) { continue }
    $rule = $rules[[string]$filter.InstanceID]
    if ($null -eq $rule) { continue }
    $address = $addresses[[string]$filter.InstanceID]
    $remote = @()
    if ($null -ne $address) { $remote = @($address.RemoteAddress | ForEach-Object { [string]$_ }) }
    [void]$found.Add([pscustomobject]@{
        name = [string]$rule.Name
        group = [string]$rule.Group
        direction = [string]$rule.Direction
        action = [string]$rule.Action
        enabled = [string]$rule.Enabled
        profile = [string]$rule.Profile
        remoteAddresses = $remote
        protocol = [string]$filter.Protocol
        localPorts = @($filter.LocalPort | ForEach-Object { [string]$_ })
    })
}
[pscustomobject]@{ profiles = $profiles; rules = @($found) }
"""

# Replaces any earlier rule of the same name, so running a remediation again leaves
# exactly one rule per purpose.
ENSURE_RULES_SCRIPT = r"""foreach ($rule in @($params.rules)) {
    $existing = @(NetSecurity\Get-NetFirewallRule -Name $rule.name -ErrorAction SilentlyContinue)
    if ($existing.Count -gt 0) { $existing | NetSecurity\Remove-NetFirewallRule }
    $settings = @{
        Name = $rule.name; DisplayName = $rule.displayName; Group = $params.group
        Direction = 'Inbound'; Action = $rule.action; Protocol = 'TCP'
        LocalPort = $rule.port; Profile = 'Any'; Enabled = 'True'
    }
    $null = NetSecurity\New-NetFirewallRule @settings
}
"""

ENABLE_FIREWALL_SCRIPT = r"""$everyProfile = @('Domain', 'Private', 'Public')
NetSecurity\Set-NetFirewallProfile -Profile $everyProfile -Enabled True
"""

RESTART_RDP_SCRIPT = r"""Microsoft.PowerShell.Management\Restart-Service -Name TermService -Force
"""


@dataclass(frozen=True)
class FirewallRule:
    name: str
    inbound: bool
    action: str  # "allow", "block" or other
    enabled: bool
    tcp: bool
    local_ports: Tuple[str, ...]
    # Whether it applies to the domain, private and public profiles alike, and to every
    # remote address.
    all_profiles: bool = True
    all_remotes: bool = True

    def covers(self, port: int) -> bool:
        # "Any" and keywords such as "RPC" are not counted: only a rule that names the
        # port or a range holding it is evidence that the port is handled.
        for entry in self.local_ports:
            single = re.fullmatch(r"\s*(\d+)\s*", entry)
            if single and int(single.group(1)) == port:
                return True
            span = re.fullmatch(r"\s*(\d+)\s*-\s*(\d+)\s*", entry)
            if span and int(span.group(1)) <= port <= int(span.group(2)):
                return True
        return False

    def applies_inbound_tcp(self, port: int, action: str) -> bool:
        return (
            self.enabled
            and self.inbound
            and self.tcp
            and self.action == action
            and self.covers(port)
        )

    def blocks(self, port: int) -> bool:
        # A block limited to some remote addresses or to one network profile leaves the port
        # open to the rest, so it is not evidence that the port is closed.
        return self.applies_inbound_tcp(port, "block") and self.all_profiles and self.all_remotes


@dataclass(frozen=True)
class Observation:
    scanned_at: str
    rdp_port: int
    firewall_enabled: bool
    rule_ready: bool
    blocked: Dict[int, bool]
    installed: Dict[str, bool] = field(default_factory=dict)


def parse_firewall(result: Any) -> Tuple[bool, List[FirewallRule]]:
    """Reads the firewall query's JSON: all profiles on, and the TCP port rules."""
    if not isinstance(result, dict):
        raise ServiceError("读取防火墙状态失败: PowerShell 未返回防火墙信息")
    profiles = _as_list(result.get("profiles"))
    enabled = bool(profiles) and all(
        isinstance(p, dict) and str(p.get("enabled", "")).lower() == "true" for p in profiles
    )
    rules = []
    for item in _as_list(result.get("rules")):
        if not isinstance(item, dict):
            continue
        rules.append(
            FirewallRule(
                name=str(item.get("name", "")),
                inbound=str(item.get("direction", "")).lower() == "inbound",
                action=str(item.get("action", "")).lower(),
                enabled=str(item.get("enabled", "")).lower() == "true",
                tcp=str(item.get("protocol", "")).lower() in ("tcp", "6"),
                local_ports=tuple(str(p) for p in _as_list(item.get("localPorts"))),
                all_profiles=_all_profiles(str(item.get("profile", ""))),
                all_remotes=any(
                    str(a).strip().lower() == "any" for a in _as_list(item.get("remoteAddresses"))
                ),
            )
        )
    return enabled, rules


def _all_profiles(text: str) -> bool:
    # The enum's names ("Any", "Domain, Private, Public"), or its number where a cast gave
    # that: 0 is any profile, and the domain, private and public bits are 1, 2 and 4.
    if text.strip().isdigit():
        value = int(text)
        return value == 0 or value & 7 == 7
    names = {part.strip().lower() for part in text.split(",")}
    return "any" in names or {"domain", "private", "public"} <= names


def _as_list(value: Any) -> List[Any]:
    # ConvertTo-Json writes a one-element collection as a bare value in some places, and
    # an array that PowerShell has wrapped as {"value": [...], "Count": n}.
    if value is None:
        return []
    if isinstance(value, dict) and isinstance(value.get("value"), list):
        return list(value["value"])
    return list(value) if isinstance(value, list) else [value]


class WindowsEndpoint(Endpoint):
    def __init__(
        self,
        *,
        clock: Clock,
        registry: Any,
        powershell: Callable[..., Any],
        download: Callable[[str, str], None],
        check_signatures: Callable[[List[str]], List[Signature]],
        lock_file: Callable[[str], ContextManager[Any]],
        start_installer: Callable[[str, str], Any],
        make_private_dir: Callable[[str], Any],
        folders: Any,
        is_admin: Callable[[], bool],
        computer_name: str,
        file_exists: Callable[[str], bool] = os.path.isfile,
        work_root: Optional[str] = None,
        sleep: Callable[[float], None] = time.sleep,
        monotonic: Callable[[], float] = time.monotonic,
    ) -> None:
        self._clock = clock
        self._registry = registry
        self._powershell = powershell
        self._download = download
        self._check_signatures = check_signatures
        self._lock_file = lock_file
        self._start_installer = start_installer
        self._make_private_dir = make_private_dir
        self._folders = folders
        self._is_admin = is_admin
        self._computer_name = computer_name
        self._file_exists = file_exists
        self._work_root = work_root
        self._sleep = sleep
        self._monotonic = monotonic

    @classmethod
    def for_this_machine(cls, clock: Clock) -> "WindowsEndpoint":
        from . import winfolder, winsys

        folders = winsys.SystemFolders.of_this_machine()
        powershell = winsys.PowerShell(
            folders.powershell, winsys.powershell_environment(folders, os.environ)
        )
        return cls(
            clock=clock,
            registry=winsys.WindowsRegistry(),
            powershell=powershell,
            download=winsys.download_https,
            check_signatures=winsys.AuthenticodeCheck(powershell),
            lock_file=winsys.LockedFile,
            start_installer=winsys.start_installer,
            make_private_dir=winfolder.create_private_folder,
            folders=folders,
            is_admin=winsys.is_admin,
            computer_name=platform.node(),
        )

    def prepare(self, store: Store) -> None:
        # Installers are downloaded beside the evidence, whose folder has been checked already.
        if self._work_root is None:
            self._work_root = os.path.dirname(store.path)

    # Reading the machine

    def read_rdp_port(self) -> int:
        try:
            value = self._registry.read_value(HKLM, RDP_KEY, RDP_PORT_VALUE)
        except OSError as error:
            raise ServiceError("读取远程桌面端口失败: %s" % (error.strerror or error))
        if value is None:
            return catalog.DEFAULT_RDP_PORT  # the system's default when the value is absent
        if not isinstance(value, int) or isinstance(value, bool) or not 0 < value <= 65535:
            raise ServiceError("远程桌面端口的注册表值无效: %r" % (value,))
        return value

    def installed_products(self) -> Dict[str, bool]:
        """A product counts when it is registered for the whole machine and its main program
        is on disk, signed by its vendor."""
        names: List[str] = []
        for hive, view in UNINSTALL_LOCATIONS:
            try:
                values = self._registry.subkey_values(hive, UNINSTALL_KEY, "DisplayName", view)
            except OSError as error:
                raise ServiceError("读取已安装软件列表失败: %s" % (error.strerror or error))
            names.extend(v.casefold() for v in values if isinstance(v, str))
        programs: List[Tuple[Product, str]] = []
        for product in catalog.PRODUCTS:
            if any(marker.casefold() in name for name in names for marker in product.display_names):
                for folder, inside in product.executables:
                    path = os.path.join(getattr(self._folders, folder), inside)
                    if self._file_exists(path):
                        programs.append((product, path))
        try:
            signatures = self._check_signatures([path for _, path in programs])
        except ServiceError as error:
            raise ServiceError("校验已安装软件的程序签名失败: %s" % error.reason)
        return {
            product.key: any(
                owner is product and product.trusts(signature)
                for (owner, _), signature in zip(programs, signatures)
            )
            for product in catalog.PRODUCTS
        }

    def observe(self) -> Observation:
        rdp_port = self.read_rdp_port()
        try:
            result = self._powershell(QUERY_FIREWALL_SCRIPT, {})
        except ServiceError as error:
            raise ServiceError("读取防火墙状态失败: %s" % error.reason)
        firewall_enabled, rules = parse_firewall(result)

        def any_rule(port: int, action: str) -> bool:
            return any(rule.applies_inbound_tcp(port, action) for rule in rules)

        target = catalog.TARGET_RDP_PORT
        return Observation(
            scanned_at=self._clock.now_iso(),
            rdp_port=rdp_port,
            firewall_enabled=firewall_enabled,
            # A block rule wins over an allow rule, so an allow alone is not enough.
            rule_ready=any_rule(target, "allow") and not any_rule(target, "block"),
            blocked={
                port: any(rule.blocks(port) for rule in rules)
                for port, _ in catalog.DANGEROUS_PORTS
            },
            installed=self.installed_products(),
        )

    def snapshot(self, store: Store, observation: Optional[Any] = None) -> Json:
        seen: Observation = observation if observation is not None else self.observe()
        # A remediation's own check ran before its log entry was written; the last scan moves
        # on with that entry, so it is stamped now rather than when the check ran.
        scanned_at = seen.scanned_at if observation is None else self._clock.now_iso()
        with store.read() as tx:
            last_install = {p.key: tx.get(LAST_INSTALL_KEY + p.key) for p in catalog.PRODUCTS}
            logs = tx.logs()
        return security_state(
            terminal_name=self._computer_name,
            remote_desktop_port=seen.rdp_port,
            target_remote_desktop_port=catalog.TARGET_RDP_PORT,
            remote_desktop_rule_ready=seen.rule_ready,
            firewall_enabled=seen.firewall_enabled,
            dangerous_ports=[
                port_status(port, seen.blocked.get(port, False), risk)
                for port, risk in catalog.DANGEROUS_PORTS
            ],
            softwares=[
                software_status(
                    p.key, p.label, seen.installed.get(p.key, False), p.source, last_install[p.key]
                )
                for p in catalog.PRODUCTS
            ],
            logs=logs,
            last_scan_at=scanned_at,
        )

    # Remediations

    def fix_remote_port(self) -> Outcome:
        self._require_admin()
        target = catalog.TARGET_RDP_PORT
        before = self.observe()
        if before.rdp_port == target and before.rule_ready:
            return Outcome(MESSAGE_REMOTE_PORT_UNCHANGED % (target, target), observation=before)
        # The rule first: once the service restarts on the new port, remote
        # administration depends on it.
        if not before.rule_ready:
            self._ensure_rules(
                [(RDP_ALLOW_RULE, "Ardentis 远程桌面放行 TCP %d" % target, "Allow", target)],
                "添加远程桌面放行规则失败",
            )
            with_rule = self.observe()
            if not with_rule.rule_ready:
                raise RemediationError(
                    "已添加 %d 端口放行规则，但复查未见其生效（可能有阻止规则或组策略覆盖），"
                    "远程桌面端口未修改。" % target
                )
            if before.rdp_port == target:
                # Restarting would drop every remote session, the administrator's own included.
                return Outcome(MESSAGE_RULE_ONLY % (target, target), observation=with_rule)
        try:
            self._registry.set_dword(HKLM, RDP_KEY, RDP_PORT_VALUE, target)
        except OSError as error:
            raise RemediationError("修改远程桌面端口失败: %s" % (error.strerror or error))
        try:
            self._powershell(RESTART_RDP_SCRIPT, {})
        except ServiceError as error:
            raise RemediationError(
                "远程桌面端口已改为 %d，但重启远程桌面服务失败: %s。请手动重启远程桌面服务或重启计算机。"
                % (target, error.reason)
            )
        seen = self.observe()
        if seen.rdp_port != target or not seen.rule_ready:
            raise RemediationError(
                "整改后复查未通过：远程桌面端口为 %d，%d 端口放行规则%s。"
                % (seen.rdp_port, target, "已就绪" if seen.rule_ready else "未就绪")
            )
        return Outcome(catalog.MESSAGE_REMOTE_PORT, observation=seen)

    def enable_firewall(self) -> Outcome:
        self._require_admin()
        before = self.observe()
        if before.firewall_enabled:
            return Outcome(MESSAGE_FIREWALL_UNCHANGED, observation=before)
        try:
            self._powershell(ENABLE_FIREWALL_SCRIPT, {})
        except ServiceError as error:
            raise RemediationError("开启 Windows 防火墙失败: %s" % error.reason)
        seen = self.observe()
        if not seen.firewall_enabled:
            raise RemediationError(
                "已下发开启指令，但复查发现仍有网络配置文件的防火墙未开启（可能受组策略控制）。"
            )
        return Outcome(catalog.MESSAGE_FIREWALL, observation=seen)

    def block_dangerous_ports(self) -> Outcome:
        self._require_admin()
        rdp_port = self.read_rdp_port()
        if any(rdp_port == port for port, _ in catalog.DANGEROUS_PORTS):
            raise RemediationError(
                "远程桌面仍在 %d 端口监听，此时封禁高危端口会切断远程管理。"
                "请先执行远程端口整改，将远程桌面迁移到 %d 后再封禁。"
                % (rdp_port, catalog.TARGET_RDP_PORT)
            )
        before = self.observe()
        if all(before.blocked.get(port) for port, _ in catalog.DANGEROUS_PORTS):
            return Outcome(MESSAGE_PORTS_UNCHANGED, observation=before)
        self._ensure_rules(
            [
                (BLOCK_RULE_PREFIX + str(port), "Ardentis 封禁高危端口 TCP %d" % port, "Block", port)
                for port, _ in catalog.DANGEROUS_PORTS
            ],
            "添加端口封禁规则失败",
        )
        seen = self.observe()
        open_ports = [
            str(port) for port, _ in catalog.DANGEROUS_PORTS if not seen.blocked.get(port)
        ]
        if open_ports:
            raise RemediationError("整改后复查未通过：端口 %s 仍未封禁。" % "、".join(open_ports))
        return Outcome(catalog.MESSAGE_PORTS, observation=seen)

    def install_security_software(self, product: Product) -> Outcome:
        self._require_admin()
        bound = self._install_bound()
        until = self._monotonic() + bound
        if self.installed_products().get(product.key):
            return Outcome("%s 已安装，无需重复安装。" % product.label, self._stamp_install(product))
        exit_code = self._download_check_and_run(product, until, bound)
        if not self._wait_until_installed(product, until):
            raise RemediationError(
                "%s 安装程序已结束（退出码 %d），但未检测到该软件已安装。" % (product.label, exit_code)
            )
        seen = self.observe()
        return Outcome(catalog.install_message(product), self._stamp_install(product), seen)

    def _install_bound(self) -> float:
        bound = INSTALL_LIMIT_SECONDS
        if self.deadline is not None:
            bound = min(bound, self.deadline.remaining() - INSTALL_MARGIN_SECONDS)
        if bound <= 0:
            raise RemediationError("剩余时间不足以完成安装，未下载安装包。请稍后重试。")
        return bound

    def _wait_until_installed(self, product: Product, until: float) -> bool:
        # Online installers often hand over to a second process and exit at once, so the
        # product may register itself a while after the program we ran has ended.
        while not self.installed_products().get(product.key):
            left = until - self._monotonic()
            if left <= 0:
                return False
            self._sleep(min(INSTALL_POLL_SECONDS, left))
        return True

    def _download_check_and_run(self, product: Product, until: float, bound: float) -> int:
        # A folder only SYSTEM and Administrators can enter, made for this one download, so
        # nobody can replace the installer or plant a DLL beside it.
        if self._work_root is None:
            raise RemediationError("无法确定安装包的下载位置。")
        workdir = os.path.join(self._work_root, "install-" + os.urandom(8).hex())
        try:
            self._make_private_dir(workdir)
        except ServiceError as error:
            raise RemediationError("无法创建安装目录: %s" % error.reason)
        except OSError as error:
            raise RemediationError("无法创建安装目录 %s: %s" % (workdir, error.strerror or error))
        try:
            path = os.path.join(workdir, product.installer_name)
            try:
                self._download(product.installer_url, path)
            except ServiceError as error:
                raise RemediationError("下载 %s 安装包失败: %s" % (product.label, error.reason))
            try:
                locked = self._lock_file(path)
            except OSError as error:
                raise RemediationError(
                    "无法锁定 %s 安装包: %s" % (product.label, error.strerror or error)
                )
            # From the check until the process exists, nobody may write or replace the file.
            with locked:
                process = self._check_and_start(product, path, workdir)
            exit_code = process.wait(until - self._monotonic())
            if exit_code is None:
                process.kill()
                raise RemediationError(
                    "%s 安装程序在 %s内未结束，已将其终止。系统可能已安装部分组件，"
                    "请重新检测后再决定是否重试。" % (product.label, _minutes(bound))
                )
            return int(exit_code)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    def _check_and_start(self, product: Product, path: str, workdir: str) -> Any:
        try:
            [signature] = self._check_signatures([path])
        except ServiceError as error:
            raise RemediationError("校验 %s 安装包签名失败: %s" % (product.label, error.reason))
        if signature.status != "Valid":
            raise RemediationError(
                "%s 安装包的数字签名无效（状态: %s），已拒绝运行。"
                % (product.label, signature.status or "未知")
            )
        if not product.trusts(signature):
            raise RemediationError(
                "%s 安装包的签名证书（签名者“%s”，颁发者“%s”，指纹 %s）不是其官方发行方的证书，已拒绝运行。"
                % (
                    product.label,
                    signature.signer,
                    signature.issuer or "未知",
                    signature.thumbprint or "未知",
                )
            )
        try:
            return self._start_installer(path, workdir)
        except OSError as error:
            raise RemediationError(
                "无法启动 %s 安装程序: %s" % (product.label, error.strerror or error)
            )

    def _stamp_install(self, product: Product) -> Callable[[Any], None]:
        def apply(tx: Any) -> None:
            tx.put(LAST_INSTALL_KEY + product.key, self._clock.now_iso())

        return apply

    def _require_admin(self) -> None:
        if not self._is_admin():
            raise RemediationError(ADMIN_REQUIRED)

    def _ensure_rules(self, rules: Sequence[Tuple[str, str, str, int]], failure: str) -> None:
        params = {
            "group": RULE_GROUP,
            "rules": [
                {"name": name, "displayName": display, "action": action, "port": str(port)}
                for name, display, action, port in rules
            ],
        }
        try:
            self._powershell(ENSURE_RULES_SCRIPT, params)
        except ServiceError as error:
            raise RemediationError("%s: %s" % (failure, error.reason))


def _minutes(seconds: float) -> str:
    if seconds >= 60:
        return " %d 分钟" % round(seconds / 60)
    return " %d 秒" % max(1, round(seconds))
