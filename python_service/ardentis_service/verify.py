"""Whether a remediation's item is inside the baseline, read from the state's JSON form.

Every driver reports its state in the same form, so one check serves them all: a driver
that claims success for a change the machine did not take is caught here.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Optional

    from .catalog import Product
    from .records import Json

FAILED_PREFIX = "整改后复查未通过："


def remote_port_unmet(state: Json, product: Optional[Product]) -> Optional[str]:
    if state.get("remoteDesktopNotApplicable"):
        return None  # nothing listens for remote desktop, so nothing is to be moved
    port, target = state["remoteDesktopPort"], state["targetRemoteDesktopPort"]
    ready = state["remoteDesktopRuleReady"]
    if port == target and ready:
        return None
    return "远程桌面端口为 %d（应为 %d），%d 端口放行规则%s。" % (
        port,
        target,
        target,
        "已就绪" if ready else "未就绪",
    )


def firewall_unmet(state: Json, product: Optional[Product]) -> Optional[str]:
    return None if state["firewallEnabled"] else "Windows 防火墙仍未开启。"


def ports_unmet(state: Json, product: Optional[Product]) -> Optional[str]:
    open_ports = [str(entry["port"]) for entry in state["dangerousPorts"] if not entry["blocked"]]
    return "端口 %s 仍未封禁。" % "、".join(open_ports) if open_ports else None


def install_unmet(state: Json, product: Optional[Product]) -> Optional[str]:
    assert product is not None
    installed = any(
        entry["name"] == product.key and entry["installed"] for entry in state["softwares"]
    )
    return None if installed else "未检测到 %s 已安装。" % product.label
