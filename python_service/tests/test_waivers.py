"""Waivers: a justified exception to the baseline, its evidence in the log, its expiry, and
what it changes about the verdicts, the port blocking and the report."""

from __future__ import annotations

import json
import tempfile
import time
import unittest

from ardentis_service import waivers
from ardentis_service.clock import Clock
from ardentis_service.errors import ServiceError, UsageError
from ardentis_service.store.logchain import verify
from ardentis_service.service import execute, parse_request
from ardentis_service.simulated import SimulatedEndpoint
from ardentis_service.store import Store

# 2027-01-04 12:00 UTC; the local date is what counts, so the cases use dates far enough
# from it that no time zone moves them across a day.
NOW_NS = 1_799_064_000 * 1_000_000_000


class FixedClock(Clock):
    def __init__(self) -> None:
        self.ns = NOW_NS
        super().__init__(lambda: self.ns)

    def days_on(self, days: int) -> None:
        self.ns += days * 86_400 * 1_000_000_000


def waiver(**fields: object) -> str:
    value = {"item": "ports", "ports": [445], "reason": "部门文件共享", "approver": "张三",
             "expires": "2027-03-01"}
    value.update(fields)
    return json.dumps({k: v for k, v in value.items() if v is not None}, ensure_ascii=False)


class WaiverCase(unittest.TestCase):
    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.dir = temp.name
        self.clock = FixedClock()

    def run_command(self, *args: str) -> dict:
        request = parse_request(list(args))
        with Store.open(self.dir, self.clock, read_only=request.read_only) as store:
            return execute(request, SimulatedEndpoint(self.clock), store)

    def entries(self) -> list:
        with Store.open(self.dir, self.clock, read_only=True) as store, store.read() as tx:
            return list(tx.entries())

    def chain_intact(self) -> bool:
        with Store.open(self.dir, self.clock, read_only=True) as store, store.read() as tx:
            return bool(verify(tx)["intact"])


class MisuseTest(WaiverCase):
    def test_every_bad_argument_is_refused_and_logs_nothing(self) -> None:
        self.run_command("inspect_state")
        before = len(self.entries())
        cases = {
            "not an object": "[]",
            "not JSON": "{",
            "unknown item": waiver(item="disk"),
            "unknown key": waiver(comment="x"),
            "ports empty": waiver(ports=[]),
            "port outside the baseline": waiver(ports=[22]),
            "port repeated": waiver(ports=[445, 445]),
            "port as text": waiver(ports=["445"]),
            "ports on another item": waiver(item="firewall"),
            "no product": waiver(item="software", ports=None),
            "unknown product": waiver(item="software", ports=None, name="kaspersky"),
            "reason missing": waiver(reason=None),
            "reason blank": waiver(reason="   "),
            "reason too long": waiver(reason="长" * 201),
            "reason with a line break": waiver(reason="a\nb"),
            "approver missing": waiver(approver=None),
            "expiry not a date": waiver(expires="2027-13-01"),
            "expiry in another form": waiver(expires="2027/03/01"),
            "expiry in the past": waiver(expires="2027-01-01"),
            "expiry beyond a year": waiver(expires="2028-01-06"),
        }
        for name, argument in cases.items():
            with self.subTest(name):
                with self.assertRaises(UsageError) as raised:
                    self.run_command("add_waiver", argument)
                self.assertTrue(raised.exception.reason.startswith(waivers.ARGUMENT_FAULT))
        for name, argument in {
            "no id": "{}",
            "id of another form": '{"waiver": "445"}',
            "extra key": '{"waiver": "W-00000000", "x": 1}',
            "unknown id": '{"waiver": "W-00000000"}',
        }.items():
            with self.subTest(name):
                with self.assertRaises(UsageError):
                    self.run_command("revoke_waiver", argument)
        self.assertEqual(len(self.entries()), before)

    def test_a_year_ahead_is_the_last_day_allowed(self) -> None:
        state = self.run_command("add_waiver", waiver(expires="2028-01-04"))
        self.assertEqual(state["waivers"][0]["expires"], "2028-01-04")


class WaiverFlowTest(WaiverCase):
    def test_a_waived_port_stays_open_and_the_item_is_accepted_until_revoked(self) -> None:
        state = self.run_command("add_waiver", waiver())
        [added] = state["waivers"]
        self.assertEqual(
            set(added), {"id", "item", "ports", "reason", "approver", "expires"}
        )
        # The log alone tells the story: every field is in the entry.
        success = state["logs"][0]
        self.assertEqual((success["category"], success["status"]), ("基线豁免", "success"))
        for text in (added["id"], "高危端口 445", "部门文件共享", "张三", "2027-03-01"):
            self.assertIn(text, success["message"])

        state = self.run_command("block_dangerous_ports")
        ports = {entry["port"]: entry["blocked"] for entry in state["dangerousPorts"]}
        self.assertFalse(ports.pop(445))
        self.assertTrue(all(ports.values()))
        verdict = state["compliance"]["ports"]
        self.assertTrue(verdict["met"])
        self.assertEqual(verdict["waivedPorts"]["445"]["id"], added["id"])
        self.assertIn("445 按基线豁免保留未封禁", state["logs"][0]["message"])

        state = self.run_command("revoke_waiver", json.dumps({"waiver": added["id"]}))
        self.assertNotIn("waivers", state)
        self.assertFalse(state["compliance"]["ports"]["met"])
        self.assertEqual(state["logs"][0]["category"], "豁免撤销")
        self.assertIn("部门文件共享", state["logs"][0]["message"])
        self.assertTrue(self.chain_intact())

    def test_a_waived_item_is_met_and_names_its_waiver(self) -> None:
        self.run_command("add_waiver", waiver(item="remote", ports=None, reason="跳板机"))
        state = self.run_command(
            "add_waiver", waiver(item="software", ports=None, name="360", reason="已用他牌")
        )
        remote = state["compliance"]["remote"]
        self.assertEqual((remote["met"], remote["waived"]["reason"]), (True, "跳板机"))
        self.assertTrue(state["compliance"]["software"]["360"]["met"])
        self.assertFalse(state["compliance"]["software"]["huorong"]["met"])

    def test_an_expired_waiver_counts_for_nothing_and_is_logged_once(self) -> None:
        self.run_command("add_waiver", waiver(expires="2027-01-10"))
        self.clock.days_on(10)
        state = self.run_command("inspect_state")
        # A read writes nothing, yet the waiver no longer counts.
        self.assertNotIn("waivers", state)
        self.assertFalse(state["compliance"]["ports"]["met"])
        self.assertNotIn("豁免到期", [e["category"] for e in state["logs"]])
        state = self.run_command("enable_firewall")
        self.assertEqual(state["logs"][-1]["category"], "系统初始化")
        expired = [e for e in state["logs"] if e["category"] == "豁免到期"]
        self.assertEqual(len(expired), 1)
        self.assertIn("2027-01-10", expired[0]["message"])
        self.run_command("enable_firewall")
        self.assertEqual(
            [e["category"] for e in self.entries()].count("豁免到期"), 1
        )
        self.assertTrue(self.chain_intact())

    def test_a_remediation_of_a_waived_item_is_still_checked_on_the_machine(self) -> None:
        from ardentis_service.endpoint import Outcome

        class ClaimsFirewall(SimulatedEndpoint):
            def enable_firewall(self) -> Outcome:
                return Outcome("已开启。")

        self.run_command("add_waiver", waiver(item="firewall", ports=None))
        request = parse_request(["enable_firewall"])
        with Store.open(self.dir, self.clock) as store:
            with self.assertRaises(ServiceError) as raised:
                execute(request, ClaimsFirewall(self.clock), store)
        self.assertIn("防火墙仍未开启", raised.exception.reason)

    def test_the_report_shows_a_waived_item_as_accepted_with_its_waiver(self) -> None:
        import io
        from datetime import datetime, timezone

        from ardentis_service import report

        state = self.run_command("add_waiver", waiver(item="firewall", ports=None))
        state = self.run_command("add_waiver", waiver())
        out = io.StringIO()
        report.write_html(out, state, [], {"intact": True, "entryCount": 0, "headHash": ""},
                          "1", datetime.now(timezone.utc))
        page = out.getvalue()
        firewall = next(line for line in page.splitlines() if "<td class=\"item\">Windows 防火墙" in line)
        self.assertIn('<span class="badge info">已豁免</span>', firewall)
        self.assertIn("批准人 张三", firewall)
        port = next(line for line in page.splitlines() if '<td class="number">445</td>' in line)
        self.assertIn("已豁免", port)
        self.assertIn("部门文件共享", port)
        # Counted as check counts it, and named apart.
        self.assertIn("（其中 1 项已豁免）", page)
        self.assertIn('id="waivers"', page)

if __name__ == "__main__":
    unittest.main()
