"""Undo of our own remediation against the simulated endpoint: what each remediation records
before it acts, the undo that puts exactly that back, and the refusals that change nothing."""

from __future__ import annotations

import json
import tempfile
import unittest

from ardentis_service import catalog, undo
from ardentis_service.clock import Clock
from ardentis_service.errors import RemediationError, UsageError
from ardentis_service.store.logchain import verify
from ardentis_service.service import execute, parse_request
from ardentis_service.simulated import STATE_KEY, SimulatedEndpoint
from ardentis_service.store import Store


class UndoTest(unittest.TestCase):
    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.dir = temp.name
        self.clock = Clock()

    def run_command(self, *args: str) -> dict:
        request = parse_request(list(args))
        with Store.open(self.dir, self.clock, read_only=request.read_only) as store:
            return execute(request, SimulatedEndpoint(self.clock), store)

    def remediate(self, *args: str) -> str:
        """Runs a remediation; the id of its success entry."""
        return self.run_command(*args)["logs"][0]["id"]

    def undo(self, entry: str) -> dict:
        return self.run_command("undo_remediation", json.dumps({"entry": entry}))

    def machine(self) -> dict:
        with Store.open(self.dir, self.clock, read_only=True) as store, store.read() as tx:
            return tx.get(STATE_KEY)

    def refused(self, entry: str, reason: str) -> None:
        before = self.machine()
        with self.assertRaises(RemediationError) as raised:
            self.undo(entry)
        self.assertIn(reason, raised.exception.reason)
        self.assertEqual(self.machine(), before)
        # The refusal is itself on record, as the undo's outcome.
        logs = self.run_command("list_logs")
        self.assertEqual((logs[0]["category"], logs[0]["status"]), (undo.CATEGORY, "error"))

    def test_an_undo_restores_the_recorded_state_and_names_the_entry_it_undoes(self) -> None:
        firewall = self.remediate("enable_firewall")
        self.run_command("fix_remote_port")
        blocking = self.remediate("block_dangerous_ports")
        state = self.undo(blocking)
        self.assertTrue(all(not entry["blocked"] for entry in state["dangerousPorts"]))
        done, started = state["logs"][0], state["logs"][1]
        self.assertEqual((done["category"], done["status"]), (undo.CATEGORY, "success"))
        self.assertIn(blocking, done["message"])
        self.assertIn(blocking, started["message"])
        state = self.undo(firewall)
        self.assertFalse(state["firewallEnabled"])
        # Nothing else: the port move stays.
        self.assertEqual((state["remoteDesktopPort"], state["remoteDesktopRuleReady"]), (33899, True))
        with Store.open(self.dir, self.clock, read_only=True) as store, store.read() as tx:
            self.assertTrue(verify(tx)["intact"])

    def test_each_start_entry_records_the_values_before(self) -> None:
        state = self.run_command("fix_remote_port")
        self.assertIn("变更前：远程桌面端口 3389", state["logs"][1]["message"])
        self.assertIn("Ardentis-Allow-RDP-TCP-33899", state["logs"][1]["message"])

    def test_refusals_name_their_reason_and_change_nothing(self) -> None:
        remote = self.remediate("fix_remote_port")
        blocking = self.remediate("block_dangerous_ports")
        # Remote desktop back onto 3389 while our rule blocks it: the blocking goes first.
        self.refused(remote, "请先撤销封禁高危端口的整改（条目 %s）" % blocking)
        self.undo(blocking)
        self.refused(blocking, "不能重复撤销")
        install = self.remediate("install_security_software", "huorong")
        self.refused(
            install, catalog.remediation("install_security_software").texts["undoRefused"]
        )
        # Someone moved the port since.
        with Store.open(self.dir, self.clock) as store, store.write() as tx:
            moved = tx.get(STATE_KEY)
            moved["remoteDesktopPort"] = 3390
            tx.put(STATE_KEY, moved)
        self.refused(remote, "远程桌面端口现为 3390")
        firewall = self.remediate("enable_firewall")
        unchanged = self.remediate("enable_firewall")
        self.refused(unchanged, undo.NOTHING_CHANGED)
        with Store.open(self.dir, self.clock) as store, store.write() as tx:
            off = tx.get(STATE_KEY)
            off["firewallEnabled"] = False
            tx.put(STATE_KEY, off)
        self.refused(firewall, "Windows 防火墙现已关闭")

    def test_misuse_is_refused_before_anything_is_logged(self) -> None:
        first = self.run_command("inspect_state")["logs"][0]["id"]
        count = len(self.run_command("list_logs"))
        for argument in ("{}", '{"entry": 1}', '{"entry": "nope"}',
                         json.dumps({"entry": first}), '{"entry": "x", "y": 1}'):
            with self.subTest(argument):
                with self.assertRaises(UsageError):
                    self.run_command("undo_remediation", argument)
        self.assertEqual(len(self.run_command("list_logs")), count)


if __name__ == "__main__":
    unittest.main()
