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
    from .records import Json

FAILED_PREFIX = "整改后复查未通过："


def verdicts(state: Json) -> Json:
    """`{"remote": …, "firewall": …, "ports": …, "software": {product key: …}}`, each item
    `{"met": bool}`. The remote item adds `portMet` (the port alone is the target, whatever the
    rule) and, where remote desktop cannot be used at all, `"notApplicable": true`: there is
    nothing to move, so it is met."""
    port_met = state["remoteDesktopPort"] == state["targetRemoteDesktopPort"]
    remote = {"met": port_met and bool(state["remoteDesktopRuleReady"]), "portMet": port_met}
    # An empty reason is no reason.
    if state.get("remoteDesktopNotApplicable"):
        remote["met"] = True
        remote["notApplicable"] = True
    return {
        "remote": remote,
        "firewall": {"met": bool(state["firewallEnabled"])},
        "ports": {"met": all(entry["blocked"] for entry in state["dangerousPorts"])},
        "software": {entry["name"]: {"met": bool(entry["installed"])} for entry in state["softwares"]},
    }


def remote_port_unmet(state: Json, product: Optional[Product]) -> Optional[str]:
    if state["compliance"]["remote"]["met"]:
        return None
    port, target = state["remoteDesktopPort"], state["targetRemoteDesktopPort"]
    return "远程桌面端口为 %d（应为 %d），%d 端口放行规则%s。" % (
        port,
        target,
        target,
        "已就绪" if state["remoteDesktopRuleReady"] else "未就绪",
    )


def firewall_unmet(state: Json, product: Optional[Product]) -> Optional[str]:
    return None if state["compliance"]["firewall"]["met"] else "Windows 防火墙仍未开启。"


def ports_unmet(state: Json, product: Optional[Product]) -> Optional[str]:
    if state["compliance"]["ports"]["met"]:
        return None
    open_ports = [str(entry["port"]) for entry in state["dangerousPorts"] if not entry["blocked"]]
    return "端口 %s 仍未封禁。" % "、".join(open_ports)


def install_unmet(state: Json, product: Optional[Product]) -> Optional[str]:
    assert product is not None
    verdict = state["compliance"]["software"].get(product.key)
    return None if verdict is not None and verdict["met"] else "未检测到 %s 已安装。" % product.label
