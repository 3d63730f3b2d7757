"""`doctor`'s reading of this Windows machine: the registry directly, the rest in one PowerShell
start, bounded in time, through the drivers' own facilities. A part that cannot be read leaves
its reason in the reading, and the other parts stand; `doctor` judges the reading.
"""

from __future__ import annotations

import ntpath
import os
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from .. import catalog
from ..errors import ServiceError
from .firewall import FIREWALL_PARTS, parse_firewall, read_firewall, remote_desktop_allowed
from .installs import UNINSTALL_KEY, UNINSTALL_LOCATIONS
from .powershell import READ_REFUSED, PowerShell, powershell_environment
from .registry import HKLM, VIEW_64, WindowsRegistry
from .remote import (
    RDP_KEY,
    RDP_PORT_VALUE,
    listener_unread,
    listening_ports,
    remote_desktop_unavailable,
)
from .scripts import DOCTOR_SCRIPT
from .signatures import read_signatures
from .system import SystemFolders

# The one PowerShell start is bounded by this, or by what is left of the command's own bound.
POWERSHELL_SECONDS = 30.0
INSTALL_KEY = r"SOFTWARE\velto\Ardentis"
INSTALL_DIR_VALUE = "InstallDir"
CURRENT_VERSION_KEY = r"SOFTWARE\Microsoft\Windows\CurrentVersion"
PROGRAM_FILES_64_VALUE = "ProgramW6432Dir"
CLI_NAME = "ardentis-cli.exe"


@dataclass(frozen=True)
class PowerShellReading:
    path: str
    exists: bool = True
    # Why the start or the script as a whole failed.
    error: Optional[str] = None
    seconds: float = 0.0
    language_mode: str = ""
    version: str = ""
    net_security: bool = True
    net_security_error: str = ""


@dataclass(frozen=True)
class FirewallReading:
    # Each profile's name, whether it is on, and Group Policy's AllowLocalFirewallRules.
    profiles: Tuple[Tuple[str, bool, str], ...] = ()
    rules: Tuple[Any, ...] = ()
    # Why the firewall could not be read.
    error: Optional[str] = None
    # The driver's own reading (firewall.FirewallReading): what it could not read, the
    # profiles that block every incoming connection, the shapes it accepted.
    driver: Any = None

    def rules_unread(self) -> Optional[str]:
        """Why the rules as a whole could not be read, or None."""
        if self.driver is None:
            return None
        for part in ("rules", "ports"):
            if part in self.driver.refused:
                return READ_REFUSED % FIREWALL_PARTS[part]
            for failed, reason in self.driver.failed:
                if failed == part:
                    return reason
        return None


@dataclass(frozen=True)
class RemoteDesktopReading:
    # The port in the registry, or why it could not be read.
    configured: Optional[int] = None
    configured_error: Optional[str] = None
    listening: Tuple[int, ...] = ()
    # Why remote desktop does not apply here (the driver's own texts), or None.
    unavailable: Optional[str] = None
    # Why the service's listener could not be read.
    listener_error: Optional[str] = None
    # Whether the target port's allow rule is in place (None: the firewall was not read).
    rule_ready: Optional[bool] = None


@dataclass(frozen=True)
class ProductReading:
    registered: bool = False
    # Why the Uninstall entries could not be read.
    registry_error: Optional[str] = None
    # The paths looked for, and which of them are on disk.
    looked_for: Tuple[str, ...] = ()
    programs: Tuple[str, ...] = ()
    # Each program's signature, in the order of `programs`; None when the check did not run.
    signatures: Optional[Tuple[Any, ...]] = None
    signature_error: Optional[str] = None


@dataclass(frozen=True)
class IntuneReading:
    # InstallDir in the 64-bit view, or None; why it could not be read.
    install_dir: Optional[str] = None
    registry_error: Optional[str] = None
    # Ardentis under the 64-bit Program Files, where the scripts look next.
    default_dir: str = ""
    # The candidate folders on which ardentis-cli.exe was found.
    found_in: Tuple[str, ...] = ()
    language_mode: str = ""


# The programs beside the service's folder, as the MSI installs them, and the Intune scripts as
# the Intune Management Extension keeps them: each Remediations package in a folder of its own
# under %WINDIR%\IMECache\HealthScripts, its scripts renamed detect.ps1 and remediate.ps1. Ours
# are told apart by a line of the part both share.
OWN_PROGRAMS = ("ardentis.exe", CLI_NAME)
IME_SCRIPTS = ("IMECache", "HealthScripts")
IME_SCRIPT_NAMES = ("detect.ps1", "remediate.ps1")
OWN_SCRIPT_MARK = "function Find-ArdentisCli"
# Packages looked through at most, and the start of each script read.
MAX_SCRIPT_PACKAGES = 64
SCRIPT_HEAD_BYTES = 64 * 1024


@dataclass(frozen=True)
class OwnFilesReading:
    program_dir: str = ""
    # The files whose signatures are read: the programs found, then our cached scripts.
    files: Tuple[str, ...] = ()
    scripts: Tuple[str, ...] = ()
    missing: Tuple[str, ...] = ()
    # Why the Intune script cache could not be looked through (it is absent without Intune).
    scripts_error: Optional[str] = None
    # Each file's signature, in the order of `files`; None when they could not be read.
    signatures: Optional[Tuple[Any, ...]] = None
    signature_error: Optional[str] = None


def _read_head(path: str) -> str:
    with open(path, "rb") as source:
        return source.read(SCRIPT_HEAD_BYTES).decode("utf-8-sig", "replace")


def _service_install_dir() -> str:
    # python_service\ardentis_service\windows\doctor_reading.py: the programs sit beside
    # python_service.
    here = os.path.abspath(__file__)
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(here))))


def _read_own_files(seams: "WindowsSeams") -> OwnFilesReading:
    program_dir = seams.program_dir
    programs, missing = [], []
    for name in OWN_PROGRAMS:
        path = ntpath.join(program_dir, name)
        (programs if seams.file_exists(path) else missing).append(path)
    scripts: List[str] = []
    error: Optional[str] = None
    cache = ntpath.join(seams.folders.windows, *IME_SCRIPTS)
    try:
        packages = sorted(seams.list_dir(cache))[:MAX_SCRIPT_PACKAGES]
    except FileNotFoundError:
        packages = []
    except OSError as failure:
        packages, error = [], error_text(failure)
    for package in packages:
        for name in IME_SCRIPT_NAMES:
            path = ntpath.join(cache, package, name)
            try:
                if OWN_SCRIPT_MARK in seams.read_head(path):
                    scripts.append(path)
            except OSError:
                continue
    return OwnFilesReading(program_dir, tuple(programs + scripts), tuple(scripts),
                           tuple(missing), error)


def _own_signed(reading: OwnFilesReading, signatures: Optional[Sequence[Any]],
                why: str = "") -> OwnFilesReading:
    return OwnFilesReading(
        reading.program_dir, reading.files, reading.scripts, reading.missing,
        reading.scripts_error, tuple(signatures) if signatures is not None else None,
        None if signatures is not None else why)


@dataclass
class WindowsSeams:
    """What the reading goes through: the drivers' own facilities, replaced in tests."""

    registry: Any
    powershell: Callable[..., Any]
    folders: Any
    file_exists: Callable[[str], bool] = os.path.isfile
    monotonic: Callable[[], float] = time.monotonic
    list_dir: Callable[[str], List[str]] = os.listdir
    read_head: Callable[[str], str] = _read_head
    program_dir: str = field(default_factory=_service_install_dir)

    @classmethod
    def of_this_machine(cls) -> "WindowsSeams":
        folders = SystemFolders.of_this_machine()
        powershell = PowerShell(folders.powershell, powershell_environment(folders, os.environ))
        return cls(WindowsRegistry(), powershell, folders)


@dataclass
class MachineReading:
    powershell: PowerShellReading
    firewall: FirewallReading
    remote_desktop: RemoteDesktopReading
    products: Dict[str, ProductReading] = field(default_factory=dict)
    intune: IntuneReading = field(default_factory=IntuneReading)
    own: OwnFilesReading = field(default_factory=OwnFilesReading)


def error_text(error: BaseException) -> str:
    if isinstance(error, ServiceError):
        return error.reason
    if isinstance(error, OSError):
        return error.strerror or str(error)
    return "%s: %s" % (type(error).__name__, error)


def _registered_names(seams: WindowsSeams) -> List[str]:
    names: List[str] = []
    for hive, view in UNINSTALL_LOCATIONS:
        values = seams.registry.subkey_values(hive, UNINSTALL_KEY, "DisplayName", view)
        names.extend(v.casefold() for v in values if isinstance(v, str))
    return names


def _read_products(seams: WindowsSeams) -> Tuple[Dict[str, ProductReading], List[str]]:
    """Each product's registration and programs, and the programs whose signatures to read."""
    try:
        names = _registered_names(seams)
    except OSError as error:
        failed = ProductReading(registry_error=error_text(error))
        return {p.key: failed for p in catalog.PRODUCTS}, []
    readings, paths = {}, []
    for product in catalog.PRODUCTS:
        registered = any(
            marker.casefold() in name for name in names for marker in product.display_names
        )
        looked_for = tuple(
            ntpath.join(getattr(seams.folders, folder), inside)
            for folder, inside in product.executables
        )
        programs = tuple(p for p in looked_for if registered and seams.file_exists(p))
        paths.extend(programs)
        readings[product.key] = ProductReading(registered, None, looked_for, programs)
    return readings, paths


def _read_intune(seams: WindowsSeams, language_mode: str) -> IntuneReading:
    try:
        recorded = seams.registry.read_value(HKLM, INSTALL_KEY, INSTALL_DIR_VALUE, VIEW_64)
        program_files = seams.registry.read_value(
            HKLM, CURRENT_VERSION_KEY, PROGRAM_FILES_64_VALUE, VIEW_64
        )
    except OSError as error:
        return IntuneReading(registry_error=error_text(error))
    if not isinstance(program_files, str) or not program_files:
        program_files = seams.folders.program_files
    default_dir = ntpath.join(program_files, "Ardentis")
    recorded = recorded if isinstance(recorded, str) and recorded else None
    found_in = tuple(
        folder
        for folder in (recorded, default_dir)
        if folder and seams.file_exists(ntpath.join(folder, CLI_NAME))
    )
    return IntuneReading(recorded, None, default_dir, found_in, language_mode)


def _timeout(deadline: Any) -> float:
    if deadline is None:
        return POWERSHELL_SECONDS
    # Time kept back for judging the reading and answering.
    return max(1.0, min(POWERSHELL_SECONDS, deadline.remaining() - 2.0))


def read_machine(deadline: Any, seams: Optional[WindowsSeams] = None) -> MachineReading:
    """Reads the machine for the Windows checks: the registry directly, the rest in one
    PowerShell start."""
    seams = seams or WindowsSeams.of_this_machine()
    products, paths = _read_products(seams)
    own = _read_own_files(seams)
    paths = paths + list(own.files)
    ps_path = seams.folders.powershell
    configured: Optional[int] = None
    configured_error: Optional[str] = None
    try:
        value = seams.registry.read_value(HKLM, RDP_KEY, RDP_PORT_VALUE)
        if value is None:
            configured = catalog.DEFAULT_RDP_PORT
        elif isinstance(value, int) and not isinstance(value, bool) and 0 < value <= 65535:
            configured = value
        else:
            configured_error = "注册表值无效: %r" % (value,)
    except OSError as error:
        configured_error = error_text(error)
    if not seams.file_exists(ps_path):
        missing = "Windows PowerShell 不可用"
        return MachineReading(
            PowerShellReading(ps_path, exists=False),
            FirewallReading(error=missing),
            RemoteDesktopReading(configured, configured_error, listener_error=missing),
            {k: _without_signatures(r, missing) for k, r in products.items()},
            _read_intune(seams, ""),
            _own_signed(own, None, missing),
        )
    began = seams.monotonic()
    try:
        answer = seams.powershell(DOCTOR_SCRIPT, {"paths": paths}, _timeout(deadline))
        if not isinstance(answer, dict):
            raise ServiceError("PowerShell 没有返回读取结果")
    except ServiceError as error:
        reason = error.reason
        return MachineReading(
            PowerShellReading(ps_path, error=reason, seconds=seams.monotonic() - began),
            FirewallReading(error=reason),
            RemoteDesktopReading(configured, configured_error, listener_error=reason),
            {k: _without_signatures(r, reason) for k, r in products.items()},
            _read_intune(seams, ""),
            _own_signed(own, None, reason),
        )
    seconds = seams.monotonic() - began
    module = answer.get("netSecurity") if isinstance(answer.get("netSecurity"), dict) else {}
    language_mode = str(answer.get("languageMode") or "")
    powershell = PowerShellReading(
        ps_path,
        seconds=seconds,
        language_mode=language_mode,
        version=str(answer.get("version") or ""),
        net_security=module.get("loaded") is True,
        net_security_error=str(module.get("reason") or ""),
    )
    firewall = _firewall_reading(answer, parse_firewall)
    if isinstance(answer.get("remoteDesktopError"), str):
        remote = RemoteDesktopReading(configured, configured_error,
                                      listener_error=answer["remoteDesktopError"])
    else:
        desktop = answer.get("remoteDesktop")
        listener = desktop.get("service") if isinstance(desktop, dict) else None
        target = catalog.TARGET_RDP_PORT
        unread = listener_unread(listener)
        remote = RemoteDesktopReading(configured, configured_error, listener_error=unread[0]) if (
            unread) else RemoteDesktopReading(
            configured,
            configured_error,
            listening_ports(listener),
            remote_desktop_unavailable(seams.registry, listener),
            rule_ready=None
            if firewall.error is not None or firewall.rules_unread() is not None
            else remote_desktop_allowed(
                firewall.rules,
                target,
                firewall.driver.inbound_blocked() if firewall.driver is not None else (),
            ),
        )
    signatures = read_signatures(answer.get("signatures"), len(paths))
    for key, reading in list(products.items()):
        if not reading.programs:
            continue
        if signatures is None:
            products[key] = _without_signatures(reading, "签名校验没有返回结果")
            continue
        mine = tuple(signatures[paths.index(path)] for path in reading.programs)
        products[key] = ProductReading(reading.registered, None, reading.looked_for,
                                       reading.programs, mine)
    mine = None if signatures is None else signatures[len(paths) - len(own.files):]
    own = _own_signed(own, mine, "签名校验没有返回结果")
    return MachineReading(powershell, firewall, remote, products,
                          _read_intune(seams, language_mode), own)


def unreadable_machine(why: str) -> MachineReading:
    unread = ProductReading(registry_error=why)
    return MachineReading(
        PowerShellReading("", error=why),
        FirewallReading(error=why),
        RemoteDesktopReading(listener_error=why),
        {p.key: unread for p in catalog.PRODUCTS},
        IntuneReading(registry_error=why),
        OwnFilesReading(signature_error=why),
    )


def _without_signatures(reading: ProductReading, why: str) -> ProductReading:
    return ProductReading(reading.registered, reading.registry_error, reading.looked_for,
                          reading.programs, None, why)


def _firewall_reading(answer: Dict[str, Any], parse: Callable[[Any], Any]) -> FirewallReading:
    if isinstance(answer.get("firewallError"), str):
        return FirewallReading(error=answer["firewallError"])
    result = answer.get("firewall")
    try:
        _, rules = parse(result)
    except ServiceError as error:
        return FirewallReading(error=error.reason)
    driver = read_firewall(result)
    profiles = tuple((p.name, p.enabled, p.allow_local_rules) for p in driver.profiles)
    return FirewallReading(profiles, tuple(rules), driver=driver)
