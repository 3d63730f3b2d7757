"""The driver's own PowerShell scripts, run by a real PowerShell (7, `pwsh`) against stand-in
NetSecurity, Authenticode and service cmdlets (tests/powershell/standins) that keep a pretend
firewall in a JSON file and note every call. What is checked end to end: that the scripts parse
and run, the order and parameters of the cmdlet calls, the JSON that comes back, and that a
module planted in the user's module path is never loaded.

Windows PowerShell 5.1 differs from PowerShell 7 where it matters here in the JSON of
one-element arrays (handled by the wrapper and the readers) and in the command line's quoting
(the scripts hold no double quotes); a real machine has to confirm those.
"""

from __future__ import annotations

import glob
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from typing import Any, Dict, List, Optional

from ardentis_service import catalog, windows, winsys
from ardentis_service.clock import Clock
from ardentis_service.winsys import PowerShellError, Signature

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "powershell", "standins")
PLANTED = os.path.join(HERE, "powershell", "planted")


def find_pwsh() -> Optional[str]:
    found = shutil.which("pwsh")
    if found:
        return found
    tool = os.path.join(os.path.expanduser("~"), ".dotnet", "tools", "pwsh")
    return tool if os.access(tool, os.X_OK) else None


PWSH = find_pwsh()
SKIP_REASON = (
    "pwsh not found: install it with "
    "`dotnet tool install --global PowerShell --version 7.6.9` (tools/setup.sh does)"
)


def rule(name: str, ports: List[str], action: str = "Allow", enabled: str = "True",
         profile: str = "Any", protocol: str = "TCP") -> Dict[str, Any]:
    return {"Name": name, "DisplayName": name, "Group": "", "Direction": "Inbound",
            "Action": action, "Enabled": enabled, "Profile": profile, "Protocol": protocol,
            "LocalPort": ports, "RemoteAddress": ["Any"]}


class Registry:
    def __init__(self, port: int) -> None:
        self.port = port
        self.writes: List[int] = []

    def read_value(self, hive: str, path: str, name: str, view: Any = None) -> Any:
        return self.port

    def set_dword(self, hive: str, path: str, name: str, value: int) -> None:
        self.writes.append(value)
        self.port = value

    def subkey_values(self, hive: str, path: str, name: str, view: Any = None) -> List[Any]:
        return []


def pshome_modules() -> str:
    """PowerShell's own modules (where the Utility cmdlets live), found without starting it:
    each start costs seconds."""
    assert PWSH is not None
    beside = os.path.join(os.path.dirname(os.path.realpath(PWSH)), "Modules")
    if os.path.isdir(beside):
        return beside
    # The .NET tool's launcher lives apart from the PowerShell it starts.
    store = os.path.join(os.path.dirname(PWSH), ".store", "powershell")
    found = sorted(glob.glob(os.path.join(store, "*", "powershell", "*", "tools", "*", "any",
                                          "*", "Modules")))
    if found:
        return found[-1]
    done = subprocess.run([PWSH, "-NoProfile", "-NonInteractive", "-Command", "$PSHOME"],
                          capture_output=True, check=True, timeout=120)
    return os.path.join(done.stdout.decode().strip(), "Modules")


@unittest.skipUnless(PWSH, SKIP_REASON)
class PowerShellScriptsTest(unittest.TestCase):
    pshome_modules = ""
    home = ""

    @classmethod
    def setUpClass(cls) -> None:
        cls.pshome_modules = pshome_modules()
        home = tempfile.TemporaryDirectory()
        cls.addClassCleanup(home.cleanup)
        # One home for every start, so PowerShell builds its caches once.
        cls.home = home.name

    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.state_path = os.path.join(temp.name, "state.json")
        self.log_path = os.path.join(temp.name, "calls.jsonl")
        open(self.log_path, "w").close()
        self.state: Dict[str, Any] = {
            "profiles": [{"Name": n, "Enabled": "True"} for n in ("Domain", "Private", "Public")],
            "rules": [],
            "signatures": {},
            "fail": {},
        }
        assert PWSH is not None
        home = self.home
        environ = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "POWERSHELL_TELEMETRY_OPTOUT": "1",
            "POWERSHELL_UPDATECHECK": "Off",
            "DOTNET_CLI_TELEMETRY_OPTOUT": "1",
            # What a user's own module folder looks like once PowerShell has added it: the
            # modules there throw as soon as they are loaded.
            "PSModulePath": PLANTED,
            winsys.MODULES_VARIABLE: os.pathsep.join((STANDINS, self.pshome_modules)),
            "STANDIN_STATE": self.state_path,
            "STANDIN_LOG": self.log_path,
        }
        if "DOTNET_ROOT" in os.environ:
            environ["DOTNET_ROOT"] = os.environ["DOTNET_ROOT"]
        self.powershell = winsys.PowerShell(PWSH, environ, timeout=120)

    def save(self) -> None:
        with open(self.state_path, "w", encoding="utf-8") as out:
            json.dump(self.state, out)

    def calls(self) -> List[Dict[str, Any]]:
        with open(self.log_path, encoding="utf-8-sig") as source:
            return [json.loads(line) for line in source if line.strip()]

    def endpoint(self, registry: Registry) -> windows.WindowsEndpoint:
        def unused(*args: Any) -> Any:
            raise AssertionError("not part of this test")

        return windows.WindowsEndpoint(
            clock=Clock(),
            registry=registry,
            powershell=self.powershell,
            download=unused,
            check_signatures=winsys.AuthenticodeCheck(self.powershell),
            lock_file=unused,
            start_installer=unused,
            make_private_dir=unused,
            folders=None,
            is_admin=lambda: True,
            computer_name="WS-0042",
        )

    def test_the_firewall_query_reads_rules_with_their_scope(self) -> None:
        self.state["profiles"][1]["Enabled"] = "False"
        self.state["rules"] = [
            rule("allow-rdp", ["33899"]),
            rule("block-445-public", ["445"], "Block", profile="Public"),
            rule("block-135-139", ["135-139"], "Block", profile="Domain, Private, Public"),
            rule("block-23-udp", ["23"], "Block", protocol="UDP"),
            rule("block-3306-off", ["3306"], "Block", enabled="False"),
            rule("block-1433-lan", ["1433"], "Block"),
        ]
        self.state["rules"][-1]["RemoteAddress"] = ["LocalSubnet"]
        self.save()
        seen = self.endpoint(Registry(3389)).observe()
        self.assertFalse(seen.firewall_enabled)
        self.assertTrue(seen.rule_ready)
        self.assertEqual({port for port, closed in seen.blocked.items() if closed}, {135, 139})
        self.assertEqual(
            [(c["cmdlet"], c["params"]) for c in self.calls()],
            [
                (name, {"PolicyStore": "ActiveStore"})
                for name in (
                    "Get-NetFirewallProfile",
                    "Get-NetFirewallRule",
                    "Get-NetFirewallAddressFilter",
                    "Get-NetFirewallPortFilter",
                )
            ],
        )

    def test_moving_the_remote_desktop_port_replaces_the_rule_then_restarts(self) -> None:
        # A disabled rule of ours from an earlier attempt is replaced, not duplicated.
        self.state["rules"] = [rule(windows.RDP_ALLOW_RULE, ["33899"], enabled="False")]
        self.save()
        registry = Registry(3389)
        outcome = self.endpoint(registry).fix_remote_port()
        self.assertEqual(outcome.message, catalog.MESSAGE_REMOTE_PORT)
        self.assertEqual(registry.writes, [33899])
        changes = [
            (c["cmdlet"], c["params"])
            for c in self.calls()
            if not c["cmdlet"].startswith("Get-NetFirewall") or "Name" in c["params"]
        ]
        self.assertEqual(
            changes,
            [
                ("Get-NetFirewallRule", {"Name": windows.RDP_ALLOW_RULE,
                                         "ErrorAction": "SilentlyContinue"}),
                ("Remove-NetFirewallRule", {"InputObject": windows.RDP_ALLOW_RULE}),
                ("New-NetFirewallRule", {
                    "Name": windows.RDP_ALLOW_RULE, "DisplayName": "Ardentis 远程桌面放行 TCP 33899",
                    "Group": "Ardentis", "Direction": "Inbound", "Action": "Allow",
                    "Protocol": "TCP", "LocalPort": "33899", "Profile": "Any", "Enabled": "True",
                }),
                ("Restart-Service", {"Name": "TermService", "Force": "True"}),
            ],
        )
        with open(self.state_path, encoding="utf-8-sig") as source:
            [created] = json.load(source)["rules"]
        self.assertEqual((created["Enabled"], created["Group"]), ("True", "Ardentis"))

    def test_switching_the_firewall_on_names_every_profile(self) -> None:
        self.state["profiles"][2]["Enabled"] = "False"
        self.save()
        outcome = self.endpoint(Registry(33899)).enable_firewall()
        self.assertEqual(outcome.message, catalog.MESSAGE_FIREWALL)
        [change] = [c for c in self.calls() if c["cmdlet"] == "Set-NetFirewallProfile"]
        self.assertEqual(change["params"],
                         {"Profile": ["Domain", "Private", "Public"], "Enabled": "True"})

    def test_signatures_come_back_with_subject_issuer_and_thumbprint(self) -> None:
        odd = "C:\\T\\it's a \"setup\" $(calc).exe"
        self.state["signatures"] = {
            odd: {"status": "Valid", "subject": "火绒", "issuer": "Some CA", "thumbprint": "ab01"}
        }
        self.save()
        check = winsys.AuthenticodeCheck(self.powershell)
        self.assertEqual(
            check([odd, "C:\\T\\unsigned.exe"]),
            [Signature("Valid", "火绒", "Some CA", "AB01"), Signature("NotSigned", "", "", "")],
        )
        self.assertEqual(check([odd]), [Signature("Valid", "火绒", "Some CA", "AB01")])
        self.assertEqual(
            [c["params"]["LiteralPath"] for c in self.calls()], [odd, "C:\\T\\unsigned.exe", odd]
        )

    def test_a_failing_cmdlet_gives_its_reason_and_values_stay_values(self) -> None:
        hostile = "x'; Restart-Service Everything; $(throw 'ran') \"`n"
        self.state["fail"] = {"New-NetFirewallRule": "组策略禁止创建本地规则。"}
        self.save()
        params = {"group": "Ardentis",
                  "rules": [{"name": hostile, "displayName": "d", "action": "Block", "port": "23"}]}
        with self.assertRaises(PowerShellError) as raised:
            self.powershell(windows.ENSURE_RULES_SCRIPT, params)
        self.assertEqual(raised.exception.reason, "组策略禁止创建本地规则。")
        self.assertEqual([c["cmdlet"] for c in self.calls()],
                         ["Get-NetFirewallRule", "New-NetFirewallRule"])
        self.assertEqual(self.calls()[1]["params"]["Name"], hostile)


if __name__ == "__main__":
    unittest.main()
