"""What every endpoint driver offers the service, and what the drivers share: the texts a
remediation's outcome is told in, and the forms in which a remediation records what it is
about to change (for its start entry and its undo)."""

from __future__ import annotations

from . import catalog

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, List, Optional, Sequence

    from .catalog import Product
    from .deadline import Deadline
    from .records import Json
    from .store import Store, Transaction


def _no_change(tx: Transaction) -> None:
    del tx


class Outcome:
    """A remediation that, by the driver's account, reached its goal on the machine.

    `change` carries out the change itself where the machine is the store (the simulated
    endpoint); it runs in a transaction of its own before the service checks the result.
    `apply` records what the store must remember about the remediation; it runs in the
    same transaction as the success entry, after the entry is appended. `observation` is
    the driver's own reading of the machine after the change, reused for the check and the
    reply so the machine is not read again.
    """

    __slots__ = ("message", "change", "apply", "observation")

    def __init__(
        self,
        message: str,
        apply: Callable[[Transaction], None] = _no_change,
        observation: Optional[Any] = None,
        change: Optional[Callable[[Transaction], None]] = None,
    ) -> None:
        self.message = message
        self.apply = apply
        self.observation = observation
        self.change = change


class Undo:
    """What an undo works from: the success entry it takes back, the record of its change, and
    the block rules of ours still in force with the entries that added them (remote desktop
    must not go back onto a port one of them blocks)."""

    __slots__ = ("entry", "change", "blocking")

    def __init__(self, entry: Json, change: Json, blocking: Dict[str, str]) -> None:
        self.entry = entry
        self.change = change
        self.blocking = blocking


class _CriticalStep:
    def __init__(self, endpoint: Endpoint) -> None:
        self._endpoint = endpoint

    def __enter__(self) -> None:
        self._endpoint._critical_depth += 1

    def __exit__(self, *exc: object) -> None:
        self._endpoint._critical_depth -= 1


class Endpoint:
    """A driver: reads this endpoint's state and carries out the four remediations.

    A remediation either returns an `Outcome` or raises `ServiceError` with the reason;
    it must not raise before it has ruled out changing anything when it refuses. The
    service reads the state again after every remediation that reports success and fails
    the command when the item is still outside the baseline.
    """

    # The point by which a remediation must end (None: no bound known). A driver that waits
    # on something outside its control, such as an installer, ends that wait before it, so
    # the outcome can still be logged.
    deadline: Optional[Deadline] = None
    # How deep the driver is in steps a cancel must not cut short (see `critical_step`).
    _critical_depth = 0

    def prepare(self, store: Store) -> None:
        """Called once per command before anything else."""

    def recover(self, store: Store) -> None:
        """Called by every command that may write, before it does anything else: puts right
        what a remediation killed half way left behind on the machine."""

    def critical_step(self) -> _CriticalStep:
        """`with endpoint.critical_step():` a short step that must not be cut off half way (a
        service stopped but not yet started again): a cancel asked for meanwhile is honoured
        once it has ended."""
        return _CriticalStep(self)

    def in_critical_step(self) -> bool:
        return self._critical_depth > 0

    def snapshot(self, store: Store, observation: Optional[Any] = None) -> Json:
        raise NotImplementedError

    def fix_remote_port(self) -> Outcome:
        raise NotImplementedError

    def enable_firewall(self) -> Outcome:
        raise NotImplementedError

    def block_dangerous_ports(self, left_open: Sequence[int] = ()) -> Outcome:
        """Blocks every high-risk port but those in `left_open` (kept open by a waiver), which
        it leaves exactly as they are."""
        raise NotImplementedError

    def install_security_software(self, product: Product) -> Outcome:
        raise NotImplementedError

    def change_record(self, store: Store, command: str, request: Any) -> Json:
        """What the remediation `command` is about to change and the values now, in the forms
        below (remote_change, firewall_change, ports_change, install_change); read before its
        intent is logged. `request` carries the product and the ports a waiver keeps."""
        raise NotImplementedError

    def undo_remediation(self, undo: Undo) -> Outcome:
        """Puts back what `undo.change` records, exactly that, and only while the machine is as
        the remediation left it; otherwise raises RemediationError with the reason, having
        changed nothing. Reads the machine again to confirm."""
        raise NotImplementedError


# --- the outcomes' texts -------------------------------------------------------------------------


def install_message(product: Product) -> str:
    return product.label + catalog.remediation("install_security_software").texts["messageSuffix"]


def ports_message(left_open: Sequence[int]) -> str:
    """The port blocking's success text; ports a waiver keeps open are named as such."""
    if not left_open:
        return catalog.remediation("block_dangerous_ports").texts["message"]
    blocked = [port for port, _ in catalog.DANGEROUS_PORTS if port not in left_open]
    kept = "、".join(str(port) for port in left_open)
    if not blocked:
        return "高危端口 %s 均在基线豁免中，未封禁任何端口。" % kept
    return "已批量封禁高危端口 %s；%s 按基线豁免保留未封禁。" % (
        "、".join(str(port) for port in blocked),
        kept,
    )


# --- what a remediation records before it acts ---------------------------------------------------
# Each record names its command; the service keeps it with the remediation's start and hands it
# back to the driver's `undo_remediation`. The forms are stored: they stay as they are.

PROFILES = ("Domain", "Private", "Public")
PROFILE_LABELS = {"Domain": "域", "Private": "专用", "Public": "公用"}


def remote_change(port: int, listening: List[int], rules: List[str]) -> Json:
    """Remote desktop: the port it had (`PortNumber`), where its service listened, and the
    allow rules the move adds (those not there before)."""
    return {
        "command": "fix_remote_port",
        "portNumber": port,
        "listening": list(listening),
        "target": catalog.TARGET_RDP_PORT,
        "rulesAdded": list(rules),
    }


def firewall_change(profiles: Dict[str, bool]) -> Json:
    return {"command": "enable_firewall", "profiles": {name: profiles[name] for name in PROFILES}}


def ports_change(rules: Dict[int, str]) -> Json:
    """The block rules it adds, by port (those not there before)."""
    return {
        "command": "block_dangerous_ports",
        "rulesAdded": [{"port": port, "rule": name} for port, name in sorted(rules.items())],
    }


def install_change(product: str) -> Json:
    return {"command": "install_security_software", "product": product}


def changes_anything(change: Json) -> bool:
    command = change["command"]
    if command == "fix_remote_port":
        return change["portNumber"] != change["target"] or bool(change["rulesAdded"])
    if command == "enable_firewall":
        return not all(change["profiles"].values())
    if command == "block_dangerous_ports":
        return bool(change["rulesAdded"])
    return True


def describe_change(change: Json) -> str:
    """The record in words, for the start entry."""
    command = change["command"]
    if command == "fix_remote_port":
        text = "变更前：远程桌面端口 %d（服务监听 %s）" % (
            change["portNumber"],
            "、".join(map(str, change["listening"])) or "无",
        )
        if change["rulesAdded"]:
            text += "；将添加规则 %s" % "、".join(change["rulesAdded"])
        return text + "。"
    if command == "enable_firewall":
        return "变更前：防火墙配置文件 %s。" % "、".join(
            "%s %s" % (PROFILE_LABELS[name], "开启" if on else "关闭")
            for name, on in change["profiles"].items()
        )
    if command == "block_dangerous_ports":
        added = change["rulesAdded"]
        if not added:
            return "变更前：各高危端口的封禁规则均已存在。"
        return "变更前：将添加封禁规则 %s。" % "、".join(r["rule"] for r in added)
    product = catalog.find_product(change["product"])
    return "变更前：%s 未安装。" % (product.label if product is not None else change["product"])


def restored(change: Json) -> str:
    """What an undo of `change` puts back, in words."""
    command = change["command"]
    if command == "fix_remote_port":
        parts = []
        if change["portNumber"] != change["target"]:
            parts.append("远程桌面端口已恢复为 %d 并已确认服务在该端口监听" % change["portNumber"])
        if change["rulesAdded"]:
            parts.append("已删除规则 %s" % "、".join(change["rulesAdded"]))
        return "；".join(parts) + "。"
    if command == "enable_firewall":
        return "防火墙配置文件已恢复为 %s。" % "、".join(
            "%s %s" % (PROFILE_LABELS[name], "开启" if on else "关闭")
            for name, on in change["profiles"].items()
        )
    return "已删除封禁规则 %s。" % "、".join(r["rule"] for r in change["rulesAdded"])


def lockout(undo: Undo) -> Optional[str]:
    """Why moving remote desktop back would cut remote administration off: a block rule of
    ours covering the port it would go back to. Names the port blocking to undo first."""
    change = undo.change
    port = change["portNumber"]
    if port == change["target"]:
        return None
    rule = next((name for name, _ in undo.blocking.items() if name.endswith("-%d" % port)), None)
    if rule is None:
        return None
    return (
        "远程桌面将回到 %d 端口，而 Ardentis 的封禁规则 %s 仍封禁该端口，撤销会切断远程管理。"
        "请先撤销封禁高危端口的整改（条目 %s），再撤销本次远程端口整改。"
        % (port, rule, undo.blocking[rule])
    )
