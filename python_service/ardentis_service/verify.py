"""Whether each item of a state is inside the baseline: the one place that judges it.

Every driver reports its state in the same form, and the state carries these verdicts under
`compliance`, so the desktop program's fleet check and the page read them rather than judge
again. After a remediation the service reads them too: a driver that claims success for a
change the machine did not take is caught here.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional

    from .catalog import Product
    from .jsontext import Json

FAILED_PREFIX = "整改后复查未通过："


def _waived(waiver: Json) -> Json:
    return {key: waiver[key] for key in ("id", "reason", "approver", "expires")}


def verdicts(state: Json) -> Json:
    """`{"remote": …, "firewall": …, "ports": …, "software": {product key: …}}`, each item
    `{"met": bool}`. The remote item adds `portMet` (the port alone is the target, whatever the
    rule) and, where remote desktop cannot be used at all, `"notApplicable": true`: there is
    nothing to move, so it is met.

    A waiver in the state's `waivers` accepts its item as it is: the item is met and says by
    which waiver (`"waived": {id, reason, approver, expires}`); a waived high-risk port is left
    out of the ports item's judgement and named under `waivedPorts` (by port, as text)."""
    port_met = state["remoteDesktopPort"] == state["targetRemoteDesktopPort"]
    remote = {"met": port_met and bool(state["remoteDesktopRuleReady"]), "portMet": port_met}
    # An empty reason is no reason.
    if state.get("remoteDesktopNotApplicable"):
        remote["met"] = True
        remote["notApplicable"] = True
    firewall = {"met": bool(state["firewallEnabled"])}
    software = {entry["name"]: {"met": bool(entry["installed"])} for entry in state["softwares"]}
    waived_ports: Json = {}
    for waiver in state.get("waivers") or ():
        item = waiver["item"]
        if item == "ports":
            for port in waiver["ports"]:
                waived_ports.setdefault(str(port), _waived(waiver))
            continue
        verdict = {"remote": remote, "firewall": firewall}.get(item)
        if item == "software":
            verdict = software.get(waiver["name"])
        if verdict is not None and "waived" not in verdict:
            verdict["met"] = True
            verdict["waived"] = _waived(waiver)
    ports = {
        "met": all(
            entry["blocked"] or str(entry["port"]) in waived_ports
            for entry in state["dangerousPorts"]
        )
    }
    if waived_ports:
        ports["waivedPorts"] = waived_ports
    return {"remote": remote, "firewall": firewall, "ports": ports, "software": software}


def _met_on_the_machine(verdict: Json, met: bool) -> bool:
    # After a remediation the question is whether the machine took the change: a waiver on
    # the item accepts it either way and must not hide a change that did not hold.
    return met if "waived" in verdict else verdict["met"]


def remote_port_unmet(state: Json, product: Optional[Product]) -> Optional[str]:
    verdict = state["compliance"]["remote"]
    on_machine = verdict["portMet"] and bool(state["remoteDesktopRuleReady"])
    if _met_on_the_machine(verdict, on_machine):
        return None
    port, target = state["remoteDesktopPort"], state["targetRemoteDesktopPort"]
    return "远程桌面端口为 %d（应为 %d），%d 端口放行规则%s。" % (
        port,
        target,
        target,
        "已就绪" if state["remoteDesktopRuleReady"] else "未就绪",
    )


def firewall_unmet(state: Json, product: Optional[Product]) -> Optional[str]:
    verdict = state["compliance"]["firewall"]
    if _met_on_the_machine(verdict, bool(state["firewallEnabled"])):
        return None
    return "Windows 防火墙仍未开启。"


def ports_unmet(state: Json, product: Optional[Product]) -> Optional[str]:
    if state["compliance"]["ports"]["met"]:
        return None
    # A waived port is left open on purpose; the item is unmet for the others.
    waived = state["compliance"]["ports"].get("waivedPorts", {})
    open_ports = [
        str(entry["port"])
        for entry in state["dangerousPorts"]
        if not entry["blocked"] and str(entry["port"]) not in waived
    ]
    return "端口 %s 仍未封禁。" % "、".join(open_ports)


def install_unmet(state: Json, product: Optional[Product]) -> Optional[str]:
    assert product is not None
    verdict = state["compliance"]["software"].get(product.key)
    installed = any(e["installed"] for e in state["softwares"] if e["name"] == product.key)
    if verdict is not None and _met_on_the_machine(verdict, installed):
        return None
    return "未检测到 %s 已安装。" % product.label
