"""Remote desktop on this machine: the port its service takes, whether it can be used here at
all, the port it listens on now, and moving it to another port without cutting remote
administration off.
"""

from __future__ import annotations

import json
import os
from typing import TYPE_CHECKING, Any, Callable, ContextManager, Dict, Optional, Tuple

if TYPE_CHECKING:
    from ..store import Store

from .. import catalog
from ..errors import RemediationError, ServiceError
from .powershell import READ_REFUSED, READ_SECONDS, as_list
from .registry import HKLM
from .scripts import READ_LISTENER_SCRIPT, RESTART_RDP_SCRIPT

RDP_KEY = r"SYSTEM\CurrentControlSet\Control\Terminal Server\WinStations\RDP-Tcp"
RDP_PORT_VALUE = "PortNumber"
# Whether remote desktop accepts connections at all: the system's setting, and the Group
# Policy setting that overrides it where one is set.
TS_KEY = r"SYSTEM\CurrentControlSet\Control\Terminal Server"
TS_POLICY_KEY = r"SOFTWARE\Policies\Microsoft\Windows NT\Terminal Services"
DENY_CONNECTIONS_VALUE = "fDenyTSConnections"
EDITION_KEY = r"SOFTWARE\Microsoft\Windows NT\CurrentVersion"
EDITION_VALUE = "EditionID"

RDP_SERVICE = "TermService"
RDP_ALLOW_RULE = catalog.RDP_ALLOW_RULE
RDP_ALLOW_UDP_RULE = catalog.RDP_ALLOW_UDP_RULE

# Restarting the remote desktop service, then waiting for its listener on the new port.
LISTENER_WAIT_SECONDS = 45
RESTART_SECONDS = 180.0

MESSAGE_REMOTE_PORT_UNCHANGED = catalog.remediation("fix_remote_port").texts["unchanged"]
MESSAGE_RULE_ONLY = (
    "远程桌面端口已是 %d，已补齐 %d 端口放行规则；端口未变，未重启远程桌面服务。"
)
MESSAGE_REMOTE_NOT_APPLICABLE = "%s远程端口整改不适用，未修改端口，也未开放任何端口。"

REMOTE_OFF = "本机未启用远程桌面（系统设置为不允许远程连接），"
REMOTE_OFF_BY_POLICY = "本机远程桌面已被组策略禁用，"
REMOTE_NO_HOST = "本机为 Windows 家庭版，没有远程桌面主机，"
REMOTE_NO_SERVICE = "本机没有远程桌面服务（TermService），"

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


def read_port(registry: Any) -> int:
    """The port the remote desktop service takes at its next start."""
    try:
        value = registry.read_value(HKLM, RDP_KEY, RDP_PORT_VALUE)
    except OSError as error:
        raise ServiceError("读取远程桌面端口失败: %s" % (error.strerror or error))
    if value is None:
        return catalog.DEFAULT_RDP_PORT  # the system's default when the value is absent
    if not isinstance(value, int) or isinstance(value, bool) or not 0 < value <= 65535:
        raise ServiceError("远程桌面端口的注册表值无效: %r" % (value,))
    return value


def listener_unread(listener: Any) -> Tuple[str, ...]:
    if not isinstance(listener, dict) or not isinstance(listener.get("error"), str):
        return ()
    if listener.get("refused") is True:
        return (READ_REFUSED % "远程桌面服务的状态",)
    return ("无法读取远程桌面服务的状态：%s" % listener["error"].strip(),)


def listening_ports(listener: Any) -> Tuple[int, ...]:
    """The TCP ports the remote desktop service's process listens on."""
    if not isinstance(listener, dict):
        return ()
    ports = {
        value
        for value in as_list(listener.get("listening"))
        if isinstance(value, int) and not isinstance(value, bool) and 0 < value <= 65535
    }
    return tuple(sorted(ports))


def live_port(configured: int, listening: Tuple[int, ...]) -> int:
    if not listening or configured in listening:
        return configured
    if catalog.DEFAULT_RDP_PORT in listening:
        return catalog.DEFAULT_RDP_PORT
    return listening[0]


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


class RemoteDesktop:
    """The remote desktop service's port, moved by the registry and a restart of the service,
    and confirmed by the service's own listener; `work_root` answers the folder beside the
    operation log where a move in progress is recorded (None: not known yet)."""

    def __init__(
        self,
        registry: Any,
        powershell: Callable[..., Any],
        is_admin: Callable[[], bool],
        critical_step: Callable[[], ContextManager[Any]],
        work_root: Callable[[], Optional[str]],
    ) -> None:
        self._registry = registry
        self._powershell = powershell
        self._is_admin = is_admin
        self._critical_step = critical_step
        self._work_root = work_root

    def read_port(self) -> int:
        return read_port(self._registry)

    def unavailable(self, listener: Any) -> Optional[str]:
        return remote_desktop_unavailable(self._registry, listener)

    def move(self, old: int, target: int) -> None:
        """Sets the port and restarts the service; unless its own process then listens on the
        new port, the old port is put back and the service restarted on it, so remote
        administration stays where it was. A cancel waits for this to end; a kill leaves the
        marker for `recover`."""
        with self._critical_step():
            self._write_marker({"old": old, "target": target})
            self._move_once(old, target)
            self._remove_marker()

    def _marker_path(self) -> Optional[str]:
        root = self._work_root()
        return None if root is None else os.path.join(root, MOVE_MARKER)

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
            configured = self.read_port()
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
            with self._critical_step():
                problem = self.restart_on(old)
        if problem is None:
            status, message = "success", MESSAGE_MOVE_RECOVERED % (configured, old, old)
        else:
            status, message = "error", MESSAGE_MOVE_NOT_RECOVERED % (configured, old, problem)
        with store.write() as tx:
            tx.append_log(catalog.remediation("fix_remote_port").category, status, message)
        self._remove_marker()

    def _move_once(self, old: int, target: int) -> None:
        try:
            self._registry.set_dword(HKLM, RDP_KEY, RDP_PORT_VALUE, target)
        except OSError as error:
            raise RemediationError("修改远程桌面端口失败: %s" % (error.strerror or error))
        problem = self.restart_on(target)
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
        back = self.restart_on(old)
        state = (
            "已确认远程桌面服务在 %d 端口监听" % old
            if back is None
            else "但重新启动后仍未确认监听（%s），请在本机检查远程桌面服务或重启计算机" % back
        )
        raise RemediationError(
            "远程桌面未能迁移到 %d 端口：%s。已将端口恢复为 %d 并重启远程桌面服务，%s。"
            % (target, problem, old, state)
        )

    def restart_on(self, port: int) -> Optional[str]:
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
        listening = listening_ports(listener)
        if port in listening:
            return None
        return "重启后远程桌面服务未在 %d 端口监听（%s）" % (
            port,
            "其监听端口: %s" % "、".join(map(str, listening)) if listening else "未发现其监听端口",
        )
