"""The firewall as a reading shows it: its profiles and its TCP port rules, and what each rule
does to a port.

The reading comes from the NetSecurity cmdlets' JSON (scripts.FIREWALL_READING), never from
the text of netsh, which is localized. A rule counts only for what it plainly does: one that
some condition narrows, or that names a port by a keyword, is no evidence about that port.
"""

from __future__ import annotations

import ntpath
import re
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Sequence, Tuple

from ..errors import ServiceError
from .powershell import READ_REFUSED, as_list
from .remote import RDP_SERVICE

ANY = ("any",)

LOCAL_RULES_IGNORED = (
    "组策略设置了“应用本地防火墙规则: 否”，本机添加的防火墙规则不会生效；"
    "请由组策略下发所需规则，或在组策略中允许本地规则后重试。"
)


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
    services: Tuple[str, ...] = ANY
    programs: Tuple[str, ...] = ANY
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
        return self.services in (ANY, (RDP_SERVICE.lower(),)) and all(
            program == "any" or ntpath.basename(program) == "svchost.exe"
            for program in self.programs
        )

    def bypasses_blocks(self, port: int) -> bool:
        if not (self.enabled and self.inbound and self.action == "allow"):
            return False
        if not self.overrides_blocks or not (self.tcp or self.any_protocol):
            return False
        return self.covers(port) or any(p.strip().lower() == "any" for p in self.local_ports)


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
    for item in as_list(result.get("profiles")):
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
    for item in as_list(result.get("rules")):
        name = str(item.get("name") or "") if isinstance(item, dict) else ""
        try:
            rule = _read_rule(item, enum)
        except (TypeError, ValueError, AttributeError) as error:
            skipped.append((name, "规则内容无法识别（%s）" % error))
            continue
        rules.append(rule)
        if any(v.strip() == "" for v in _texts(item.get("packages"))):
            blank_packages += 1
    for item in as_list(result.get("skipped")):
        if isinstance(item, dict):
            skipped.append((str(item.get("name") or ""), str(item.get("reason") or "")))
    refused: List[str] = []
    failed: List[Tuple[str, str]] = []
    for item in as_list(result.get("readErrors")):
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
    values = as_list(value)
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
    return tuple(str(v).strip().lower() for v in as_list(value))


def _is_any(value: Any, unrestricted: str = "any") -> bool:
    # Nothing at all means the filter was not found, which proves nothing.
    values = _lowered(value)
    return bool(values) and all(v == unrestricted for v in values)


def _all_profiles(text: str) -> bool:
    # The enum's names ("Any", "Domain, Private, Public"), or its number where a cast gave
    # that: 0 is any profile, and the domain, private and public bits are 1, 2 and 4.
    if text.strip().isdigit():
        value = int(text)
        return value == 0 or value & 7 == 7
    names = {part.strip().lower() for part in text.split(",")}
    return "any" in names or {"domain", "private", "public"} <= names


def local_rules_ignored(reading: FirewallReading) -> bool:
    # "False" is Group Policy's "apply local firewall rules: no"; "NotConfigured" and
    # "True" let the local store's rules apply.
    return any(_enum(p.allow_local_rules, _GPO_BOOLEAN) == "false" for p in reading.profiles)


def remote_desktop_allowed(
    rules: Sequence[FirewallRule], port: int, inbound_blocked: Sequence[str]
) -> bool:
    """Whether remote desktop gets in on `port`: a block rule wins over an allow rule, so an
    allow alone is not enough; nor is it where a profile lets no allow rule count."""
    return (
        any(r.lets_remote_desktop_in(port) for r in rules)
        and not any(r.applies_inbound_tcp(port, "block") for r in rules)
        and not inbound_blocked
    )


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
