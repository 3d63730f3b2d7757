"""The Windows driver against a fake machine: registry, PowerShell, downloader, signatures."""

from __future__ import annotations

import contextlib
import json
import os
import re
import subprocess
import tempfile
import time
import types
import unittest
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

from ardentis_service import catalog, windows
from ardentis_service.cancel import Cancellation
from ardentis_service.clock import Clock
from ardentis_service.errors import RemediationError, ServiceError
from ardentis_service.service import execute, parse_request
from ardentis_service.store import Store
from ardentis_service.windows import (
    ENABLE_FIREWALL_SCRIPT,
    ENSURE_RULES_SCRIPT,
    RDP_KEY,
    READ_MACHINE_SCRIPT,
    RESTART_RDP_SCRIPT,
    TS_KEY,
    TS_POLICY_KEY,
    UNINSTALL_KEY,
    WindowsEndpoint,
)
from ardentis_service.windows import HKCU, HKLM, VIEW_32, VIEW_64, PowerShellError, Signature
from ardentis_service.windows.powershell import LINE_END_TOKEN

HUORONG = catalog.find_product("huorong")
QIHOO = catalog.find_product("360")
POWERSHELL = r"C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe"
CHANGING_SCRIPTS = (ENSURE_RULES_SCRIPT, ENABLE_FIREWALL_SCRIPT, RESTART_RDP_SCRIPT,
                    windows.UNDO_REMOVE_RULES_SCRIPT, windows.UNDO_PROFILES_SCRIPT)
FOLDERS = types.SimpleNamespace(
    program_files=r"C:\Program Files", program_files_x86=r"C:\Program Files (x86)"
)


def vendor_signature(product: Any, status: str = "Valid") -> Signature:
    pin = product.signers[0]
    return Signature(status, pin.subject, pin.issuer, "AB" * 20)


def program_path(product: Any, index: int = 0) -> str:
    folder, inside = product.executables[index]
    return os.path.join(getattr(FOLDERS, folder), inside)


# Each filter as a rule without conditions reports it (Get-NetFirewall*Filter): "Any" for the
# program and the others, but a blank Package ($null, cast to text by the reading) for every
# rule that is not a Store app's.
UNRESTRICTED = {
    "localAddresses": ["Any"], "programs": ["Any"], "packages": [""], "services": ["Any"],
    "interfaceTypes": ["Any"], "interfaces": ["Any"], "authentication": ["NotRequired"],
    "encryption": ["NotRequired"], "localUsers": ["Any"], "remoteUsers": ["Any"],
    "remoteMachines": ["Any"], "overrideBlockRules": ["False"],
}


def rule(name: str, ports: Any, action: str = "Allow", direction: str = "Inbound",
         enabled: str = "True", protocol: str = "TCP", profile: str = "Any",
         remote: Any = ("Any",), **filters: Any) -> Dict[str, Any]:
    """A rule as the reading reports it; `filters` narrow it (programs=[...], ...)."""
    return {"name": name, "direction": direction, "action": action,
            "enabled": enabled, "protocol": protocol, "localPorts": ports,
            "profile": profile, "remoteAddresses": list(remote), **UNRESTRICTED, **filters}


ALL_ON = {"Domain": "True", "Private": "True", "Public": "True"}


def distinguished(name: str) -> str:
    """A certificate name as the system writes it, quoted where it holds a comma."""
    return 'CN="%s", O=Example, C=CN' % name if "," in name else "CN=%s, C=CN" % name


def listening_on(*ports: int) -> Dict[str, Any]:
    return {"state": "Running", "processId": 1184, "listening": list(ports)}


class FakeMachine:
    """Registry and PowerShell of one pretend Windows machine, recording what is done."""

    def __init__(self) -> None:
        self.values: Dict[Tuple[str, str, str], Any] = {(HKLM, RDP_KEY, "PortNumber"): 3389}
        self.uninstall: Dict[Tuple[str, Optional[str]], List[Any]] = {}
        self.profiles = {"Domain": "True", "Private": "False", "Public": "True"}
        self.rules: List[Dict[str, Any]] = []
        self.allow_local_rules = "NotConfigured"
        # AllowInboundRules per profile ("False": block every incoming connection).
        self.allow_inbound: Dict[str, str] = {}
        # Further keys of the reading's answer (what it could not read).
        self.extra: Dict[str, Any] = {}
        # Where the remote desktop service listens: None, on the port the registry named when
        # it last started (as on a machine where nobody changed the value since); a restart
        # takes the registry's port again unless `restart_listens` says otherwise.
        self.rdp_service = True
        self.listening: Optional[List[int]] = None
        self.restart_listens: Optional[List[int]] = None
        self.restart_failures: List[str] = []
        # The remote desktop service's state, and what a restart does besides (a hook).
        self.rdp_state = "Running"
        self.during_restart: Optional[Callable[[], None]] = None
        self.policy_forces_firewall_off = False
        self.failures: Dict[str, str] = {}
        self.operations: List[Tuple[str, Any]] = []
        self.timeouts: List[Optional[float]] = []
        # Programs on disk and the signature each carries.
        self.files: Dict[str, Signature] = {}

    def install(self, product: Any, hive_view: Tuple[str, Optional[str]] = (HKLM, VIEW_64),
                name: Optional[str] = None, signature: Optional[Signature] = None) -> None:
        """What a product's own installer leaves behind."""
        self.uninstall.setdefault(hive_view, []).append(name or product.label)
        self.files[program_path(product)] = signature or vendor_signature(product)

    # registry

    def read_value(self, hive: str, path: str, name: str, view: Optional[str] = None) -> Any:
        return self.values.get((hive, path, name))

    def port(self) -> int:
        return self.values.get((HKLM, RDP_KEY, "PortNumber")) or 3389

    def set_dword(self, hive: str, path: str, name: str, value: int) -> None:
        self.operations.append(("set_dword", (hive, path, name, value)))
        self.values[(hive, path, name)] = value

    def subkey_values(
        self, hive: str, path: str, name: str, view: Optional[str] = None
    ) -> List[Any]:
        assert (path, name) == (UNINSTALL_KEY, "DisplayName")
        return list(self.uninstall.get((hive, view), []))

    # PowerShell

    def powershell(self, body: str, params: Optional[Dict[str, Any]] = None,
                   timeout: Optional[float] = None) -> Any:
        # Parameters travel as JSON; pass them through it as the real runner does.
        params = json.loads(json.dumps(params or {}))
        self.operations.append((body, params))
        self.timeouts.append(timeout)
        if body in self.failures:
            raise PowerShellError(self.failures[body])
        if body == READ_MACHINE_SCRIPT:
            return json.loads(json.dumps({
                "profiles": [{"name": n, "enabled": e, "allowLocalRules": self.allow_local_rules,
                              "allowInboundRules": self.allow_inbound.get(n, "NotConfigured"),
                              "defaultInboundAction": "NotConfigured"}
                             for n, e in self.profiles.items()],
                "rules": self.rules,
                "readErrors": [],
                "skipped": [],
                "remoteDesktop": self.listener(),
                "signatures": [self.signature_answer(path) for path in params["paths"]],
                **self.extra,
            }))
        if body == ENSURE_RULES_SCRIPT:
            for wanted in params["rules"]:
                self.rules = [r for r in self.rules if r["name"] != wanted["name"]]
                services = [wanted["service"]] if wanted["service"] else ["Any"]
                self.rules.append(rule(wanted["name"], [wanted["port"]], wanted["action"],
                                       protocol=wanted["protocol"], services=services,
                                       group=params["group"]))
            return None
        # The undo's scripts: rules of our group by exact name, each profile's own setting.
        if body == windows.UNDO_READ_SCRIPT:
            return json.loads(json.dumps({
                "rules": [r["name"] for r in self.rules
                          if r["name"] in params["names"] and r.get("group") == params["group"]],
                "profiles": [{"name": n, "enabled": e} for n, e in self.profiles.items()],
                "remoteDesktop": self.listener(),
            }))
        if body == windows.UNDO_REMOVE_RULES_SCRIPT:
            self.rules = [r for r in self.rules
                          if not (r["name"] in params["names"] and r.get("group") == params["group"])]
            return None
        if body == windows.UNDO_PROFILES_SCRIPT:
            for profile in params["profiles"]:
                self.profiles[profile["name"]] = profile["enabled"]
            return None
        if body == ENABLE_FIREWALL_SCRIPT:
            if not self.policy_forces_firewall_off:
                self.profiles = {name: "True" for name in self.profiles}
            return None
        if body == windows.READ_LISTENER_SCRIPT:
            return {"remoteDesktop": self.listener()}
        if body == RESTART_RDP_SCRIPT:
            assert self.rdp_service
            if self.during_restart is not None:
                self.during_restart()
            if self.restart_failures:
                raise PowerShellError(self.restart_failures.pop(0))
            self.rdp_state = "Running"
            self.listening = [self.port()] if self.restart_listens is None else self.restart_listens
            return {"remoteDesktop": self.listener()}
        raise AssertionError("unexpected script: " + body[:60])

    def listener(self) -> Optional[Dict[str, Any]]:
        if not self.rdp_service:
            return None
        if self.rdp_state != "Running":
            return {"state": self.rdp_state, "processId": 0, "listening": []}
        return listening_on(*(self.listening if self.listening is not None else [self.port()]))

    def signature_answer(self, path: str) -> Dict[str, Any]:
        signature = self.files.get(path, Signature("NotSigned", ""))
        return {"status": signature.status,
                "subject": distinguished(signature.signer) if signature.signer else "",
                "issuer": distinguished(signature.issuer) if signature.issuer else "",
                "thumbprint": signature.thumbprint.lower()}

    def starts(self) -> int:
        """PowerShell starts so far: the machine's own scripts."""
        return len([op for op in self.operations if op[0] != "set_dword"])

    def changes(self) -> List[Any]:
        return [op for op in self.operations if op[0] == "set_dword" or op[0] in CHANGING_SCRIPTS]


class FakeInstaller:
    """Downloader, file lock, signature check and installer process of the install flow."""

    def __init__(self, machine: FakeMachine, signature: Signature,
                 registers: Optional[Any] = None) -> None:
        self.machine = machine
        self.signature = signature
        # The product the installer really installs, if any.
        self.registers = registers
        self.download_error: Optional[str] = None
        self.exit_code: Optional[int] = 0  # None: still running whatever the wait
        self.events: List[Tuple[Any, ...]] = []
        self.locked: Optional[str] = None

    def download(self, url: str, path: str, seconds: float) -> None:
        self.events.append(("download", url))
        assert seconds > 0
        if self.download_error:
            raise ServiceError(self.download_error)
        with open(path, "xb") as handle:
            handle.write(b"MZ")
        self.downloaded = path

    @contextlib.contextmanager
    def lock(self, path: str) -> Iterator[None]:
        self.events.append(("lock", path))
        self.locked = path
        try:
            yield
        finally:
            self.locked = None
            self.events.append(("unlock", path))

    def check(self, paths: List[str]) -> List[Signature]:
        self.events.append(("check", *paths))
        if self.registers is None or "start" not in self.names():
            pass
        elif not os.path.exists(self.downloaded):
            self.events.append(("checked after the folder was removed",))
        if paths == [getattr(self, "downloaded", None)]:
            assert self.locked == paths[0], "the installer is checked while it is locked"
            return [self.signature]
        return [self.machine.files.get(path, Signature("NotSigned", "")) for path in paths]

    def start(self, path: str, workdir: str) -> "FakeInstaller":
        self.events.append(("start", path))
        assert self.locked == path, "the installer starts while it is still locked"
        assert os.listdir(workdir) == [os.path.basename(path)], "its folder holds nothing else"
        if self.registers is not None:
            self.machine.install(self.registers)
        return self

    def wait(self, timeout: float) -> Optional[int]:
        self.events.append(("wait", timeout))
        # A second stage may still read from the installer's folder.
        assert os.path.exists(self.downloaded), "the folder is kept while the installer runs"
        return self.exit_code

    def kill(self) -> None:
        self.events.append(("kill",))

    def close(self) -> None:
        self.events.append(("close",))

    def names(self) -> List[str]:
        return [event[0] for event in self.events]


def _ticking_ns() -> Callable[[], int]:
    """A clock that moves on by one millisecond at every reading, so that an order of
    readings shows in the times even on a fast machine."""
    now = [1_765_000_000_000 * 1_000_000]

    def read() -> int:
        now[0] += 1_000_000
        return now[0]

    return read


TICKING_CLOCK = Clock(_ticking_ns())
_TEMP = tempfile.TemporaryDirectory()


def tearDownModule() -> None:
    _TEMP.cleanup()


def make_endpoint(machine: FakeMachine, installer: Optional[FakeInstaller] = None,
                  admin: bool = True, desktop: bool = True, powershell: Any = None,
                  download: Any = None, check_signatures: Any = None
                  ) -> Tuple[WindowsEndpoint, List[float], str]:
    installer = installer or FakeInstaller(machine, vendor_signature(HUORONG))
    temp_root = tempfile.mkdtemp(dir=_TEMP.name)
    sleeps: List[float] = []
    now = [1000.0]

    def sleep(seconds: float) -> None:
        sleeps.append(seconds)
        now[0] += seconds

    def make_private_dir(path: str) -> str:
        installer.events.append(("private_dir", path))
        os.mkdir(path)
        return path

    endpoint = WindowsEndpoint(
        clock=TICKING_CLOCK,
        registry=machine,
        powershell=powershell or machine.powershell,
        download=download or installer.download,
        check_signatures=check_signatures or installer.check,
        lock_file=installer.lock,
        start_installer=installer.start,
        make_private_dir=make_private_dir,
        folders=FOLDERS,
        is_admin=lambda: admin,
        computer_name="WS-0042",
        file_exists=lambda path: path in machine.files,
        work_root=temp_root,
        sleep=sleep,
        monotonic=lambda: now[0],
        has_desktop=lambda: desktop,
    )
    return endpoint, sleeps, temp_root


# One narrowing of each filter a rule can carry.
NARROWED = (
    ("programs", [r"C:\Tools\x.exe"]),
    ("packages", ["S-1-15-2-1"]),
    ("services", ["LanmanServer"]),
    ("interfaceTypes", ["Wireless"]),
    ("interfaces", ["Ethernet 2"]),
    ("localAddresses", ["10.0.0.5"]),
    ("authentication", ["Required"]),
    ("encryption", ["Required"]),
    ("localUsers", ["O:LSD:(A;;CC;;;S-1-5-21-1)"]),
    ("remoteUsers", ["O:LSD:(A;;CC;;;S-1-5-21-2)"]),
    ("remoteMachines", ["O:LSD:(A;;CC;;;S-1-5-21-3)"]),
    ("programs", []),
    ("interfaceTypes", None),
)


class ReadingTest(unittest.TestCase):
    def test_firewall_rules_are_judged_by_direction_action_protocol_and_port(self) -> None:
        # (rules, rule ready for 33899, blocked ports among the seven)
        cases = (
            ([], False, set()),
            ([rule("a", ["33899"])], True, set()),
            ([rule("a", "33899")], True, set()),  # a one-element list written as a bare value
            ([rule("a", {"value": ["33899"], "Count": 1})], True, set()),
            ([rule("a", ["30000-40000"])], True, set()),
            ([rule("a", ["33899"], enabled="False")], False, set()),
            ([rule("a", ["33899"], direction="Outbound")], False, set()),
            ([rule("a", ["33899"], protocol="UDP")], False, set()),
            ([rule("a", ["Any"])], False, set()),
            ([rule("a", ["33899"]), rule("b", ["33899"], "Block")], False, set()),
            ([rule("b", ["135-139", "445"], "Block")], False, {135, 139, 445}),
            ([rule("b", ["23", "RPC"], "Block", protocol="6")], False, {23}),
            ([rule("b", ["1433", "3306", "3389"], "Block", enabled="False")], False, set()),
            ([rule("b", ["3389"], "Allow")], False, set()),
            # A block that leaves some networks or some senders out does not close the port.
            ([rule("b", ["445"], "Block", profile="Domain, Private, Public")], False, {445}),
            ([rule("b", ["445"], "Block", profile="Public")], False, set()),
            ([rule("b", ["445"], "Block", profile="0")], False, {445}),
            ([rule("b", ["445"], "Block", profile="7")], False, {445}),
            ([rule("b", ["445"], "Block", profile="3")], False, set()),
            ([rule("b", ["445"], "Block", profile="Domain, Private")], False, set()),
            ([rule("b", ["445"], "Block", remote=["10.0.0.0/8"])], False, set()),
            ([rule("b", ["445"], "Block", remote=["LocalSubnet"])], False, set()),
            ([rule("b", ["445"], "Block", remote=[])], False, set()),
            # A block for one program, service, kind of network, interface, local address,
            # user or machine, or one whose filter was not found, leaves the rest open.
            *(([rule("b", ["445"], "Block", **{key: value})], False, set())
              for key, value in NARROWED),
            # An allow rule that overrides blocks wins over them, on its ports or on any.
            ([rule("b", ["445", "139"], "Block"),
              rule("o", ["445"], overrideBlockRules=["True"])], False, {139}),
            ([rule("b", ["445", "139"], "Block"),
              rule("o", ["Any"], protocol="Any", overrideBlockRules=["True"])], False, set()),
            ([rule("b", ["445"], "Block"),
              rule("o", ["445"], enabled="False", overrideBlockRules=["True"])], False, {445}),
            ([rule("b", ["445"], "Block"), rule("o", ["445"])], False, {445}),
            # Remote desktop's own rule names its service and svchost.exe.
            ([rule("a", ["33899"], services=["TermService"],
                   programs=[r"%SystemRoot%\system32\svchost.exe"])], True, set()),
            ([rule("a", ["33899"], services=["Spooler"])], False, set()),
            ([rule("a", ["33899"], programs=[r"C:\Tools\listener.exe"])], False, set()),
            ([rule("a", ["33899"], interfaceTypes=["Wireless"])], False, set()),
            ([rule("a", ["33899"], authentication=["Required"])], False, set()),
            ([rule("a", ["33899"], services=[])], False, set()),
            # The shapes a real reading gives (Get-NetFirewallApplicationFilter: a blank or
            # $null Package for every rule not of a Store app; "Any" where a cast gave it).
            ([rule("b", ["445"], "Block", packages=[""])], False, {445}),
            ([rule("b", ["445"], "Block", packages=[None])], False, {445}),
            ([rule("b", ["445"], "Block", packages="")], False, {445}),
            ([rule("b", ["445"], "Block", packages=["Any"])], False, {445}),
            ([rule("b", ["445"], "Block", packages=[])], False, set()),
            ([rule("a", ["33899"], packages=[None], services=["TermService"])], True, set()),
            ([rule("a", ["33899"], packages=["S-1-15-2-1"])], False, set()),
            # Enums by number where a value came from the CIM class itself (MSFT_NetFirewallRule:
            # Enabled 1 true / 2 false, Direction 1 in / 2 out, Action 2 allow / 4 block).
            ([rule("b", ["445"], "4", enabled="1", direction="1")], False, {445}),
            ([rule("b", ["445"], "4", enabled="2")], False, set()),
            ([rule("b", ["445"], "4", direction="2")], False, set()),
            ([rule("a", ["33899"], "2", authentication=["0"], encryption=["0"],
                   interfaceTypes=["0"])], True, set()),
            ([rule("a", ["33899"], "3")], False, set()),
            ([rule("b", ["445"], "Block"), rule("o", ["445"], overrideBlockRules="1")],
             False, set()),
            # A Group Policy rule reads as any other: its name is a GUID, its display name
            # localised and never read.
            ([rule("{6B1C5E2A-0000-4F00-9000-0000000000A1}", ["1433"], "Block")], False, {1433}),
        )
        for rules, ready, blocked in cases:
            with self.subTest(rules=rules):
                machine = FakeMachine()
                machine.profiles = dict(ALL_ON)
                machine.rules = rules
                seen = make_endpoint(machine)[0].observe()
                self.assertEqual(seen.rule_ready, ready)
                self.assertEqual({p for p, b in seen.blocked.items() if b}, blocked)

    def test_ports_count_as_blocked_only_where_every_profile_has_the_firewall_on(self) -> None:
        blocking = [rule("b", [str(p) for p, _ in catalog.DANGEROUS_PORTS], "Block"),
                    rule(windows.RDP_ALLOW_RULE, ["33899"], services=["TermService"])]
        on, off, no = "True", "False", "NotConfigured"
        # (profiles as {name: (Enabled, AllowInboundRules)}, ports blocked, remote desktop rule
        # ready, profiles off, profiles blocking every incoming connection)
        cases = (
            ({"Domain": (on, no), "Private": (on, no), "Public": (on, no)},
             True, True, (), ()),
            ({"Domain": (on, no), "Private": (on, no), "Public": (off, no)},
             False, True, ("Public",), ()),
            ({"Domain": (on, "True"), "Private": (on, no), "Public": (on, off)},
             True, False, (), ("Public",)),
            # GpoBoolean by number: False 0, True 1, NotConfigured 2.
            ({"Domain": ("1", "2"), "Private": ("1", "1"), "Public": ("1", "0")},
             True, False, (), ("Public",)),
            # Blocking every incoming connection where the firewall is off blocks nothing.
            ({"Domain": (on, no), "Private": (off, off), "Public": (on, no)},
             False, True, ("Private",), ()),
            ({}, False, True, (), ()),
        )
        for profiles, blocked, ready, off_profiles, blocked_in in cases:
            with self.subTest(profiles=profiles):
                machine = FakeMachine()
                machine.profiles = {name: enabled for name, (enabled, _) in profiles.items()}
                machine.allow_inbound = {name: allow for name, (_, allow) in profiles.items()}
                machine.rules = list(blocking)
                seen = make_endpoint(machine)[0].observe()
                self.assertEqual(all(seen.blocked.values()), blocked)
                self.assertEqual((seen.rule_ready, seen.profiles_off, seen.inbound_blocked),
                                 (ready, off_profiles, blocked_in))

    def test_one_unreadable_rule_is_skipped_and_named_and_refused_parts_are_said(self) -> None:
        machine = FakeMachine()
        machine.profiles = dict(ALL_ON)
        machine.rules = [
            rule("b", ["445"], "Block"),
            {"name": "Vendor-Broken", "localPorts": [{"odd": 1}]},
            "not a rule",
            rule("a", ["33899"], services=["TermService"]),
        ]
        machine.extra = {
            "skipped": [{"name": "Vendor-Unreadable", "reason": "规则数据无效。"}],
            "readErrors": [
                {"part": "rules", "target": "Vendor-Gone", "reason": "找不到。", "refused": False},
                {"part": "security", "target": "", "reason": "拒绝访问。", "refused": True},
            ],
        }
        seen = make_endpoint(machine)[0].observe()
        self.assertEqual({p for p, b in seen.blocked.items() if b}, {445})
        self.assertTrue(seen.rule_ready)
        self.assertEqual(seen.unread, (
            "需要管理员权限读取防火墙规则的安全条件",
            "已跳过无法读取的防火墙规则：Vendor-Broken、（无名称）、Vendor-Unreadable、Vendor-Gone",
        ))

    def test_firewall_counts_as_on_only_when_every_profile_is(self) -> None:
        for profiles, enabled in (
            ({"Domain": "True", "Private": "True", "Public": "True"}, True),
            ({"Domain": "True", "Private": "False", "Public": "True"}, False),
            ({}, False),
        ):
            with self.subTest(profiles=profiles):
                machine = FakeMachine()
                machine.profiles = profiles
                self.assertEqual(make_endpoint(machine)[0].observe().firewall_enabled, enabled)

    def test_a_product_counts_only_when_registered_for_the_machine_with_its_signed_program(
        self,
    ) -> None:
        stranger = Signature("Valid", HUORONG.signers[0].subject, "Some Other CA", "CD" * 20)

        def hklm64(machine: FakeMachine) -> None:
            machine.install(HUORONG, (HKLM, VIEW_64))

        def hklm32(machine: FakeMachine) -> None:
            machine.install(QIHOO, (HKLM, VIEW_32), "360安全卫士")

        def other_program_folder(machine: FakeMachine) -> None:
            machine.uninstall[(HKLM, VIEW_32)] = ["Huorong Internet Security"]
            machine.files[program_path(HUORONG, 1)] = vendor_signature(HUORONG)

        def per_user_only(machine: FakeMachine) -> None:
            machine.install(HUORONG, (HKCU, None))

        def registered_without_program(machine: FakeMachine) -> None:
            machine.uninstall[(HKLM, VIEW_64)] = ["火绒安全软件"]

        def program_without_registration(machine: FakeMachine) -> None:
            machine.files[program_path(HUORONG)] = vendor_signature(HUORONG)

        def program_signed_by_another(machine: FakeMachine) -> None:
            machine.install(HUORONG, signature=stranger)

        def program_with_broken_signature(machine: FakeMachine) -> None:
            machine.install(HUORONG, signature=vendor_signature(HUORONG, "HashMismatch"))

        def similar_name(machine: FakeMachine) -> None:
            machine.install(QIHOO, name="360压缩")
            machine.uninstall[(HKLM, VIEW_64)] = ["360压缩"]

        for arrange, installed in (
            (hklm64, {"huorong"}),
            (hklm32, {"360"}),
            (other_program_folder, {"huorong"}),
            (per_user_only, set()),
            (registered_without_program, set()),
            (program_without_registration, set()),
            (program_signed_by_another, set()),
            (program_with_broken_signature, set()),
            (similar_name, set()),
        ):
            with self.subTest(arrange=arrange.__name__):
                machine = FakeMachine()
                machine.uninstall[(HKLM, VIEW_64)] = ["Some Other Tool", 7]
                arrange(machine)
                seen = make_endpoint(machine)[0].observe()
                self.assertEqual({k for k, v in seen.installed.items() if v}, installed)

    def test_per_user_registrations_are_not_even_read(self) -> None:
        self.assertNotIn(HKCU, [hive for hive, _ in windows.UNINSTALL_LOCATIONS])

    def test_remote_desktop_port_comes_from_the_registry(self) -> None:
        for value, expected in ((3389, 3389), (50000, 50000), (None, 3389)):
            with self.subTest(value=value):
                machine = FakeMachine()
                machine.values[(HKLM, RDP_KEY, "PortNumber")] = value
                self.assertEqual(make_endpoint(machine)[0].observe().rdp_port, expected)
        machine = FakeMachine()
        machine.values[(HKLM, RDP_KEY, "PortNumber")] = "3389"
        with self.assertRaisesRegex(ServiceError, "注册表值无效"):
            make_endpoint(machine)[0].observe()

    def test_a_failed_firewall_query_is_reported_with_its_reason(self) -> None:
        machine = FakeMachine()
        machine.failures[READ_MACHINE_SCRIPT] = "拒绝访问。"
        with self.assertRaisesRegex(ServiceError, "读取本机安全状态失败: 拒绝访问。"):
            make_endpoint(machine)[0].observe()


class RemediationTest(unittest.TestCase):
    def test_remote_port_adds_the_rule_before_moving_the_port_and_restarting(self) -> None:
        machine = FakeMachine()
        outcome = make_endpoint(machine)[0].fix_remote_port()
        changes = machine.changes()
        self.assertEqual([op[0] for op in changes],
                         [ENSURE_RULES_SCRIPT, "set_dword", RESTART_RDP_SCRIPT])
        # The rule is seen in place before the port moves.
        steps = [op[0] for op in machine.operations]
        self.assertEqual(steps[steps.index(ENSURE_RULES_SCRIPT) + 1], READ_MACHINE_SCRIPT)
        self.assertEqual(changes[0][1]["group"], "Ardentis")
        # For the remote desktop service only, over TCP and UDP as its own rules are.
        self.assertEqual(
            [(r["action"], r["protocol"], r["port"], r["service"]) for r in changes[0][1]["rules"]],
            [("Allow", "TCP", "33899", "TermService"), ("Allow", "UDP", "33899", "TermService")])
        self.assertEqual(changes[1][1], (HKLM, RDP_KEY, "PortNumber", 33899))
        self.assertEqual(outcome.message, catalog.remediation("fix_remote_port").message)
        self.assertEqual((outcome.observation.rdp_port, outcome.observation.rule_ready),
                         (33899, True))

    def test_remote_port_already_in_place_restarts_nothing(self) -> None:
        # (port, rules, changes made, message)
        allow = rule(windows.RDP_ALLOW_RULE, ["33899"], services=["TermService"])
        # Our rule as an earlier version wrote it, for any program on the port.
        wide = rule(windows.RDP_ALLOW_RULE, ["33899"])
        cases = (
            (33899, [allow], [], "已是 33899，33899 端口放行规则已就绪，未做任何变更"),
            (33899, [], [ENSURE_RULES_SCRIPT], "已补齐 33899 端口放行规则；端口未变，未重启"),
            (33899, [wide], [ENSURE_RULES_SCRIPT], "已补齐 33899 端口放行规则；端口未变，未重启"),
            (3389, [allow], ["set_dword", RESTART_RDP_SCRIPT],
             catalog.remediation("fix_remote_port").message),
        )
        for port, rules, changes, message in cases:
            with self.subTest(port=port, rules=rules):
                machine = FakeMachine()
                machine.values[(HKLM, RDP_KEY, "PortNumber")] = port
                machine.rules = list(rules)
                outcome = make_endpoint(machine)[0].fix_remote_port()
                self.assertEqual([op[0] for op in machine.changes()], changes)
                self.assertIn(message, outcome.message)
                self.assertEqual(outcome.observation.rdp_port, 33899)

    def test_remote_port_is_not_moved_when_the_new_rule_does_not_take_effect(self) -> None:
        machine = FakeMachine()
        machine.rules = [rule("policy", ["33899"], "Block")]
        with self.assertRaisesRegex(RemediationError, "复查未见其生效.*远程桌面端口未修改"):
            make_endpoint(machine)[0].fix_remote_port()
        self.assertEqual([op[0] for op in machine.changes()], [ENSURE_RULES_SCRIPT])
        self.assertEqual(machine.values[(HKLM, RDP_KEY, "PortNumber")], 3389)

    def test_firewall_and_ports_already_at_baseline_change_nothing(self) -> None:
        machine = FakeMachine()
        machine.profiles = {"Domain": "True", "Private": "True", "Public": "True"}
        machine.values[(HKLM, RDP_KEY, "PortNumber")] = 33899
        machine.rules = [rule("b", [str(p) for p, _ in catalog.DANGEROUS_PORTS], "Block")]
        endpoint = make_endpoint(machine)[0]
        self.assertEqual(endpoint.enable_firewall().message, windows.MESSAGE_FIREWALL_UNCHANGED)
        self.assertEqual(endpoint.block_dangerous_ports().message, windows.MESSAGE_PORTS_UNCHANGED)
        self.assertEqual(machine.changes(), [])

    def test_remote_port_reports_a_failed_restart(self) -> None:
        machine = FakeMachine()
        machine.failures[RESTART_RDP_SCRIPT] = "服务无法启动。"
        with self.assertRaisesRegex(RemediationError, "重启远程桌面服务失败: 服务无法启动。"):
            make_endpoint(machine)[0].fix_remote_port()

    def test_remote_port_fails_when_the_rule_cannot_be_added_and_leaves_the_port(self) -> None:
        machine = FakeMachine()
        machine.failures[ENSURE_RULES_SCRIPT] = "组策略禁止本地规则。"
        with self.assertRaisesRegex(RemediationError, "放行规则失败: 组策略禁止本地规则。"):
            make_endpoint(machine)[0].fix_remote_port()
        self.assertEqual(machine.values[(HKLM, RDP_KEY, "PortNumber")], 3389)

    def test_firewall_is_switched_on_for_every_profile_and_checked_again(self) -> None:
        machine = FakeMachine()
        outcome = make_endpoint(machine)[0].enable_firewall()
        self.assertEqual([op[0] for op in machine.changes()], [ENABLE_FIREWALL_SCRIPT])
        self.assertIn("@('Domain', 'Private', 'Public')", ENABLE_FIREWALL_SCRIPT)
        self.assertTrue(outcome.observation.firewall_enabled)

        machine = FakeMachine()
        machine.policy_forces_firewall_off = True
        with self.assertRaisesRegex(RemediationError, "复查发现"):
            make_endpoint(machine)[0].enable_firewall()

    def test_ports_are_not_blocked_while_remote_desktop_listens_on_one_of_them(self) -> None:
        machine = FakeMachine()
        with self.assertRaisesRegex(RemediationError, "仍在 3389 端口.*请先执行远程端口整改"):
            make_endpoint(machine)[0].block_dangerous_ports()
        self.assertEqual(machine.changes(), [])

    def test_ports_are_blocked_by_one_rule_each_in_the_ardentis_group(self) -> None:
        machine = FakeMachine()
        machine.profiles = dict(ALL_ON)
        machine.values[(HKLM, RDP_KEY, "PortNumber")] = 33899
        endpoint = make_endpoint(machine)[0]
        outcome = endpoint.block_dangerous_ports()
        [(script, params)] = machine.changes()
        self.assertEqual(script, ENSURE_RULES_SCRIPT)
        self.assertEqual(params["group"], "Ardentis")
        self.assertEqual([(r["action"], r["port"]) for r in params["rules"]],
                         [("Block", str(p)) for p, _ in catalog.DANGEROUS_PORTS])
        self.assertTrue(all(outcome.observation.blocked.values()))
        # Again: the rules are replaced, not piled up.
        endpoint.block_dangerous_ports()
        self.assertEqual(len(machine.rules), len(catalog.DANGEROUS_PORTS))

    def test_waived_ports_get_no_rule_and_remote_desktop_may_stay_on_a_waived_one(self) -> None:
        machine = FakeMachine()  # remote desktop on 3389, which a waiver keeps open
        machine.profiles = dict(ALL_ON)
        outcome = make_endpoint(machine)[0].block_dangerous_ports(left_open=[445, 3389])
        [(_, params)] = machine.changes()
        self.assertEqual(
            [int(r["port"]) for r in params["rules"]],
            [p for p, _ in catalog.DANGEROUS_PORTS if p not in (445, 3389)],
        )
        self.assertFalse(outcome.observation.blocked[445])
        self.assertIn("445、3389 按基线豁免保留未封禁", outcome.message)

    def test_nothing_changes_without_administrator_rights(self) -> None:
        actions = (
            lambda e: e.fix_remote_port(),
            lambda e: e.enable_firewall(),
            lambda e: e.block_dangerous_ports(),
            lambda e: e.install_security_software(HUORONG),
        )
        for action in actions:
            with self.subTest(action=action):
                machine = FakeMachine()
                machine.values[(HKLM, RDP_KEY, "PortNumber")] = 33899
                installer = FakeInstaller(machine, vendor_signature(HUORONG))
                endpoint = make_endpoint(machine, installer, admin=False)[0]
                with self.assertRaises(RemediationError) as raised:
                    action(endpoint)
                self.assertEqual(raised.exception.reason, windows.ADMIN_REQUIRED)
                self.assertEqual((machine.changes(), installer.events), ([], []))


def at_target(machine: FakeMachine) -> FakeMachine:
    """A machine whose remote desktop already listens on 33899 behind a scoped rule."""
    machine.values[(HKLM, RDP_KEY, "PortNumber")] = 33899
    machine.rules.append(rule(windows.RDP_ALLOW_RULE, ["33899"], services=["TermService"]))
    machine.profiles = dict(ALL_ON)
    return machine


class RemoteDesktopListenerTest(unittest.TestCase):
    """The port remote administration really uses is the one the service listens on."""

    def test_the_reported_port_is_the_live_listener(self) -> None:
        # (port in the registry, ports the service's process listens on, port reported)
        for configured, listening, reported in (
            (33899, [3389], 3389),  # moved in the registry, never restarted
            (33899, [33899], 33899),
            (33899, [], 33899),  # stopped: what it takes at its next start
            (33899, [135, 3389], 3389),  # a shared service host listens for others too
            (50000, [135, 50000], 50000),
            (50000, [135, 40000], 135),
        ):
            with self.subTest(configured=configured, listening=listening):
                machine = FakeMachine()
                machine.values[(HKLM, RDP_KEY, "PortNumber")] = configured
                machine.listening = listening
                seen = make_endpoint(machine)[0].observe()
                self.assertEqual((seen.rdp_port, seen.rdp_configured), (reported, configured))

    def test_a_failed_restart_puts_the_old_port_back_and_3389_stays_open(self) -> None:
        # (restart failures, where a restart leaves the listener, reason, how it ended)
        cases = (
            (["服务无法启动。"], None, "重启远程桌面服务失败: 服务无法启动。已将",
             "已确认远程桌面服务在 3389 端口监听"),
            ([], [3389], "重启后远程桌面服务未在 33899 端口监听（其监听端口: 3389）",
             "已确认远程桌面服务在 3389 端口监听"),
            ([], [], "重启后远程桌面服务未在 33899 端口监听（未发现其监听端口）",
             "但重新启动后仍未确认监听（重启后远程桌面服务未在 3389 端口监听"),
            (["服务无法启动。", "服务无法启动。"], None, "重启远程桌面服务失败: 服务无法启动。",
             "但重新启动后仍未确认监听（重启远程桌面服务失败: 服务无法启动），"),
        )
        for failures, listens, reason, ending in cases:
            with self.subTest(failures=failures, listens=listens):
                machine = FakeMachine()
                machine.restart_failures = list(failures)
                machine.restart_listens = listens
                endpoint = make_endpoint(machine)[0]
                with self.assertRaises(RemediationError) as raised:
                    endpoint.fix_remote_port()
                text = raised.exception.reason
                self.assertIn("远程桌面未能迁移到 33899 端口：" + reason.replace("已将", ""), text)
                self.assertNotIn("。。", text)
                self.assertIn("已将端口恢复为 3389 并重启远程桌面服务，" + ending, text)
                self.assertEqual(
                    [op for op in machine.changes() if op[0] == "set_dword"],
                    [("set_dword", (HKLM, RDP_KEY, "PortNumber", 33899)),
                     ("set_dword", (HKLM, RDP_KEY, "PortNumber", 3389))])
                self.assertEqual(
                    [op[1]["port"] for op in machine.operations if op[0] == RESTART_RDP_SCRIPT],
                    [33899, 3389])
                # The next steps of a remediate-all see remote desktop where it really is.
                self.assertEqual(endpoint.observe().rdp_port, 3389)
                before = len(machine.changes())
                with self.assertRaisesRegex(RemediationError, "仍在 3389 端口监听"):
                    endpoint.block_dangerous_ports()
                self.assertEqual(len(machine.changes()), before)

    def test_a_moved_registry_value_alone_does_not_unlock_blocking_3389(self) -> None:
        machine = at_target(FakeMachine())
        machine.listening = [3389]
        with self.assertRaisesRegex(RemediationError, "仍在 3389 端口监听"):
            make_endpoint(machine)[0].block_dangerous_ports()
        self.assertEqual(machine.changes(), [])
        # Nor does a stopped service whose next start is on 3389.
        machine = FakeMachine()
        machine.listening = []
        with self.assertRaisesRegex(RemediationError, "仍在 3389 端口监听"):
            make_endpoint(machine)[0].block_dangerous_ports()

    def test_the_move_is_confirmed_by_the_listener_on_the_new_port(self) -> None:
        machine = FakeMachine()
        outcome = make_endpoint(machine)[0].fix_remote_port()
        [restart] = [op for op in machine.operations if op[0] == RESTART_RDP_SCRIPT]
        self.assertEqual(restart[1], {"port": 33899, "waitSeconds": windows.LISTENER_WAIT_SECONDS})
        self.assertEqual(outcome.observation.rdp_listening, (33899,))
        # A registry already at 33899 while the service still listens on 3389 (an earlier
        # restart that failed) is moved for real, and 3389 is where it goes back to.
        machine = at_target(FakeMachine())
        machine.listening = [3389]
        machine.restart_failures = ["拒绝访问。"]
        with self.assertRaisesRegex(RemediationError, "已将端口恢复为 3389"):
            make_endpoint(machine)[0].fix_remote_port()


class RemoteDesktopOffTest(unittest.TestCase):
    """Where remote desktop cannot be used, the item does not apply and no port is opened."""

    CASES = (
        # (registry values, the service exists, what it says)
        ({(HKLM, TS_KEY, "fDenyTSConnections"): 1}, True, windows.REMOTE_OFF),
        ({(HKLM, TS_POLICY_KEY, "fDenyTSConnections"): 1}, True, windows.REMOTE_OFF_BY_POLICY),
        # The policy's "allow" wins over the system's setting.
        ({(HKLM, TS_KEY, "fDenyTSConnections"): 1,
          (HKLM, TS_POLICY_KEY, "fDenyTSConnections"): 0}, True, None),
        ({(HKLM, windows.EDITION_KEY, "EditionID"): "CoreSingleLanguage"}, True,
         windows.REMOTE_NO_HOST),
        ({(HKLM, windows.EDITION_KEY, "EditionID"): "Professional"}, True, None),
        ({}, False, windows.REMOTE_NO_SERVICE),
        ({(HKLM, TS_KEY, "fDenyTSConnections"): 0}, True, None),
    )

    def machine(self, values: Dict[Any, Any], service: bool) -> FakeMachine:
        machine = FakeMachine()
        machine.profiles = dict(ALL_ON)
        machine.values.update(values)
        machine.rdp_service = service
        return machine

    def test_the_item_says_why_it_does_not_apply_and_nothing_is_opened(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        for values, service, reason in self.CASES:
            with self.subTest(values=values, service=service):
                machine = self.machine(values, service)
                if reason is not None:
                    machine.listening = []
                endpoint = make_endpoint(machine)[0]
                self.assertEqual(endpoint.observe().remote_unavailable, reason)
                with Store.open(tempfile.mkdtemp(dir=temp.name), TICKING_CLOCK) as store:
                    state = execute(parse_request(["inspect_state"]), endpoint, store)
                    if reason is None:
                        self.assertNotIn("remoteDesktopNotApplicable", state)
                        continue
                    self.assertEqual(state["remoteDesktopNotApplicable"],
                                     reason + "远程端口整改不适用。")
                    state = execute(parse_request(["fix_remote_port"]), endpoint, store)
                self.assertEqual(machine.changes(), [])
                self.assertEqual(state["logs"][0]["status"], "success")
                self.assertEqual(state["logs"][0]["message"],
                                 windows.MESSAGE_REMOTE_NOT_APPLICABLE % reason)

    def test_ports_are_blocked_when_nothing_listens_for_remote_desktop(self) -> None:
        machine = self.machine({(HKLM, TS_KEY, "fDenyTSConnections"): 1}, True)
        machine.listening = []
        outcome = make_endpoint(machine)[0].block_dangerous_ports()
        self.assertTrue(outcome.observation.blocked[3389])
        # Switched off in the settings but still listening: the live listener counts.
        machine = self.machine({(HKLM, TS_KEY, "fDenyTSConnections"): 1}, True)
        with self.assertRaisesRegex(RemediationError, "仍在 3389 端口监听"):
            make_endpoint(machine)[0].block_dangerous_ports()


class LocalRulesPolicyTest(unittest.TestCase):
    def test_rules_are_not_written_where_group_policy_ignores_them(self) -> None:
        for action, reason in (
            (lambda e: e.block_dangerous_ports(), "^无法封禁高危端口：组策略设置了“应用本地防火墙规则: 否”"),
            (lambda e: e.fix_remote_port(), "^无法放行远程桌面 33899 端口：组策略设置了“应用本地防火墙规则: 否”"),
        ):
            with self.subTest(reason=reason):
                machine = FakeMachine()
                machine.values[(HKLM, RDP_KEY, "PortNumber")] = 33899
                machine.allow_local_rules = "False"
                with self.assertRaisesRegex(RemediationError, reason):
                    action(make_endpoint(machine)[0])
                self.assertEqual(machine.changes(), [])

    def test_a_bypassing_allow_rule_is_named_when_ports_stay_open(self) -> None:
        machine = FakeMachine()
        machine.profiles = dict(ALL_ON)
        machine.values[(HKLM, RDP_KEY, "PortNumber")] = 33899
        machine.rules = [rule("IPsec-Admin", ["445"], overrideBlockRules=["True"])]
        with self.assertRaisesRegex(RemediationError,
                                    "端口 445 仍未封禁。放行规则 IPsec-Admin 设置了“替代阻止规则”"):
            make_endpoint(machine)[0].block_dangerous_ports()


class PowerShellStartsTest(unittest.TestCase):
    def test_one_start_per_reading_each_bounded(self) -> None:
        machine = FakeMachine()
        machine.install(HUORONG)
        endpoint = make_endpoint(machine)[0]
        seen = endpoint.observe()
        self.assertEqual(machine.starts(), 1)
        self.assertEqual(machine.timeouts, [windows.READ_SECONDS])
        self.assertTrue(seen.installed["huorong"])
        [(_, params)] = machine.operations
        self.assertEqual(params, {"paths": [program_path(HUORONG)]})

    def test_remediations_read_products_once(self) -> None:
        # (arrange, remediation, PowerShell starts)
        for arrange, action, starts in (
            (lambda m: m, lambda e: e.fix_remote_port(), 5),
            (at_target, lambda e: e.fix_remote_port(), 1),
            (lambda m: m, lambda e: e.enable_firewall(), 3),
            (at_target, lambda e: e.block_dangerous_ports(), 3),
        ):
            with self.subTest(starts=starts):
                machine = arrange(FakeMachine())
                machine.install(QIHOO, (HKLM, VIEW_32))
                outcome = action(make_endpoint(machine)[0])
                self.assertEqual(machine.starts(), starts)
                reads = [op[1] for op in machine.operations if op[0] == READ_MACHINE_SCRIPT]
                self.assertEqual([r["paths"] for r in reads],
                                 [[program_path(QIHOO)]] + [[]] * (len(reads) - 1))
                self.assertTrue(outcome.observation.installed["360"])


class InstallTest(unittest.TestCase):
    def test_the_installer_is_locked_before_its_check_and_until_it_has_started(self) -> None:
        machine = FakeMachine()
        installer = FakeInstaller(machine, vendor_signature(QIHOO), registers=QIHOO)
        endpoint, _, temp_root = make_endpoint(machine, installer)
        outcome = endpoint.install_security_software(QIHOO)
        path = installer.downloaded
        workdir = os.path.dirname(path)
        self.assertEqual(os.path.dirname(workdir), temp_root)
        # After the wait come the checks that the product is there.
        self.assertEqual(
            installer.names()[:8],
            ["check", "private_dir", "download", "lock", "check", "start", "unlock", "wait"],
        )
        self.assertEqual(installer.events[1], ("private_dir", workdir))
        self.assertEqual(installer.events[4], ("check", path))
        self.assertEqual(installer.events[5], ("start", path))
        self.assertEqual(os.path.basename(path), QIHOO.installer_name)
        self.assertEqual(os.listdir(temp_root), [], "the download is cleaned up")
        self.assertEqual(outcome.message, "360 安全卫士 安装流程已执行完成。")
        self.assertTrue(outcome.observation.installed["360"])

    def test_an_installer_that_fails_its_checks_is_never_run(self) -> None:
        pin = HUORONG.signers[0]
        cases = (
            (Signature("NotSigned", ""), None, "数字签名无效（状态: NotSigned）"),
            (vendor_signature(HUORONG, "HashMismatch"), None, "数字签名无效（状态: HashMismatch）"),
            (Signature("Valid", "Evil Corp", pin.issuer, "EF" * 20), None,
             "签名者“Evil Corp”.*不是其官方发行方的证书"),
            # The vendor's name on a certificate from another issuer: a name alone is not enough.
            (Signature("Valid", pin.subject, "Cheap Names CA", "EF" * 20), None,
             "颁发者“Cheap Names CA”.*不是其官方发行方"),
            (vendor_signature(QIHOO), None, "不是其官方发行方"),
            (vendor_signature(HUORONG), "证书验证失败", "下载 火绒安全软件 安装包失败: 证书验证失败"),
        )
        for signature, download_error, reason in cases:
            with self.subTest(signature=signature, download_error=download_error):
                machine = FakeMachine()
                installer = FakeInstaller(machine, signature)
                installer.download_error = download_error
                endpoint, _, temp_root = make_endpoint(machine, installer)
                with self.assertRaisesRegex(RemediationError, reason):
                    endpoint.install_security_software(HUORONG)
                self.assertNotIn("start", installer.names())
                self.assertEqual(installer.locked, None)
                self.assertEqual(os.listdir(temp_root), [])

    def test_signers_are_pinned_by_thumbprint_or_by_subject_and_issuer(self) -> None:
        by_thumbprint = catalog.SignerPin(thumbprint="ab cd" + "00" * 18)
        by_names = catalog.SignerPin("Vendor Ltd.", "Vendor CA")
        thumbprint = "ABCD" + "00" * 18
        cases = (
            (by_thumbprint, Signature("Valid", "Anyone", "Any CA", thumbprint), True),
            (by_thumbprint, Signature("Valid", "Vendor Ltd.", "Vendor CA", "EE" * 20), False),
            (by_names, Signature("Valid", "Vendor Ltd.", "Vendor CA", "EE" * 20), True),
            (by_names, Signature("Valid", "Vendor Ltd.", "Other CA", "EE" * 20), False),
            (by_names, Signature("Valid", "Vendor Ltd", "Vendor CA", "EE" * 20), False),
            (catalog.SignerPin("Vendor Ltd."), Signature("Valid", "Vendor Ltd.", "", ""), False),
        )
        for pin, signature, matches in cases:
            with self.subTest(pin=pin, signature=signature):
                self.assertEqual(pin.matches(signature), matches)
        for product in catalog.PRODUCTS:
            for pin in product.signers:
                self.assertTrue(pin.thumbprint or (pin.subject and pin.issuer), product)
            self.assertTrue(product.executables, product)

    def test_an_installer_still_running_at_its_bound_is_ended_and_reported(self) -> None:
        from ardentis_service.deadline import Deadline

        # (remaining command time, the installer's wait)
        for remaining, bound in ((None, windows.INSTALL_LIMIT_SECONDS), (300.0, 255.0)):
            with self.subTest(remaining=remaining):
                machine = FakeMachine()
                installer = FakeInstaller(machine, vendor_signature(HUORONG))
                installer.exit_code = None
                endpoint, _, temp_root = make_endpoint(machine, installer)
                if remaining is not None:
                    endpoint.deadline = Deadline(remaining, 900.0, lambda: 0.0)
                with self.assertRaisesRegex(RemediationError,
                                            "安装程序在 .*内未结束，已将其及其启动的进程全部终止"):
                    endpoint.install_security_software(HUORONG)
                self.assertEqual(installer.events[-3:], [("wait", bound), ("kill",), ("close",)])
                self.assertEqual(os.listdir(temp_root), [])

        machine = FakeMachine()
        installer = FakeInstaller(machine, vendor_signature(HUORONG))
        endpoint = make_endpoint(machine, installer)[0]
        endpoint.deadline = Deadline(30.0, 900.0, lambda: 0.0)
        with self.assertRaisesRegex(RemediationError, "剩余时间不足"):
            endpoint.install_security_software(HUORONG)
        self.assertEqual(installer.events, [])

    def test_an_installer_that_leaves_no_product_behind_is_a_failure(self) -> None:
        machine = FakeMachine()
        installer = FakeInstaller(machine, vendor_signature(HUORONG))
        installer.exit_code = 0
        endpoint, sleeps, temp_root = make_endpoint(machine, installer)
        with self.assertRaisesRegex(RemediationError, "退出码 0.*未检测到该软件已安装，其余安装进程已终止"):
            endpoint.install_security_software(HUORONG)
        # The whole install, waiting for the registration included, keeps to one bound; a
        # second stage still running then is ended with the rest of the tree.
        self.assertEqual(sum(sleeps), windows.INSTALL_LIMIT_SECONDS)
        self.assertEqual(installer.names()[-2:], ["kill", "close"])
        self.assertEqual(os.listdir(temp_root), [])

    def test_a_cancel_or_an_error_exit_code_is_not_waited_out(self) -> None:
        # (exit code, registered meanwhile, failure or None)
        cases = (
            (1223, False, "安装已被取消（安装程序退出码 1223）"),
            (1602, False, "安装已被取消（安装程序退出码 1602）"),
            (1603, False, "安装程序以退出码 1603 结束，未检测到该软件已安装"),
            (2, False, "安装程序以退出码 2 结束"),
            (1603, True, None),
            (3010, True, None),
        )
        for code, registers, failure in cases:
            with self.subTest(code=code, registers=registers):
                machine = FakeMachine()
                installer = FakeInstaller(machine, vendor_signature(HUORONG),
                                          registers=HUORONG if registers else None)
                installer.exit_code = code
                endpoint, sleeps, temp_root = make_endpoint(machine, installer)
                if failure is None:
                    endpoint.install_security_software(HUORONG)
                else:
                    with self.assertRaisesRegex(RemediationError, failure):
                        endpoint.install_security_software(HUORONG)
                self.assertEqual(sleeps, [])
                self.assertNotIn("kill", installer.names())
                self.assertIn("close", installer.names())
                self.assertEqual(os.listdir(temp_root), [])

    def test_no_installer_runs_in_a_session_without_a_desktop(self) -> None:
        machine = FakeMachine()
        installer = FakeInstaller(machine, vendor_signature(HUORONG), registers=HUORONG)
        endpoint = make_endpoint(machine, installer, desktop=False)[0]
        with self.assertRaisesRegex(RemediationError,
                                    "^安全软件安装需要在已登录用户的桌面上进行.*火绒安全软件"):
            endpoint.install_security_software(HUORONG)
        self.assertEqual(installer.names(), ["check"])
        # What is installed already is said so, desktop or not.
        machine.install(HUORONG)
        self.assertIn("已安装", endpoint.install_security_software(HUORONG).message)

    def test_an_installed_product_is_not_downloaded_again(self) -> None:
        machine = FakeMachine()
        machine.install(HUORONG)
        installer = FakeInstaller(machine, vendor_signature(HUORONG))
        outcome = make_endpoint(machine, installer)[0].install_security_software(HUORONG)
        self.assertEqual(installer.names(), ["check"])
        self.assertEqual(outcome.message, "火绒安全软件 已安装，无需重复安装。")


class ServiceWithWindowsTest(unittest.TestCase):
    """The driver behind the command layer: what reaches the log and the reply."""

    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.store = Store.open(temp.name, TICKING_CLOCK)
        self.addCleanup(self.store.close)

    def run_command(self, endpoint: WindowsEndpoint, *args: str) -> Any:
        return execute(parse_request(list(args)), endpoint, self.store)

    def test_a_refused_remediation_is_logged_as_an_error_with_its_reason(self) -> None:
        machine = FakeMachine()
        endpoint = make_endpoint(machine)[0]
        with self.assertRaises(RemediationError) as raised:
            self.run_command(endpoint, "block_dangerous_ports")
        logs = self.run_command(endpoint, "list_logs")
        self.assertEqual(len(logs), 3)
        self.assertEqual((logs[0]["category"], logs[0]["status"], logs[0]["message"]),
                         ("危险端口封禁", "error", raised.exception.reason))
        self.assertEqual((logs[1]["category"], logs[1]["status"]), ("危险端口封禁", "info"))

    def test_what_the_reading_could_not_see_goes_on_the_cards_not_into_a_failure(self) -> None:
        machine = FakeMachine()
        machine.allow_inbound = {"Domain": "False"}
        machine.extra = {"readErrors": [
            {"part": "profiles", "target": "", "reason": "拒绝访问。", "refused": True}]}
        state = self.run_command(make_endpoint(machine)[0], "inspect_state")
        self.assertEqual(state["readingNotes"], [
            {"item": "firewall", "text": "需要管理员权限读取防火墙配置文件"},
            {"item": "ports", "text": "需要管理员权限读取防火墙配置文件"},
            {"item": "remote", "text": "需要管理员权限读取防火墙配置文件"},
            {"item": "ports", "text": "防火墙在专用配置文件上未开启，该配置文件上的封禁规则不起作用"},
            {"item": "remote",
             "text": "防火墙的域配置文件设置了“阻止所有传入连接”（AllowInboundRules 为 False），"
                     "任何放行规则在该配置文件上都不会生效"},
        ])
        machine = FakeMachine()
        machine.profiles = dict(ALL_ON)
        self.assertNotIn("readingNotes", self.run_command(make_endpoint(machine)[0], "inspect_state"))

    def test_each_remediation_can_be_undone_in_turn_and_the_machine_is_as_before(self) -> None:
        machine = FakeMachine()  # 3389, no rules of ours, the private profile off
        endpoint = make_endpoint(machine)[0]
        before = (machine.port(), dict(machine.profiles), list(machine.rules))

        def success(*args: str) -> str:
            return self.run_command(endpoint, *args)["logs"][0]["id"]

        remote, firewall, blocking = (
            success("fix_remote_port"), success("enable_firewall"), success("block_dangerous_ports")
        )
        undo_args = lambda entry: ("undo_remediation", json.dumps({"entry": entry}))  # noqa: E731
        with self.assertRaisesRegex(RemediationError, "请先撤销封禁高危端口的整改（条目 %s）" % blocking):
            self.run_command(endpoint, *undo_args(remote))
        for entry in (blocking, firewall, remote):
            self.run_command(endpoint, *undo_args(entry))
        self.assertEqual((machine.port(), machine.profiles, machine.rules), before)

    def test_install_reports_the_machine_and_stamps_the_product(self) -> None:
        machine = FakeMachine()
        installer = FakeInstaller(machine, vendor_signature(HUORONG), registers=HUORONG)
        state = self.run_command(make_endpoint(machine, installer)[0],
                                 "install_security_software", "huorong")
        self.assertEqual(state["terminalName"], "WS-0042")
        huorong, qihoo = state["softwares"]
        self.assertTrue(huorong["installed"])
        self.assertIsNotNone(huorong["lastActionAt"])
        self.assertEqual((qihoo["installed"], qihoo["lastActionAt"]), (False, None))
        self.assertEqual(state["logs"][0]["message"], "火绒安全软件 安装流程已执行完成。")
        self.assertGreaterEqual(state["lastScanAt"], state["logs"][0]["timestamp"])


class InterruptedMoveTest(unittest.TestCase):
    """A cancel or a kill while remote desktop restarts on its new port."""

    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.store = Store.open(temp.name, TICKING_CLOCK)
        self.addCleanup(self.store.close)

    def test_a_cancel_during_the_restart_waits_for_the_restart_to_end(self) -> None:
        machine = at_target(FakeMachine())
        machine.values[(HKLM, RDP_KEY, "PortNumber")] = 3389
        cancellation = Cancellation()
        events: List[str] = []

        def restart() -> None:
            events.append("restart begun")
            cancellation.on_signal(2, None)  # deferred: only noted
            time.sleep(0.3)  # several of the waiting thread's looks at the cancel
            events.append("restart ended")

        machine.during_restart = restart
        endpoint, _, root = make_endpoint(machine)
        try:
            execute(parse_request(["fix_remote_port"]), endpoint, self.store, None, cancellation)
            events.append("answered")
        except KeyboardInterrupt:
            events.append("cancelled")
        self.assertEqual(events[:2], ["restart begun", "restart ended"])
        self.assertEqual((machine.rdp_state, machine.port()), ("Running", 33899))
        self.assertFalse(os.path.exists(os.path.join(root, windows.MOVE_MARKER)))

    def test_the_next_command_that_may_write_starts_a_service_left_stopped(self) -> None:
        # (service state left behind, the port in the registry, the port afterwards, logged)
        cases = (
            ("Stopped", 33899, 3389, "success"),
            ("Stopped", 3389, 3389, "success"),
            ("Running", 33899, 33899, None),
        )
        for state, configured, port, logged in cases:
            with self.subTest(state=state, configured=configured):
                machine = FakeMachine()
                machine.values[(HKLM, RDP_KEY, "PortNumber")] = configured
                machine.rdp_state = state
                endpoint, _, root = make_endpoint(machine)
                with open(os.path.join(root, windows.MOVE_MARKER), "w") as out:
                    json.dump({"old": 3389, "target": 33899}, out)
                execute(parse_request(["enable_firewall"]), endpoint, self.store)
                self.assertEqual((machine.port(), machine.rdp_state), (port, "Running"))
                self.assertFalse(os.path.exists(os.path.join(root, windows.MOVE_MARKER)))
                recovered = self.recovered()
                if logged is None:
                    self.assertEqual(recovered, [])
                    continue
                self.assertEqual(recovered, [
                    (logged, windows.MESSAGE_MOVE_RECOVERED % (configured, 3389, 3389))])
                # Nothing is left to put right: the next command does nothing of the kind.
                execute(parse_request(["enable_firewall"]), endpoint, self.store)
                self.assertEqual(self.recovered(), recovered)
                self.setUp()  # the next case starts from a log of its own

    def recovered(self) -> List[Tuple[str, str]]:
        return [(entry["status"], entry["message"]) for entry in self.store_logs()
                if entry["message"].startswith("上次远程端口整改")]

    def store_logs(self) -> List[Any]:
        with self.store.read() as tx:
            return tx.logs()


def completed(code: int, stdout: bytes, stderr: bytes = b"") -> Any:
    return subprocess.CompletedProcess([], code, stdout, stderr)


SESSION_PREFIX = "try { Microsoft.PowerShell.Utility\\Invoke-Expression ('"


def decode_session_line(line: str) -> Tuple[str, Dict[str, Any], int]:
    """What one line of a session asks PowerShell to run: the body, its parameters, its number
    (the inverse of windows.session_line, as PowerShell itself reads the line)."""
    assert line.startswith(SESSION_PREFIX), line[:80]
    quoted = line[len(SESSION_PREFIX):].rpartition("' -replace '")[0]
    script = quoted.replace("''", "'").replace(LINE_END_TOKEN, "\n")
    found = re.search(r"\$params = '(.*)' \| Microsoft", script)
    assert found is not None
    params = json.loads(found.group(1).replace("''", "'"))
    body = script.split("    $result = & {\n", 1)[1].rsplit("\n    }\n    if ($null", 1)[0]
    number = re.search(r"ARDENTIS-END:(\d+):", script)
    assert number is not None
    return body, params, int(number.group(1))


class FakeSessionProcess:
    """A PowerShell session as the runner sees it: standard input taken line by line, each
    script answered by `respond(body, params)` with (output lines, standard error, status), the
    status 0 or 1, "hang" (no answer at all) or "exit" (the process ends, its answer cut)."""

    def __init__(self, respond: Callable[[str, Dict[str, Any]], Tuple[List[bytes], bytes, Any]]
                 ) -> None:
        out_read, self._out = os.pipe()
        err_read, self._err = os.pipe()
        self.stdout = os.fdopen(out_read, "rb")
        self.stderr = os.fdopen(err_read, "rb")
        self.stdin = self
        self.returncode: Optional[int] = None
        self.lines: List[str] = []
        self._pending = ""
        self._respond = respond
        self._hanging = False

    def write(self, data: bytes) -> int:
        self._pending += data.decode("ascii")
        while "\n" in self._pending:
            line, _, self._pending = self._pending.partition("\n")
            self._line(line)
        return len(data)

    def flush(self) -> None:
        pass

    def _line(self, line: str) -> None:
        self.lines.append(line)
        if self.returncode is not None or not line.startswith(SESSION_PREFIX):
            return  # the module path, a prelude
        body, params, number = decode_session_line(line)
        out, err, status = self._respond(body, params)
        if err:
            os.write(self._err, err)
        for text in out:
            os.write(self._out, text + b"\r\n")
        self._hanging = status == "hang"
        if status == "exit":
            self._end(3)
        elif not self._hanging:
            os.write(self._out, b"ARDENTIS-END:%d:%d\r\n" % (number, status))

    def _end(self, code: int) -> None:
        if self.returncode is None:
            self.returncode = code
            os.close(self._out)
            os.close(self._err)

    def close(self) -> None:  # its standard input: a script still running keeps it alive
        if not self._hanging:
            self._end(0)

    def poll(self) -> Optional[int]:
        return self.returncode

    def wait(self, timeout: Optional[float] = None) -> int:
        if self.returncode is None:
            raise subprocess.TimeoutExpired("powershell", timeout or 0)
        return self.returncode

    def kill(self) -> None:
        self._end(-9)


def answering(machine: Any) -> Callable[[str, Dict[str, Any]], Tuple[List[bytes], bytes, Any]]:
    """A session's answers from a fake machine's own scripts."""

    def respond(body: str, params: Dict[str, Any]) -> Tuple[List[bytes], bytes, Any]:
        try:
            value = machine.powershell(body, params)
        except PowerShellError as error:
            value, status = {"ardentisError": error.reason, "errorId": "", "languageMode": ""}, 1
        else:
            status = 0
        if value is None:
            return [], b"", status
        return [b"ARDENTIS-RESULT:" + json.dumps(value, ensure_ascii=True).encode()], b"", status

    return respond


def session_on(respond: Any) -> Tuple[windows.PowerShell, List[Tuple[Any, Any]]]:
    """A runner whose sessions are FakeSessionProcesses; the starts, each (argv, options)."""
    started: List[Tuple[Any, Any]] = []

    def popen(argv: List[str], **options: Any) -> Any:
        if isinstance(respond, BaseException):
            raise respond
        started.append((argv, options))
        process = FakeSessionProcess(respond)
        started[-1] = (argv, dict(options, process=process))
        return process

    runner = windows.PowerShell(POWERSHELL, {"PATH": "x"}, popen=popen, timeout=5,
                               stderr_encoding="cp936")
    return runner, started


def session_endpoint(machine: FakeMachine, installer: FakeInstaller
                     ) -> Tuple[WindowsEndpoint, windows.PowerShell]:
    """An endpoint as on a real machine: every script, the download's and the signature
    checks' included, through one runner, whose sessions answer from the fake machine."""
    machine_answers = answering(machine)

    def result(value: Any) -> Tuple[List[bytes], bytes, Any]:
        return [b"ARDENTIS-RESULT:" + json.dumps(value, ensure_ascii=True).encode()], b"", 0

    def respond(body: str, params: Dict[str, Any]) -> Tuple[List[bytes], bytes, Any]:
        if body == windows.DOWNLOAD_SCRIPT:
            try:
                installer.download(params["url"], params["path"], params["seconds"])
            except ServiceError as error:
                return result({"state": "Error", "reason": error.reason})
            return result({"state": "Transferred"})
        if body == windows.AUTHENTICODE_SCRIPT:
            return result({"signatures": [
                {"status": s.status, "subject": distinguished(s.signer) if s.signer else "",
                 "issuer": distinguished(s.issuer) if s.issuer else "",
                 "thumbprint": s.thumbprint} for s in installer.check(params["paths"])]})
        return machine_answers(body, params)

    runner, _ = session_on(respond)
    endpoint = make_endpoint(machine, installer, powershell=runner,
                             download=windows.SystemDownload(runner),
                             check_signatures=windows.AuthenticodeCheck(runner))[0]
    return endpoint, runner


class PowerShellRunnerTest(unittest.TestCase):
    def test_each_command_starts_powershell_once(self) -> None:
        # remediate-all's steps on one machine, each its own command (its own process).
        machine = FakeMachine()
        machine.install(QIHOO)
        installer = FakeInstaller(machine, vendor_signature(HUORONG), registers=HUORONG)
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        store = Store.open(temp.name, TICKING_CLOCK)
        self.addCleanup(store.close)
        state: Dict[str, Any] = {}
        for command in (["inspect_state"], ["fix_remote_port"], ["enable_firewall"],
                        ["block_dangerous_ports"], ["install_security_software", "huorong"]):
            with self.subTest(command=command):
                endpoint, runner = session_endpoint(machine, installer)
                self.addCleanup(runner.close)
                state = execute(parse_request(command), endpoint, store)
                self.assertEqual(runner.starts, 1)
        self.assertTrue(all(state["compliance"][item]["met"]
                            for item in ("remote", "firewall", "ports")))
        self.assertTrue(state["compliance"]["software"]["huorong"]["met"])


    def test_values_travel_as_quoted_json_never_as_code(self) -> None:
        seen: List[Any] = []
        runner, started = session_on(lambda body, params: (seen.append(params), [], b"", 0)[1:])
        self.addCleanup(runner.close)
        hostile = "x'; Remove-Item C:\\ -Recurse; $(calc) \"`n 火"
        self.assertIsNone(runner(ENSURE_RULES_SCRIPT, {"rules": [{"name": hostile}]}))
        self.assertEqual(seen, [{"rules": [{"name": hostile}]}])
        [(argv, options)] = started
        self.assertEqual(argv, [POWERSHELL, "-NoProfile", "-NonInteractive", "-Command", "-"])
        # Inside the line the value is JSON in a quoted text, read back as it was sent.
        line = options["process"].lines[-1]
        self.assertTrue(line.isascii())
        self.assertEqual(decode_session_line(line)[1], {"rules": [{"name": hostile}]})
        self.assertIs(options["stdin"], subprocess.PIPE)
        self.assertNotIn("shell", options)
        # The system's modules alone before anything else runs.
        self.assertEqual(options["process"].lines[0],
                         "$env:PSModulePath = $env:%s" % windows.MODULES_VARIABLE)

    def test_every_script_of_a_command_runs_in_one_session(self) -> None:
        machine = FakeMachine()
        runner, started = session_on(answering(machine))
        self.addCleanup(runner.close)
        endpoint = make_endpoint(machine, powershell=runner)[0]
        endpoint.fix_remote_port()
        self.assertEqual((len(started), runner.starts), (1, 1))
        self.assertEqual(len(started[0][1]["process"].lines), 1 + machine.starts())

    def test_scripts_hold_no_double_quotes_and_are_ascii(self) -> None:
        for body in (READ_MACHINE_SCRIPT, *CHANGING_SCRIPTS, windows.AUTHENTICODE_SCRIPT,
                     windows.DOWNLOAD_SCRIPT, windows.READ_LISTENER_SCRIPT):
            self.assertNotIn('"', windows.wrap_script(body))
            self.assertTrue(body.isascii())
        with self.assertRaises(ValueError):
            windows.session_line("'火'", {}, 1)

    def test_output_is_read_as_json_and_failures_become_reasons(self) -> None:
        denied = (b'ARDENTIS-RESULT:{"ardentisError":"\\u62d2\\u7edd\\u3002 ",'
                  b'"errorId":"PermissionDenied","languageMode":"ConstrainedLanguage"}')
        refused = (b'ARDENTIS-RESULT:{"ardentisError":"Cannot invoke method.",'
                   b'"errorId":"MethodInvocationNotSupportedInConstrainedLanguage",'
                   b'"languageMode":"ConstrainedLanguage"}')
        # (output lines, standard error, status; the value, or the error's pattern)
        cases = (
            ([b"WARNING: waiting", b'ARDENTIS-RESULT:{"a":"\\u706b","n":[1]}'], b"", 0,
             {"a": "火", "n": [1]}, None),
            # pwsh writes terminal codes before a line.
            ([b'\x1b[?1h\x1b[?1lARDENTIS-RESULT:{"a":1}'], b"", 0, {"a": 1}, None),
            ([b"WARNING: waiting for the service"], b"", 0, None, None),
            ([denied], b"", 1, None, "^拒绝。$"),
            # What the language mode refused says which mode that was.
            ([refused], b"", 1, None,
             "^Cannot invoke method.（PowerShell 语言模式: ConstrainedLanguage）$"),
            ([], b"boom", 1, None, "PowerShell 脚本失败: boom"),
            # Standard error comes in the console's OEM code page (936 on a Chinese machine).
            ([], "拒绝访问。".encode("cp936"), "exit", None, "^PowerShell 退出码 3: 拒绝访问。$"),
            ([b'ARDENTIS-RESULT:{"a":'], b"", "exit", None, "^PowerShell 退出码 3: ARDENTIS"),
            ([b"ARDENTIS-RESULT:{not json"], b"", 0, None, "输出无法解析"),
            # Markers count at the start of a line only, never inside a value.
            ([b'ARDENTIS-RESULT:{"name":"ARDENTIS-END:1:0"}', b"WARNING: ARDENTIS-RESULT:1"],
             b"", 0, {"name": "ARDENTIS-END:1:0"}, None),
        )
        for out, err, status, value, error in cases:
            with self.subTest(out=out, err=err, status=status):
                runner, _ = session_on(lambda body, params: (out, err, status))
                self.addCleanup(runner.close)
                if error is None:
                    self.assertEqual(runner(READ_MACHINE_SCRIPT), value)
                else:
                    with self.assertRaisesRegex(PowerShellError, error):
                        runner(READ_MACHINE_SCRIPT)
        with self.assertRaisesRegex(PowerShellError, "无法启动 PowerShell"):
            session_on(FileNotFoundError(2, "No such file"))[0](READ_MACHINE_SCRIPT)

    def test_a_script_past_its_bound_or_cut_off_ends_the_session_and_the_next_starts_one(
        self,
    ) -> None:
        answers = iter([([], b"", "hang"), ([b"ARDENTIS-RESULT:1"], b"", 0),
                        ([], b"", "exit"), ([b"ARDENTIS-RESULT:2"], b"", 0),
                        ([b"ARDENTIS-RESULT:3"], b"", 0)])
        runner, started = session_on(lambda body, params: next(answers))
        self.addCleanup(runner.close)
        began = time.monotonic()
        with self.assertRaisesRegex(PowerShellError, "^PowerShell 在 0 秒内未完成，已终止$"):
            runner("Start-Sleep -Seconds 600", {}, 0.2)
        self.assertLess(time.monotonic() - began, 3)
        self.assertEqual(started[0][1]["process"].returncode, -9)
        self.assertEqual(runner("1"), 1)
        with self.assertRaisesRegex(PowerShellError, "^PowerShell 退出码 3"):
            runner("exit 3")
        self.assertEqual((runner("2"), runner("3")), (2, 3))
        self.assertEqual(runner.starts, 3)

    def test_signature_check_reads_status_signer_issuer_and_thumbprint(self) -> None:
        seen: List[Any] = []
        one = {"status": "Valid", "subject": "CN=V, O=V Ltd., C=CN", "issuer": "CN=CA",
               "thumbprint": "ab12"}
        paths = [r"C:\T\a b.exe", r"C:\P\x.exe"]
        # (what PowerShell printed, signatures read); a one-element array may come back bare,
        # and a file that could not be read has its own answer.
        cases = (
            ({"signatures": [one, {"status": "NotSigned"}]},
             [Signature("Valid", "V", "CA", "AB12"), Signature("NotSigned", "", "", "")]),
            ({"signatures": {"value": [one, one], "Count": 2}},
             [Signature("Valid", "V", "CA", "AB12")] * 2),
            ({"signatures": [{"status": "UnknownError", "reason": "拒绝访问。"}, one]},
             [Signature("UnknownError", "", "", ""), Signature("Valid", "V", "CA", "AB12")]),
        )
        for answer, signatures in cases:
            with self.subTest(answer=answer):
                def powershell(body: str, params: Any, timeout: float) -> Any:
                    seen.append((body, params))
                    return answer

                self.assertEqual(windows.AuthenticodeCheck(powershell)(paths), signatures)
        self.assertEqual(seen[0], (windows.AUTHENTICODE_SCRIPT, {"paths": paths}))
        self.assertEqual(windows.AuthenticodeCheck(lambda *a: {"signatures": one})(paths[:1]),
                         [Signature("Valid", "V", "CA", "AB12")])
        with self.assertRaisesRegex(PowerShellError, "没有返回结果"):
            windows.AuthenticodeCheck(lambda *a: {"signatures": [one]})(paths)
        self.assertEqual(windows.AuthenticodeCheck(lambda *a: 1 / 0)([]), [])

    def test_certificate_names_are_read_as_windows_shows_them(self) -> None:
        cases = (
            ("CN=Vendor CA, O=Vendor, C=US", "Vendor CA"),
            ('CN="Beijing Huorong Network Technology Co., Ltd.", O="Beijing Huorong Network '
             'Technology Co., Ltd.", L=Beijing, C=CN',
             "Beijing Huorong Network Technology Co., Ltd."),
            ('CN="Say ""Hi"", Ltd.", C=CN', 'Say "Hi", Ltd.'),
            ("OU=Unit, O=Org, C=CN", "Unit"),
            ("O=Org, C=CN", "Org"),
            ("E=ca@example.com, C=CN", "ca@example.com"),
            ("CN=北京火绒, C=CN", "北京火绒"),
        )
        for distinguished_name, simple in cases:
            with self.subTest(distinguished_name):
                self.assertEqual(windows.simple_name(distinguished_name), simple)

    def test_downloads_go_through_the_system_service_https_only(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        target = os.path.join(temp.name, "setup.exe")
        calls: List[Tuple[str, Any, float]] = []

        def powershell(answer: Any, size: int = 2) -> Callable[..., Any]:
            def run(body: str, params: Any, timeout: float) -> Any:
                calls.append((body, params, timeout))
                if answer.get("state") == "Transferred":
                    with open(params["path"], "wb") as out:
                        out.truncate(size)
                return answer
            return run

        url = "https://example.invalid/setup.exe"
        windows.SystemDownload(powershell({"state": "Transferred"}))(url, target, 125.6)
        [(body, params, timeout)] = calls
        self.assertEqual(body, windows.DOWNLOAD_SCRIPT)
        self.assertEqual(params, {"url": url, "path": target, "seconds": 125})
        self.assertGreater(timeout, 125)
        self.assertIn("-ProxyUsage SystemDefault", body)
        os.remove(target)
        for answer, seconds, reason in (
            ({"state": "Error", "reason": "无法解析服务器名称。"}, None, "^无法解析服务器名称。$"),
            ({"state": "Timeout"}, 30.0, "30 秒内未完成"),
            ({"state": "Cancelled"}, None, "Cancelled"),
            (None, None, "没有返回结果"),
        ):
            with self.subTest(answer=answer):
                download = windows.SystemDownload(powershell(answer or {}), limit=600.0)
                with self.assertRaisesRegex(ServiceError, reason):
                    download(url, target, seconds)
        with self.assertRaisesRegex(ServiceError, "超过"):
            windows.SystemDownload(powershell({"state": "Transferred"}, 2 ** 31 + 1))(url, target)
        self.assertFalse(os.path.exists(target))
        calls.clear()
        with self.assertRaisesRegex(ServiceError, "HTTPS"):
            windows.SystemDownload(powershell({}))("http://example.invalid/setup.exe", target)
        self.assertEqual(calls, [])
        for product in catalog.PRODUCTS:
            self.assertTrue(product.installer_url.startswith("https://"))

    def test_a_download_that_bits_would_never_run_fails_at_once(self) -> None:
        # An administrator's password typed on a standard user's desktop: the job belongs to
        # the administrator, who is not logged on, so BITS would keep it queued.
        calls: List[Any] = []
        download = windows.SystemDownload(lambda *args: calls.append(args),
                                         owner_absent=lambda: ("PC\\admin", "PC\\alice"))
        with self.assertRaises(ServiceError) as raised:
            download("https://example.invalid/setup.exe", "C:\\x\\setup.exe", 600)
        self.assertIn("以管理员账户“PC\\admin”运行，登录桌面的是“PC\\alice”", raised.exception.reason)
        self.assertEqual(calls, [])


class FakeWinreg:
    """The parts of winreg the registry adapter uses, with separate 64- and 32-bit views."""

    HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER = "HKLM-root", "HKCU-root"
    KEY_READ, KEY_SET_VALUE, KEY_WOW64_64KEY, KEY_WOW64_32KEY = 0x20019, 0x2, 0x100, 0x200
    REG_DWORD = 4

    class Key:
        def __init__(self, path: Tuple[str, ...], access: int) -> None:
            self.path, self.access = path, access

        def __enter__(self) -> "FakeWinreg.Key":
            return self

        def __exit__(self, *exc: object) -> None:
            pass

    def __init__(self, keys: Dict[Tuple[str, ...], Dict[str, Any]]) -> None:
        # key path (view, root, part, ...) -> values
        self.keys = keys
        self.writes: List[Tuple[Tuple[str, ...], str, int, Any, int]] = []

    def OpenKey(self, parent: Any, sub_key: str, reserved: int, access: int) -> "FakeWinreg.Key":
        if isinstance(parent, FakeWinreg.Key):
            path = parent.path + (sub_key,)
        else:
            view = "32" if access & self.KEY_WOW64_32KEY else "64"
            path = (view, parent, *sub_key.split("\\"))
        if path not in self.keys:
            raise FileNotFoundError(2, "not found")
        return FakeWinreg.Key(path, access)

    def EnumKey(self, key: "FakeWinreg.Key", index: int) -> str:
        children = sorted(
            p[-1] for p in self.keys if len(p) == len(key.path) + 1 and p[:-1] == key.path
        )
        if index >= len(children):
            raise OSError(259, "No more data is available")
        return children[index]

    def QueryValueEx(self, key: "FakeWinreg.Key", name: str) -> Tuple[Any, int]:
        if name not in self.keys[key.path]:
            raise FileNotFoundError(2, "not found")
        return self.keys[key.path][name], 1

    def SetValueEx(self, key: "FakeWinreg.Key", name: str, reserved: int, kind: int,
                   value: Any) -> None:
        self.writes.append((key.path, name, kind, value, key.access))


class RegistryAdapterTest(unittest.TestCase):
    def setUp(self) -> None:
        uninstall = ("SOFTWARE", "Microsoft", "Windows", "CurrentVersion", "Uninstall")
        rdp = tuple(RDP_KEY.split("\\"))
        self.winreg = FakeWinreg({
            ("64", "HKLM-root", *uninstall): {},
            ("64", "HKLM-root", *uninstall, "{A}"): {"DisplayName": "火绒安全软件"},
            ("64", "HKLM-root", *uninstall, "{B}"): {"Publisher": "no name"},
            ("32", "HKLM-root", *uninstall): {},
            ("32", "HKLM-root", *uninstall, "360Safe"): {"DisplayName": "360安全卫士"},
            ("64", "HKLM-root", *rdp): {"PortNumber": 3389},
        })
        self.registry = windows.WindowsRegistry(self.winreg)

    def test_each_view_lists_its_own_entries_and_skips_keys_without_the_value(self) -> None:
        read = self.registry.subkey_values
        self.assertEqual(read(HKLM, UNINSTALL_KEY, "DisplayName", VIEW_64), ["火绒安全软件"])
        self.assertEqual(read(HKLM, UNINSTALL_KEY, "DisplayName", VIEW_32), ["360安全卫士"])
        self.assertEqual(read(HKCU, UNINSTALL_KEY, "DisplayName"), [])

    def test_values_are_read_and_the_port_written_as_a_dword(self) -> None:
        self.assertEqual(self.registry.read_value(HKLM, RDP_KEY, "PortNumber"), 3389)
        self.assertIsNone(self.registry.read_value(HKLM, RDP_KEY, "Missing"))
        self.assertIsNone(self.registry.read_value(HKCU, RDP_KEY, "PortNumber"))
        self.registry.set_dword(HKLM, RDP_KEY, "PortNumber", 33899)
        [(path, name, kind, value, access)] = self.winreg.writes
        self.assertEqual((path[:2], name, kind, value), (("64", "HKLM-root"), "PortNumber",
                                                         FakeWinreg.REG_DWORD, 33899))
        self.assertTrue(access & FakeWinreg.KEY_SET_VALUE)


class InstallerRunTest(unittest.TestCase):
    def test_the_installer_starts_without_a_shell_in_its_own_folder(self) -> None:
        calls: List[Tuple[list, dict]] = []

        def popen(argv: list, **options: Any) -> Any:
            calls.append((argv, options))
            return subprocess.Popen(["sleep", "5"])

        path = r"C:\ProgramData\Ardentis\install-1\huorong setup.exe"
        process = windows.start_installer(path, r"C:\ProgramData\Ardentis\install-1", popen)
        [(argv, options)] = calls
        self.assertEqual(argv, [path])
        self.assertEqual(options["cwd"], r"C:\ProgramData\Ardentis\install-1")
        self.assertNotIn("shell", options)
        for stream in ("stdin", "stdout", "stderr"):
            self.assertIs(options[stream], subprocess.DEVNULL)
        # A real child: a wait past its bound answers None, and killing it ends it.
        self.assertIsNone(process.wait(0.05))
        process.kill()
        self.assertIsNotNone(process.wait(0))


    def test_at_the_bound_every_process_the_installer_started_is_ended(self) -> None:
        # The installer hands over to a second process of its own and waits; both go.
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        script = os.path.join(temp.name, "setup.sh")
        second = os.path.join(temp.name, "second.pid")
        with open(script, "w") as out:
            out.write("#!/bin/sh\nsleep 60 &\necho $! > %s\nwait\n" % second)
        os.chmod(script, 0o755)
        process = windows.start_installer(script, temp.name)
        for _ in range(500):
            if os.path.exists(second) and open(second).read().strip():
                break
            time.sleep(0.01)
        pid = int(open(second).read())
        self.assertIsNone(process.wait(0.05))
        process.kill()
        process.close()
        for _ in range(500):
            if not _running(pid):
                break
            time.sleep(0.01)
        self.assertFalse(_running(pid), "the installer's second process is still running")

    def test_on_windows_the_installer_runs_only_once_it_is_in_its_job(self) -> None:
        calls: List[Any] = []

        class Child:
            _handle = 77

            def poll(self) -> Optional[int]:
                return None

            def kill(self) -> None:
                calls.append("kill child")

            def wait(self, timeout: float) -> int:
                return 1

        class Jobs:
            def __init__(self, refuse: bool) -> None:
                self.refuse = refuse

            def create(self) -> str:
                calls.append("create")
                return "job"

            def assign(self, job: str, process: Any) -> None:
                calls.append(("assign", job, process._handle))
                if self.refuse:
                    raise OSError(5, "Access is denied")

            def resume(self, process: Any) -> None:
                calls.append("resume")

            def terminate(self, job: str) -> None:
                calls.append(("terminate", job))

            def close(self, job: str) -> None:
                calls.append(("close", job))

        def popen(argv: list, **options: Any) -> Child:
            calls.append(("popen", options["creationflags"]))
            return Child()

        for refuse, expected in (
            (False, [("popen", windows.CREATE_SUSPENDED), "create", ("assign", "job", 77),
                     "resume", ("terminate", "job"), "kill child", ("close", "job")]),
            # Where no job can be had, it still runs, and the installer itself is ended.
            (True, [("popen", windows.CREATE_SUSPENDED), "create", ("assign", "job", 77),
                    ("close", "job"), "resume", "kill child"]),
        ):
            with self.subTest(refuse=refuse):
                calls.clear()
                process = windows.start_installer(r"C:\P\setup.exe", r"C:\P", popen, Jobs(refuse))
                process.kill()
                process.close()
                self.assertEqual(calls, expected)


def _running(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie that init has not reaped yet is ended all the same.
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


if __name__ == "__main__":
    unittest.main()
