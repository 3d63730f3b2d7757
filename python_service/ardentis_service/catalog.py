"""The baseline every endpoint is governed against, and the texts the log records.

The ports, products, categories and messages are read from `baseline.json`, the one file
the page's own simulation is built from as well, so the two cannot drift apart; which command
each remediation's texts belong to, from the contract (`commands.json`). What only
the Windows install flow needs (installer addresses, signers) is kept here.
"""

from __future__ import annotations

import os

from .jsontext import loads

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Optional, Sequence, Tuple

_HERE = os.path.dirname(os.path.abspath(__file__))
BASELINE_PATH = os.path.join(_HERE, "baseline.json")
CONTRACT_PATH = os.path.join(_HERE, "commands.json")


def _read_baseline(path: str) -> Any:
    with open(path, encoding="utf-8") as source:
        return loads(source.read())


BASELINE = _read_baseline(BASELINE_PATH)
# The commands, in the contract's order, as commands.json lists them.
CONTRACT_COMMANDS: Sequence[Any] = _read_baseline(CONTRACT_PATH)["commands"]

DEFAULT_RDP_PORT: int = BASELINE["remoteDesktopPort"]
TARGET_RDP_PORT: int = BASELINE["targetRemoteDesktopPort"]

# Display order matters: the page lists the ports in this order.
DANGEROUS_PORTS: Tuple[Tuple[int, str], ...] = tuple(
    (entry["port"], entry["risk"]) for entry in BASELINE["dangerousPorts"]
)


class SignerPin:
    """One certificate a vendor signs with: its SHA-1 thumbprint, or its subject and its
    issuer's common names together (a name alone can be bought by anyone from some CA)."""

    __slots__ = ("subject", "issuer", "thumbprint")

    def __init__(self, subject: str = "", issuer: str = "", thumbprint: str = "") -> None:
        self.subject = subject
        self.issuer = issuer
        self.thumbprint = thumbprint.replace(" ", "").upper()

    def matches(self, signature: Any) -> bool:
        if self.thumbprint:
            return signature.thumbprint.upper() == self.thumbprint
        return bool(self.subject and self.issuer) and (
            (signature.signer, signature.issuer) == (self.subject, self.issuer)
        )

    def __repr__(self) -> str:
        return "SignerPin(%r, %r, %r)" % (self.subject, self.issuer, self.thumbprint)


class Product:
    """One security product the user can install."""

    __slots__ = (
        "key",
        "label",
        "source",
        "installer_url",
        "installer_name",
        "signers",
        "display_names",
        "executables",
    )

    def __init__(
        self,
        key: str,
        label: str,
        source: str,
        installer_url: str,
        installer_name: str,
        signers: Tuple[SignerPin, ...],
        display_names: Tuple[str, ...],
        executables: Tuple[Tuple[str, str], ...] = (),
    ) -> None:
        self.key = key
        self.label = label
        # Shown to the user as the official download source.
        self.source = source
        # Fetched by the install flow; must be HTTPS.
        self.installer_url = installer_url
        # Local file name for the download; never taken from the server.
        self.installer_name = installer_name
        # The certificates the vendor signs its installer and its programs with.
        self.signers = signers
        # Substrings of an Uninstall entry's DisplayName that identify the product.
        self.display_names = display_names
        # Where the product's main program lives once installed: (system folder, path inside
        # it), the folder one of "program_files" or "program_files_x86".
        self.executables = executables

    def trusts(self, signature: Any) -> bool:
        """Whether a valid signature is the vendor's own."""
        return signature.status == "Valid" and any(pin.matches(signature) for pin in self.signers)

    def __repr__(self) -> str:
        return "Product(%r)" % self.key


# The vendor addresses, signing certificates and program paths below must be confirmed
# against the vendors' current releases before shipping; a wrong value only makes the install
# refuse and the product count as missing, never runs or counts an unchecked file.
# When a vendor renews its certificate, add the new pin beside the old one (both stay valid
# while older builds are in the field); read the values from a genuine, freshly downloaded
# installer: Get-AuthenticodeSignature FILE | Select-Object -ExpandProperty SignerCertificate
# shows the Thumbprint, and GetNameInfo('SimpleName', $false / $true) the subject and issuer.
_INSTALL_FLOWS = {
    "huorong": {
        "installer_url": "https://down5.huorong.cn/sysdiag-full.exe",
        "installer_name": "huorong-setup.exe",
        "signers": (
            SignerPin(
                subject="Beijing Huorong Network Technology Co., Ltd.",
                issuer="DigiCert Trusted G4 Code Signing RSA4096 SHA384 2021 CA1",
            ),
        ),
        "display_names": ("火绒安全", "Huorong"),
        "executables": (
            ("program_files", r"Huorong\Sysdiag\bin\HipsMain.exe"),
            ("program_files_x86", r"Huorong\Sysdiag\bin\HipsMain.exe"),
        ),
    },
    "360": {
        "installer_url": "https://dl.360safe.com/setup.exe",
        "installer_name": "360safe-setup.exe",
        "signers": (
            SignerPin(
                subject="Beijing Qihu Technology Co., Ltd.",
                issuer="DigiCert Trusted G4 Code Signing RSA4096 SHA384 2021 CA1",
            ),
        ),
        "display_names": ("360安全卫士", "360 Total Security"),
        "executables": (
            ("program_files_x86", r"360\360Safe\360Safe.exe"),
            ("program_files", r"360\360Safe\360Safe.exe"),
        ),
    },
}

PRODUCTS: Tuple[Product, ...] = tuple(
    Product(
        key=entry["name"],
        label=entry["label"],
        source=entry["source"],
        installer_url=_INSTALL_FLOWS[entry["name"]]["installer_url"],
        installer_name=_INSTALL_FLOWS[entry["name"]]["installer_name"],
        signers=_INSTALL_FLOWS[entry["name"]]["signers"],
        # The name the page shows is also one the product registers itself under.
        display_names=(entry["label"],) + _INSTALL_FLOWS[entry["name"]]["display_names"],
        executables=_INSTALL_FLOWS[entry["name"]]["executables"],
    )
    for entry in BASELINE["softwares"]
)


def find_product(key: str) -> Optional[Product]:
    for product in PRODUCTS:
        if product.key == key:
            return product
    return None


def product_keys_text() -> str:
    return "、".join(product.key for product in PRODUCTS)


_BOOTSTRAP = BASELINE["bootstrap"]
BOOTSTRAP_ID: str = _BOOTSTRAP["id"]
CATEGORY_BOOTSTRAP: str = _BOOTSTRAP["category"]
MESSAGE_BOOTSTRAP: str = _BOOTSTRAP["message"]


class Remediation:
    """One command that changes the machine, by the contract's row: the compliance item it
    brings to the baseline, the check after it (a name in `verify`), and its log texts in
    baseline.json (`category`, `message` and what else its drivers say)."""

    __slots__ = ("command", "item", "check", "category", "message", "texts")

    def __init__(self, row: Any, texts: Any) -> None:
        self.command: str = row["command"]
        self.item: str = row["remediation"]["item"]
        self.check: str = row["remediation"]["check"]
        self.category: str = texts["category"]
        self.message: Optional[str] = texts.get("message")
        self.texts = texts

    def __repr__(self) -> str:
        return "Remediation(%r)" % self.command


REMEDIATIONS: Tuple[Remediation, ...] = tuple(
    Remediation(row, BASELINE["remediations"][row["method"]])
    for row in CONTRACT_COMMANDS
    if "remediation" in row
)


def find_remediation(command: Any) -> Optional[Remediation]:
    for found in REMEDIATIONS:
        if found.command == command:
            return found
    return None


def remediation(command: str) -> Remediation:
    """The remediation of that command name; a name that is none is a fault of the caller."""
    found = find_remediation(command)
    if found is None:
        raise KeyError(command)
    return found


SIMULATED_TERMINAL_NAME: str = BASELINE["terminalName"]


# The firewall rules Ardentis adds, by name: the allow rules for remote desktop on its target
# port, and one block rule per high-risk port. An undo removes exactly these names.
RDP_ALLOW_RULE = "Ardentis-Allow-RDP-TCP-%d" % TARGET_RDP_PORT
RDP_ALLOW_UDP_RULE = "Ardentis-Allow-RDP-UDP-%d" % TARGET_RDP_PORT
BLOCK_RULE_PREFIX = "Ardentis-Block-TCP-"
