"""What the service layer does around every remediation: it checks the result against the
baseline before logging success, and gives up on a remediation that outlives its deadline."""

from __future__ import annotations

import io
import os
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

from ardentis_service.clock import Clock
from ardentis_service.deadline import Deadline, run_within
from ardentis_service.endpoint import Outcome
from ardentis_service.errors import RemediationError
from ardentis_service.service import execute, parse_request
from ardentis_service.simulated import SimulatedEndpoint
from ardentis_service.store import Store

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import main as service_main  # noqa: E402


class ClaimsSuccess(SimulatedEndpoint):
    """A driver that reports every remediation as done and changes nothing."""

    def fix_remote_port(self) -> Outcome:
        return Outcome("已整改。")

    def enable_firewall(self) -> Outcome:
        return Outcome("已开启。")

    def block_dangerous_ports(self, left_open=()) -> Outcome:
        return Outcome("已封禁。")

    def install_security_software(self, product) -> Outcome:
        return Outcome("已安装。")


class Hangs(SimulatedEndpoint):
    """A driver whose firewall step never returns until the test lets it go."""

    def __init__(self, release: threading.Event) -> None:
        super().__init__(Clock())
        self.release = release

    def enable_firewall(self) -> Outcome:
        self.release.wait()
        return super().enable_firewall()


class StoreCase(unittest.TestCase):
    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.dir = temp.name
        self.store = Store.open(self.dir, Clock())
        self.addCleanup(self.store.close)

    def newest(self, endpoint) -> tuple:
        entry = endpoint.snapshot(self.store)["logs"][0]
        return entry["category"], entry["status"], entry["message"]


class VerifyAfterTest(StoreCase):
    CASES = (
        (["fix_remote_port"], "远程端口整改",
         "整改后复查未通过：远程桌面端口为 3389（应为 33899），33899 端口放行规则未就绪。"),
        (["enable_firewall"], "防火墙治理", "整改后复查未通过：Windows 防火墙仍未开启。"),
        (["block_dangerous_ports"], "危险端口封禁",
         "整改后复查未通过：端口 445、139、135、23、1433、3306、3389 仍未封禁。"),
        (["install_security_software", "360"], "安全软件安装",
         "整改后复查未通过：未检测到 360 安全卫士 已安装。"),
    )

    def test_a_success_the_machine_does_not_show_is_logged_as_a_failure(self) -> None:
        endpoint = ClaimsSuccess(Clock())
        for args, category, reason in self.CASES:
            with self.subTest(command=args[0]):
                with self.assertRaises(RemediationError) as raised:
                    execute(parse_request(args), endpoint, self.store)
                self.assertEqual(raised.exception.reason, reason)
                self.assertEqual(self.newest(endpoint), (category, "error", reason))
        statuses = [entry["status"] for entry in endpoint.snapshot(self.store)["logs"]]
        # Each remediation: its intent ("info"), then its outcome; the first entry last.
        self.assertEqual(statuses, ["error", "info"] * len(self.CASES) + ["info"])

    def test_a_change_that_holds_is_logged_as_a_success(self) -> None:
        endpoint = SimulatedEndpoint(Clock())
        state = execute(parse_request(["install_security_software", "huorong"]), endpoint,
                        self.store)
        self.assertEqual([s["installed"] for s in state["softwares"]], [True, False])
        self.assertEqual(self.newest(endpoint),
                         ("安全软件安装", "success", "火绒安全软件 安装流程已执行完成。"))
        self.assertGreaterEqual(state["lastScanAt"], state["logs"][0]["timestamp"])


class DeadlineTest(StoreCase):
    def test_the_bound_comes_from_the_environment_less_a_reserve(self) -> None:
        cases = (
            ({"ARDENTIS_TIME_LIMIT_MS": "900000"}, 100.0 + 900 - 60),  # 15 minutes: one kept back
            ({"ARDENTIS_TIME_LIMIT_MS": "2000"}, 100.0 + 2 - 0.2),  # short: a tenth kept back
            ({}, None),  # run by hand: no bound
            ({"ARDENTIS_TIME_LIMIT_MS": ""}, None),
            ({"ARDENTIS_TIME_LIMIT_MS": "0"}, None),
            ({"ARDENTIS_TIME_LIMIT_MS": "-5"}, None),
            ({"ARDENTIS_TIME_LIMIT_MS": "1e3"}, None),
            ({"ARDENTIS_TIME_LIMIT_MS": "\uff11\uff12"}, None),  # full-width digits
        )
        for environ, at in cases:
            with self.subTest(environ=environ):
                deadline = Deadline.from_environment(environ, 100.0)
                if at is None:
                    self.assertIsNone(deadline)
                else:
                    self.assertAlmostEqual(deadline.at, at)

    def test_work_within_the_deadline_passes_its_result_and_its_failure_on(self) -> None:
        deadline = Deadline(time.monotonic() + 30, 30, time.monotonic)
        self.assertEqual(run_within(deadline, lambda: 42), 42)
        with self.assertRaises(KeyError):
            run_within(deadline, lambda: {}["missing"])
        self.assertEqual(run_within(None, lambda: 7), 7)

    def test_a_cancel_gives_up_work_still_running(self) -> None:
        # Work finished before the cancel is carried through: ardentis-cli's cancellation
        # test holds the script at each point of a remediation to show it.
        release = threading.Event()
        self.addCleanup(release.set)
        for deadline in (None, Deadline(time.monotonic() + 30, 30, time.monotonic)):
            with self.subTest(deadline=deadline):
                self.assertEqual(run_within(deadline, lambda: 42, lambda: False), 42)
                with self.assertRaises(KeyError):
                    run_within(deadline, lambda: {}["missing"], lambda: False)
                started = time.monotonic()
                with self.assertRaises(KeyboardInterrupt):
                    run_within(deadline, release.wait, lambda: time.monotonic() > started + 0.2)

    def test_a_remediation_past_its_deadline_is_logged_and_given_up(self) -> None:
        release = threading.Event()
        self.addCleanup(release.set)
        endpoint = Hangs(release)
        deadline = Deadline(time.monotonic() + 0.3, 2, time.monotonic)
        started = time.monotonic()
        with self.assertRaises(RemediationError) as raised:
            execute(parse_request(["enable_firewall"]), endpoint, self.store, deadline)
        self.assertLess(time.monotonic() - started, 10)
        reason = ("整改未能在时限内完成（时限 2 秒），已停止等待。系统可能已完成部分变更，"
                  "请重新检测后再决定是否重试。")
        self.assertEqual(raised.exception.reason, reason)
        self.assertEqual(self.newest(endpoint), ("防火墙治理", "error", reason))
        self.assertFalse(endpoint.snapshot(self.store)["firewallEnabled"])

    def test_main_reads_the_bound_the_program_passes(self) -> None:
        release = threading.Event()
        self.addCleanup(release.set)

        def hang(_self) -> Outcome:
            release.wait()
            raise AssertionError("released only after the test")

        out, err = io.BytesIO(), io.BytesIO()
        # main's clock started when it was imported: the bound ends within a second of that.
        with mock.patch.object(SimulatedEndpoint, "enable_firewall", hang):
            status = service_main.main(
                ["main.py", "enable_firewall"], out, err,
                {"ARDENTIS_DATA_DIR": self.dir, "ARDENTIS_TIME_LIMIT_MS": "1000"})
        self.assertEqual(status, 1)
        self.assertEqual(out.getvalue(), b"")
        self.assertIn("整改未能在时限内完成（时限 1 秒）", err.getvalue().decode("utf-8"))
        self.assertEqual(self.newest(SimulatedEndpoint(Clock()))[1], "error")


if __name__ == "__main__":
    unittest.main()
