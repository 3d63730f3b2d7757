"""The driver's own PowerShell scripts, run by a real PowerShell (7, `pwsh`) against stand-in
NetSecurity, NetTCPIP, CIM, BITS, Authenticode and service cmdlets (tests/powershell/standins)
that keep a pretend machine in a JSON file and note every call. What is checked end to end: that
the scripts parse and run, in full and in Constrained Language Mode (as under App Control or
AppLocker), the order and parameters of the cmdlet calls, the JSON that comes back, and that a
module planted in the user's module path is never loaded.

Windows PowerShell 5.1 differs from PowerShell 7 where it matters here in the JSON of
one-element arrays (handled by the wrapper and the readers) and in the command line's quoting
(the scripts hold no double quotes); a real machine has to confirm those.
"""

from __future__ import annotations

import glob
import json
import os
import subprocess
import tempfile
import unittest
from typing import Any, Dict, List

from types import SimpleNamespace

from ardentis_service import catalog, doctor, windows
from ardentis_service.clock import Clock
from ardentis_service.endpoint import Undo, remote_change
from ardentis_service.errors import RemediationError, ServiceError
from ardentis_service.windows import PowerShellError, Signature, doctor_reading

from .pwsh import PWSH, SKIP_REASON

HERE = os.path.dirname(os.path.abspath(__file__))
STANDINS = os.path.join(HERE, "powershell", "standins")
PLANTED = os.path.join(HERE, "powershell", "planted")


def rule(name: str, ports: List[str], action: str = "Allow", enabled: str = "True",
         profile: str = "Any", protocol: str = "TCP", **conditions: Any) -> Dict[str, Any]:
    """A rule of the pretend firewall; `conditions` narrow it as its filters would
    (Program=..., InterfaceType=..., OverrideBlockRules='True', ...)."""
    return {"Name": name, "DisplayName": name, "Group": "", "Direction": "Inbound",
            "Action": action, "Enabled": enabled, "Profile": profile, "Protocol": protocol,
            "LocalPort": ports, "RemoteAddress": ["Any"], **conditions}


# The system modules are trusted on a machine that enforces App Control, so they run in full
# language mode while the scripts we send are constrained: the stand-ins are loaded first,
# then the session is constrained, then our script runs.
STANDIN_MODULES = ("NetSecurity", "NetTCPIP", "CimCmdlets", "BitsTransfer",
                   "Microsoft.PowerShell.Security", "Microsoft.PowerShell.Management")
CONSTRAINED_PRELUDE = (
    "foreach ($name in @(%s)) { Import-Module -Name ($env:STANDIN_MODULES + '/' + $name) }"
    % ", ".join("'%s'" % name for name in STANDIN_MODULES),
    "$ExecutionContext.SessionState.LanguageMode = 'ConstrainedLanguage'",
)


class Registry:
    def __init__(self, port: int) -> None:
        self.port = port
        self.writes: List[int] = []

    def read_value(self, hive: str, path: str, name: str, view: Any = None) -> Any:
        return self.port if name == "PortNumber" else None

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


class PowerShellScriptsBase(unittest.TestCase):
    """Each case runs in both language modes (the subclasses below)."""

    LANGUAGE_MODE = "FullLanguage"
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
        self.temp = temp.name
        self.state_path = os.path.join(temp.name, "state.json")
        self.log_path = os.path.join(temp.name, "calls.jsonl")
        open(self.log_path, "w").close()
        self.state: Dict[str, Any] = {
            "profiles": [{"Name": n, "Enabled": "True"} for n in ("Domain", "Private", "Public")],
            "rules": [],
            "signatures": {},
            "fail": {},
            "termService": {"ProcessId": 1184, "State": "Running"},
            "listeners": [{"LocalPort": 3389, "OwningProcess": 1184}],
            "afterRestart": [],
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
            windows.MODULES_VARIABLE: os.pathsep.join((STANDINS, self.pshome_modules)),
            "STANDIN_MODULES": STANDINS,
            "STANDIN_STATE": self.state_path,
            "STANDIN_LOG": self.log_path,
        }
        if "DOTNET_ROOT" in os.environ:
            environ["DOTNET_ROOT"] = os.environ["DOTNET_ROOT"]
        prelude = () if self.LANGUAGE_MODE == "FullLanguage" else CONSTRAINED_PRELUDE
        self.powershell = windows.PowerShell(PWSH, environ, timeout=120, prelude=prelude)
        self.addCleanup(self.powershell.close)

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
            check_signatures=windows.AuthenticodeCheck(self.powershell),
            lock_file=unused,
            start_installer=unused,
            make_private_dir=unused,
            folders=None,
            is_admin=lambda: True,
            computer_name="WS-0042",
        )

    def test_scripts_run_in_the_language_mode_given(self) -> None:
        self.assertEqual(self.powershell("[string]$ExecutionContext.SessionState.LanguageMode"),
                         self.LANGUAGE_MODE)
        # What only full language can do says which mode refused it.
        if self.LANGUAGE_MODE == "ConstrainedLanguage":
            with self.assertRaisesRegex(PowerShellError,
                                        "（PowerShell 语言模式: ConstrainedLanguage）$"):
                self.powershell("[System.IO.File]::ReadAllText('/etc/hostname')")

    def test_one_session_runs_the_scripts_in_turn_each_bounded_and_framed(self) -> None:
        ps = self.powershell
        # Several scripts, one start; nothing of one script is left for the next.
        self.assertEqual(ps("$left = 'x'; function Left-Over { 1 }; @{ n = $params.n }", {"n": 1}),
                         {"n": 1})
        self.assertEqual(ps("@{ variable = ($null -eq $left); function = "
                            "(@(Microsoft.PowerShell.Core\\Get-Command Left-Over "
                            "-ErrorAction SilentlyContinue).Count -eq 0) }"),
                         {"variable": True, "function": True})
        # Standard error written on the way does not fail the script, nor reach the next one.
        self.assertEqual(ps("Microsoft.PowerShell.Utility\\Write-Error 'on the way' "
                            "-ErrorAction Continue; 7"), 7)
        with self.assertRaisesRegex(PowerShellError, "^stopped$"):
            ps("throw 'stopped'")
        self.assertEqual(ps.starts, 1)
        # A script that outlives its bound ends the session; the next starts another.
        with self.assertRaisesRegex(PowerShellError, "^PowerShell 在 2 秒内未完成，已终止$"):
            ps("Microsoft.PowerShell.Utility\\Start-Sleep -Seconds 60", {}, 2)
        self.assertEqual(ps("[string]$ExecutionContext.SessionState.LanguageMode"),
                         self.LANGUAGE_MODE)
        # An answer cut off by the session's end is a failure with what it wrote.
        with self.assertRaisesRegex(PowerShellError, "^PowerShell 退出码 3: ARDENTIS-RESULT:"):
            ps("Microsoft.PowerShell.Utility\\Write-Output 'ARDENTIS-RESULT:{'; exit 3")
        self.assertEqual(ps("'again'"), "again")
        self.assertEqual(ps.starts, 3)
        # A script that does not even parse is answered at once.
        with self.assertRaisesRegex(PowerShellError, "^PowerShell 脚本失败: "):
            ps("@{ unclosed = ", {}, 60)
        self.assertEqual(ps.starts, 3)

    def test_the_reading_judges_rules_by_every_filter_and_finds_the_listener(self) -> None:
        self.state["profiles"][2]["AllowLocalFirewallRules"] = "False"
        self.state["rules"] = [
            # Remote desktop's own rule on a Chinese machine: a localised display name, the
            # service and svchost.exe, a $null Package.
            rule("allow-rdp", ["33899"], Service="TermService",
                 Program="%SystemRoot%\\system32\\svchost.exe",
                 DisplayName="远程桌面 - 用户模式(TCP-In)"),
            rule("block-445-public", ["445"], "Block", profile="Public"),
            rule("block-135-139", ["135-139"], "Block", profile="Domain, Private, Public"),
            rule("block-23-udp", ["23"], "Block", protocol="UDP"),
            rule("block-3306-off", ["3306"], "Block", enabled="False"),
            rule("block-1433-lan", ["1433"], "Block", RemoteAddress=["LocalSubnet"]),
            rule("block-3389-program", ["3389"], "Block", Program="C:\\x.exe"),
            rule("block-3389-wireless", ["3389"], "Block", InterfaceType="Wireless"),
            rule("block-445-service", ["445"], "Block", Service="LanmanServer"),
            rule("block-23-interface", ["23"], "Block", InterfaceAlias=["Ethernet 2"]),
            rule("block-3306-users", ["3306"], "Block", RemoteUser="O:LSD:(A;;CC;;;S-1-5-21-1)"),
            rule("bypass-139", ["139"], OverrideBlockRules="True", Authentication="Required"),
            # A Store app's rule: its Package is the app's SID.
            rule("block-23-app", ["23"], "Block", Package="S-1-15-2-2-3"),
            # A Group Policy rule, its enums as the CIM class's numbers (Action 4: block).
            rule("{0B1C5E2A-0000-4F00-9000-0000000000A1}", ["135"], "4", enabled="1",
                 PolicyStoreSourceType="GroupPolicy", DisplayName="阻止 RPC"),
        ]
        self.state["listeners"].append({"LocalPort": 135, "OwningProcess": 900})
        self.save()
        seen = self.endpoint(Registry(33899)).observe()
        self.assertTrue(seen.firewall_enabled)
        self.assertEqual(seen.unread, ())
        self.assertTrue(seen.local_rules_ignored)
        self.assertTrue(seen.rule_ready)
        self.assertEqual({port for port, closed in seen.blocked.items() if closed}, {135})
        self.assertEqual(seen.bypassing_rules, ("bypass-139",))
        # Moved in the registry, but the service still listens on 3389.
        self.assertEqual((seen.rdp_port, seen.rdp_configured, seen.rdp_listening),
                         (3389, 33899, (3389,)))
        self.assertIsNone(seen.remote_unavailable)
        # Every query reads the active store and notes its errors instead of stopping.
        every_store = {"PolicyStore": "ActiveStore", "ErrorAction": "SilentlyContinue",
                       "ErrorVariable": "queryErrors"}
        self.assertEqual(
            [(c["cmdlet"], c["params"]) for c in self.calls()],
            [("Get-NetFirewallProfile", every_store), ("Get-NetFirewallRule", every_store)]
            + [("Get-NetFirewall%sFilter" % kind, every_store)
               for kind in ("Address", "Application", "Service", "InterfaceType", "Interface",
                            "Security", "Port")]
            + [("Get-CimInstance", {"ClassName": "Win32_Service", "Filter": "Name='TermService'",
                                    "OperationTimeoutSec": "30"}),
               ("Get-NetTCPConnection", {"State": "Listen", "OwningProcess": "1184"})],
        )

    def test_a_refused_or_unreadable_part_is_noted_and_the_reading_goes_on(self) -> None:
        # (state's failures and rules, ports blocked, rule ready, what the reading could not see)
        block_all = rule("block", [str(p) for p, _ in catalog.DANGEROUS_PORTS], "Block")
        allow = rule(windows.RDP_ALLOW_RULE, ["33899"], Service="TermService")
        broken = dict(rule("Vendor-Broken", ["445"], "Block"), Unreadable="规则数据无效。")
        cases = (
            ({}, [block_all, broken, allow], True, True,
             ("已跳过无法读取的防火墙规则：Vendor-Broken",)),
            ({"Get-NetFirewallSecurityFilter": {"denied": "拒绝访问。"}}, [block_all, allow],
             False, False, ("需要管理员权限读取防火墙规则的安全条件",)),
            ({"Get-NetFirewallRule": {"denied": "拒绝访问。"}}, [block_all, allow], False, False,
             ("需要管理员权限读取防火墙规则",)),
            ({"Get-NetFirewallProfile": {"denied": "拒绝访问。"}}, [block_all, allow], False,
             True, ("需要管理员权限读取防火墙配置文件",)),
            ({"cimDenied": "拒绝访问。"}, [block_all, allow], True, True,
             ("需要管理员权限读取远程桌面服务的状态",)),
        )
        for failures, rules, blocked, ready, unread in cases:
            with self.subTest(failures=failures):
                self.state["cimDenied"] = failures.pop("cimDenied", None)
                self.state["fail"] = failures
                self.state["rules"] = rules
                self.save()
                seen = self.endpoint(Registry(33899)).observe()
                self.assertEqual((all(seen.blocked.values()), seen.rule_ready, seen.unread),
                                 (blocked, ready, unread))

    def test_a_machine_without_the_remote_desktop_service_reads_as_such(self) -> None:
        self.state["termService"] = None
        self.state["listeners"] = []
        self.save()
        seen = self.endpoint(Registry(3389)).observe()
        self.assertEqual((seen.rdp_listening, seen.remote_unavailable),
                         ((), windows.REMOTE_NO_SERVICE))

    def test_moving_the_remote_desktop_port_replaces_the_rules_then_confirms_the_listener(
        self,
    ) -> None:
        # A disabled rule of ours from an earlier attempt is replaced, not duplicated.
        self.state["rules"] = [rule(windows.RDP_ALLOW_RULE, ["33899"], enabled="False")]
        self.state["afterRestart"] = [[33899]]
        self.save()
        registry = Registry(3389)
        outcome = self.endpoint(registry).fix_remote_port()
        self.assertEqual(outcome.message, catalog.remediation("fix_remote_port").message)
        self.assertEqual(registry.writes, [33899])
        changes = [
            (c["cmdlet"], c["params"])
            for c in self.calls()
            if c["cmdlet"] in ("Remove-NetFirewallRule", "New-NetFirewallRule", "Restart-Service")
        ]
        allow = {"Group": "Ardentis", "Direction": "Inbound", "Action": "Allow",
                 "LocalPort": "33899", "Profile": "Any", "Enabled": "True",
                 "Service": "TermService"}
        self.assertEqual(
            changes,
            [
                ("Remove-NetFirewallRule", {"InputObject": windows.RDP_ALLOW_RULE}),
                ("New-NetFirewallRule", {
                    "Name": windows.RDP_ALLOW_RULE, "DisplayName": "Ardentis 远程桌面放行 TCP 33899",
                    "Protocol": "TCP", **allow}),
                ("New-NetFirewallRule", {
                    "Name": windows.RDP_ALLOW_UDP_RULE,
                    "DisplayName": "Ardentis 远程桌面放行 UDP 33899", "Protocol": "UDP", **allow}),
                ("Restart-Service", {"Name": "TermService", "Force": "True"}),
            ],
        )
        self.assertEqual(outcome.observation.rdp_listening, (33899,))
        with open(self.state_path, encoding="utf-8-sig") as source:
            created = json.load(source)["rules"]
        self.assertEqual([(r["Enabled"], r["Group"], r["Service"]) for r in created],
                         [("True", "Ardentis", "TermService")] * 2)

    def test_a_failed_restart_puts_the_old_port_back(self) -> None:
        self.state["rules"] = [rule(windows.RDP_ALLOW_RULE, ["33899"], Service="TermService")]
        self.state["fail"] = {"Restart-Service": "服务无法启动。"}
        self.save()
        registry = Registry(3389)
        with self.assertRaisesRegex(RemediationError,
                                    "^远程桌面未能迁移到 33899 端口：重启远程桌面服务失败: 服务无法启动。"
                                    "已将端口恢复为 3389"):
            self.endpoint(registry).fix_remote_port()
        self.assertEqual(registry.writes, [33899, 3389])

    def test_switching_the_firewall_on_names_every_profile(self) -> None:
        self.state["profiles"][2]["Enabled"] = "False"
        self.save()
        outcome = self.endpoint(Registry(33899)).enable_firewall()
        self.assertEqual(outcome.message, catalog.remediation("enable_firewall").message)
        [change] = [c for c in self.calls() if c["cmdlet"] == "Set-NetFirewallProfile"]
        self.assertEqual(change["params"],
                         {"Profile": ["Domain", "Private", "Public"], "Enabled": "True"})

    # --- undo of our own changes: the record read before acting, then the undo -------------

    def undo_of(self, endpoint: windows.WindowsEndpoint, command: str, category: str,
                **request: Any) -> Undo:
        """Records `command`'s change as the service would, then carries it out."""
        ask = SimpleNamespace(left_open=request.get("left_open", ()), product=None)
        change = endpoint.change_record(None, command, ask)  # type: ignore[arg-type]
        if command == "block_dangerous_ports":
            endpoint.block_dangerous_ports(ask.left_open)
        else:
            getattr(endpoint, command)()
        return Undo({"id": "e1", "category": category}, change, {})

    def changed_rules(self) -> List[Any]:
        return [(c["cmdlet"], c["params"].get("InputObject", c["params"].get("Name")))
                for c in self.calls()
                if c["cmdlet"] in ("Remove-NetFirewallRule", "New-NetFirewallRule")]

    def ours(self, name: str, port: str, action: str = "Block") -> Dict[str, Any]:
        made = rule(name, [port], action)
        made["Group"] = "Ardentis"
        return made

    def test_undoing_the_port_blocking_removes_only_the_rules_it_added(self) -> None:
        # 445 was blocked by us before; a rule of someone else's has one of our names but
        # another group.
        self.state["rules"] = [self.ours("Ardentis-Block-TCP-445", "445")]
        self.state["listeners"] = [{"LocalPort": 33899, "OwningProcess": 1184}]
        self.save()
        endpoint = self.endpoint(Registry(33899))
        taken_back = self.undo_of(endpoint, "block_dangerous_ports",
                                  catalog.remediation("block_dangerous_ports").category,
                                  left_open=[1433])
        added = [r["rule"] for r in taken_back.change["rulesAdded"]]
        self.assertEqual(added, ["Ardentis-Block-TCP-%d" % p for p in (23, 135, 139, 3306, 3389)])
        open(self.log_path, "w").close()
        outcome = endpoint.undo_remediation(taken_back)
        self.assertIn("已删除封禁规则", outcome.message)
        self.assertEqual(self.changed_rules(), [("Remove-NetFirewallRule", n) for n in added])
        with open(self.state_path, encoding="utf-8-sig") as source:
            left = [r["Name"] for r in json.load(source)["rules"]]
        # The rule that was there before the remediation stays, though the blocking replaced it.
        self.assertEqual(left, ["Ardentis-Block-TCP-445"])

    def test_undoing_the_firewall_puts_each_profile_back_as_it_was(self) -> None:
        self.state["profiles"][2]["Enabled"] = "False"
        self.save()
        endpoint = self.endpoint(Registry(33899))
        taken_back = self.undo_of(endpoint, "enable_firewall",
                                  catalog.remediation("enable_firewall").category)
        self.assertEqual(taken_back.change["profiles"],
                         {"Domain": True, "Private": True, "Public": False})
        open(self.log_path, "w").close()
        endpoint.undo_remediation(taken_back)
        [change] = [c for c in self.calls() if c["cmdlet"] == "Set-NetFirewallProfile"]
        self.assertEqual(change["params"], {"Profile": ["Public"], "Enabled": "False"})

    def test_undoing_the_port_move_goes_back_through_the_listener_and_drops_our_rules(
        self,
    ) -> None:
        self.state["afterRestart"] = [[33899], [3389]]
        self.save()
        registry = Registry(3389)
        endpoint = self.endpoint(registry)
        taken_back = self.undo_of(endpoint, "fix_remote_port",
                                  catalog.remediation("fix_remote_port").category)
        self.assertEqual((taken_back.change["portNumber"], taken_back.change["listening"]),
                         (3389, [3389]))
        outcome = endpoint.undo_remediation(taken_back)
        self.assertEqual(registry.writes, [33899, 3389])
        self.assertEqual(outcome.observation.rdp_listening, (3389,))
        self.assertEqual(
            self.changed_rules()[-2:],
            [("Remove-NetFirewallRule", windows.RDP_ALLOW_RULE),
             ("Remove-NetFirewallRule", windows.RDP_ALLOW_UDP_RULE)],
        )

    def test_an_undo_refuses_and_changes_nothing_when_it_would_overwrite_or_lock_out(
        self,
    ) -> None:
        cases = {
            "a rule of ours already gone": (
                lambda: self.state.update(rules=[]), "Ardentis-Allow-RDP-TCP-33899、Ardentis-Allow-RDP-UDP-33899 已不存在"),
            "the port moved by someone else": (lambda: None, "远程桌面端口现为 3390"),
            "remote desktop back onto a blocked 3389": (
                lambda: self.state["rules"].append(self.ours("Ardentis-Block-TCP-3389", "3389")),
                "封禁规则 Ardentis-Block-TCP-3389 仍封禁该端口"),
        }
        for name, (drift, reason) in cases.items():
            with self.subTest(name):
                self.state["rules"] = [
                    self.ours(windows.RDP_ALLOW_RULE, "33899", "Allow"),
                    self.ours(windows.RDP_ALLOW_UDP_RULE, "33899", "Allow"),
                ]
                drift()
                self.save()
                registry = Registry(3390 if "port" in name else 33899)
                change = remote_change(3389, [3389], [windows.RDP_ALLOW_RULE,
                                                          windows.RDP_ALLOW_UDP_RULE])
                open(self.log_path, "w").close()
                with self.assertRaisesRegex(RemediationError, reason):
                    self.endpoint(registry).undo_remediation(
                        Undo({"id": "e1", "category": "远程端口整改"}, change, {}))
                self.assertEqual(registry.writes, [])
                self.assertEqual(self.changed_rules(), [])

    def test_signatures_come_back_per_file(self) -> None:
        odd = "C:\\T\\it's a \"setup\" $(calc).exe"
        locked = "C:\\Program Files\\Vendor\\guarded.exe"
        self.state["signatures"] = {
            odd: {"status": "Valid", "subject": "CN=\"火绒, Ltd.\", O=火绒, C=CN",
                  "issuer": "CN=Some CA, O=CA Inc., C=US", "thumbprint": "ab01"},
            locked: {"unreadable": "Access to the path is denied."},
        }
        self.save()
        check = windows.AuthenticodeCheck(self.powershell)
        self.assertEqual(
            check([odd, locked, "C:\\T\\unsigned.exe"]),
            [Signature("Valid", "火绒, Ltd.", "Some CA", "AB01"),
             Signature("UnknownError", "", "", ""), Signature("NotSigned", "", "", "")],
        )
        self.assertEqual(check([odd]), [Signature("Valid", "火绒, Ltd.", "Some CA", "AB01")])
        self.assertEqual(
            [c["params"]["LiteralPath"] for c in self.calls()],
            [odd, locked, "C:\\T\\unsigned.exe", odd],
        )

    def test_downloads_go_through_bits_with_the_system_proxy(self) -> None:
        target = os.path.join(self.temp, "setup.exe")
        url = "https://example.invalid/setup.exe"
        self.state["bits"] = {"state": "Transferred", "content": "MZ"}
        self.save()
        windows.SystemDownload(self.powershell)(url, target, 60)
        with open(target, "rb") as source:
            self.assertEqual(source.read(), b"MZ")
        os.remove(target)
        self.state["bits"] = {"state": "Error", "error": "无法解析服务器名称。"}
        self.save()
        with self.assertRaisesRegex(ServiceError, "^无法解析服务器名称。$"):
            windows.SystemDownload(self.powershell)(url, target, 60)
        self.assertFalse(os.path.exists(target))
        calls = [(c["cmdlet"], c["params"]) for c in self.calls()]
        start = ("Start-BitsTransfer", {
            "Source": url, "Destination": target, "Asynchronous": "True", "Priority": "Foreground",
            "ProxyUsage": "SystemDefault", "TransferType": "Download", "DisplayName": "Ardentis"})
        self.assertEqual(calls, [start, ("Complete-BitsTransfer", {}),
                                 start, ("Remove-BitsTransfer", {})])

    def test_a_failing_cmdlet_gives_its_reason_and_values_stay_values(self) -> None:
        hostile = "x'; Restart-Service Everything; $(throw 'ran') \"`n"
        self.state["fail"] = {"New-NetFirewallRule": "组策略禁止创建本地规则。"}
        self.save()
        params = {"group": "Ardentis",
                  "rules": [{"name": hostile, "displayName": "d", "action": "Block",
                             "protocol": "TCP", "port": "23", "service": ""}]}
        with self.assertRaises(PowerShellError) as raised:
            self.powershell(windows.ENSURE_RULES_SCRIPT, params)
        self.assertTrue(raised.exception.reason.startswith("组策略禁止创建本地规则。"))
        self.assertEqual([c["cmdlet"] for c in self.calls()],
                         ["Get-NetFirewallRule", "New-NetFirewallRule"])
        self.assertEqual(self.calls()[1]["params"]["Name"], hostile)

    def doctor_reading(self, registry: Any) -> Any:
        folders = SimpleNamespace(powershell="C:\\Windows\\powershell.exe",
                                  windows="C:\\Windows",
                                  program_files="C:\\Program Files",
                                  program_files_x86="C:\\Program Files (x86)")
        # Ardentis installed, and one Remediations package of ours in the Intune agent's cache.
        seams = doctor_reading.WindowsSeams(registry, self.powershell, folders,
                                    file_exists=lambda path: path.startswith((
                                        "C:\\Program Files\\Huorong",
                                        "C:\\Program Files\\Ardentis")) or path.endswith(
                                        "powershell.exe"),
                                    list_dir=lambda folder: ["7f3e_1"],
                                    read_head=lambda path: "function Find-ArdentisCli {\n",
                                    program_dir="C:\\Program Files\\Ardentis")
        return doctor_reading.read_machine(None, seams)

    def test_the_doctor_reading_reports_every_part_in_one_start(self) -> None:
        program = "C:\\Program Files\\Huorong\\Sysdiag\\bin\\HipsMain.exe"
        cli = "C:\\Program Files\\Ardentis\\ardentis-cli.exe"
        detect = "C:\\Windows\\IMECache\\HealthScripts\\7f3e_1\\detect.ps1"
        remediate = "C:\\Windows\\IMECache\\HealthScripts\\7f3e_1\\remediate.ps1"
        ours = {"status": "Valid", "thumbprint": "CD34", "subject": "CN=velto IT, O=velto",
                "issuer": "CN=velto Root CA"}
        self.state["signatures"] = {program: {
            "status": "Valid", "thumbprint": "AB12",
            "subject": 'CN="Beijing Huorong Network Technology Co., Ltd.", O=Huorong',
            "issuer": "CN=Some Other CA"}, cli: ours, detect: ours}
        self.state["profiles"][2]["AllowLocalFirewallRules"] = "False"
        self.state["rules"] = [rule("block-445", ["445"], "Block")]
        self.save()
        registry = Registry(33899)
        registry.subkey_values = lambda *args: ["火绒安全软件"]  # type: ignore[assignment]
        seen = self.doctor_reading(registry)
        self.assertEqual((seen.powershell.language_mode, seen.powershell.net_security),
                         (self.LANGUAGE_MODE, True))
        self.assertIsNone(seen.powershell.error)
        self.assertTrue(seen.powershell.version)
        self.assertEqual(seen.firewall.profiles[2], ("Public", True, "False"))
        self.assertEqual([r.name for r in seen.firewall.rules], ["block-445"])
        self.assertEqual((seen.remote_desktop.configured, seen.remote_desktop.listening,
                          seen.remote_desktop.rule_ready), (33899, (3389,), False))
        huorong = seen.products["huorong"]
        self.assertEqual(huorong.programs, (program,))
        assert huorong.signatures is not None
        self.assertEqual((huorong.signatures[0].signer, huorong.signatures[0].thumbprint),
                         ("Beijing Huorong Network Technology Co., Ltd.", "AB12"))
        checks = {c["id"]: c for c in doctor.windows_checks(seen)}
        self.assertEqual(checks["product_huorong"]["status"], "fail")
        self.assertIn("AB12", checks["product_huorong"]["found"])
        self.assertEqual(checks["firewall_local_rules"]["status"], "warn")
        # ardentis.exe is not signed (the stand-in's answer for a file it has no entry for).
        self.assertEqual(seen.own.files[1:], (cli, detect, remediate))
        own = checks["own_signatures"]
        self.assertEqual(own["status"], "warn")
        self.assertIn("未签名: ardentis.exe、7f3e_1\\remediate.ps1；", own["found"])
        self.assertIn("7f3e_1\\detect.ps1：签名状态 Valid，签名者“velto IT”", own["found"])

    def test_a_failing_part_of_the_doctor_reading_leaves_the_others(self) -> None:
        self.state["fail"] = {"Get-NetFirewallRule": "防火墙服务未运行。"}
        self.save()
        seen = self.doctor_reading(Registry(3389))
        self.assertIsNone(seen.powershell.error)
        self.assertEqual(seen.firewall.rules_unread(), "防火墙服务未运行。")
        self.assertEqual(seen.remote_desktop.listening, (3389,))
        self.assertIsNone(seen.remote_desktop.rule_ready)


@unittest.skipUnless(PWSH, SKIP_REASON)
class FullLanguageTest(PowerShellScriptsBase):
    LANGUAGE_MODE = "FullLanguage"


@unittest.skipUnless(PWSH, SKIP_REASON)
class ConstrainedLanguageTest(PowerShellScriptsBase):
    LANGUAGE_MODE = "ConstrainedLanguage"


del PowerShellScriptsBase


if __name__ == "__main__":
    unittest.main()
