"""Waivers: a baseline item (or some of the high-risk ports) accepted outside the baseline on
this machine, with a reason, an approver and an expiry date.

The active waivers are kept in the store beside the endpoint's state; what makes them evidence
is the log: adding, revoking and the expiry of each are entries of their own that name every
field, so the log alone says who exempted what, why, and until when.
"""

from __future__ import annotations

import os
import time

from . import catalog, events
from .errors import UsageError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, List, Optional

    from .clock import Clock
    from .records import Json
    from .store import Store, Transaction

CATEGORY_ADDED = "基线豁免"
CATEGORY_REVOKED = "豁免撤销"
CATEGORY_EXPIRED = "豁免到期"

STORE_KEY = "waivers"
ITEMS = ("remote", "firewall", "ports", "software")
ITEM_LABELS = {
    "remote": "远程桌面端口",
    "firewall": "Windows 防火墙",
    "ports": "高危端口",
    "software": "安全软件",
}
# A reason or an approver longer than this is no longer a line of a report.
TEXT_LIMIT = 200
# Every argument fault of these commands starts so; ardentis-cli tells misuse by it.
ARGUMENT_FAULT = "参数无效："

_DIGITS = frozenset("0123456789")
_UPPER_HEX = frozenset("0123456789ABCDEF")


def _is_date(text: str) -> bool:
    """YYYY-MM-DD in ASCII digits (the calendar is checked where a waiver is added)."""
    return (
        len(text) == 10
        and text[4] == text[7] == "-"
        and all(c in _DIGITS for c in text[:4] + text[5:7] + text[8:])
    )


def _is_id(text: str) -> bool:
    return len(text) == 10 and text.startswith("W-") and all(c in _UPPER_HEX for c in text[2:])
_ADD_KEYS = {"item", "reason", "approver", "expires", "ports", "name"}


def fault(text: str) -> UsageError:
    return UsageError(ARGUMENT_FAULT + text)


def today(clock: Clock) -> str:
    """The local date, YYYY-MM-DD: a waiver runs to the end of its day where the machine is."""
    return time.strftime("%Y-%m-%d", time.localtime(clock.now_ms() // 1000))


def is_active(waiver: Json, on: str) -> bool:
    # Both dates are YYYY-MM-DD, so their texts order as the dates do.
    return waiver["expires"] >= on


def _text(value: Any, key: str, label: str) -> str:
    if not isinstance(value, str) or not value.strip():
        raise fault("%s（%s）为必填文本，不能为空。" % (label, key))
    text = value.strip()
    if len(text) > TEXT_LIMIT:
        raise fault("%s（%s）不能超过 %d 个字符。" % (label, key, TEXT_LIMIT))
    if not text.isprintable():
        raise fault("%s（%s）不能包含控制字符或换行。" % (label, key))
    return text


def _expiry(value: Any, on: str) -> str:
    import datetime

    if not isinstance(value, str) or not _is_date(value):
        raise fault("到期日期（expires）须为 YYYY-MM-DD 格式的日期。")
    try:
        expires = datetime.date.fromisoformat(value)
    except ValueError:
        raise fault("到期日期（expires）“%s”不是有效的日期。" % value) from None
    first = datetime.date.fromisoformat(on)
    if expires < first:
        raise fault("到期日期（expires）%s 已过（今天是 %s）。" % (value, on))
    if not _within_a_year(first, expires):
        raise fault("到期日期（expires）%s 超过一年（最晚为一年后的同一天）。" % value)
    return value


def _within_a_year(first: Any, expires: Any) -> bool:
    # The same day a year on; 29 February counts to 28 February.
    day = first.day
    if first.month == 2 and day == 29:
        day = 28
    return expires <= first.replace(year=first.year + 1, day=day)


def parse_added(value: Any, on: str) -> Json:
    """The waiver asked for, checked against the baseline and today's date `on`."""
    if not isinstance(value, dict):
        raise fault("add_waiver 的参数须为 JSON 对象。")
    unknown = sorted(set(value) - _ADD_KEYS)
    if unknown:
        raise fault("add_waiver 不接受参数 %s。" % "、".join(unknown))
    item = value.get("item")
    if item not in ITEMS:
        raise fault("豁免项目（item）须为 %s 之一。" % "、".join(ITEMS))
    waiver: Dict[str, Any] = {"item": item}
    baseline_ports = [port for port, _ in catalog.DANGEROUS_PORTS]
    if item == "ports":
        ports = value.get("ports")
        if (
            not isinstance(ports, list)
            or not ports
            or not all(isinstance(p, int) and not isinstance(p, bool) for p in ports)
        ):
            raise fault("豁免高危端口时，ports 须为非空的端口号列表。")
        outside = [p for p in ports if p not in baseline_ports]
        if outside:
            raise fault(
                "端口 %s 不在高危端口基线中（%s）。"
                % ("、".join(map(str, outside)), "、".join(map(str, baseline_ports)))
            )
        if len(set(ports)) != len(ports):
            raise fault("ports 中有重复的端口。")
        waiver["ports"] = [p for p in baseline_ports if p in ports]
    elif "ports" in value:
        raise fault("只有豁免高危端口（item 为 ports）时才可指定 ports。")
    if item == "software":
        name = value.get("name")
        product = catalog.find_product(name) if isinstance(name, str) else None
        if product is None:
            raise fault("豁免安全软件时，name 须为安全软件标识（%s）。" % catalog.product_keys_text())
        waiver["name"] = product.key
    elif "name" in value:
        raise fault("只有豁免安全软件（item 为 software）时才可指定 name。")
    waiver["reason"] = _text(value.get("reason"), "reason", "豁免理由")
    waiver["approver"] = _text(value.get("approver"), "approver", "批准人")
    waiver["expires"] = _expiry(value.get("expires"), on)
    return waiver


def parse_revoked(value: Any) -> str:
    if not isinstance(value, dict) or set(value) != {"waiver"}:
        raise fault("revoke_waiver 的参数须为 JSON 对象 {\"waiver\": \"豁免编号\"}。")
    waiver = value["waiver"]
    if not isinstance(waiver, str) or not _is_id(waiver):
        raise fault("豁免编号（waiver）格式不符，应如 W-1A2B3C4D。")
    return waiver


def new_id(taken: List[Json]) -> str:
    ids = {waiver["id"] for waiver in taken}
    while True:
        candidate = "W-" + os.urandom(4).hex().upper()
        if candidate not in ids:
            return candidate


def subject(waiver: Json) -> str:
    """What a waiver covers, in words: "高危端口 445、1433", "安全软件 火绒安全软件"."""
    item = waiver["item"]
    if item == "ports":
        return "高危端口 %s" % "、".join(str(port) for port in waiver["ports"])
    if item == "software":
        product = catalog.find_product(waiver["name"])
        return "安全软件 %s" % (product.label if product is not None else waiver["name"])
    return ITEM_LABELS[item]


def fields_text(waiver: Json) -> str:
    """Every field of a waiver, for its log entries."""
    return "豁免编号 %s；项目：%s；理由：%s；批准人：%s；有效期至 %s（含当日）" % (
        waiver["id"],
        subject(waiver),
        waiver["reason"],
        waiver["approver"],
        waiver["expires"],
    )


def added_message(waiver: Json) -> str:
    return "已添加基线豁免：%s。豁免期内该项目不计为不合规，也不会被整改。" % fields_text(waiver)


def revoked_message(waiver: Json) -> str:
    return "已撤销基线豁免：%s。该项目重新按基线检查。" % fields_text(waiver)


def expired_message(waiver: Json) -> str:
    return "基线豁免已到期失效：%s。该项目重新按基线检查。" % fields_text(waiver)


# --- the store -------------------------------------------------------------------------------

_SHAPE = {"id": str, "item": str, "reason": str, "approver": str, "expires": str}


def stored(tx: Transaction) -> List[Json]:
    """Every waiver the store holds, expired ones included until their expiry is logged; a
    list of the wrong shape is damage, named."""
    value = tx.get(STORE_KEY)
    if value is None:
        return []
    if not isinstance(value, list):
        raise tx.state_damaged(STORE_KEY, "不是 JSON 数组")
    for waiver in value:
        if not (
            isinstance(waiver, dict)
            and all(isinstance(waiver.get(key), kind) for key, kind in _SHAPE.items())
            and waiver["item"] in ITEMS
            and _is_date(waiver["expires"])
            and (waiver["item"] != "ports" or _port_list(waiver.get("ports")))
            and (waiver["item"] != "software" or isinstance(waiver.get("name"), str))
        ):
            raise tx.state_damaged(STORE_KEY, "中有格式不符的豁免")
    return value


def added_at(tx: Transaction, waiver_id: str) -> Optional[int]:
    """When the log says the waiver was added (its entry's id's milliseconds), or None."""
    row = tx.connection.execute(
        "SELECT id FROM action_log WHERE category = ? AND status = 'success'"
        " AND instr(message, ?) > 0 ORDER BY seq DESC LIMIT 1",
        (CATEGORY_ADDED, "豁免编号 %s；" % waiver_id),
    ).fetchone()
    if row is None:
        return None
    millis = str(row[0]).split("-", 1)[0]
    return int(millis) if millis.isdigit() else None


def _port_list(value: Any) -> bool:
    return isinstance(value, list) and bool(value) and all(
        isinstance(port, int) and not isinstance(port, bool) for port in value
    )


def active(tx: Transaction, on: str) -> List[Json]:
    return [public(waiver) for waiver in stored(tx) if is_active(waiver, on)]


def public(waiver: Json) -> Json:
    """A waiver as the state carries it."""
    out: Dict[str, Any] = {key: waiver[key] for key in ("id", "item", "reason", "approver",
                                                        "expires")}
    if waiver["item"] == "ports":
        out["ports"] = list(waiver["ports"])
    if waiver["item"] == "software":
        out["name"] = waiver["name"]
    return out


def log_expired(store: Store, clock: Clock) -> int:
    """Logs, once, each waiver whose expiry has passed, and drops it; returns how many. Only a
    command that may write does this: until then an expired waiver simply counts for nothing."""
    if store.read_only:
        return 0
    on = today(clock)
    with store.read() as tx:
        if all(is_active(waiver, on) for waiver in stored(tx)):
            return 0
    with store.write() as tx:
        waivers = stored(tx)
        expired = [waiver for waiver in waivers if not is_active(waiver, on)]
        for waiver in expired:
            tx.append_log(
                CATEGORY_EXPIRED, "warning", expired_message(waiver), fact=events.WAIVER_EXPIRED
            )
        tx.put(STORE_KEY, [waiver for waiver in waivers if is_active(waiver, on)])
    return len(expired)


def applied(state: Json, waivers: List[Json]) -> Json:
    """The state with its active waivers and its verdicts judged with them."""
    from .verify import verdicts

    state.pop("compliance", None)
    state.pop("waivers", None)
    if waivers:
        state["waivers"] = waivers
    state["compliance"] = verdicts(state)
    return state


def snapshot(endpoint: Any, store: Store, observation: Optional[Any] = None) -> Json:
    """The endpoint's state as every command answers it: with the waivers in force today."""
    state = endpoint.snapshot(store, observation)
    with store.read() as tx:
        waivers = active(tx, today(store.clock))
    return applied(state, waivers)
