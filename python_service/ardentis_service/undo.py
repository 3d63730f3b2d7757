"""Taking back a remediation of ours: what each one records before it acts, and the undo.

Before a remediation touches the machine, its driver says what it is about to change and what
the values are now (`Change`): the remote desktop port and its listener, the firewall rules it
adds (by name), each firewall profile's state. That record is kept with the remediation's
start, in the same transaction: its text in the start entry (so the chain covers it), its
form beside the endpoint's state. An undo puts back exactly that and nothing else, and only
while the machine is as the remediation left it.
"""

from __future__ import annotations

from . import catalog
from .errors import RemediationError
from .waivers import fault

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, List, Optional

    from .records import Json
    from .store import Transaction

CATEGORY = "撤销整改"
RECORDS_KEY = "remediation_changes"
UNDONE_KEY = "undone_remediations"

PROFILES = ("Domain", "Private", "Public")
PROFILE_LABELS = {"Domain": "域", "Private": "专用", "Public": "公用"}

INSTALL_REFUSED = "安全软件安装无法撤销，请在系统“应用”中卸载"
NOTHING_CHANGED = "该整改未改动本机（开始前已符合基线），没有可撤销的内容。"
NO_RECORD = "该整改没有变更前的记录（由早期版本执行），无法撤销；请手动恢复。"

# The remediations that can be asked to undo, by their log category.
UNDOABLE = {
    catalog.CATEGORY_REMOTE_PORT: "fix_remote_port",
    catalog.CATEGORY_FIREWALL: "enable_firewall",
    catalog.CATEGORY_PORTS: "block_dangerous_ports",
    catalog.CATEGORY_INSTALL: "install_security_software",
}


def parse(value: Any) -> str:
    if not isinstance(value, dict) or set(value) != {"entry"}:
        raise fault("undo_remediation 的参数须为 JSON 对象 {\"entry\": \"条目编号\"}。")
    entry = value["entry"]
    if not isinstance(entry, str) or not entry or len(entry) > 64 or not entry.isprintable():
        raise fault("条目编号（entry）须为操作日志中的条目编号。")
    return entry


# --- what a remediation records --------------------------------------------------------------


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


def describe(change: Json) -> str:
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


class Undo:
    """What an undo works from: the success entry it takes back, the record of its change, and
    the block rules of ours still in force with the entries that added them (remote desktop
    must not go back onto a port one of them blocks)."""

    __slots__ = ("entry", "change", "blocking")

    def __init__(self, entry: Json, change: Json, blocking: Dict[str, str]) -> None:
        self.entry = entry
        self.change = change
        self.blocking = blocking


def prepare(tx: Transaction, entry_id: str) -> Undo:
    """The undo of entry `entry_id`; misuse (no such entry, not a remediation's success) is
    refused here, before anything is logged. A refusal of the undo itself is the driver's,
    or raised by `refusal` below, and is logged as the undo's outcome."""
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
            other["category"] == catalog.CATEGORY_PORTS
            and other["status"] == "success"
            and other["closes"] in records
            and other["id"] not in undone
        ):
            for added in records[other["closes"]].get("rulesAdded", []):
                blocking[added["rule"]] = other["id"]
    return Undo(entry, change if isinstance(change, dict) else {"command": "none"}, blocking)


def refusal(tx: Transaction, undo: Undo) -> Optional[str]:
    """Why the undo cannot be done at all, whatever the machine says; None when it may try."""
    done = _map(tx, UNDONE_KEY).get(undo.entry["id"])
    if done is not None:
        return "该整改已于 %s 撤销（撤销条目 %s），不能重复撤销。" % (done["at"], done["by"])
    command = undo.change.get("command")
    if command == "install_security_software" or undo.entry["category"] == catalog.CATEGORY_INSTALL:
        return INSTALL_REFUSED
    if command == "none":
        return NO_RECORD
    if not changes_anything(undo.change):
        return NOTHING_CHANGED
    return None


def mark_undone(tx: Transaction, entry_id: str, run_id: str, at: str) -> None:
    undone = _map(tx, UNDONE_KEY)
    undone[entry_id] = {"by": run_id, "at": at}
    tx.put(UNDONE_KEY, undone)


def message(undo: Undo, what: str) -> str:
    return "已撤销整改（条目 %s，%s）：%s" % (undo.entry["id"], undo.entry["category"], what)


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


def drifted(what: str) -> RemediationError:
    return RemediationError("本机已在此次整改后被改动（%s），为免覆盖他人的更改，未做任何撤销。" % what)
