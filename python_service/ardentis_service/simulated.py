"""A stand-in endpoint for systems that are not Windows.

It behaves like the page's own simulation (same baseline, same effects) but keeps its
state in the store, so the desktop program can run end to end across many commands.
"""

from __future__ import annotations

from . import catalog, undo
from .endpoint import (
    Endpoint,
    Outcome,
    Undo,
    PROFILES,
    firewall_change,
    install_change,
    install_message,
    lockout,
    ports_change,
    ports_message,
    remote_change,
    restored,
)
from .errors import RemediationError
from .records import port_status, security_state, software_status

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Optional, Sequence

    from .clock import Clock
    from .records import Json
    from .store import Store, Transaction

STATE_KEY = "simulated_endpoint"


def baseline(scan_time: str) -> Json:
    """The simulated state without its log, which lives in the log table, and without its
    verdicts, which are judged afresh whenever it is read."""
    state = security_state(
        terminal_name=catalog.SIMULATED_TERMINAL_NAME,
        remote_desktop_port=catalog.DEFAULT_RDP_PORT,
        target_remote_desktop_port=catalog.TARGET_RDP_PORT,
        remote_desktop_rule_ready=False,
        firewall_enabled=False,
        dangerous_ports=[port_status(port, False, risk) for port, risk in catalog.DANGEROUS_PORTS],
        softwares=[
            software_status(p.key, p.label, False, p.source, None) for p in catalog.PRODUCTS
        ],
        logs=[],
        last_scan_at=scan_time,
    )
    del state["logs"]
    del state["compliance"]
    return state


class SimulatedEndpoint(Endpoint):
    def __init__(self, clock: Clock) -> None:
        self._clock = clock

    def prepare(self, store: Store) -> None:
        if store.read_only:
            return  # the snapshot falls back to the baseline
        with store.read() as tx:
            # A damaged state stops the command here, before it writes anything.
            if _stored_state(tx) is not None:
                return
        with store.write() as tx:
            if tx.get(STATE_KEY) is None:
                tx.put(STATE_KEY, baseline(self._clock.now_iso()))

    def snapshot(self, store: Store, observation: Optional[Any] = None) -> Json:
        with store.read() as tx:
            state = _stored_state(tx)
            logs = tx.logs()
        state = state if state is not None else baseline(self._clock.now_iso())
        return _with_logs(state, logs)

    def fix_remote_port(self) -> Outcome:
        def change(state: Json) -> None:
            state["remoteDesktopPort"] = state["targetRemoteDesktopPort"]
            state["remoteDesktopRuleReady"] = True

        return self._updating(catalog.remediation("fix_remote_port").message, change)

    def enable_firewall(self) -> Outcome:
        def change(state: Json) -> None:
            state["firewallEnabled"] = True

        return self._updating(catalog.remediation("enable_firewall").message, change)

    def block_dangerous_ports(self, left_open: Sequence[int] = ()) -> Outcome:
        def change(state: Json) -> None:
            state["dangerousPorts"] = [
                port_status(
                    entry["port"], entry["blocked"] or entry["port"] not in left_open, entry["risk"]
                )
                for entry in state["dangerousPorts"]
            ]

        return self._updating(ports_message(left_open), change)

    def install_security_software(self, product: catalog.Product) -> Outcome:
        def change(state: Json) -> None:
            now = self._clock.now_iso()
            state["softwares"] = [
                dict(entry, installed=True, lastActionAt=now)
                if entry["name"] == product.key
                else entry
                for entry in state["softwares"]
            ]

        return self._updating(install_message(product), change)

    def change_record(self, store: Store, command: str, request: Any) -> Json:
        with store.read() as tx:
            state = _stored_state(tx) or baseline(self._clock.now_iso())
        if command == "fix_remote_port":
            rules = [] if state["remoteDesktopRuleReady"] else [
                catalog.RDP_ALLOW_RULE, catalog.RDP_ALLOW_UDP_RULE
            ]
            port = state["remoteDesktopPort"]
            return remote_change(port, [port], rules)
        if command == "enable_firewall":
            # This endpoint has one switch for every profile.
            return firewall_change({name: state["firewallEnabled"] for name in PROFILES})
        if command == "block_dangerous_ports":
            return ports_change({
                entry["port"]: catalog.BLOCK_RULE_PREFIX + str(entry["port"])
                for entry in state["dangerousPorts"]
                if not entry["blocked"] and entry["port"] not in request.left_open
            })
        return install_change(request.product.key)

    def undo_remediation(self, taken_back: Undo) -> Outcome:
        # The store is this endpoint's machine: what the remediation left is checked, and put
        # back, inside the one transaction that changes it.
        change = taken_back.change
        command = change["command"]

        def edit(state: Json) -> None:
            if command == "fix_remote_port":
                target, port = change["target"], change["portNumber"]
                if state["remoteDesktopPort"] != target:
                    raise undo.drifted("远程桌面端口现为 %d" % state["remoteDesktopPort"])
                if change["rulesAdded"] and not state["remoteDesktopRuleReady"]:
                    raise undo.drifted("规则 %s 已不存在" % "、".join(change["rulesAdded"]))
                locked_out = lockout(taken_back)
                if locked_out is not None:
                    raise RemediationError(locked_out)
                state["remoteDesktopPort"] = port
                if change["rulesAdded"]:
                    state["remoteDesktopRuleReady"] = False
            elif command == "enable_firewall":
                if not state["firewallEnabled"]:
                    raise undo.drifted("Windows 防火墙现已关闭")
                state["firewallEnabled"] = all(change["profiles"].values())
            else:
                added = {entry["port"]: entry["rule"] for entry in change["rulesAdded"]}
                gone = [added[e["port"]] for e in state["dangerousPorts"]
                        if e["port"] in added and not e["blocked"]]
                if gone:
                    raise undo.drifted("规则 %s 已不存在" % "、".join(gone))
                state["dangerousPorts"] = [
                    dict(entry, blocked=False) if entry["port"] in added else entry
                    for entry in state["dangerousPorts"]
                ]

        return self._updating(undo.message(taken_back, restored(change)), edit)

    def _updating(self, message: str, edit: Callable[[Json], None]) -> Outcome:
        # The store is this endpoint's machine: the change is made before the service checks
        # it, like a change on a real machine, and the success entry follows only if it holds.
        def change(tx: Transaction) -> None:
            # Read inside the write transaction: another process may have changed the
            # state since this one started.
            state = _stored_state(tx) or baseline(self._clock.now_iso())
            edit(state)
            tx.put(STATE_KEY, state)

        def apply(tx: Transaction) -> None:
            # The entry was appended just before; the last scan moves on with it.
            state = _stored_state(tx) or baseline(self._clock.now_iso())
            state["lastScanAt"] = self._clock.now_iso()
            tx.put(STATE_KEY, state)

        return Outcome(message, apply, change=change)


# What each part of the stored state must be: its kind, and for lists the keys and kinds of
# their items.
_STATE_SHAPE = {
    "terminalName": str,
    "remoteDesktopPort": int,
    "targetRemoteDesktopPort": int,
    "remoteDesktopRuleReady": bool,
    "firewallEnabled": bool,
    "dangerousPorts": {"port": int, "blocked": bool, "risk": str},
    "softwares": {"name": str, "label": str, "installed": bool, "source": str,
                  "lastActionAt": (str, type(None))},
    "lastScanAt": str,
}


def _kind_ok(value: Any, kind: Any) -> bool:
    # A flag is never a number, though Python counts it as one.
    if kind is int:
        return isinstance(value, int) and not isinstance(value, bool)
    return isinstance(value, kind)


def _stored_state(tx: Transaction) -> Optional[Json]:
    """The state as stored, or None; a state of the wrong shape is damage, named."""
    state = tx.get(STATE_KEY)
    if state is None:
        return None
    if not isinstance(state, dict):
        raise tx.state_damaged(STATE_KEY, "不是 JSON 对象")
    for key, kind in _STATE_SHAPE.items():
        if key not in state:
            raise tx.state_damaged(STATE_KEY, "缺少 %s" % key)
        value = state[key]
        if isinstance(kind, dict):
            items = value if isinstance(value, list) else [None]
            for item in items:
                if not isinstance(item, dict) or not all(
                    name in item and _kind_ok(item[name], part) for name, part in kind.items()
                ):
                    raise tx.state_damaged(STATE_KEY, "的 %s 格式不符" % key)
        elif not _kind_ok(value, kind):
            raise tx.state_damaged(STATE_KEY, "的 %s 格式不符" % key)
    return state


def _with_logs(state: Json, logs: list) -> Json:
    return security_state(
        terminal_name=state["terminalName"],
        remote_desktop_port=state["remoteDesktopPort"],
        target_remote_desktop_port=state["targetRemoteDesktopPort"],
        remote_desktop_rule_ready=state["remoteDesktopRuleReady"],
        firewall_enabled=state["firewallEnabled"],
        dangerous_ports=state["dangerousPorts"],
        softwares=state["softwares"],
        logs=logs,
        last_scan_at=state["lastScanAt"],
    )
