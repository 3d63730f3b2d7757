"""The Windows driver against a fake machine: registry, PowerShell, downloader, signatures."""

from __future__ import annotations

import json
import os
import subprocess
import tempfile
import unittest
from typing import Any, Callable, Dict, List, Optional, Tuple

from ardentis_service import catalog, windows, winsys
from ardentis_service.clock import Clock
from ardentis_service.errors import RemediationError, ServiceError
from ardentis_service.service import execute, parse_request
from ardentis_service.store import Store
from ardentis_service.windows import (
    ENABLE_FIREWALL_SCRIPT,
    ENSURE_RULES_SCRIPT,
    QUERY_FIREWALL_SCRIPT,
    RDP_KEY,
    RESTART_RDP_SCRIPT,
    UNINSTALL_KEY,
    WindowsEndpoint,
)
from ardentis_service.winsys import HKCU, HKLM, VIEW_32, VIEW_64, PowerShellError, Signature

HUORONG = catalog.find_product("huorong")
QIHOO = catalog.find_product("360")
POWERSHELL = r"C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe"
CHANGING_SCRIPTS = (ENSURE_RULES_SCRIPT, ENABLE_FIREWALL_SCRIPT, RESTART_RDP_SCRIPT)


def rule(name: str, ports: Any, action: str = "Allow", direction: str = "Inbound",
         enabled: str = "True", protocol: str = "TCP") -> Dict[str, Any]:
    """A rule as the firewall query reports it."""
    return {"name": name, "group": "", "direction": direction, "action": action,
            "enabled": enabled, "protocol": protocol, "localPorts": ports}


class FakeMachine:
    """Registry and PowerShell of one pretend Windows machine, recording what is done."""

    def __init__(self) -> None:
        self.values: Dict[Tuple[str, str, str], Any] = {(HKLM, RDP_KEY, "PortNumber"): 3389}
        self.uninstall: Dict[Tuple[str, Optional[str]], List[Any]] = {}
        self.profiles = {"Domain": "True", "Private": "False", "Public": "True"}
        self.rules: List[Dict[str, Any]] = []
        self.policy_forces_firewall_off = False
        self.failures: Dict[str, str] = {}
        self.operations: List[Tuple[str, Any]] = []

    # registry

    def read_value(self, hive: str, path: str, name: str, view: Optional[str] = None) -> Any:
        return self.values.get((hive, path, name))

    def set_dword(self, hive: str, path: str, name: str, value: int) -> None:
        self.operations.append(("set_dword", (hive, path, name, value)))
        self.values[(hive, path, name)] = value

    def subkey_values(
        self, hive: str, path: str, name: str, view: Optional[str] = None
    ) -> List[Any]:
        assert (path, name) == (UNINSTALL_KEY, "DisplayName")
        return list(self.uninstall.get((hive, view), []))

    # PowerShell

    def powershell(self, body: str, params: Optional[Dict[str, Any]] = None) -> Any:
        # Parameters travel as JSON; pass them through it as the real runner does.
        params = json.loads(json.dumps(params or {}))
        self.operations.append((body, params))
        if body in self.failures:
            raise PowerShellError(self.failures[body])
        if body == QUERY_FIREWALL_SCRIPT:
            return json.loads(json.dumps({
                "profiles": [{"name": n, "enabled": e} for n, e in self.profiles.items()],
                "rules": self.rules,
            }))
        if body == ENSURE_RULES_SCRIPT:
            for wanted in params["rules"]:
                self.rules = [r for r in self.rules if r["name"] != wanted["name"]]
                self.rules.append(rule(wanted["name"], [wanted["port"]], wanted["action"]))
            return None
        if body == ENABLE_FIREWALL_SCRIPT:
            if not self.policy_forces_firewall_off:
                self.profiles = {name: "True" for name in self.profiles}
            return None
        if body == RESTART_RDP_SCRIPT:
            return None
        raise AssertionError("unexpected script: " + body[:60])

    def changes(self) -> List[Any]:
        return [op for op in self.operations if op[0] == "set_dword" or op[0] in CHANGING_SCRIPTS]


class FakeInstaller:
    """Downloader, signature check and installer of the install flow."""

    def __init__(self, machine: FakeMachine, signature: Signature,
                 registers_as: Optional[Tuple[str, Optional[str], str]] = None) -> None:
        self.machine = machine
        self.signature = signature
        self.registers_as = registers_as
        self.download_error: Optional[str] = None
        self.exit_code = 0
        self.events: List[Tuple[str, str]] = []

    def download(self, url: str, path: str) -> None:
        self.events.append(("download", url))
        if self.download_error:
            raise ServiceError(self.download_error)
        with open(path, "xb") as handle:
            handle.write(b"MZ")
        self.downloaded = path

    def check(self, path: str) -> Signature:
        self.events.append(("check", path))
        return self.signature

    def run(self, path: str) -> int:
        self.events.append(("run", path))
        assert os.path.exists(path), "the checked file is the one that runs"
        if self.registers_as:
            hive, view, name = self.registers_as
            self.machine.uninstall.setdefault((hive, view), []).append(name)
        return self.exit_code


def _ticking_ns() -> Callable[[], int]:
    """A clock that moves on by one millisecond at every reading, so that an order of
    readings shows in the times even on a fast machine."""
    now = [1_765_000_000_000 * 1_000_000]

    def read() -> int:
        now[0] += 1_000_000
        return now[0]

    return read


TICKING_CLOCK = Clock(_ticking_ns())


def make_endpoint(machine: FakeMachine, installer: Optional[FakeInstaller] = None,
                  admin: bool = True) -> Tuple[WindowsEndpoint, List[float], str]:
    installer = installer or FakeInstaller(machine, Signature("Valid", HUORONG.signers[0]))
    temp_root = tempfile.mkdtemp()
    sleeps: List[float] = []
    endpoint = WindowsEndpoint(
        clock=TICKING_CLOCK,
        registry=machine,
        powershell=machine.powershell,
        download=installer.download,
        check_signature=installer.check,
        run_installer=installer.run,
        is_admin=lambda: admin,
        computer_name="WS-0042",
        make_temp_dir=lambda: tempfile.mkdtemp(dir=temp_root),
        sleep=sleeps.append,
    )
    return endpoint, sleeps, temp_root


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
        )
        for rules, ready, blocked in cases:
            with self.subTest(rules=rules):
                machine = FakeMachine()
                machine.rules = rules
                seen = make_endpoint(machine)[0].observe()
                self.assertEqual(seen.rule_ready, ready)
                self.assertEqual({p for p, b in seen.blocked.items() if b}, blocked)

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

    def test_products_are_found_in_all_three_uninstall_locations(self) -> None:
        for location, name, installed in (
            ((HKLM, VIEW_64), "火绒安全软件", {"huorong"}),
            ((HKLM, VIEW_32), "360安全卫士", {"360"}),
            ((HKCU, None), "Huorong Internet Security", {"huorong"}),
            ((HKLM, VIEW_64), "360压缩", set()),
        ):
            with self.subTest(name=name):
                machine = FakeMachine()
                machine.uninstall[location] = ["Some Other Tool", 7, name]
                seen = make_endpoint(machine)[0].observe()
                self.assertEqual({k for k, v in seen.installed.items() if v}, installed)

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
        machine.failures[QUERY_FIREWALL_SCRIPT] = "拒绝访问。"
        with self.assertRaisesRegex(ServiceError, "读取防火墙状态失败: 拒绝访问。"):
            make_endpoint(machine)[0].observe()


class RemediationTest(unittest.TestCase):
    def test_remote_port_adds_the_rule_before_moving_the_port_and_restarting(self) -> None:
        machine = FakeMachine()
        outcome = make_endpoint(machine)[0].fix_remote_port()
        changes = machine.changes()
        self.assertEqual([op[0] for op in changes],
                         [ENSURE_RULES_SCRIPT, "set_dword", RESTART_RDP_SCRIPT])
        self.assertEqual(changes[0][1]["group"], "Ardentis")
        [allow] = changes[0][1]["rules"]
        self.assertEqual((allow["action"], allow["port"]), ("Allow", "33899"))
        self.assertEqual(changes[1][1], (HKLM, RDP_KEY, "PortNumber", 33899))
        self.assertEqual(outcome.message, catalog.MESSAGE_REMOTE_PORT)
        self.assertEqual((outcome.observation.rdp_port, outcome.observation.rule_ready),
                         (33899, True))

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
        self.assertIn("Domain, Private, Public", ENABLE_FIREWALL_SCRIPT)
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
                installer = FakeInstaller(machine, Signature("Valid", HUORONG.signers[0]))
                endpoint = make_endpoint(machine, installer, admin=False)[0]
                with self.assertRaises(RemediationError) as raised:
                    action(endpoint)
                self.assertEqual(raised.exception.reason, windows.ADMIN_REQUIRED)
                self.assertEqual((machine.changes(), installer.events), ([], []))


class InstallTest(unittest.TestCase):
    def test_a_signed_installer_from_the_vendor_is_run_and_the_product_checked(self) -> None:
        machine = FakeMachine()
        installer = FakeInstaller(machine, Signature("Valid", QIHOO.signers[0]),
                                  registers_as=(HKLM, VIEW_32, "360安全卫士"))
        endpoint, _, temp_root = make_endpoint(machine, installer)
        outcome = endpoint.install_security_software(QIHOO)
        path = installer.downloaded
        self.assertEqual(installer.events,
                         [("download", QIHOO.installer_url), ("check", path), ("run", path)])
        self.assertTrue(QIHOO.installer_url.startswith("https://"))
        self.assertEqual(os.path.basename(path), QIHOO.installer_name)
        self.assertEqual(os.listdir(temp_root), [], "the download is cleaned up")
        self.assertEqual(outcome.message, "360 安全卫士 安装流程已执行完成。")
        self.assertTrue(outcome.observation.installed["360"])

    def test_an_installer_that_fails_its_checks_is_never_run(self) -> None:
        cases = (
            (Signature("NotSigned", ""), None, "数字签名无效（状态: NotSigned）"),
            (Signature("HashMismatch", HUORONG.signers[0]), None, "数字签名无效（状态: HashMismatch）"),
            (Signature("Valid", "Evil Corp"), None, "签名者“Evil Corp”不是其官方发行方"),
            (Signature("Valid", QIHOO.signers[0]), None, "不是其官方发行方"),
            (Signature("Valid", HUORONG.signers[0]), "证书验证失败", "下载 火绒安全软件 安装包失败: 证书验证失败"),
        )
        for signature, download_error, reason in cases:
            with self.subTest(signature=signature, download_error=download_error):
                machine = FakeMachine()
                installer = FakeInstaller(machine, signature)
                installer.download_error = download_error
                endpoint, _, temp_root = make_endpoint(machine, installer)
                with self.assertRaisesRegex(RemediationError, reason):
                    endpoint.install_security_software(HUORONG)
                self.assertNotIn("run", [event for event, _ in installer.events])
                self.assertEqual(os.listdir(temp_root), [])

    def test_an_installer_that_leaves_no_product_behind_is_a_failure(self) -> None:
        machine = FakeMachine()
        installer = FakeInstaller(machine, Signature("Valid", HUORONG.signers[0]))
        installer.exit_code = 1602
        endpoint, sleeps, _ = make_endpoint(machine, installer)
        with self.assertRaisesRegex(RemediationError, "退出码 1602.*未检测到"):
            endpoint.install_security_software(HUORONG)
        self.assertEqual(sum(sleeps), windows.INSTALL_GRACE_SECONDS)

    def test_an_installed_product_is_not_downloaded_again(self) -> None:
        machine = FakeMachine()
        machine.uninstall[(HKCU, None)] = ["火绒安全软件"]
        installer = FakeInstaller(machine, Signature("Valid", HUORONG.signers[0]))
        outcome = make_endpoint(machine, installer)[0].install_security_software(HUORONG)
        self.assertEqual(installer.events, [])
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

    def test_install_reports_the_machine_and_stamps_the_product(self) -> None:
        machine = FakeMachine()
        installer = FakeInstaller(machine, Signature("Valid", HUORONG.signers[0]),
                                  registers_as=(HKLM, VIEW_64, "火绒安全软件"))
        state = self.run_command(make_endpoint(machine, installer)[0],
                                 "install_security_software", "huorong")
        self.assertEqual(state["terminalName"], "WS-0042")
        huorong, qihoo = state["softwares"]
        self.assertTrue(huorong["installed"])
        self.assertIsNotNone(huorong["lastActionAt"])
        self.assertEqual((qihoo["installed"], qihoo["lastActionAt"]), (False, None))
        self.assertEqual(state["logs"][0]["message"], "火绒安全软件 安装流程已执行完成。")
        self.assertGreaterEqual(state["lastScanAt"], state["logs"][0]["timestamp"])


def completed(code: int, stdout: bytes, stderr: bytes = b"") -> Any:
    return subprocess.CompletedProcess([], code, stdout, stderr)


class PowerShellRunnerTest(unittest.TestCase):
    def runner(self, result: Any) -> Tuple[winsys.PowerShell, List[Tuple[list, dict]]]:
        calls: List[Tuple[list, dict]] = []

        def run(argv: list, **options: Any) -> Any:
            calls.append((argv, options))
            if isinstance(result, BaseException):
                raise result
            return result

        return winsys.PowerShell(POWERSHELL, run=run, environ={"PATH": "x"}), calls

    def test_values_travel_outside_the_script_text(self) -> None:
        powershell, calls = self.runner(completed(0, b""))
        hostile = "x'; Remove-Item C:\\ -Recurse; $(calc) \"`n"
        self.assertIsNone(powershell(ENSURE_RULES_SCRIPT, {"rules": [{"name": hostile}]}))
        [(argv, options)] = calls
        self.assertEqual(argv, [POWERSHELL, "-NoProfile", "-NonInteractive", "-Command", argv[4]])
        self.assertNotIn("Remove-Item", argv[4])
        self.assertEqual(json.loads(options["env"][winsys.PARAMS_VARIABLE]),
                         {"rules": [{"name": hostile}]})
        self.assertTrue(options["env"][winsys.PARAMS_VARIABLE].isascii())
        self.assertIs(options["stdin"], subprocess.DEVNULL)
        self.assertNotIn("shell", options)

    def test_scripts_hold_no_double_quotes(self) -> None:
        for body in (QUERY_FIREWALL_SCRIPT, *CHANGING_SCRIPTS, winsys.AUTHENTICODE_SCRIPT):
            self.assertNotIn('"', winsys.wrap_script(body))

    def test_output_is_read_as_json_and_failures_become_reasons(self) -> None:
        cases = (
            (
                completed(0, b'WARNING: waiting\r\nARDENTIS-RESULT:{"a":"\\u706b","n":[1]}\r\n'),
                {"a": "火", "n": [1]},
                None,
            ),
            (completed(0, b"WARNING: waiting for the service\r\n"), None, None),
            (
                completed(1, b'ARDENTIS-RESULT:{"ardentisError":"\\u62d2\\u7edd\\u3002 "}'),
                None,
                "^拒绝。$",
            ),
            (completed(1, b"", b"boom"), None, "PowerShell 退出码 1: boom"),
            (completed(0, b"ARDENTIS-RESULT:{not json"), None, "输出无法解析"),
            (subprocess.TimeoutExpired("powershell", 600), None, "未完成"),
            (FileNotFoundError(2, "No such file"), None, "无法启动 PowerShell"),
        )
        for result, value, error in cases:
            with self.subTest(result=result):
                powershell, _ = self.runner(result)
                if error is None:
                    self.assertEqual(powershell(QUERY_FIREWALL_SCRIPT), value)
                else:
                    with self.assertRaisesRegex(PowerShellError, error):
                        powershell(QUERY_FIREWALL_SCRIPT)

    def test_signature_check_reads_status_and_signer(self) -> None:
        seen: List[Any] = []

        def powershell(body: str, params: Any) -> Any:
            seen.append((body, params))
            return {"status": "Valid", "signer": "Beijing Huorong Network Technology Co., Ltd."}

        signature = winsys.AuthenticodeCheck(powershell)(r"C:\T\a b.exe")
        self.assertEqual(
            signature, Signature("Valid", "Beijing Huorong Network Technology Co., Ltd.")
        )
        self.assertEqual(seen, [(winsys.AUTHENTICODE_SCRIPT, {"path": r"C:\T\a b.exe"})])
        self.assertIn("-LiteralPath $params.path", winsys.AUTHENTICODE_SCRIPT)

    def test_downloads_are_https_only(self) -> None:
        with self.assertRaisesRegex(ServiceError, "HTTPS"):
            winsys.download_https("http://example.invalid/setup.exe", os.devnull)
        handler = winsys._HttpsOnlyRedirects()
        with self.assertRaisesRegex(OSError, "非 HTTPS"):
            handler.redirect_request(None, None, 302, "Found", {}, "http://example.invalid/x.exe")
        for product in catalog.PRODUCTS:
            self.assertTrue(product.installer_url.startswith("https://"))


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
        self.registry = winsys.WindowsRegistry(self.winreg)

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
    def test_the_installer_runs_without_a_shell_and_cannot_write_into_the_reply(self) -> None:
        calls: List[Tuple[list, dict]] = []

        def run(argv: list, **options: Any) -> Any:
            calls.append((argv, options))
            return completed(3010, b"")

        path = r"C:\Temp\ardentis-x\huorong setup.exe"
        self.assertEqual(winsys.run_installer(path, run=run), 3010)
        [(argv, options)] = calls
        self.assertEqual(argv, [path])
        self.assertNotIn("shell", options)
        for stream in ("stdin", "stdout", "stderr"):
            self.assertIs(options[stream], subprocess.DEVNULL)


if __name__ == "__main__":
    unittest.main()
