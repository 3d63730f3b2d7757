"""One reading of the machine as the driver judges it: what the remote desktop, firewall and
ports items show, and what limits each, built from the reading script's answer."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Tuple

from .. import catalog
from .firewall import (
    ANY,
    FIREWALL_PARTS,
    FirewallReading,
    inbound_blocked_text,
    local_rules_ignored,
    profiles_off_text,
    remote_desktop_allowed,
)
from .powershell import READ_REFUSED
from .remote import RDP_ALLOW_RULE, listener_unread, listening_ports, live_port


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


def judge_reading(
    scanned_at: str,
    rdp_configured: int,
    firewall: FirewallReading,
    listener: Any,
    installed: Dict[str, bool],
    remote_unavailable: Optional[str],
) -> Observation:
    """The machine as one reading shows it: the firewall's reading, the remote desktop
    service's listener (None: there is none) and the products' state."""
    rules = firewall.rules
    listening = listening_ports(listener)
    target = catalog.TARGET_RDP_PORT
    dangerous = [port for port, _ in catalog.DANGEROUS_PORTS]
    bypassing = tuple(
        sorted({r.name for r in rules for port in dangerous if r.bypasses_blocks(port)})
    )
    profiles_off = firewall.profiles_off()
    inbound_blocked = firewall.inbound_blocked()
    unread = firewall.unread() + listener_unread(listener)
    return Observation(
        scanned_at=scanned_at,
        rdp_port=live_port(rdp_configured, listening),
        firewall_enabled=firewall.enabled,
        rule_ready=remote_desktop_allowed(rules, target, inbound_blocked),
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
        remote_unavailable=remote_unavailable,
        local_rules_ignored=local_rules_ignored(firewall),
        own_rule_unscoped=any(r.name == RDP_ALLOW_RULE and r.services == ANY for r in rules),
        bypassing_rules=bypassing,
        profiles_off=profiles_off,
        inbound_blocked=inbound_blocked,
        unread=unread,
        notes=_notes(firewall, listener_unread(listener)),
    )


def _notes(
    firewall: FirewallReading, unread_listener: Tuple[str, ...]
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
    notes.extend(("remote", text) for text in unread_listener)
    return tuple(notes)
