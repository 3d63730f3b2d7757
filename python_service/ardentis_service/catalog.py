"""The baseline every endpoint is governed against, and the texts the log records.

Both endpoint drivers and the page's own simulation show the same ports, products,
categories and messages, so they are kept here once.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Tuple

DEFAULT_RDP_PORT = 3389
TARGET_RDP_PORT = 33899

# Display order matters: the page lists the ports in this order.
DANGEROUS_PORTS: Tuple[Tuple[int, str], ...] = (
    (445, "勒索传播与 SMB 横向移动风险"),
    (139, "共享枚举与弱口令爆破风险"),
    (135, "RPC 攻击与横向移动风险"),
    (23, "Telnet 明文传输风险"),
    (1433, "SQL Server 暴露风险"),
    (3306, "MySQL 暴露风险"),
    (3389, "默认远程桌面端口暴露风险"),
)


@dataclass(frozen=True)
class Product:
    key: str
    label: str
    # Shown to the user as the official download source.
    source: str
    # Fetched by the install flow; must be HTTPS.
    installer_url: str
    # Local file name for the download; never taken from the server.
    installer_name: str
    # Accepted signer names (certificate subject common name), compared exactly.
    signers: Tuple[str, ...]
    # Substrings of an Uninstall entry's DisplayName that identify the product.
    display_names: Tuple[str, ...]


# The vendor addresses and signer names below must be confirmed against the vendors
# before release; an unexpected signer only makes the install refuse, never run.
PRODUCTS: Tuple[Product, ...] = (
    Product(
        key="huorong",
        label="火绒安全软件",
        source="https://www.huorong.cn/person5.html",
        installer_url="https://down5.huorong.cn/sysdiag-full.exe",
        installer_name="huorong-setup.exe",
        signers=("Beijing Huorong Network Technology Co., Ltd.",),
        display_names=("火绒安全", "Huorong"),
    ),
    Product(
        key="360",
        label="360 安全卫士",
        source="https://weishi.360.cn/",
        installer_url="https://dl.360safe.com/setup.exe",
        installer_name="360safe-setup.exe",
        signers=("Beijing Qihu Technology Co., Ltd.",),
        display_names=("360安全卫士", "360 安全卫士", "360 Total Security"),
    ),
)


def find_product(key: str) -> Optional[Product]:
    for product in PRODUCTS:
        if product.key == key:
            return product
    return None


def product_keys_text() -> str:
    return "、".join(product.key for product in PRODUCTS)


BOOTSTRAP_ID = "bootstrap-1"
CATEGORY_BOOTSTRAP = "系统初始化"
MESSAGE_BOOTSTRAP = "系统已载入终端安全基线，等待执行检测与整改。"

CATEGORY_REMOTE_PORT = "远程端口整改"
MESSAGE_REMOTE_PORT = "已将远程桌面端口统一整改为 33899，并补齐放行规则。"

CATEGORY_FIREWALL = "防火墙治理"
MESSAGE_FIREWALL = "Windows 防火墙已成功开启。"

CATEGORY_PORTS = "危险端口封禁"
MESSAGE_PORTS = "已批量封禁高危端口 445、139、135、23、1433、3306、3389。"

CATEGORY_INSTALL = "安全软件安装"


def install_message(product: Product) -> str:
    return product.label + " 安装流程已执行完成。"


SIMULATED_TERMINAL_NAME = "ARDENTIS-DEMO-PC"
