"""What the remediations and their undo change in the firewall, through PowerShell: Ardentis's
own rules added, found and removed, and the profiles switched on or back.

Every rule Ardentis creates carries one group name, so an administrator can find or remove
them together, and an undo touches only rules of that group, by their exact names.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from ..endpoint import PROFILES
from ..errors import RemediationError, ServiceError
from .powershell import CHANGE_SECONDS, READ_SECONDS, as_list
from .scripts import (
    ENABLE_FIREWALL_SCRIPT,
    ENSURE_RULES_SCRIPT,
    UNDO_PROFILES_SCRIPT,
    UNDO_READ_SCRIPT,
    UNDO_REMOVE_RULES_SCRIPT,
)

RULE_GROUP = "Ardentis"


class FirewallChanges:
    """The firewall changes, each one PowerShell script; a failure is the remediation's error
    text."""

    def __init__(self, powershell: Callable[..., Any]) -> None:
        self._powershell = powershell

    def ensure_rules(
        self, rules: Sequence[Tuple[str, str, str, str, int, Optional[str]]], failure: str
    ) -> None:
        """Adds each rule (name, display name, action, protocol, port, service or None) to our
        group, in place of any earlier rule of that name; `failure` leads the error text."""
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

    def enable(self) -> None:
        """Switches the firewall on in every profile."""
        try:
            self._powershell(ENABLE_FIREWALL_SCRIPT, {}, CHANGE_SECONDS)
        except ServiceError as error:
            raise RemediationError("开启 Windows 防火墙失败: %s" % error.reason)

    def read_own(self, names: Sequence[str]) -> Tuple[List[str], Dict[str, bool], Any]:
        """Which of `names` (rules of ours) exist, each profile on or off, the listener."""
        try:
            result = self._powershell(
                UNDO_READ_SCRIPT, {"names": list(names), "group": RULE_GROUP}, READ_SECONDS
            )
        except ServiceError as error:
            raise ServiceError("读取整改前状态失败: %s" % error.reason)
        if not isinstance(result, dict):
            raise ServiceError("读取整改前状态失败: PowerShell 未返回结果")
        existing = [str(name) for name in as_list(result.get("rules"))]
        profiles = {
            str(p.get("name")): str(p.get("enabled", "")).lower() == "true"
            for p in as_list(result.get("profiles"))
            if isinstance(p, dict)
        }
        if set(profiles) != set(PROFILES):
            raise ServiceError("读取整改前状态失败: 未读到域、专用、公用三个防火墙配置文件")
        return existing, profiles, result.get("remoteDesktop")

    def switch_off(self, profiles: Sequence[str]) -> None:
        """Puts the named profiles back to off, as an undo of ours found them."""
        try:
            self._powershell(
                UNDO_PROFILES_SCRIPT,
                {"profiles": [{"name": name, "enabled": "False"} for name in profiles]},
                CHANGE_SECONDS,
            )
        except ServiceError as error:
            raise RemediationError("恢复防火墙配置文件失败: %s" % error.reason)

    def remove_rules(self, names: List[str]) -> None:
        try:
            self._powershell(
                UNDO_REMOVE_RULES_SCRIPT, {"names": names, "group": RULE_GROUP}, CHANGE_SECONDS
            )
        except ServiceError as error:
            raise RemediationError("删除规则 %s 失败: %s" % ("、".join(names), error.reason))
        left, _, _ = self.read_own(names)
        if left:
            raise RemediationError("删除规则后复查，规则 %s 仍然存在。" % "、".join(left))
