"""The JSON forms of the records the desktop program reads; keys in declaration order."""

from __future__ import annotations

from .verify import verdicts

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List, Optional

    from .jsontext import Json

# The operation log's columns, in the order of `action_log`'s arguments.
LOG_COLUMNS = ("id", "timestamp", "category", "status", "message")
# A log row whose own id is unreadable stands in the log under this prefix and its place.
DAMAGED_ID_PREFIX = "damaged-row-"


def damaged_row_id(seq: int) -> str:
    return DAMAGED_ID_PREFIX + str(seq)


def port_status(port: int, blocked: bool, risk: str) -> Json:
    return {"port": port, "blocked": blocked, "risk": risk}


def software_status(
    name: str, label: str, installed: bool, source: str, last_action_at: Optional[str]
) -> Json:
    return {
        "name": name,
        "label": label,
        "installed": installed,
        "source": source,
        "lastActionAt": last_action_at,
    }


def reading_note(item: str, text: str) -> Json:
    """One note for the card of `item` ("remote", "firewall" or "ports")."""
    return {"item": item, "text": text}


def action_log(entry_id: str, timestamp: str, category: str, status: str, message: str) -> Json:
    return {
        "id": entry_id,
        "timestamp": timestamp,
        "category": category,
        "status": status,
        "message": message,
    }


def security_state(
    terminal_name: str,
    remote_desktop_port: int,
    target_remote_desktop_port: int,
    remote_desktop_rule_ready: bool,
    firewall_enabled: bool,
    dangerous_ports: List[Json],
    softwares: List[Json],
    logs: List[Json],
    last_scan_at: str,
    remote_desktop_not_applicable: Optional[str] = None,
    reading_notes: Optional[List[Json]] = None,
) -> Json:
    state = {
        "terminalName": terminal_name,
        "remoteDesktopPort": remote_desktop_port,
        "targetRemoteDesktopPort": target_remote_desktop_port,
        "remoteDesktopRuleReady": remote_desktop_rule_ready,
        "firewallEnabled": firewall_enabled,
        "dangerousPorts": dangerous_ports,
        "softwares": softwares,
        "logs": logs,
        "lastScanAt": last_scan_at,
    }
    # Only where remote desktop cannot be used at all (switched off, or no host on this
    # edition): the reason the item does not apply. Absent otherwise, so readers that do
    # not know the key read the state as before.
    if remote_desktop_not_applicable is not None:
        state["remoteDesktopNotApplicable"] = remote_desktop_not_applicable
    # What the reading could not see or what limits an item (a part this user may not read, a
    # profile whose firewall is off), each for the card of its item; absent when there is none.
    if reading_notes:
        state["readingNotes"] = reading_notes
    # Whether each item meets the baseline, judged here once for every reader. Added after the
    # first form: a reader must take a state without it as one not judged.
    state["compliance"] = verdicts(state)
    return state
