"""Taking back a remediation of ours: the records of what each one changed, and the undo.

Before a remediation touches the machine, its driver says what it is about to change and what
the values are now, in the forms of endpoint.py: the remote desktop port and its listener, the
firewall rules it adds (by name), each firewall profile's state. That record is kept with the
remediation's start, in the same transaction: its text in the start entry (so the chain covers
it), its form beside the endpoint's state. An undo puts back exactly that and nothing else, and only
while the machine is as the remediation left it.
"""

from __future__ import annotations

from . import catalog
from .errors import RemediationError
from .waivers import fault

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, Optional

    from .endpoint import Undo
    from .records import Json
    from .store import Transaction

CATEGORY = "撤销整改"
RECORDS_KEY = "remediation_changes"
UNDONE_KEY = "undone_remediations"

NOTHING_CHANGED = "该整改未改动本机（开始前已符合基线），没有可撤销的内容。"
NO_RECORD = "该整改没有变更前的记录（由早期版本执行），无法撤销；请手动恢复。"

# The remediations that can be asked to undo, by their log category.
UNDOABLE = {remediation.category: remediation.command for remediation in catalog.REMEDIATIONS}
# The log categories of the remediations that block the high-risk ports: the rules they added
# and that stand may block the port remote desktop would go back to.
_BLOCKING = {r.category for r in catalog.REMEDIATIONS if r.item == "ports"}


def parse(value: Any) -> str:
    if not isinstance(value, dict) or set(value) != {"entry"}:
        raise fault("undo_remediation 的参数须为 JSON 对象 {\"entry\": \"条目编号\"}。")
    entry = value["entry"]
    if not isinstance(entry, str) or not entry or len(entry) > 64 or not entry.isprintable():
        raise fault("条目编号（entry）须为操作日志中的条目编号。")
    return entry


# --- the records ------------------------------------------------------------------------------


def keep(tx: Transaction, run_id: str, change: Json) -> None:
    records = _map(tx, RECORDS_KEY)
    records[run_id] = change
    tx.put(RECORDS_KEY, records)


def _map(tx: Transaction, key: str) -> Dict[str, Any]:
    value = tx.get(key)
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise tx.state_damaged(key, "不是 JSON 对象")
    return value


# --- the undo --------------------------------------------------------------------------------


def prepare(tx: Transaction, entry_id: str) -> Undo:
    """The undo of entry `entry_id`; misuse (no such entry, not a remediation's success) is
    refused here, before anything is logged. A refusal of the undo itself is the driver's,
    or raised by `refusal` below, and is logged as the undo's outcome."""
    # Only an undo needs the drivers' forms (the doctor, say, does not).
    from .endpoint import Undo
    entry = tx.entry(entry_id)
    if entry is None:
        raise fault("操作日志中没有编号为 %s 的条目。" % entry_id)
    if entry["status"] != "success" or entry["category"] not in UNDOABLE or not entry["closes"]:
        raise fault("条目 %s 不是一次整改的成功记录，只能撤销整改成功的条目。" % entry_id)
    change = _map(tx, RECORDS_KEY).get(entry["closes"])
    blocking: Dict[str, str] = {}
    undone = _map(tx, UNDONE_KEY)
    records = _map(tx, RECORDS_KEY)
    # The successes of the port blocking, and which rules each added, newest last.
    for other in tx.entries():
        if (
            other["category"] in _BLOCKING
            and other["status"] == "success"
            and other["closes"] in records
            and other["id"] not in undone
        ):
            for added in records[other["closes"]].get("rulesAdded", []):
                blocking[added["rule"]] = other["id"]
    return Undo(entry, change if isinstance(change, dict) else {"command": "none"}, blocking)


def refusal(tx: Transaction, undo: Undo) -> Optional[str]:
    """Why the undo cannot be done at all, whatever the machine says; None when it may try."""
    from .endpoint import changes_anything
    done = _map(tx, UNDONE_KEY).get(undo.entry["id"])
    if done is not None:
        return "该整改已于 %s 撤销（撤销条目 %s），不能重复撤销。" % (done["at"], done["by"])
    command = undo.change.get("command")
    # A remediation that cannot be taken back says why in its texts (`undoRefused`), whether
    # its record says so or, for a record lost, its entry.
    for name in (command, UNDOABLE.get(undo.entry["category"])):
        refused = _never_undone(name)
        if refused is not None:
            return refused
    if command == "none":
        return NO_RECORD
    if not changes_anything(undo.change):
        return NOTHING_CHANGED
    return None


def _never_undone(command: Any) -> Optional[str]:
    found = catalog.find_remediation(command)
    return None if found is None else found.texts.get("undoRefused")


def mark_undone(tx: Transaction, entry_id: str, run_id: str, at: str) -> None:
    undone = _map(tx, UNDONE_KEY)
    undone[entry_id] = {"by": run_id, "at": at}
    tx.put(UNDONE_KEY, undone)


def message(undo: Undo, what: str) -> str:
    return "已撤销整改（条目 %s，%s）：%s" % (undo.entry["id"], undo.entry["category"], what)


def drifted(what: str) -> RemediationError:
    return RemediationError("本机已在此次整改后被改动（%s），为免覆盖他人的更改，未做任何撤销。" % what)
