"""The real endpoint: reads and changes this Windows machine.

The driver composes the parts, each a module of its own: the firewall rule model and the
changes made to it, remote desktop, the installs, the registry, the PowerShell session and
the signature check. Each remediation checks the machine again afterwards and fails unless the
goal is really reached.

A reading of the machine is one PowerShell start (firewall, remote desktop listener and the
products' signatures together), bounded in time; the registry is read directly.
"""

from __future__ import annotations

import os
import platform
import time
from typing import TYPE_CHECKING, Any, Callable, ContextManager, Dict, List, Optional, Sequence

if TYPE_CHECKING:
    from ..records import Json

from .. import catalog, undo
from ..catalog import Product
from ..clock import Clock
from ..endpoint import (
    Endpoint,
    Outcome,
    Undo,
    PROFILE_LABELS,
    firewall_change,
    install_change,
    install_message,
    lockout,
    ports_change,
    ports_message,
    remote_change,
    restored,
)
from ..errors import RemediationError, ServiceError
from ..records import port_status, reading_note, security_state, software_status
from ..store import Store
from .download import SystemDownload
from .firewall import LOCAL_RULES_IGNORED, inbound_blocked_text, profiles_off_text, read_firewall
from .firewall_changes import FirewallChanges
from .installer import LockedFile, start_installer
from .installs import LAST_INSTALL_KEY, NO_DESKTOP, Installs
from .observation import Observation, judge_reading
from .powershell import READ_SECONDS, PowerShell, powershell_environment
from .registry import WindowsRegistry
from .remote import (
    MESSAGE_REMOTE_NOT_APPLICABLE,
    MESSAGE_REMOTE_PORT_UNCHANGED,
    MESSAGE_RULE_ONLY,
    RDP_ALLOW_RULE,
    RDP_ALLOW_UDP_RULE,
    RDP_SERVICE,
    RemoteDesktop,
    listening_ports,
)
from .scripts import READ_MACHINE_SCRIPT
from .signatures import AuthenticodeCheck, Signature, read_signatures
from .system import SystemFolders, has_interactive_desktop, is_admin

BLOCK_RULE_PREFIX = catalog.BLOCK_RULE_PREFIX

MESSAGE_FIREWALL_UNCHANGED = "Windows 防火墙已处于开启状态，未做任何变更。"
MESSAGE_PORTS_UNCHANGED = "高危端口均已封禁，未做任何变更。"

ADMIN_REQUIRED = "需要管理员权限：请以管理员身份运行 Ardentis 后再执行整改。"


class WindowsEndpoint(Endpoint):
    """The driver: reads the machine in one script, judges the reading, and carries out each
    remediation and its undo through the parts; `for_this_machine` hands it the real
    facilities, tests hand it fakes."""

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
        self._powershell = powershell
        self._is_admin = is_admin
        self._computer_name = computer_name
        self._work_root = work_root
        self._monotonic = monotonic
        self._has_desktop = has_desktop
        self._firewall = FirewallChanges(powershell)
        self._remote = RemoteDesktop(
            registry, powershell, is_admin, self.critical_step, lambda: self._work_root
        )
        self._installs = Installs(
            clock=clock,
            registry=registry,
            folders=folders,
            file_exists=file_exists,
            check_signatures=check_signatures,
            download=download,
            lock_file=lock_file,
            start_installer=start_installer,
            make_private_dir=make_private_dir,
            sleep=sleep,
            monotonic=monotonic,
            work_root=lambda: self._work_root,
        )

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
        return self._remote.read_port()

    def installed_products(self) -> Dict[str, bool]:
        return self._installs.installed()

    def observe(self, installed: Optional[Dict[str, bool]] = None) -> Observation:
        """Reads the machine; `installed` is the products' state from an earlier reading of
        the same command, which a firewall or port remediation does not change."""
        rdp_configured = self.read_rdp_port()
        programs = self._installs.programs() if installed is None else []
        try:
            result = self._powershell(
                READ_MACHINE_SCRIPT, {"paths": [path for _, path in programs]}, READ_SECONDS
            )
        except ServiceError as error:
            raise ServiceError("读取本机安全状态失败: %s" % error.reason)
        firewall = read_firewall(result)
        if installed is None:
            signatures = read_signatures(result.get("signatures"), len(programs))
            if signatures is None:
                raise ServiceError("校验已安装软件的程序签名失败: 签名校验没有返回结果")
            installed = self._installs.judge(programs, signatures)
        listener = result.get("remoteDesktop")
        scanned_at = self._clock.now_iso()
        return judge_reading(
            scanned_at,
            rdp_configured,
            firewall,
            listener,
            installed,
            self._remote.unavailable(listener),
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
            self._firewall.ensure_rules(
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
        self._remote.move(current.rdp_port, target)
        seen = self.observe(before.installed)
        if seen.rdp_port != target or not seen.rule_ready:
            raise RemediationError(
                "整改后复查未通过：远程桌面端口为 %d，%d 端口放行规则%s。"
                % (seen.rdp_port, target, "已就绪" if seen.rule_ready else "未就绪")
            )
        return Outcome(catalog.remediation("fix_remote_port").message, observation=seen)

    def enable_firewall(self) -> Outcome:
        self._require_admin()
        before = self.observe()
        if before.firewall_enabled:
            return Outcome(MESSAGE_FIREWALL_UNCHANGED, observation=before)
        self._firewall.enable()
        seen = self.observe(before.installed)
        if not seen.firewall_enabled:
            raise RemediationError(
                "已下发开启指令，但复查发现仍有网络配置文件的防火墙未开启（可能受组策略控制）。"
            )
        return Outcome(catalog.remediation("enable_firewall").message, observation=seen)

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
                catalog.remediation("block_dangerous_ports").texts["refusedWhileRemoteListens"]
                % (in_use[0], catalog.TARGET_RDP_PORT)
            )
        if all(before.blocked.get(port) for port in dangerous):
            return Outcome(MESSAGE_PORTS_UNCHANGED, observation=before)
        if before.local_rules_ignored:
            raise RemediationError("无法封禁高危端口：%s" % LOCAL_RULES_IGNORED)
        self._firewall.ensure_rules(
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
        return Outcome(ports_message(left_open), observation=seen)

    def install_security_software(self, product: Product) -> Outcome:
        self._require_admin()
        bound = self._installs.bound(self.deadline)
        until = self._monotonic() + bound
        if self.installed_products().get(product.key):
            return Outcome("%s 已安装，无需重复安装。" % product.label, self._installs.stamp(product))
        if not self._has_desktop():
            # Nobody could see the installer's window, let alone answer it: it would only
            # wait out its bound, every cycle.
            raise RemediationError(NO_DESKTOP % product.label)
        self._installs.run(product, until, bound)
        seen = self.observe()
        return Outcome(install_message(product), self._installs.stamp(product), seen)

    def recover(self, store: Store) -> None:
        self._remote.recover(store)

    # Undo of our own changes

    def change_record(self, store: Store, command: str, request: Any) -> Json:
        if command == "install_security_software":
            return install_change(request.product.key)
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
        existing, profiles, listener = self._firewall.read_own(names)
        added = [name for name in names if name not in existing]
        if command == "fix_remote_port":
            return remote_change(self.read_rdp_port(), list(listening_ports(listener)),
                                      added)
        if command == "enable_firewall":
            return firewall_change(profiles)
        return ports_change({int(name[len(BLOCK_RULE_PREFIX):]): name for name in added})

    def undo_remediation(self, taken_back: Undo) -> Outcome:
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
            undo.message(taken_back, restored(change)),
            observation=self.observe(),
        )

    def _undo_remote(self, taken_back: Undo) -> None:
        change = taken_back.change
        old, target, added = change["portNumber"], change["target"], change["rulesAdded"]
        block = BLOCK_RULE_PREFIX + str(old)
        existing, _, listener = self._firewall.read_own(added + [block])
        configured = self.read_rdp_port()
        if configured != target:
            raise undo.drifted("远程桌面端口现为 %d" % configured)
        gone = [name for name in added if name not in existing]
        if gone:
            raise undo.drifted("规则 %s 已不存在" % "、".join(gone))
        locked_out = lockout(taken_back)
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
            self._remote.move(target, old)
        if added:
            self._firewall.remove_rules(added)

    def _undo_firewall(self, change: Json) -> None:
        _, profiles, _ = self._firewall.read_own([])
        switched = [name for name, on in change["profiles"].items() if not on]
        moved = [PROFILE_LABELS[name] for name in switched if not profiles.get(name)]
        if moved:
            raise undo.drifted("配置文件 %s 现已关闭" % "、".join(moved))
        self._firewall.switch_off(switched)
        _, after, _ = self._firewall.read_own([])
        still = [PROFILE_LABELS[name] for name in switched if after.get(name)]
        if still:
            raise RemediationError(
                "已下发恢复指令，但配置文件 %s 仍为开启（可能受组策略控制）。" % "、".join(still)
            )

    def _undo_ports(self, change: Json) -> None:
        names = [entry["rule"] for entry in change["rulesAdded"]]
        existing, _, _ = self._firewall.read_own(names)
        gone = [name for name in names if name not in existing]
        if gone:
            raise undo.drifted("规则 %s 已不存在" % "、".join(gone))
        self._firewall.remove_rules(names)

    def _require_admin(self) -> None:
        if not self._is_admin():
            raise RemediationError(ADMIN_REQUIRED)
