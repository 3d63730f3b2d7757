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
import tempfile
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple

if TYPE_CHECKING:
    from .records import Json

from . import catalog
from .catalog import Product
from .clock import Clock
from .endpoint import Endpoint, Outcome
from .errors import RemediationError, ServiceError
from .records import port_status, security_state, software_status
from .store import Store
from .winsys import HKCU, HKLM, VIEW_32, VIEW_64, Signature

RDP_KEY = r"SYSTEM\CurrentControlSet\Control\Terminal Server\WinStations\RDP-Tcp"
RDP_PORT_VALUE = "PortNumber"
UNINSTALL_KEY = r"SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall"
# 64-bit programs, 32-bit programs on 64-bit Windows, and per-user installs.
UNINSTALL_LOCATIONS: Tuple[Tuple[str, Optional[str]], ...] = (
    (HKLM, VIEW_64),
    (HKLM, VIEW_32),
    (HKCU, None),
)

RULE_GROUP = "Ardentis"
RDP_ALLOW_RULE = "Ardentis-Allow-RDP-TCP-%d" % catalog.TARGET_RDP_PORT
BLOCK_RULE_PREFIX = "Ardentis-Block-TCP-"

LAST_INSTALL_KEY = "last_install_at:"

INSTALL_POLL_SECONDS = 5.0
INSTALL_GRACE_SECONDS = 600.0

ADMIN_REQUIRED = "需要管理员权限：请以管理员身份运行 Ardentis 后再执行整改。"

QUERY_FIREWALL_SCRIPT = r"""$profiles = @(
    Get-NetFirewallProfile -PolicyStore ActiveStore | ForEach-Object {
        [pscustomobject]@{ name = [string]$_.Name; enabled = [string]$_.Enabled }
    }
)
$rules = @{}
foreach ($rule in @(Get-NetFirewallRule -PolicyStore ActiveStore)) {
    $rules[[string]$rule.InstanceID] = $rule
}
$found = New-Object System.Collections.ArrayList
foreach ($filter in @(Get-NetFirewallPortFilter -PolicyStore ActiveStore)) {
    if (@('TCP', '6') -notcontains [string]$filter.Protocol) { continue }
    $rule = $rules[[string]$filter.InstanceID]
    if ($null -eq $rule) { continue }
    [void]$found.Add([pscustomobject]@{
        name = [string]$rule.Name
        group = [string]$rule.Group
        direction = [string]$rule.Direction
        action = [string]$rule.Action
        enabled = [string]$rule.Enabled
        protocol = [string]$filter.Protocol
        localPorts = @($filter.LocalPort | ForEach-Object { [string]$_ })
    })
}
[pscustomobject]@{ profiles = $profiles; rules = @($found) }
"""

# Replaces any earlier rule of the same name, so running a remediation again leaves
# exactly one rule per purpose.
ENSURE_RULES_SCRIPT = r"""foreach ($rule in @($params.rules)) {
    $existing = @(Get-NetFirewallRule -Name $rule.name -ErrorAction SilentlyContinue)
    if ($existing.Count -gt 0) { $existing | Remove-NetFirewallRule }
    $settings = @{
        Name = $rule.name; DisplayName = $rule.displayName; Group = $params.group
        Direction = 'Inbound'; Action = $rule.action; Protocol = 'TCP'
        LocalPort = $rule.port; Profile = 'Any'; Enabled = 'True'
    }
    $null = New-NetFirewallRule @settings
}
"""

ENABLE_FIREWALL_SCRIPT = r"""Set-NetFirewallProfile -Profile Domain, Private, Public -Enabled True
"""

RESTART_RDP_SCRIPT = r"""Restart-Service -Name TermService -Force
"""


@dataclass(frozen=True)
class FirewallRule:
    name: str
    inbound: bool
    action: str  # "allow", "block" or other
    enabled: bool
    tcp: bool
    local_ports: Tuple[str, ...]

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
            )
        )
    return enabled, rules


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
        check_signature: Callable[[str], Signature],
        run_installer: Callable[[str], int],
        is_admin: Callable[[], bool],
        computer_name: str,
        make_temp_dir: Callable[[], str] = lambda: tempfile.mkdtemp(prefix="ardentis-"),
        sleep: Callable[[float], None] = time.sleep,
    ) -> None:
        self._clock = clock
        self._registry = registry
        self._powershell = powershell
        self._download = download
        self._check_signature = check_signature
        self._run_installer = run_installer
        self._is_admin = is_admin
        self._computer_name = computer_name
        self._make_temp_dir = make_temp_dir
        self._sleep = sleep

    @classmethod
    def for_this_machine(cls, clock: Clock) -> "WindowsEndpoint":
        from . import winsys

        powershell = winsys.PowerShell(winsys.system_powershell())
        return cls(
            clock=clock,
            registry=winsys.WindowsRegistry(),
            powershell=powershell,
            download=winsys.download_https,
            check_signature=winsys.AuthenticodeCheck(powershell),
            run_installer=winsys.run_installer,
            is_admin=winsys.is_admin,
            computer_name=platform.node(),
        )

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
        names: List[str] = []
        for hive, view in UNINSTALL_LOCATIONS:
            try:
                values = self._registry.subkey_values(hive, UNINSTALL_KEY, "DisplayName", view)
            except OSError as error:
                raise ServiceError("读取已安装软件列表失败: %s" % (error.strerror or error))
            names.extend(v.casefold() for v in values if isinstance(v, str))
        return {
            product.key: any(
                marker.casefold() in name for name in names for marker in product.display_names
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
            blocked={port: any_rule(port, "block") for port, _ in catalog.DANGEROUS_PORTS},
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
        # The rule first: once the service restarts on the new port, remote
        # administration depends on it.
        self._ensure_rules(
            [(RDP_ALLOW_RULE, "Ardentis 远程桌面放行 TCP %d" % target, "Allow", target)],
            "添加远程桌面放行规则失败",
        )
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
        if self.installed_products().get(product.key):
            return Outcome("%s 已安装，无需重复安装。" % product.label, self._stamp_install(product))
        exit_code = self._download_check_and_run(product)
        if not self._wait_until_installed(product):
            raise RemediationError(
                "%s 安装程序已结束（退出码 %d），但未检测到该软件已安装。" % (product.label, exit_code)
            )
        seen = self.observe()
        return Outcome(catalog.install_message(product), self._stamp_install(product), seen)

    def _wait_until_installed(self, product: Product) -> bool:
        # Online installers often hand over to a second process and exit at once, so the
        # product may register itself a while after the program we ran has ended.
        waited = 0.0
        while not self.installed_products().get(product.key):
            if waited >= INSTALL_GRACE_SECONDS:
                return False
            self._sleep(INSTALL_POLL_SECONDS)
            waited += INSTALL_POLL_SECONDS
        return True

    def _download_check_and_run(self, product: Product) -> int:
        # A directory of our own, so nobody can swap the file between check and run.
        try:
            workdir = self._make_temp_dir()
        except OSError as error:
            raise RemediationError("无法创建临时目录: %s" % (error.strerror or error))
        try:
            path = os.path.join(workdir, product.installer_name)
            try:
                self._download(product.installer_url, path)
            except ServiceError as error:
                raise RemediationError("下载 %s 安装包失败: %s" % (product.label, error.reason))
            try:
                signature = self._check_signature(path)
            except ServiceError as error:
                raise RemediationError("校验 %s 安装包签名失败: %s" % (product.label, error.reason))
            if signature.status != "Valid":
                raise RemediationError(
                    "%s 安装包的数字签名无效（状态: %s），已拒绝运行。"
                    % (product.label, signature.status or "未知")
                )
            if signature.signer not in product.signers:
                raise RemediationError(
                    "%s 安装包的签名者“%s”不是其官方发行方，已拒绝运行。"
                    % (product.label, signature.signer)
                )
            try:
                return self._run_installer(path)
            except OSError as error:
                raise RemediationError(
                    "无法启动 %s 安装程序: %s" % (product.label, error.strerror or error)
                )
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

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
