"""Waivers and the remediation plan end to end: the built ardentis-cli and the real service
script against the simulated endpoint, with the store as the deployment tools would leave it."""

from __future__ import annotations

import hashlib
import json
import os
import sqlite3
import subprocess
import tempfile
import time
import unittest

CLI = os.environ.get("ARDENTIS_CLI_PATH", "")


def in_days(days: int) -> str:
    return time.strftime("%Y-%m-%d", time.localtime(time.time() + days * 86400))


@unittest.skipUnless(os.path.isfile(CLI), "ARDENTIS_CLI_PATH names no built ardentis-cli")
class WaiverCliTest(unittest.TestCase):
    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.data = temp.name
        self.env = dict(os.environ, ARDENTIS_DATA_DIR=self.data, ASAN_OPTIONS="detect_leaks=0")

    def cli(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run(
            [CLI, *args], env=self.env, capture_output=True, timeout=300, check=False
        )

    def json_of(self, *args: str, status: int = 0) -> dict:
        run = self.cli(*args)
        self.assertEqual(run.returncode, status, run.stderr.decode())
        return json.loads(run.stdout)

    def store_bytes(self) -> str:
        with open(os.path.join(self.data, "ardentis.db"), "rb") as db:
            return hashlib.sha256(db.read()).hexdigest()

    def assert_chain_intact(self) -> None:
        self.assertTrue(self.json_of("verify_log")["intact"])

    def item(self, summary: dict, name: str) -> dict:
        return next(item for item in summary["items"] if item["item"] == name)

    def add_445(self, expires: str) -> dict:
        return self.json_of("add_waiver", json.dumps({
            "item": "ports", "ports": [445], "reason": "部门文件共享", "approver": "张三",
            "expires": expires}, ensure_ascii=False))

    def test_a_waived_port_stays_open_until_the_waiver_goes(self) -> None:
        state = self.add_445(in_days(30))
        waiver = state["waivers"][0]
        summary = self.json_of("remediate-all")
        self.assertTrue(summary["compliant"])
        ports = self.item(summary, "ports")
        self.assertEqual(ports["current"]["unblocked"], [445])
        self.assertEqual(ports["waivedPorts"]["445"]["id"], waiver["id"])
        summary = self.json_of("check")
        self.assertEqual(self.item(summary, "ports")["waivedPorts"]["445"]["approver"], "张三")

        self.json_of("revoke_waiver", json.dumps({"waiver": waiver["id"]}))
        summary = self.json_of("check", status=3)
        self.assertFalse(self.item(summary, "ports")["compliant"])
        logs = self.json_of("list_logs")
        categories = [entry["category"] for entry in logs]
        self.assertIn("基线豁免", categories)
        self.assertIn("豁免撤销", categories)
        self.assert_chain_intact()

    def test_an_expired_waiver_counts_for_nothing(self) -> None:
        self.add_445(in_days(0))
        # The day passes: the stored waiver's last day is moved back, as time would.
        db = sqlite3.connect(os.path.join(self.data, "ardentis.db"))
        with db:
            (text,) = db.execute("SELECT value FROM endpoint_state WHERE key = 'waivers'").fetchone()
            stored = json.loads(text)
            stored[0]["expires"] = in_days(-1)
            db.execute("UPDATE endpoint_state SET value = ? WHERE key = 'waivers'",
                       (json.dumps(stored),))
        db.close()
        summary = self.json_of("check", status=3)
        self.assertNotIn("waivedPorts", self.item(summary, "ports"))
        summary = self.json_of("remediate-all")
        self.assertEqual(self.item(summary, "ports")["current"]["unblocked"], [])
        expired = [e for e in self.json_of("list_logs") if e["category"] == "豁免到期"]
        self.assertEqual(len(expired), 1)
        self.assert_chain_intact()

    def test_the_plan_changes_nothing_and_says_what_would(self) -> None:
        self.add_445(in_days(30))
        before = self.store_bytes()
        run = self.cli("remediate-all", "--plan")
        self.assertEqual(run.returncode, 3, run.stderr.decode())
        text = run.stdout.decode()
        self.assertIn("远程桌面端口由 3389 改为 33899", text)
        self.assertIn("所有当前远程桌面会话都会断开", text)
        self.assertIn("封禁高危端口 139、135、23、1433、3306、3389", text)
        self.assertIn("不封禁高危端口 445", text)
        plan = self.json_of("remediate-all", "--plan", "--json", status=3)
        self.assertEqual(
            [step["command"] for step in plan["steps"]],
            ["fix_remote_port", "enable_firewall", "block_dangerous_ports",
             "install_security_software", "install_security_software"],
        )
        self.assertTrue(plan["steps"][0]["dropsRemoteSessions"])
        self.assertEqual(plan["leftAlone"][0]["port"], 445)
        self.assertEqual(self.store_bytes(), before)
        self.json_of("remediate-all")
        plan = self.json_of("remediate-all", "--plan", "--json")
        self.assertEqual(plan["steps"], [])

    def test_an_undo_restores_the_recorded_state_or_refuses_with_the_reason(self) -> None:
        def success(*args: str) -> str:
            return self.json_of(*args)["logs"][0]["id"]

        def undo(entry: str) -> subprocess.CompletedProcess:
            return self.cli("undo_remediation", json.dumps({"entry": entry}))

        remote = success("fix_remote_port")
        firewall = success("enable_firewall")
        blocking = success("block_dangerous_ports")
        install = success("install_security_software", '{"name":"360"}')
        for entry, reason in (
            (remote, "请先撤销封禁高危端口的整改（条目 %s）" % blocking),
            (install, "安全软件安装无法撤销"),
        ):
            refused = undo(entry)
            self.assertEqual(refused.returncode, 1)
            self.assertIn(reason, refused.stderr.decode())
        summary = self.json_of("check", status=3)
        self.assertEqual(self.item(summary, "remote")["current"]["port"], 33899)

        for entry in (blocking, firewall, remote):
            self.assertEqual(undo(entry).returncode, 0)
        state = self.json_of("inspect_state")
        self.assertEqual((state["remoteDesktopPort"], state["remoteDesktopRuleReady"],
                          state["firewallEnabled"]), (3389, False, False))
        self.assertFalse(any(port["blocked"] for port in state["dangerousPorts"]))
        twice = undo(firewall)
        self.assertEqual(twice.returncode, 1)
        self.assertIn("不能重复撤销", twice.stderr.decode())
        self.assertEqual(self.cli("undo_remediation", '{"entry": "nope"}').returncode, 2)
        self.assert_chain_intact()

    def test_misuse_of_every_new_argument_is_refused_with_status_2(self) -> None:
        self.json_of("inspect_state")
        good = {"item": "ports", "ports": [445], "reason": "r", "approver": "a",
                "expires": in_days(1)}
        cases = [
            ("add_waiver", "[]"),
            ("add_waiver", json.dumps(dict(good, item="disk"))),
            ("add_waiver", json.dumps(dict(good, extra=1))),
            ("add_waiver", json.dumps(dict(good, ports=[22]))),
            ("add_waiver", json.dumps(dict(good, ports="445"))),
            ("add_waiver", json.dumps({k: v for k, v in good.items() if k != "reason"})),
            ("add_waiver", json.dumps(dict(good, approver=""))),
            ("add_waiver", json.dumps(dict(good, expires=in_days(-1)))),
            ("add_waiver", json.dumps(dict(good, expires=in_days(400)))),
            ("add_waiver", json.dumps(dict(good, expires="2027-02-30"))),
            ("add_waiver", json.dumps(dict(good, item="software", ports=None))),
            ("revoke_waiver", "{}"),
            ("revoke_waiver", '{"waiver": 7}'),
            ("revoke_waiver", '{"waiver": "W-00000000"}'),
        ]
        before = self.store_bytes()
        for args in cases:
            with self.subTest(args=args):
                run = self.cli(*args)
                self.assertEqual(run.returncode, 2, run.stderr.decode())
                # The reason first (the tool's own, or the service's "参数无效：…"), then the usage.
                reason, _, rest = run.stderr.decode().partition("\n")
                self.assertTrue(reason.startswith(("add_waiver", "revoke_waiver", "参数")), reason)
                self.assertIn("用法: ardentis-cli", rest)
        for args in (("remediate-all", "--plan", "--bogus"), ("check", "--plan")):
            with self.subTest(args=args):
                self.assertEqual(self.cli(*args).returncode, 2)
        self.assertEqual(self.store_bytes(), before)


if __name__ == "__main__":
    unittest.main()
