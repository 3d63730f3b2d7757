"""A stand-in endpoint for systems that are not Windows.

It behaves like the page's own simulation (same baseline, same effects) but keeps its
state in the store, so the desktop program can run end to end across many commands.
"""

from __future__ import annotations

from . import catalog
from .endpoint import Endpoint, Outcome
from .records import port_status, security_state, software_status

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Optional

    from .clock import Clock
    from .records import Json
    from .store import Store, Transaction

STATE_KEY = "simulated_endpoint"


def baseline(scan_time: str) -> Json:
    """The simulated state without its log, which lives in the log table."""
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
    return state


class SimulatedEndpoint(Endpoint):
    def __init__(self, clock: Clock) -> None:
        self._clock = clock

    def prepare(self, store: Store) -> None:
        if store.read_only:
            return  # the snapshot falls back to the baseline
        with store.read() as tx:
            if tx.get(STATE_KEY) is not None:
                return
        with store.write() as tx:
            if tx.get(STATE_KEY) is None:
                tx.put(STATE_KEY, baseline(self._clock.now_iso()))

    def snapshot(self, store: Store, observation: Optional[Any] = None) -> Json:
        with store.read() as tx:
            state = tx.get(STATE_KEY)
            logs = tx.logs()
        state = state if state is not None else baseline(self._clock.now_iso())
        return _with_logs(state, logs)

    def fix_remote_port(self) -> Outcome:
        def change(state: Json) -> None:
            state["remoteDesktopPort"] = state["targetRemoteDesktopPort"]
            state["remoteDesktopRuleReady"] = True

        return self._updating(catalog.MESSAGE_REMOTE_PORT, change)

    def enable_firewall(self) -> Outcome:
        def change(state: Json) -> None:
            state["firewallEnabled"] = True

        return self._updating(catalog.MESSAGE_FIREWALL, change)

    def block_dangerous_ports(self) -> Outcome:
        def change(state: Json) -> None:
            state["dangerousPorts"] = [
                port_status(entry["port"], True, entry["risk"])
                for entry in state["dangerousPorts"]
            ]

        return self._updating(catalog.MESSAGE_PORTS, change)

    def install_security_software(self, product: catalog.Product) -> Outcome:
        def change(state: Json) -> None:
            now = self._clock.now_iso()
            state["softwares"] = [
                dict(entry, installed=True, lastActionAt=now)
                if entry["name"] == product.key
                else entry
                for entry in state["softwares"]
            ]

        return self._updating(catalog.install_message(product), change)

    def _updating(self, message: str, edit: Callable[[Json], None]) -> Outcome:
        # The store is this endpoint's machine: the change is made before the service checks
        # it, like a change on a real machine, and the success entry follows only if it holds.
        def change(tx: Transaction) -> None:
            # Read inside the write transaction: another process may have changed the
            # state since this one started.
            state = tx.get(STATE_KEY) or baseline(self._clock.now_iso())
            edit(state)
            tx.put(STATE_KEY, state)

        def apply(tx: Transaction) -> None:
            # The entry was appended just before; the last scan moves on with it.
            state = tx.get(STATE_KEY) or baseline(self._clock.now_iso())
            state["lastScanAt"] = self._clock.now_iso()
            tx.put(STATE_KEY, state)

        return Outcome(message, apply, change=change)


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
