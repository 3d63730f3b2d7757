"""main.py as the desktop program runs it: a child process, one command per run."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from typing import Any, Dict, List, Optional, Tuple
from unittest import mock

SERVICE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAIN = os.path.join(SERVICE_DIR, "main.py")

PORT = "port"
TEXT = "text"
FLAG = "flag"
OPTIONAL_TEXT = "optional text"
VERDICTS = "verdicts"

PORT_STATUS = (("port", PORT), ("blocked", FLAG), ("risk", TEXT))
SOFTWARE_STATUS = (
    ("name", TEXT),
    ("label", TEXT),
    ("installed", FLAG),
    ("source", TEXT),
    ("lastActionAt", OPTIONAL_TEXT),
)
ACTION_LOG = (
    ("id", TEXT),
    ("timestamp", TEXT),
    ("category", TEXT),
    ("status", TEXT),
    ("message", TEXT),
)
SECURITY_STATE = (
    ("terminalName", TEXT),
    ("remoteDesktopPort", PORT),
    ("targetRemoteDesktopPort", PORT),
    ("remoteDesktopRuleReady", FLAG),
    ("firewallEnabled", FLAG),
    ("dangerousPorts", PORT_STATUS),
    ("softwares", SOFTWARE_STATUS),
    ("logs", ACTION_LOG),
    ("lastScanAt", TEXT),
    ("compliance", VERDICTS),
)

VERIFICATION_KEYS = ["intact", "entryCount", "firstMismatchId", "headHash"]

REMEDIATIONS = (
    ["fix_remote_port"],
    ["enable_firewall"],
    ["block_dangerous_ports"],
    ["install_security_software", "huorong"],
    ["install_security_software", "360"],
)


def check_record(test: unittest.TestCase, value: Any, fields: tuple, where: str) -> None:
    test.assertIsInstance(value, dict, where)
    test.assertEqual(list(value), [key for key, _ in fields], where)
    for key, kind in fields:
        item = value[key]
        at = "%s.%s" % (where, key)
        if kind == PORT:
            # bool is an int in Python; a flag where a port belongs is still wrong.
            test.assertIs(type(item), int, at)
            test.assertTrue(0 <= item <= 65535, at)
        elif kind == FLAG:
            test.assertIs(type(item), bool, at)
        elif kind == TEXT:
            test.assertIs(type(item), str, at)
        elif kind == OPTIONAL_TEXT:
            test.assertTrue(item is None or type(item) is str, at)
        elif kind == VERDICTS:
            check_verdicts(test, item, [entry["name"] for entry in value["softwares"]], at)
        else:
            test.assertIsInstance(item, list, at)
            for index, element in enumerate(item):
                check_record(test, element, kind, "%s[%d]" % (at, index))


def check_verdicts(test: unittest.TestCase, value: Any, products: list, where: str) -> None:
    """One verdict for each item, and for each product listed in the same state."""
    test.assertEqual(list(value), ["remote", "firewall", "ports", "software"], where)
    test.assertEqual(list(value["software"]), products, where)
    verdicts = [value["remote"], value["firewall"], value["ports"], *value["software"].values()]
    for verdict in verdicts:
        test.assertIs(type(verdict["met"]), bool, where)
    test.assertIs(type(value["remote"]["portMet"]), bool, where)


def check_time(test: unittest.TestCase, text: str) -> None:
    test.assertRegex(text, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


class ServiceProcess:
    """Runs main.py against one data directory, from the directory above python_service."""

    def __init__(self, data_dir: str, extra_env: Optional[Dict[str, str]] = None) -> None:
        self.env = dict(os.environ, ARDENTIS_DATA_DIR=data_dir)
        self.env.update(extra_env or {})

    def run(self, *args: str) -> Tuple[int, str, str]:
        done = subprocess.run(
            [sys.executable, MAIN, *args],
            cwd=os.path.dirname(SERVICE_DIR),
            env=self.env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=120,
        )
        return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")

    def ok(self, *args: str) -> Any:
        code, out, err = self.run(*args)
        if code != 0:
            raise AssertionError("%s exited %d: %s" % (args, code, err))
        return json.loads(out)


class ProtocolTest(unittest.TestCase):
    def setUp(self) -> None:
        self._dir = tempfile.TemporaryDirectory()
        self.addCleanup(self._dir.cleanup)
        self.service = ServiceProcess(os.path.join(self._dir.name, "data"))

    def test_every_command_prints_one_compact_record_of_the_exact_shape(self) -> None:
        for args in (["inspect_state"], *REMEDIATIONS, ["list_logs"], ["verify_log"]):
            with self.subTest(args=args):
                code, out, err = self.service.run(*args)
                self.assertEqual((code, err), (0, ""))
                self.assertTrue(out.endswith("}\n") or out.endswith("]\n"))
                self.assertEqual(out.count("\n"), 1, "one line of compact JSON")
                value = json.loads(out)
                if args == ["verify_log"]:
                    self.assertEqual(list(value), VERIFICATION_KEYS)
                    self.assertIs(value["intact"], True)
                    self.assertRegex(value["headHash"], "^[0-9a-f]{64}$")
                elif args == ["list_logs"]:
                    self.assertIsInstance(value, list)
                    for index, entry in enumerate(value):
                        check_record(self, entry, ACTION_LOG, "logs[%d]" % index)
                else:
                    check_record(self, value, SECURITY_STATE, "state")
                    check_time(self, value["lastScanAt"])

    def test_isolated_run_of_an_installed_copy_writes_nothing_beside_it(self) -> None:
        # As the desktop program starts it: isolated (-I), so the package is found only
        # through main.py's own path, from a directory the installer owns and removes whole.
        copy = os.path.join(self._dir.name, "installed", "python_service")
        shutil.copytree(
            SERVICE_DIR, copy, ignore=shutil.ignore_patterns("tests", "__pycache__", "*.pyc")
        )

        def files() -> List[str]:
            return sorted(
                os.path.relpath(os.path.join(top, name), copy)
                for top, dirs, names in os.walk(copy)
                for name in dirs + names
            )

        before = files()
        done = subprocess.run(
            [sys.executable, "-I", os.path.join(copy, "main.py"), "inspect_state"],
            cwd=os.path.dirname(copy),
            env=self.service.env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=120,
        )
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        check_record(self, json.loads(done.stdout), SECURITY_STATE, "state")
        self.assertEqual(files(), before)

    def test_first_run_shows_the_baseline(self) -> None:
        state = self.service.ok("inspect_state")
        self.assertEqual(state["remoteDesktopPort"], 3389)
        self.assertEqual(state["targetRemoteDesktopPort"], 33899)
        self.assertFalse(state["remoteDesktopRuleReady"])
        self.assertFalse(state["firewallEnabled"])
        self.assertEqual(
            [(p["port"], p["blocked"]) for p in state["dangerousPorts"]],
            [(445, False), (139, False), (135, False), (23, False), (1433, False), (3306, False),
             (3389, False)],
        )
        self.assertEqual(state["dangerousPorts"][3]["risk"], "Telnet 明文传输风险")
        self.assertEqual(
            [
                (s["name"], s["label"], s["installed"], s["lastActionAt"])
                for s in state["softwares"]
            ],
            [("huorong", "火绒安全软件", False, None), ("360", "360 安全卫士", False, None)],
        )
        for software in state["softwares"]:
            self.assertTrue(software["source"].startswith("https://"))
        [entry] = state["logs"]
        self.assertEqual(
            (entry["id"], entry["category"], entry["status"], entry["message"]),
            ("bootstrap-1", "系统初始化", "info", "系统已载入终端安全基线，等待执行检测与整改。"),
        )
        self.assertEqual(self.service.ok("list_logs"), [entry])

    def test_remediations_change_the_state_and_log_intent_then_outcome_newest_first(self) -> None:
        cases = (
            (
                ["fix_remote_port"],
                "远程端口整改",
                "已将远程桌面端口统一整改为 33899，并补齐放行规则。",
                lambda s: (s["remoteDesktopPort"], s["remoteDesktopRuleReady"]) == (33899, True),
            ),
            (
                ["enable_firewall"],
                "防火墙治理",
                "Windows 防火墙已成功开启。",
                lambda s: s["firewallEnabled"],
            ),
            (
                ["block_dangerous_ports"],
                "危险端口封禁",
                "已批量封禁高危端口 445、139、135、23、1433、3306、3389。",
                lambda s: all(p["blocked"] for p in s["dangerousPorts"])
                and [p["port"] for p in s["dangerousPorts"]]
                == [445, 139, 135, 23, 1433, 3306, 3389],
            ),
            (
                ["install_security_software", "360"],
                "安全软件安装",
                "360 安全卫士 安装流程已执行完成。",
                lambda s: [(x["installed"], x["lastActionAt"] is None) for x in s["softwares"]]
                == [(False, True), (True, False)],
            ),
            (
                ["install_security_software", "huorong"],
                "安全软件安装",
                "火绒安全软件 安装流程已执行完成。",
                lambda s: all(x["installed"] for x in s["softwares"]),
            ),
            # Repeating a remediation changes nothing more but is logged again.
            (
                ["fix_remote_port"],
                "远程端口整改",
                "已将远程桌面端口统一整改为 33899，并补齐放行规则。",
                lambda s: s["remoteDesktopPort"] == 33899,
            ),
        )
        previous = self.service.ok("list_logs")
        for args, category, message, changed in cases:
            with self.subTest(args=args):
                state = self.service.ok(*args)
                self.assertTrue(changed(state))
                newest = state["logs"][0]
                self.assertEqual(
                    (newest["category"], newest["status"], newest["message"]),
                    (category, "success", message),
                )
                check_time(self, newest["timestamp"])
                # The intent was logged before the machine was touched, right before.
                started = state["logs"][1]
                # It says what is about to change, and the values before (see describe_change).
                self.assertEqual(
                    (started["category"], started["status"], started["message"][:11]),
                    (category, "info", "开始执行，结果待确认。"),
                )
                self.assertIn("变更前：", started["message"])
                self.assertLessEqual(started["timestamp"], newest["timestamp"])
                self.assertEqual(state["logs"][2:], previous)
                self.assertGreaterEqual(state["lastScanAt"], newest["timestamp"])
                # The next process sees the same state and log.
                self.assertEqual(self.service.ok("inspect_state"), state)
                self.assertEqual(self.service.ok("list_logs"), state["logs"])
                previous = state["logs"]
        self.assertEqual(len(previous), 2 * len(cases) + 1)
        self.assertEqual(previous[-1]["id"], "bootstrap-1")

    def test_concurrent_processes_lose_no_entry(self) -> None:
        workers, runs = 4, 20
        failures: List[str] = []

        def work(worker: int) -> None:
            for run in range(runs):
                args = REMEDIATIONS[(worker + run) % len(REMEDIATIONS)]
                code, _, err = self.service.run(*args)
                if code != 0:
                    failures.append("%s: %s" % (args, err))

        threads = [threading.Thread(target=work, args=(n,)) for n in range(workers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        logs = self.service.ok("list_logs")
        self.assertEqual(len(logs), 2 * workers * runs + 1)
        self.assertEqual(len({entry["id"] for entry in logs}), len(logs))
        self.assertEqual(logs[-1]["id"], "bootstrap-1")
        statuses = [entry["status"] for entry in logs[:-1]]
        self.assertEqual(statuses.count("success"), workers * runs)
        self.assertEqual(statuses.count("info"), workers * runs)
        stamps = [entry["timestamp"] for entry in logs]
        self.assertEqual(stamps, sorted(stamps, reverse=True), "newest first")
        # However the runs overlapped, each outcome names its own start, of its category.
        from ardentis_service.clock import Clock
        from ardentis_service.store import Store

        data_dir = self.service.env["ARDENTIS_DATA_DIR"]
        with Store.open(data_dir, Clock(), read_only=True) as store, store.read() as tx:
            entries = {entry["id"]: entry for entry in tx.entries()}
        outcomes = [e for e in entries.values() if e["status"] == "success"]
        starts = [e["id"] for e in entries.values()
                  if e["status"] == "info" and e["id"] != "bootstrap-1"]
        self.assertEqual(sorted(e["closes"] for e in outcomes), sorted(starts))
        self.assertTrue(all(entries[e["closes"]]["category"] == e["category"] for e in outcomes))
        # Appends racing for the chain's head never fork it.
        self.assertEqual(
            self.service.ok("verify_log"),
            {"intact": True, "entryCount": len(logs), "firstMismatchId": None,
             "headHash": mock.ANY},
        )
        # Every remediation ran at least once, so the final state has all of them.
        state = self.service.ok("inspect_state")
        self.assertTrue(state["firewallEnabled"] and state["remoteDesktopRuleReady"])
        self.assertTrue(all(p["blocked"] for p in state["dangerousPorts"]))
        self.assertTrue(all(s["installed"] for s in state["softwares"]))

    def test_bad_invocations_fail_with_a_chinese_reason_and_change_nothing(self) -> None:
        self.service.ok("fix_remote_port")
        before = (self.service.ok("inspect_state"), self.service.ok("list_logs"))
        cases = (
            [],
            ["bogus"],
            ["Inspect_state"],
            ["inspect_state "],
            ["inspect_state", "extra"],
            ["install_security_software"],
            ["install_security_software", "kaspersky"],
            ["install_security_software", ""],
            ["install_security_software", "HUORONG"],
            ["install_security_software", "360", "huorong"],
        )
        for args in cases:
            with self.subTest(args=args):
                code, out, err = self.service.run(*args)
                self.assertNotEqual(code, 0)
                self.assertEqual(out, "")
                self.assertRegex(err.strip(), r"[\u4e00-\u9fff]")
                self.assertNotIn("Traceback", err)
        self.assertEqual((self.service.ok("inspect_state"), self.service.ok("list_logs")), before)

    def test_output_is_utf8_whatever_the_locale_says(self) -> None:
        service = ServiceProcess(
            self.service.env["ARDENTIS_DATA_DIR"],
            {"PYTHONIOENCODING": "latin-1", "LANG": "C", "LC_ALL": "C", "PYTHONUTF8": "0"},
        )
        state = service.ok("inspect_state")
        self.assertEqual(state["softwares"][0]["label"], "火绒安全软件")
        code, _, err = service.run("install_security_software", "未知")
        self.assertNotEqual(code, 0)
        self.assertIn("未知的安全软件标识“未知”", err)

    def test_the_package_beside_main_wins_over_pythonpath(self) -> None:
        decoy = os.path.join(self._dir.name, "decoy", "ardentis_service")
        os.makedirs(decoy)
        with open(os.path.join(decoy, "__init__.py"), "w", encoding="utf-8") as handle:
            handle.write("raise ImportError('decoy imported')\n")
        service = ServiceProcess(
            self.service.env["ARDENTIS_DATA_DIR"], {"PYTHONPATH": os.path.dirname(decoy)}
        )
        self.assertEqual(service.ok("inspect_state")["remoteDesktopPort"], 3389)

    def test_an_unusable_data_directory_is_reported_without_a_traceback(self) -> None:
        blocker = os.path.join(self._dir.name, "a-file")
        with open(blocker, "w", encoding="utf-8"):
            pass
        service = ServiceProcess(os.path.join(blocker, "data"))
        code, out, err = service.run("inspect_state")
        self.assertEqual(code, 1)
        self.assertEqual(out, "")
        self.assertIn("无法创建数据目录", err)
        self.assertNotIn("Traceback", err)


if __name__ == "__main__":
    unittest.main()
