"""The real endpoint: reads and changes this Windows machine.

Firewall state and rules go through the NetSecurity cmdlets with JSON output, never
through the text of netsh, which is localized. Every rule Ardentis creates carries one
group name so an administrator can find or remove them together. Each remediation
checks the machine again afterwards and fails unless the goal is really reached.

A reading of the machine is one PowerShell start (firewall, remote desktop listener and the
products' signatures together), bounded in time; the registry is read directly.
"""

from __future__ import annotations

import json
import ntpath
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
    from ..records import Json

from .. import catalog, undo
from ..catalog import Product
from ..clock import Clock
from ..endpoint import Endpoint, Outcome
from ..errors import RemediationError, ServiceError
from ..records import port_status, reading_note, security_state, software_status
from ..store import Store
from .download import SystemDownload
from .installer import LockedFile, start_installer
from .powershell import PowerShell, powershell_environment
from .registry import HKLM, VIEW_32, VIEW_64, WindowsRegistry
from .signatures import SIGNATURE_FUNCTION, AuthenticodeCheck, Signature, read_signatures
from .system import SystemFolders, has_interactive_desktop, is_admin

RDP_KEY = r"SYSTEM\CurrentControlSet\Control\Terminal Server\WinStations\RDP-Tcp"
RDP_PORT_VALUE = "PortNumber"
# Whether remote desktop accepts connections at all: the system's setting, and the Group
# Policy setting that overrides it where one is set.
TS_KEY = r"SYSTEM\CurrentControlSet\Control\Terminal Server"
TS_POLICY_KEY = r"SOFTWARE\Policies\Microsoft\Windows NT\Terminal Services"
DENY_CONNECTIONS_VALUE = "fDenyTSConnections"
EDITION_KEY = r"SOFTWARE\Microsoft\Windows NT\CurrentVersion"
EDITION_VALUE = "EditionID"
UNINSTALL_KEY = r"SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall"
# 64-bit programs and 32-bit programs on 64-bit Windows. Per-user registrations (HKCU) are
# not counted: any user can write them, and a security product is installed per machine.
UNINSTALL_LOCATIONS: Tuple[Tuple[str, Optional[str]], ...] = (
    (HKLM, VIEW_64),
    (HKLM, VIEW_32),
)

RULE_GROUP = "Ardentis"
RDP_SERVICE = "TermService"
RDP_ALLOW_RULE = catalog.RDP_ALLOW_RULE
RDP_ALLOW_UDP_RULE = catalog.RDP_ALLOW_UDP_RULE
BLOCK_RULE_PREFIX = catalog.BLOCK_RULE_PREFIX

LAST_INSTALL_KEY = "last_install_at:"

# A reading is a handful of queries: a wedged WMI or firewall service must not hold a
# dashboard refresh for the command's whole time.
READ_SECONDS = 90.0
CHANGE_SECONDS = 120.0
# Restarting the remote desktop service, then waiting for its listener on the new port.
LISTENER_WAIT_SECONDS = 45
RESTART_SECONDS = 180.0

INSTALL_POLL_SECONDS = 5.0
# The longest an install may take, from download to the product's registration, when no
# command time limit is known (an administrator running the script by hand).
INSTALL_LIMIT_SECONDS = 14 * 60.0
# Kept back from the command's own deadline: ending the installer, reading the machine again
# and logging the outcome must all fit before the program's bound ends the script.
INSTALL_MARGIN_SECONDS = 45.0
# Installers' answers for done (3010 and 1641: done, a restart is wanted) and for a user's
# cancel (ERROR_CANCELLED, ERROR_INSTALL_USEREXIT).
INSTALLER_DONE_CODES = (0, 3010, 1641)
INSTALLER_CANCEL_CODES = (1223, 1602)

MESSAGE_REMOTE_PORT_UNCHANGED = catalog.MESSAGE_REMOTE_PORT_UNCHANGED
MESSAGE_RULE_ONLY = (
    "远程桌面端口已是 %d，已补齐 %d 端口放行规则；端口未变，未重启远程桌面服务。"
)
MESSAGE_FIREWALL_UNCHANGED = "Windows 防火墙已处于开启状态，未做任何变更。"
MESSAGE_PORTS_UNCHANGED = "高危端口均已封禁，未做任何变更。"
MESSAGE_REMOTE_NOT_APPLICABLE = "%s远程端口整改不适用，未修改端口，也未开放任何端口。"

REMOTE_OFF = "本机未启用远程桌面（系统设置为不允许远程连接），"
REMOTE_OFF_BY_POLICY = "本机远程桌面已被组策略禁用，"
REMOTE_NO_HOST = "本机为 Windows 家庭版，没有远程桌面主机，"
REMOTE_NO_SERVICE = "本机没有远程桌面服务（TermService），"

LOCAL_RULES_IGNORED = (
    "组策略设置了“应用本地防火墙规则: 否”，本机添加的防火墙规则不会生效；"
    "请由组策略下发所需规则，或在组策略中允许本地规则后重试。"
)

ADMIN_REQUIRED = "需要管理员权限：请以管理员身份运行 Ardentis 后再执行整改。"
NO_DESKTOP = (
    "安全软件安装需要在已登录用户的桌面上进行：本次整改运行在没有桌面的系统会话中"
    "（会话 0，如 Intune、计划任务），%s 的安装程序窗口无人可见、无人可操作，已拒绝运行。"
    "请登录该计算机，以管理员身份在 Ardentis 窗口中执行安装。"
)

# Which process listens for remote desktop, and on which TCP ports: the live answer, where
# the registry only says what the service will take at its next start.
# A query WMI refuses answers why, so that the rest of the reading stands.
_LISTENER_FUNCTION = r"""function Read-RdpListener {
    try {
        $services = @(CimCmdlets\Get-CimInstance -ClassName Win32_Service -Filter 'Name=''TermService''' -OperationTimeoutSec 30)
    } catch {
        $id = [string]$_.FullyQualifiedErrorId
        $refused = ([string]$_.CategoryInfo.Category -eq 'PermissionDenied') -or ($id -like '*0x80041003*') -or ($id -like '*AccessDenied*')
        return @{ error = [string]$_.Exception.Message; refused = $refused; listening = @() }
    }
    if ($services.Count -eq 0) { return $null }
    $processId = [int]$services[0].ProcessId
    $listening = @()
    if ($processId -gt 0) {
        $connections = @(NetTCPIP\Get-NetTCPConnection -State Listen -OwningProcess $processId -ErrorAction SilentlyContinue)
        $listening = @(foreach ($connection in $connections) { [int]$connection.LocalPort })
    }
    @{ state = [string]$services[0].State; processId = $processId; listening = $listening }
}
"""

# Everything a reading needs: the firewall's profiles and rules with every filter that can
# narrow a rule, the remote desktop listener, and the signatures of the given programs.
# Rules and filters come in bulk from the active store and are joined by InstanceID; a rule
# whose filter is missing reports nothing for it, which counts as narrowed.
# The firewall part, shared with `doctor`: leaves the profiles in $profiles, the TCP port
# rules in $found, what a query could not read in $readErrors and the rules that could not be
# read in $skipped. A query that fails, for one rule or as a whole, is noted and the reading
# goes on: a refusal is told by the error's category or Windows' error 5, never by its text,
# which is localised.
FIREWALL_READING = r"""function Group-ByInstance($items) {
    $table = @{}
    foreach ($item in @($items)) { $table[[string]$item.InstanceID] = $item }
    $table
}
function Select-Texts($table, $id, $name) {
    $item = $table[$id]
    if ($null -ne $item) { foreach ($value in @($item.$name)) { [string]$value } }
}
function Read-Part($part, $query) {
    $queryErrors = $null
    $items = @()
    try { $items = @(. $query) } catch { $queryErrors = @($_) }
    $noted = @(foreach ($e in @($queryErrors)) {
        if ($null -eq $e) { continue }
        $id = [string]$e.FullyQualifiedErrorId
        # A rule the query could not give names itself as the error's target instance.
        $target = ''
        if ($null -ne $e.TargetObject) { $target = [string]$e.TargetObject.InstanceID }
        @{
            part = $part; target = $target; reason = [string]$e.Exception.Message; errorId = $id
            refused = ([string]$e.CategoryInfo.Category -eq 'PermissionDenied') -or ($id -like 'Windows System Error 5,*') -or ($id -like '*AccessDenied*') -or ($id -like '*UnauthorizedAccess*')
        }
    })
    @{ items = $items; errors = $noted }
}
$readErrors = @()
$read = Read-Part 'profiles' { NetSecurity\Get-NetFirewallProfile -PolicyStore ActiveStore -ErrorAction SilentlyContinue -ErrorVariable queryErrors }
$readErrors += $read.errors
$profiles = @(foreach ($profile in $read.items) {
    @{
        name = [string]$profile.Name; enabled = [string]$profile.Enabled
        allowLocalRules = [string]$profile.AllowLocalFirewallRules
        allowInboundRules = [string]$profile.AllowInboundRules
        defaultInboundAction = [string]$profile.DefaultInboundAction
    }
})
$read = Read-Part 'rules' { NetSecurity\Get-NetFirewallRule -PolicyStore ActiveStore -ErrorAction SilentlyContinue -ErrorVariable queryErrors }
$readErrors += $read.errors
$rules = Group-ByInstance $read.items
$read = Read-Part 'addresses' { NetSecurity\Get-NetFirewallAddressFilter -PolicyStore ActiveStore -ErrorAction SilentlyContinue -ErrorVariable queryErrors }
$readErrors += $read.errors
$addresses = Group-ByInstance $read.items
$read = Read-Part 'applications' { NetSecurity\Get-NetFirewallApplicationFilter -PolicyStore ActiveStore -ErrorAction SilentlyContinue -ErrorVariable queryErrors }
$readErrors += $read.errors
$applications = Group-ByInstance $read.items
$read = Read-Part 'services' { NetSecurity\Get-NetFirewallServiceFilter -PolicyStore ActiveStore -ErrorAction SilentlyContinue -ErrorVariable queryErrors }
$readErrors += $read.errors
$services = Group-ByInstance $read.items
$read = Read-Part 'interfaceTypes' { NetSecurity\Get-NetFirewallInterfaceTypeFilter -PolicyStore ActiveStore -ErrorAction SilentlyContinue -ErrorVariable queryErrors }
$readErrors += $read.errors
$interfaceTypes = Group-ByInstance $read.items
$read = Read-Part 'interfaces' { NetSecurity\Get-NetFirewallInterfaceFilter -PolicyStore ActiveStore -ErrorAction SilentlyContinue -ErrorVariable queryErrors }
$readErrors += $read.errors
$interfaces = Group-ByInstance $read.items
$read = Read-Part 'security' { NetSecurity\Get-NetFirewallSecurityFilter -PolicyStore ActiveStore -ErrorAction SilentlyContinue -ErrorVariable queryErrors }
$readErrors += $read.errors
$security = Group-ByInstance $read.items
$read = Read-Part 'ports' { NetSecurity\Get-NetFirewallPortFilter -PolicyStore ActiveStore -ErrorAction SilentlyContinue -ErrorVariable queryErrors }
$readErrors += $read.errors
$skipped = @()
$found = @(foreach ($filter in $read.items) {
    $id = ''
    try {
        $id = [string]$filter.InstanceID
        $protocol = [string]$filter.Protocol
        if (@('TCP', '6', 'Any', '') -notcontains $protocol) { continue }
        $rule = $rules[$id]
        if ($null -eq $rule) { continue }
        @{
            name = [string]$rule.Name
            direction = [string]$rule.Direction
            action = [string]$rule.Action
            enabled = [string]$rule.Enabled
            profile = [string]$rule.Profile
            protocol = $protocol
            localPorts = @(foreach ($port in @($filter.LocalPort)) { [string]$port })
            remoteAddresses = @(Select-Texts $addresses $id 'RemoteAddress')
            localAddresses = @(Select-Texts $addresses $id 'LocalAddress')
            programs = @(Select-Texts $applications $id 'Program')
            packages = @(Select-Texts $applications $id 'Package')
            services = @(Select-Texts $services $id 'Service')
            interfaceTypes = @(Select-Texts $interfaceTypes $id 'InterfaceType')
            interfaces = @(Select-Texts $interfaces $id 'InterfaceAlias')
            authentication = @(Select-Texts $security $id 'Authentication')
            encryption = @(Select-Texts $security $id 'Encryption')
            localUsers = @(Select-Texts $security $id 'LocalUser')
            remoteUsers = @(Select-Texts $security $id 'RemoteUser')
            remoteMachines = @(Select-Texts $security $id 'RemoteMachine')
            overrideBlockRules = @(Select-Texts $security $id 'OverrideBlockRules')
        }
    } catch {
        $skipped += @{ name = $id; reason = [string]$_.Exception.Message }
    }
})
"""
READ_MACHINE_SCRIPT = (
    _LISTENER_FUNCTION
    + SIGNATURE_FUNCTION
    + FIREWALL_READING
    + r"""$signatures = @(foreach ($path in @($params.paths)) { Read-Signature $path })
@{
    profiles = $profiles; rules = $found; readErrors = $readErrors; skipped = $skipped
    remoteDesktop = (Read-RdpListener); signatures = $signatures
}
"""
)

# Replaces any earlier rule of the same name, so running a remediation again leaves
# exactly one rule per purpose.
ENSURE_RULES_SCRIPT = r"""foreach ($rule in @($params.rules)) {
    $existing = @(NetSecurity\Get-NetFirewallRule -Name $rule.name -ErrorAction SilentlyContinue)
    if ($existing.Count -gt 0) { $existing | NetSecurity\Remove-NetFirewallRule }
    $settings = @{
        Name = $rule.name; DisplayName = $rule.displayName; Group = $params.group
        Direction = 'Inbound'; Action = $rule.action; Protocol = $rule.protocol
        LocalPort = $rule.port; Profile = 'Any'; Enabled = 'True'
    }
    if ($rule.service) { $settings['Service'] = $rule.service }
    $null = NetSecurity\New-NetFirewallRule @settings
}
"""

ENABLE_FIREWALL_SCRIPT = r"""$everyProfile = @('Domain', 'Private', 'Public')
NetSecurity\Set-NetFirewallProfile -Profile $everyProfile -Enabled True
"""

# The service reads its port when it starts; it has moved only once its own process listens
# on the new one.
RESTART_RDP_SCRIPT = (
    _LISTENER_FUNCTION
    + r"""Microsoft.PowerShell.Management\Restart-Service -Name TermService -Force
$port = [int]$params.port
$until = (Microsoft.PowerShell.Utility\Get-Date).AddSeconds([int]$params.waitSeconds)
while ($true) {
    $listener = Read-RdpListener
    if ($null -ne $listener -and @($listener.listening) -contains $port) { break }
    if ((Microsoft.PowerShell.Utility\Get-Date) -ge $until) { break }
    Microsoft.PowerShell.Utility\Start-Sleep -Seconds 1
}
@{ remoteDesktop = $listener }
"""
)

# What an undo of ours needs: which of the given rules of ours exist (by exact name, in our
# group), each firewall profile's own state, and the remote desktop listener. Read before a
# remediation acts, for its record, and again before and after its undo.
UNDO_READ_SCRIPT = (
    _LISTENER_FUNCTION
    + r"""$existing = @(foreach ($name in @($params.names)) {
    $rule = @(NetSecurity\Get-NetFirewallRule -Name $name -ErrorAction SilentlyContinue)
    if ($rule.Count -gt 0 -and [string]$rule[0].Group -eq [string]$params.group) { [string]$rule[0].Name }
})
$profiles = @(foreach ($profile in @(NetSecurity\Get-NetFirewallProfile -PolicyStore PersistentStore)) {
    @{ name = [string]$profile.Name; enabled = [string]$profile.Enabled }
})
@{ rules = $existing; profiles = $profiles; remoteDesktop = (Read-RdpListener) }
"""
)

# Removes exactly the rules named, and only those of our group: an undo takes back what one
# remediation added and nothing else.
UNDO_REMOVE_RULES_SCRIPT = r"""foreach ($name in @($params.names)) {
    $rule = @(NetSecurity\Get-NetFirewallRule -Name $name -ErrorAction SilentlyContinue)
    if ($rule.Count -gt 0 -and [string]$rule[0].Group -eq [string]$params.group) {
        $rule | NetSecurity\Remove-NetFirewallRule
    }
}
"""

# Puts each named profile back to the state recorded for it ('True' or 'False').
UNDO_PROFILES_SCRIPT = r"""foreach ($profile in @($params.profiles)) {
    NetSecurity\Set-NetFirewallProfile -Profile ([string]$profile.name) -Enabled ([string]$profile.enabled)
}
"""

# The remote desktop service alone, for putting right a move that was cut off.
READ_LISTENER_SCRIPT = _LISTENER_FUNCTION + r"""@{ remoteDesktop = (Read-RdpListener) }
"""

SCRIPTS = (
    READ_MACHINE_SCRIPT,
    ENSURE_RULES_SCRIPT,
    ENABLE_FIREWALL_SCRIPT,
    RESTART_RDP_SCRIPT,
    READ_LISTENER_SCRIPT,
    UNDO_READ_SCRIPT,
    UNDO_REMOVE_RULES_SCRIPT,
    UNDO_PROFILES_SCRIPT,
)

# Beside the operation log, while the remote desktop port is being moved: the port to go back
# to, should the process be killed before the move is confirmed or undone.
MOVE_MARKER = "rdp-move-pending.json"
MESSAGE_MOVE_RECOVERED = (
    "上次远程端口整改在重启远程桌面服务时被终止，远程桌面服务处于停止状态（注册表端口 %d）；"
    "已将端口恢复为 %d 并重新启动服务，确认其在 %d 端口监听。"
)
MESSAGE_MOVE_NOT_RECOVERED = (
    "上次远程端口整改在重启远程桌面服务时被终止，远程桌面服务处于停止状态（注册表端口 %d）；"
    "尝试恢复为 %d 端口未成功：%s。请立即在本机检查远程桌面服务。"
)

_ANY = ("any",)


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
    # The other conditions that narrow it ("program", "service", "interface type", ...): a
    # rule with one applies to some of the traffic on its port only.
    narrowed_by: Tuple[str, ...] = ()
    services: Tuple[str, ...] = _ANY
    programs: Tuple[str, ...] = _ANY
    any_protocol: bool = False
    # An allow rule for authenticated traffic that wins over block rules.
    overrides_blocks: bool = False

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
        # A block limited to some remote addresses, one network profile, one program or any
        # other condition leaves the port open to the rest, so it is not evidence that the
        # port is closed.
        return (
            self.applies_inbound_tcp(port, "block")
            and self.all_profiles
            and self.all_remotes
            and not self.narrowed_by
        )

    def lets_remote_desktop_in(self, port: int) -> bool:
        # The remote desktop service's own rules name the service and svchost.exe, the scope
        # they are meant to have; any other condition lets only some connections in.
        if not self.applies_inbound_tcp(port, "allow"):
            return False
        if set(self.narrowed_by) - {"program", "service"}:
            return False
        return self.services in (_ANY, (RDP_SERVICE.lower(),)) and all(
            program == "any" or ntpath.basename(program) == "svchost.exe"
            for program in self.programs
        )

    def bypasses_blocks(self, port: int) -> bool:
        if not (self.enabled and self.inbound and self.action == "allow"):
            return False
        if not self.overrides_blocks or not (self.tcp or self.any_protocol):
            return False
        return self.covers(port) or any(p.strip().lower() == "any" for p in self.local_ports)


@dataclass(frozen=True)
class Observation:
    scanned_at: str
    # The port remote desktop is on: its service's live listener where there is one, else
    # the port the registry names for the service's next start.
    rdp_port: int
    firewall_enabled: bool
    rule_ready: bool
    blocked: Dict[int, bool]
    installed: Dict[str, bool] = field(default_factory=dict)
    # The port in the registry, and the TCP ports the service's process listens on.
    rdp_configured: int = catalog.DEFAULT_RDP_PORT
    rdp_listening: Tuple[int, ...] = ()
    # Why the remote desktop item does not apply here (None: it does).
    remote_unavailable: Optional[str] = None
    # Group Policy keeps the local store's rules from applying on some profile.
    local_rules_ignored: bool = False
    # Our allow rule as an earlier version wrote it: open to any program on the port.
    own_rule_unscoped: bool = False
    # Allow rules that override blocks on one of the high-risk ports.
    bypassing_rules: Tuple[str, ...] = ()
    # Profiles (their names) whose firewall is off: no rule blocks anything there.
    profiles_off: Tuple[str, ...] = ()
    # Profiles, firewall on, set to block every incoming connection: no allow rule counts.
    inbound_blocked: Tuple[str, ...] = ()
    # What the reading could not see (refused to this user, unreadable rules), for the user.
    unread: Tuple[str, ...] = ()
    # The same and what limits an item, by item ("remote", "firewall", "ports"), for its card.
    notes: Tuple[Tuple[str, str], ...] = ()


# Each filter of a rule besides its ports, protocol, profile and remote address: the name used
# here, the key in the reading's answer, and the values that let everything through. What the
# filter cmdlets give a rule without that condition (Get-NetFirewall*Filter, MSFT_Net*Filter):
# "Any" for the program, service, interface, address, users and machines, "NotRequired" (0)
# for authentication and encryption, "Any" (0) for the interface type; the application
# filter's Package is blank or $null for every rule that is not a Store app's (whose Package is
# the app's SID). Blank counts as unrestricted for each text filter: no condition is blank.
_TEXT_ANY = ("any", "")
_NARROWING_FILTERS = (
    ("program", "programs", _TEXT_ANY),
    ("package", "packages", _TEXT_ANY),
    ("service", "services", _TEXT_ANY),
    ("interface type", "interfaceTypes", ("any", "0")),
    ("interface", "interfaces", _TEXT_ANY),
    ("local address", "localAddresses", _TEXT_ANY),
    ("authentication", "authentication", ("notrequired", "0")),
    ("encryption", "encryption", ("notrequired", "0")),
    ("local user", "localUsers", _TEXT_ANY),
    ("remote user", "remoteUsers", _TEXT_ANY),
    ("remote machine", "remoteMachines", _TEXT_ANY),
)

# The enums a reading may give by name or, where a value was cast from the CIM class itself,
# by number (MSFT_NetFirewallRule: Direction Inbound 1, Outbound 2; Action Allow 2,
# AllowBypass 3, Block 4; Enabled True 1, False 2. MSFT_NetFirewallProfile's GpoBoolean:
# False 0, True 1, NotConfigured 2).
_DIRECTIONS = {"1": "inbound", "2": "outbound"}
_ACTIONS = {"2": "allow", "3": "allowbypass", "4": "block"}
_RULE_ENABLED = {"1": "true", "2": "false"}
_GPO_BOOLEAN = {"0": "false", "1": "true", "2": "notconfigured"}

# The parts of the firewall reading, by the names the reading's script gives them.
FIREWALL_PARTS = {
    "profiles": "防火墙配置文件",
    "rules": "防火墙规则",
    "addresses": "防火墙规则的地址条件",
    "applications": "防火墙规则的程序条件",
    "services": "防火墙规则的服务条件",
    "interfaceTypes": "防火墙规则的接口类型条件",
    "interfaces": "防火墙规则的接口条件",
    "security": "防火墙规则的安全条件",
    "ports": "防火墙规则的端口条件",
}
PROFILE_NAMES = {"domain": "域", "private": "专用", "public": "公用"}
READ_REFUSED = "需要管理员权限读取%s"


def _enum(value: Any, numbers: Dict[str, str]) -> str:
    text = str(value if value is not None else "").strip().lower()
    return numbers.get(text, text)


def profile_label(name: str) -> str:
    return PROFILE_NAMES.get(name.strip().lower(), name)


@dataclass(frozen=True)
class FirewallProfile:
    name: str
    enabled: bool
    # Group Policy's "apply local firewall rules" (True, False or NotConfigured).
    allow_local_rules: str = "NotConfigured"
    # "Block all incoming connections, including those in the list of allowed apps": no
    # allow rule lets anything in on this profile.
    blocks_all_inbound: bool = False
    default_inbound: str = ""


@dataclass(frozen=True)
class FirewallReading:
    profiles: Tuple[FirewallProfile, ...]
    rules: Tuple[FirewallRule, ...]
    # Rules that could not be read, by name, with the reason; they count for nothing.
    skipped: Tuple[Tuple[str, str], ...] = ()
    # The parts this user may not read (keys of FIREWALL_PARTS).
    refused: Tuple[str, ...] = ()
    # Parts that failed otherwise: part, reason.
    failed: Tuple[Tuple[str, str], ...] = ()
    # Rules whose application filter gave a blank or $null Package, and values given as enum
    # numbers: shapes a real machine should confirm (doctor shows them).
    blank_packages: int = 0
    enum_numbers: int = 0

    @property
    def enabled(self) -> bool:
        return bool(self.profiles) and all(p.enabled for p in self.profiles)

    def profiles_off(self) -> Tuple[str, ...]:
        return tuple(p.name for p in self.profiles if not p.enabled)

    def inbound_blocked(self) -> Tuple[str, ...]:
        """The profiles, firewall on, where no allow rule lets anything in."""
        return tuple(p.name for p in self.profiles if p.enabled and p.blocks_all_inbound)

    def unread(self) -> Tuple[str, ...]:
        """What this reading could not see, as texts for the user."""
        texts = [READ_REFUSED % FIREWALL_PARTS.get(part, part) for part in self.refused]
        texts.extend(
            "无法读取%s：%s" % (FIREWALL_PARTS.get(part, part), reason)
            for part, reason in self.failed
        )
        if self.skipped:
            names = "、".join(name or "（无名称）" for name, _ in self.skipped)
            texts.append("已跳过无法读取的防火墙规则：%s" % names)
        return tuple(texts)


def parse_firewall(result: Any) -> Tuple[bool, List[FirewallRule]]:
    """Reads the reading's JSON: all profiles on, and the TCP port rules."""
    reading = read_firewall(result)
    return reading.enabled, list(reading.rules)


def read_firewall(result: Any) -> FirewallReading:
    """The reading's JSON: profiles, TCP port rules, and what could not be read. One rule that
    does not read as a rule is skipped and named, never the reading's end."""
    if not isinstance(result, dict):
        raise ServiceError("读取防火墙状态失败: PowerShell 未返回防火墙信息")
    numbers = [0]

    def enum(value: Any, table: Dict[str, str]) -> str:
        text = _enum(value, {})
        if text in table:
            numbers[0] += 1
        return table.get(text, text)

    profiles = []
    for item in _as_list(result.get("profiles")):
        if not isinstance(item, dict):
            continue
        profiles.append(
            FirewallProfile(
                name=str(item.get("name") or ""),
                enabled=enum(item.get("enabled"), _GPO_BOOLEAN) == "true",
                allow_local_rules=str(item.get("allowLocalRules") or ""),
                blocks_all_inbound=enum(item.get("allowInboundRules"), _GPO_BOOLEAN) == "false",
                default_inbound=str(item.get("defaultInboundAction") or ""),
            )
        )
    rules: List[FirewallRule] = []
    skipped: List[Tuple[str, str]] = []
    blank_packages = 0
    for item in _as_list(result.get("rules")):
        name = str(item.get("name") or "") if isinstance(item, dict) else ""
        try:
            rule = _read_rule(item, enum)
        except (TypeError, ValueError, AttributeError) as error:
            skipped.append((name, "规则内容无法识别（%s）" % error))
            continue
        rules.append(rule)
        if any(v.strip() == "" for v in _texts(item.get("packages"))):
            blank_packages += 1
    for item in _as_list(result.get("skipped")):
        if isinstance(item, dict):
            skipped.append((str(item.get("name") or ""), str(item.get("reason") or "")))
    refused: List[str] = []
    failed: List[Tuple[str, str]] = []
    for item in _as_list(result.get("readErrors")):
        if not isinstance(item, dict):
            continue
        part = str(item.get("part") or "")
        target = str(item.get("target") or "")
        reason = str(item.get("reason") or "").strip()
        if item.get("refused") is True:
            if part not in refused:
                refused.append(part)
        elif part in ("rules", "ports") and target:
            # One rule the query could not give: that rule alone is missing.
            skipped.append((target, reason))
        else:
            failed.append((part, reason))
    return FirewallReading(
        tuple(profiles),
        tuple(rules),
        tuple(skipped),
        tuple(refused),
        tuple(failed),
        blank_packages,
        numbers[0],
    )


def _texts(value: Any) -> List[str]:
    values = _as_list(value)
    for v in values:
        if isinstance(v, (dict, list)):
            raise ValueError("条件值不是文本: %r" % (v,))
    return ["" if v is None else str(v) for v in values]


def _read_rule(item: Any, enum: Callable[[Any, Dict[str, str]], str]) -> FirewallRule:
    if not isinstance(item, dict):
        raise ValueError("不是规则对象")
    if not item.get("name"):
        raise ValueError("规则没有名称")
    protocol = str(item.get("protocol", "")).strip().lower()

    def values(key: str, unrestricted: Tuple[str, ...]) -> Tuple[str, ...]:
        # The unrestricted forms read as "any", so one comparison serves every shape.
        lowered = tuple(v.strip().lower() for v in _texts(item.get(key)))
        return tuple("any" if v in unrestricted else v for v in lowered)

    filters = {key: values(key, unrestricted) for _, key, unrestricted in _NARROWING_FILTERS}
    return FirewallRule(
        name=str(item["name"]),
        inbound=enum(item.get("direction"), _DIRECTIONS) == "inbound",
        action=enum(item.get("action"), _ACTIONS),
        enabled=enum(item.get("enabled"), _RULE_ENABLED) == "true",
        tcp=protocol in ("tcp", "6"),
        any_protocol=protocol in ("any", ""),
        local_ports=tuple(_texts(item.get("localPorts"))),
        all_profiles=_all_profiles(str(item.get("profile", ""))),
        all_remotes=_is_any(_texts(item.get("remoteAddresses"))),
        narrowed_by=tuple(
            name for name, key, _ in _NARROWING_FILTERS if not _is_any(list(filters[key]))
        ),
        services=filters["services"],
        programs=filters["programs"],
        overrides_blocks=enum(
            (_texts(item.get("overrideBlockRules")) or [""])[0], _RULE_OVERRIDE
        )
        == "true",
    )


_RULE_OVERRIDE = {"1": "true", "0": "false"}


def _lowered(value: Any) -> Tuple[str, ...]:
    return tuple(str(v).strip().lower() for v in _as_list(value))


def _is_any(value: Any, unrestricted: str = "any") -> bool:
    # Nothing at all means the filter was not found, which proves nothing.
    values = _lowered(value)
    return bool(values) and all(v == unrestricted for v in values)


def _local_rules_ignored(reading: FirewallReading) -> bool:
    # "False" is Group Policy's "apply local firewall rules: no"; "NotConfigured" and
    # "True" let the local store's rules apply.
    return any(_enum(p.allow_local_rules, _GPO_BOOLEAN) == "false" for p in reading.profiles)


def _notes(
    firewall: FirewallReading, listener_unread: Tuple[str, ...]
) -> Tuple[Tuple[str, str], ...]:
    notes: List[Tuple[str, str]] = []
    if "profiles" in firewall.refused:
        notes.append(("firewall", READ_REFUSED % FIREWALL_PARTS["profiles"]))
    for text in firewall.unread():
        notes.extend((("ports", text), ("remote", text)))
    off = firewall.profiles_off()
    if off:
        notes.append(("ports", profiles_off_text(off).split("；")[0]))
    blocking = firewall.inbound_blocked()
    if blocking:
        notes.append(("remote", inbound_blocked_text(blocking).split("；")[0]))
    notes.extend(("remote", text) for text in listener_unread)
    return tuple(notes)


def _listener_unread(listener: Any) -> Tuple[str, ...]:
    if not isinstance(listener, dict) or not isinstance(listener.get("error"), str):
        return ()
    if listener.get("refused") is True:
        return (READ_REFUSED % "远程桌面服务的状态",)
    return ("无法读取远程桌面服务的状态：%s" % listener["error"].strip(),)


def _listening_ports(listener: Any) -> Tuple[int, ...]:
    """The TCP ports the remote desktop service's process listens on."""
    if not isinstance(listener, dict):
        return ()
    ports = {
        value
        for value in _as_list(listener.get("listening"))
        if isinstance(value, int) and not isinstance(value, bool) and 0 < value <= 65535
    }
    return tuple(sorted(ports))


def _live_port(configured: int, listening: Tuple[int, ...]) -> int:
    if not listening or configured in listening:
        return configured
    if catalog.DEFAULT_RDP_PORT in listening:
        return catalog.DEFAULT_RDP_PORT
    return listening[0]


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


def remote_desktop_unavailable(registry: Any, listener: Any) -> Optional[str]:
    """Why remote desktop cannot be used on this machine at all, or None; `listener` is the
    reading's remote desktop service (None: there is none)."""

    def read(path: str, name: str) -> Any:
        try:
            return registry.read_value(HKLM, path, name)
        except OSError:
            return None  # unreadable: nothing is concluded from it

    if not isinstance(listener, dict):
        return REMOTE_NO_SERVICE
    edition = read(EDITION_KEY, EDITION_VALUE)
    if isinstance(edition, str) and edition.lower().startswith("core"):
        return REMOTE_NO_HOST
    by_policy = read(TS_POLICY_KEY, DENY_CONNECTIONS_VALUE)
    if by_policy == 1:
        return REMOTE_OFF_BY_POLICY
    if by_policy is None and read(TS_KEY, DENY_CONNECTIONS_VALUE) == 1:
        return REMOTE_OFF
    return None


class WindowsEndpoint(Endpoint):
    def __init__(
        self,
        *,
        clock: Clock,
        registry: Any,
        powershell: Callable[..., Any],
        download: Callable[[str, str, float], None],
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
        has_desktop: Callable[[], bool] = lambda: True,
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
        self._has_desktop = has_desktop

    @classmethod
    def for_this_machine(cls, clock: Clock) -> "WindowsEndpoint":
        from .folders import create_private_folder

        folders = SystemFolders.of_this_machine()
        powershell = PowerShell(folders.powershell, powershell_environment(folders, os.environ))
        return cls(
            clock=clock,
            registry=WindowsRegistry(),
            powershell=powershell,
            download=SystemDownload(powershell),
            check_signatures=AuthenticodeCheck(powershell),
            lock_file=LockedFile,
            start_installer=start_installer,
            make_private_dir=create_private_folder,
            folders=folders,
            is_admin=is_admin,
            computer_name=platform.node(),
            has_desktop=has_interactive_desktop,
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

    def _remote_desktop_unavailable(self, listener: Any) -> Optional[str]:
        return remote_desktop_unavailable(self._registry, listener)

    def _product_programs(self) -> List[Tuple[Product, str]]:
        """The main program of each product registered for the machine, where it is on disk."""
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
        return programs

    @staticmethod
    def _judge_products(
        programs: List[Tuple[Product, str]], signatures: List[Signature]
    ) -> Dict[str, bool]:
        return {
            product.key: any(
                owner is product and product.trusts(signature)
                for (owner, _), signature in zip(programs, signatures)
            )
            for product in catalog.PRODUCTS
        }

    def installed_products(self) -> Dict[str, bool]:
        """A product counts when it is registered for the whole machine and its main program
        is on disk, signed by its vendor."""
        programs = self._product_programs()
        try:
            signatures = self._check_signatures([path for _, path in programs])
        except ServiceError as error:
            raise ServiceError("校验已安装软件的程序签名失败: %s" % error.reason)
        return self._judge_products(programs, signatures)

    def observe(self, installed: Optional[Dict[str, bool]] = None) -> Observation:
        """Reads the machine; `installed` is the products' state from an earlier reading of
        the same command, which a firewall or port remediation does not change."""
        rdp_configured = self.read_rdp_port()
        programs = self._product_programs() if installed is None else []
        try:
            result = self._powershell(
                READ_MACHINE_SCRIPT, {"paths": [path for _, path in programs]}, READ_SECONDS
            )
        except ServiceError as error:
            raise ServiceError("读取本机安全状态失败: %s" % error.reason)
        firewall = read_firewall(result)
        rules = firewall.rules
        if installed is None:
            signatures = read_signatures(result.get("signatures"), len(programs))
            if signatures is None:
                raise ServiceError("校验已安装软件的程序签名失败: 签名校验没有返回结果")
            installed = self._judge_products(programs, signatures)
        listener = result.get("remoteDesktop")
        listening = _listening_ports(listener)
        target = catalog.TARGET_RDP_PORT
        dangerous = [port for port, _ in catalog.DANGEROUS_PORTS]
        bypassing = tuple(
            sorted({r.name for r in rules for port in dangerous if r.bypasses_blocks(port)})
        )
        profiles_off = firewall.profiles_off()
        inbound_blocked = firewall.inbound_blocked()
        unread = firewall.unread() + _listener_unread(listener)
        return Observation(
            scanned_at=self._clock.now_iso(),
            rdp_port=_live_port(rdp_configured, listening),
            firewall_enabled=firewall.enabled,
            # A block rule wins over an allow rule, so an allow alone is not enough; nor is
            # it where a profile lets no allow rule count.
            rule_ready=any(r.lets_remote_desktop_in(target) for r in rules)
            and not any(r.applies_inbound_tcp(target, "block") for r in rules)
            and not inbound_blocked,
            # A block rule does nothing on a profile whose firewall is off.
            blocked={
                port: any(r.blocks(port) for r in rules)
                and not any(r.bypasses_blocks(port) for r in rules)
                and not profiles_off
                and bool(firewall.profiles)
                for port in dangerous
            },
            installed=installed,
            rdp_configured=rdp_configured,
            rdp_listening=listening,
            remote_unavailable=self._remote_desktop_unavailable(listener),
            local_rules_ignored=_local_rules_ignored(firewall),
            own_rule_unscoped=any(
                r.name == RDP_ALLOW_RULE and r.services == _ANY for r in rules
            ),
            bypassing_rules=bypassing,
            profiles_off=profiles_off,
            inbound_blocked=inbound_blocked,
            unread=unread,
            notes=_notes(firewall, _listener_unread(listener)),
        )

    def snapshot(self, store: Store, observation: Optional[Any] = None) -> Json:
        seen: Observation = observation if observation is not None else self.observe()
        # A remediation's own check ran before its log entry was written; the last scan moves
        # on with that entry, so it is stamped now rather than when the check ran.
        scanned_at = seen.scanned_at if observation is None else self._clock.now_iso()
        with store.read() as tx:
            last_install = {p.key: tx.get(LAST_INSTALL_KEY + p.key) for p in catalog.PRODUCTS}
            logs = tx.logs()
        unavailable = seen.remote_unavailable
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
            remote_desktop_not_applicable=(
                None if unavailable is None else unavailable + "远程端口整改不适用。"
            ),
            reading_notes=[reading_note(item, text) for item, text in seen.notes],
        )

    # Remediations

    def fix_remote_port(self) -> Outcome:
        self._require_admin()
        target = catalog.TARGET_RDP_PORT
        before = self.observe()
        if before.remote_unavailable is not None:
            # Opening a port for a service that does not listen only exposes whatever else
            # may listen there.
            return Outcome(
                MESSAGE_REMOTE_NOT_APPLICABLE % before.remote_unavailable, observation=before
            )
        if before.rdp_port == target and before.rule_ready and not before.own_rule_unscoped:
            return Outcome(MESSAGE_REMOTE_PORT_UNCHANGED % (target, target), observation=before)
        # The rule first: once the service restarts on the new port, remote
        # administration depends on it.
        current = before
        if not before.rule_ready or before.own_rule_unscoped:
            if before.inbound_blocked:
                raise RemediationError(
                    "无法放行远程桌面 %d 端口：%s远程桌面端口未修改。"
                    % (target, inbound_blocked_text(before.inbound_blocked))
                )
            if before.local_rules_ignored:
                raise RemediationError("无法放行远程桌面 %d 端口：%s" % (target, LOCAL_RULES_IGNORED))
            self._ensure_rules(
                [
                    (RDP_ALLOW_RULE, "Ardentis 远程桌面放行 TCP %d" % target, "Allow", "TCP",
                     target, RDP_SERVICE),
                    (RDP_ALLOW_UDP_RULE, "Ardentis 远程桌面放行 UDP %d" % target, "Allow", "UDP",
                     target, RDP_SERVICE),
                ],
                "添加远程桌面放行规则失败",
            )
            current = self.observe(before.installed)
            if not current.rule_ready:
                raise RemediationError(
                    "已添加 %d 端口放行规则，但复查未见其生效（可能有阻止规则或组策略覆盖），"
                    "远程桌面端口未修改。" % target
                )
            if before.rdp_port == target:
                # Restarting would drop every remote session, the administrator's own included.
                return Outcome(MESSAGE_RULE_ONLY % (target, target), observation=current)
        # Back to where remote administration reaches it now if the move does not take.
        self._move_listener(current.rdp_port, target)
        seen = self.observe(before.installed)
        if seen.rdp_port != target or not seen.rule_ready:
            raise RemediationError(
                "整改后复查未通过：远程桌面端口为 %d，%d 端口放行规则%s。"
                % (seen.rdp_port, target, "已就绪" if seen.rule_ready else "未就绪")
            )
        return Outcome(catalog.MESSAGE_REMOTE_PORT, observation=seen)

    def _move_listener(self, old: int, target: int) -> None:
        """Sets the port and restarts the service; unless its own process then listens on the
        new port, the old port is put back and the service restarted on it, so remote
        administration stays where it was. A cancel waits for this to end; a kill leaves the
        marker for `recover`."""
        with self.critical_step():
            self._write_marker({"old": old, "target": target})
            self._move_listener_once(old, target)
            self._remove_marker()

    def _marker_path(self) -> Optional[str]:
        return None if self._work_root is None else os.path.join(self._work_root, MOVE_MARKER)

    def _write_marker(self, content: Dict[str, int]) -> None:
        path = self._marker_path()
        if path is None:
            return
        try:
            with open(path, "w", encoding="utf-8") as out:
                json.dump(content, out)
        except OSError as error:
            raise RemediationError(
                "无法记录远程桌面端口迁移的进度，未修改端口: %s" % (error.strerror or error)
            )

    def _remove_marker(self) -> None:
        path = self._marker_path()
        if path is not None:
            try:
                os.remove(path)
            except FileNotFoundError:
                pass

    def recover(self, store: Store) -> None:
        """A move of the remote desktop port killed half way (the marker is still there): a
        stopped service goes back to the old port and is started again, and the log says so.
        A service that runs is left as it is."""
        path = self._marker_path()
        if path is None or not os.path.exists(path) or not self._is_admin():
            return
        try:
            with open(path, encoding="utf-8") as source:
                marker = json.load(source)
            old = int(marker["old"])
        except (OSError, ValueError, KeyError, TypeError):
            self._remove_marker()  # unreadable: nothing to go back to
            return
        try:
            configured = self.read_rdp_port()
            answer = self._powershell(READ_LISTENER_SCRIPT, {}, READ_SECONDS)
        except ServiceError:
            return  # the machine cannot be read now; the next command tries again
        listener = answer.get("remoteDesktop") if isinstance(answer, dict) else None
        if not isinstance(listener, dict) or listener.get("error") is not None:
            if listener is None:
                self._remove_marker()  # no service at all
            return
        if str(listener.get("state", "")).strip().lower() == "running":
            self._remove_marker()
            return
        problem: Optional[str] = None
        try:
            if configured != old:
                self._registry.set_dword(HKLM, RDP_KEY, RDP_PORT_VALUE, old)
        except OSError as error:
            problem = "写回注册表端口失败: %s" % (error.strerror or error)
        if problem is None:
            with self.critical_step():
                problem = self._restart_on(old)
        if problem is None:
            status, message = "success", MESSAGE_MOVE_RECOVERED % (configured, old, old)
        else:
            status, message = "error", MESSAGE_MOVE_NOT_RECOVERED % (configured, old, problem)
        with store.write() as tx:
            tx.append_log(catalog.CATEGORY_REMOTE_PORT, status, message)
        self._remove_marker()

    def _move_listener_once(self, old: int, target: int) -> None:
        try:
            self._registry.set_dword(HKLM, RDP_KEY, RDP_PORT_VALUE, target)
        except OSError as error:
            raise RemediationError("修改远程桌面端口失败: %s" % (error.strerror or error))
        problem = self._restart_on(target)
        if problem is None:
            return
        try:
            self._registry.set_dword(HKLM, RDP_KEY, RDP_PORT_VALUE, old)
        except OSError as error:
            raise RemediationError(
                "远程桌面端口已改为 %d，但%s；恢复原端口 %d 也失败: %s。请立即在本机检查远程桌面"
                "服务，在它回到原端口前不要封禁高危端口。"
                % (target, problem, old, error.strerror or error)
            )
        back = self._restart_on(old)
        state = (
            "已确认远程桌面服务在 %d 端口监听" % old
            if back is None
            else "但重新启动后仍未确认监听（%s），请在本机检查远程桌面服务或重启计算机" % back
        )
        raise RemediationError(
            "远程桌面未能迁移到 %d 端口：%s。已将端口恢复为 %d 并重启远程桌面服务，%s。"
            % (target, problem, old, state)
        )

    def _restart_on(self, port: int) -> Optional[str]:
        """Restarts the remote desktop service and waits for its listener on `port`; the
        reason when it does not come."""
        try:
            result = self._powershell(
                RESTART_RDP_SCRIPT,
                {"port": port, "waitSeconds": LISTENER_WAIT_SECONDS},
                RESTART_SECONDS,
            )
        except ServiceError as error:
            return "重启远程桌面服务失败: %s" % error.reason.rstrip("。")
        listener = result.get("remoteDesktop") if isinstance(result, dict) else None
        listening = _listening_ports(listener)
        if port in listening:
            return None
        return "重启后远程桌面服务未在 %d 端口监听（%s）" % (
            port,
            "其监听端口: %s" % "、".join(map(str, listening)) if listening else "未发现其监听端口",
        )

    def enable_firewall(self) -> Outcome:
        self._require_admin()
        before = self.observe()
        if before.firewall_enabled:
            return Outcome(MESSAGE_FIREWALL_UNCHANGED, observation=before)
        try:
            self._powershell(ENABLE_FIREWALL_SCRIPT, {}, CHANGE_SECONDS)
        except ServiceError as error:
            raise RemediationError("开启 Windows 防火墙失败: %s" % error.reason)
        seen = self.observe(before.installed)
        if not seen.firewall_enabled:
            raise RemediationError(
                "已下发开启指令，但复查发现仍有网络配置文件的防火墙未开启（可能受组策略控制）。"
            )
        return Outcome(catalog.MESSAGE_FIREWALL, observation=seen)

    def block_dangerous_ports(self, left_open: Sequence[int] = ()) -> Outcome:
        self._require_admin()
        before = self.observe()
        dangerous = [port for port, _ in catalog.DANGEROUS_PORTS if port not in left_open]
        # What listens now, and, where remote desktop is in use, the port it takes at its
        # next start: blocking either would cut remote administration off.
        at_risk = set(before.rdp_listening)
        if before.remote_unavailable is None:
            at_risk.add(before.rdp_configured)
        in_use = [port for port in dangerous if port in at_risk]
        if in_use:
            raise RemediationError(
                catalog.MESSAGE_PORTS_REFUSED_WHILE_REMOTE % (in_use[0], catalog.TARGET_RDP_PORT)
            )
        if all(before.blocked.get(port) for port in dangerous):
            return Outcome(MESSAGE_PORTS_UNCHANGED, observation=before)
        if before.local_rules_ignored:
            raise RemediationError("无法封禁高危端口：%s" % LOCAL_RULES_IGNORED)
        self._ensure_rules(
            [
                (BLOCK_RULE_PREFIX + str(port), "Ardentis 封禁高危端口 TCP %d" % port, "Block",
                 "TCP", port, None)
                for port in dangerous
            ],
            "添加端口封禁规则失败",
        )
        seen = self.observe(before.installed)
        open_ports = [str(port) for port in dangerous if not seen.blocked.get(port)]
        if open_ports:
            why = ""
            if seen.profiles_off:
                why += profiles_off_text(seen.profiles_off)
            if seen.bypassing_rules:
                why += "放行规则 %s 设置了“替代阻止规则”，可越过封禁。" % "、".join(
                    seen.bypassing_rules
                )
            raise RemediationError(
                "整改后复查未通过：端口 %s 仍未封禁。%s" % ("、".join(open_ports), why)
            )
        return Outcome(catalog.ports_message(left_open), observation=seen)

    def install_security_software(self, product: Product) -> Outcome:
        self._require_admin()
        bound = self._install_bound()
        until = self._monotonic() + bound
        if self.installed_products().get(product.key):
            return Outcome("%s 已安装，无需重复安装。" % product.label, self._stamp_install(product))
        if not self._has_desktop():
            # Nobody could see the installer's window, let alone answer it: it would only
            # wait out its bound, every cycle.
            raise RemediationError(NO_DESKTOP % product.label)
        self._download_check_and_run(product, until, bound)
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

    def _download_check_and_run(self, product: Product, until: float, bound: float) -> None:
        # A folder only SYSTEM and Administrators can enter, made for this one download, so
        # nobody can replace the installer or plant a DLL beside it. It stays until the wait
        # is over: a second stage of the installer may still read from it.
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
                self._download(product.installer_url, path, until - self._monotonic())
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
            self._await_install(product, process, until, bound)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    def _await_install(self, product: Product, process: Any, until: float, bound: float) -> None:
        ended_at_bound = (
            "%s 安装程序在 %s内未结束，已将其及其启动的进程全部终止。系统可能已安装部分组件，"
            "请重新检测后再决定是否重试。" % (product.label, _minutes(bound))
        )
        try:
            exit_code = process.wait(until - self._monotonic())
            if exit_code is None:
                process.kill()
                raise RemediationError(ended_at_bound)
            exit_code = int(exit_code)
            if exit_code in INSTALLER_CANCEL_CODES:
                raise RemediationError(
                    "%s 安装已被取消（安装程序退出码 %d），未安装。" % (product.label, exit_code)
                )
            if exit_code not in INSTALLER_DONE_CODES:
                # A failure is not waited out; the product may still have registered itself.
                if self.installed_products().get(product.key):
                    return
                raise RemediationError(
                    "%s 安装程序以退出码 %d 结束，未检测到该软件已安装。" % (product.label, exit_code)
                )
            if not self._wait_until_installed(product, until):
                # A second stage may still be running: it goes with the rest of the tree.
                process.kill()
                raise RemediationError(
                    "%s 安装程序已结束（退出码 %d），但在 %s内未检测到该软件已安装，"
                    "其余安装进程已终止。" % (product.label, exit_code, _minutes(bound))
                )
        finally:
            process.close()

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

    # Undo of our own changes

    def _undo_reading(self, names: Sequence[str]) -> Tuple[List[str], Dict[str, bool], Any]:
        """Which of `names` (rules of ours) exist, each profile on or off, the listener."""
        try:
            result = self._powershell(
                UNDO_READ_SCRIPT, {"names": list(names), "group": RULE_GROUP}, READ_SECONDS
            )
        except ServiceError as error:
            raise ServiceError("读取整改前状态失败: %s" % error.reason)
        if not isinstance(result, dict):
            raise ServiceError("读取整改前状态失败: PowerShell 未返回结果")
        existing = [str(name) for name in _as_list(result.get("rules"))]
        profiles = {
            str(p.get("name")): str(p.get("enabled", "")).lower() == "true"
            for p in _as_list(result.get("profiles"))
            if isinstance(p, dict)
        }
        if set(profiles) != set(undo.PROFILES):
            raise ServiceError("读取整改前状态失败: 未读到域、专用、公用三个防火墙配置文件")
        return existing, profiles, result.get("remoteDesktop")

    def change_record(self, store: Store, command: str, request: Any) -> Json:
        if command == "install_security_software":
            return undo.install_change(request.product.key)
        if command == "fix_remote_port":
            names = [RDP_ALLOW_RULE, RDP_ALLOW_UDP_RULE]
        elif command == "block_dangerous_ports":
            names = [
                BLOCK_RULE_PREFIX + str(port)
                for port, _ in catalog.DANGEROUS_PORTS
                if port not in request.left_open
            ]
        else:
            names = []
        existing, profiles, listener = self._undo_reading(names)
        added = [name for name in names if name not in existing]
        if command == "fix_remote_port":
            return undo.remote_change(self.read_rdp_port(), list(_listening_ports(listener)),
                                      added)
        if command == "enable_firewall":
            return undo.firewall_change(profiles)
        return undo.ports_change({int(name[len(BLOCK_RULE_PREFIX):]): name for name in added})

    def undo_remediation(self, taken_back: undo.Undo) -> Outcome:
        self._require_admin()
        change = taken_back.change
        command = change["command"]
        if command == "fix_remote_port":
            self._undo_remote(taken_back)
        elif command == "enable_firewall":
            self._undo_firewall(change)
        else:
            self._undo_ports(change)
        return Outcome(
            undo.message(taken_back, undo.restored(change)),
            observation=self.observe(),
        )

    def _undo_remote(self, taken_back: undo.Undo) -> None:
        change = taken_back.change
        old, target, added = change["portNumber"], change["target"], change["rulesAdded"]
        block = BLOCK_RULE_PREFIX + str(old)
        existing, _, listener = self._undo_reading(added + [block])
        configured = self.read_rdp_port()
        if configured != target:
            raise undo.drifted("远程桌面端口现为 %d" % configured)
        gone = [name for name in added if name not in existing]
        if gone:
            raise undo.drifted("规则 %s 已不存在" % "、".join(gone))
        locked_out = undo.lockout(taken_back)
        if locked_out is None and old != target and block in existing:
            locked_out = (
                "远程桌面将回到 %d 端口，而 Ardentis 的封禁规则 %s 仍封禁该端口，撤销会切断远程"
                "管理。请先撤销封禁高危端口的整改，或删除该规则。" % (old, block)
            )
        if locked_out is not None:
            raise RemediationError(locked_out)
        if old != target:
            # The same safe path as the move: the listener is confirmed on the old port, and
            # the target port is put back when it does not come.
            self._move_listener(target, old)
        if added:
            self._remove_rules(added)

    def _undo_firewall(self, change: Json) -> None:
        _, profiles, _ = self._undo_reading([])
        switched = [name for name, on in change["profiles"].items() if not on]
        moved = [undo.PROFILE_LABELS[name] for name in switched if not profiles.get(name)]
        if moved:
            raise undo.drifted("配置文件 %s 现已关闭" % "、".join(moved))
        try:
            self._powershell(
                UNDO_PROFILES_SCRIPT,
                {"profiles": [{"name": name, "enabled": "False"} for name in switched]},
                CHANGE_SECONDS,
            )
        except ServiceError as error:
            raise RemediationError("恢复防火墙配置文件失败: %s" % error.reason)
        _, after, _ = self._undo_reading([])
        still = [undo.PROFILE_LABELS[name] for name in switched if after.get(name)]
        if still:
            raise RemediationError(
                "已下发恢复指令，但配置文件 %s 仍为开启（可能受组策略控制）。" % "、".join(still)
            )

    def _undo_ports(self, change: Json) -> None:
        names = [entry["rule"] for entry in change["rulesAdded"]]
        existing, _, _ = self._undo_reading(names)
        gone = [name for name in names if name not in existing]
        if gone:
            raise undo.drifted("规则 %s 已不存在" % "、".join(gone))
        self._remove_rules(names)

    def _remove_rules(self, names: List[str]) -> None:
        try:
            self._powershell(
                UNDO_REMOVE_RULES_SCRIPT, {"names": names, "group": RULE_GROUP}, CHANGE_SECONDS
            )
        except ServiceError as error:
            raise RemediationError("删除规则 %s 失败: %s" % ("、".join(names), error.reason))
        left, _, _ = self._undo_reading(names)
        if left:
            raise RemediationError("删除规则后复查，规则 %s 仍然存在。" % "、".join(left))

    def _require_admin(self) -> None:
        if not self._is_admin():
            raise RemediationError(ADMIN_REQUIRED)

    def _ensure_rules(
        self, rules: Sequence[Tuple[str, str, str, str, int, Optional[str]]], failure: str
    ) -> None:
        params = {
            "group": RULE_GROUP,
            "rules": [
                {
                    "name": name,
                    "displayName": display,
                    "action": action,
                    "protocol": protocol,
                    "port": str(port),
                    "service": service or "",
                }
                for name, display, action, protocol, port, service in rules
            ],
        }
        try:
            self._powershell(ENSURE_RULES_SCRIPT, params, CHANGE_SECONDS)
        except ServiceError as error:
            raise RemediationError("%s: %s" % (failure, error.reason))


def _profile_list(names: Sequence[str]) -> str:
    return "、".join(profile_label(name) for name in names)


def profiles_off_text(names: Sequence[str]) -> str:
    return "防火墙在%s配置文件上未开启，该配置文件上的封禁规则不起作用；请先执行“开启防火墙”整改。" % (
        _profile_list(names)
    )


def inbound_blocked_text(names: Sequence[str]) -> str:
    return (
        "防火墙的%s配置文件设置了“阻止所有传入连接”（AllowInboundRules 为 False），"
        "任何放行规则在该配置文件上都不会生效；请取消该设置（或由组策略调整）后重试。"
        % _profile_list(names)
    )


def _minutes(seconds: float) -> str:
    if seconds >= 60:
        return " %d 分钟" % round(seconds / 60)
    return " %d 秒" % max(1, round(seconds))
