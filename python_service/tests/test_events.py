"""Every committed entry, and every verdict of verify_log and check, as an event: the exact ID,
type and insertion strings the sink gets, and a sink that fails changing nothing."""

from __future__ import annotations

import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import unittest
from typing import Any, List, Tuple

from ardentis_service import events, service, waivers
from ardentis_service.cancel import Cancellation
from ardentis_service.clock import Clock
from ardentis_service.service import execute, parse_request
from ardentis_service.simulated import SimulatedEndpoint
from ardentis_service.store import Store, logchain

from .test_logchain import _make_v1_store
from .test_protocol import MAIN
from .test_remediation import ClaimsSuccess
from .test_waivers import FixedClock as WaiverClock
from .test_waivers import waiver

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MESSAGE_FILE = os.path.join(ROOT, "src", "resources", "ardentis_messages.mc")
README = os.path.join(ROOT, "README.md")


class Recorder:
    def __init__(self) -> None:
        self.events: List[Tuple[int, str, List[str]]] = []

    def __call__(self, event_id: int, kind: str, texts: Any) -> None:
        self.events.append((event_id, kind, list(texts)))


class Failing:
    def __call__(self, event_id: int, kind: str, texts: Any) -> None:
        raise OSError(1717, "RPC 服务器不可用")


def _by_id(path: str, query: str) -> dict:
    raw = sqlite3.connect(path)
    try:
        return dict(raw.execute(query).fetchall())
    finally:
        raw.close()


def _chain_values(path: str) -> dict:
    return _by_id(path, "SELECT id, hash FROM log_chain")


class EventCase(unittest.TestCase):
    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.dir = temp.name
        self.sink = Recorder()
        events.use_sink(self.sink)
        self.addCleanup(events.use_sink, None)
        self.store = Store.open(self.dir, Clock())
        self.addCleanup(self.store.close)
        del self.sink.events[:]

    def run_command(self, *args: str, endpoint: Any = None, cancellation: Any = None) -> Any:
        return execute(parse_request(list(args)), endpoint or SimulatedEndpoint(Clock()),
                       self.store, None, cancellation)

    def entry_events(self) -> List[Tuple[int, str, List[str]]]:
        """What each committed entry's event must be, from the log itself."""
        values = _chain_values(self.store.path)
        closes = _by_id(self.store.path, "SELECT id, closes FROM action_log")
        with self.store.read() as tx:
            entries = list(tx.entries())
        return [
            (None, None, [e["id"], e["category"], e["status"], e["message"],
                          closes[e["id"]] or "", values[e["id"]], e["timestamp"], ""])
            for e in entries
        ]

    def assert_entries(self, expected: List[Tuple[int, str]]) -> None:
        """The events are the newest len(expected) entries with these IDs and types, each
        carrying the entry as the log holds it."""
        logged = self.entry_events()[-len(expected):]
        self.assertEqual(
            self.sink.events,
            [(i, t, texts) for (i, t), (_, _, texts) in zip(expected, logged)],
        )


class EntryEventsTest(EventCase):
    def test_each_remediation_outcome_is_its_own_event(self) -> None:
        cancel = Cancellation()
        cancel.defer()
        cancel.on_signal(2, None)  # noted: the start is logged, then closed as cancelled
        cases = [
            ("success", ["enable_firewall"], None, None, [(100, "information"),
                                                         (101, "information")]),
            ("failure", ["block_dangerous_ports"], ClaimsSuccess(Clock()), None,
             [(100, "information"), (102, "error")]),
            ("cancel", ["fix_remote_port"], None, cancel, [(100, "information"),
                                                          (104, "warning")]),
        ]
        for name, args, endpoint, cancellation, expected in cases:
            with self.subTest(name):
                del self.sink.events[:]
                try:
                    self.run_command(*args, endpoint=endpoint, cancellation=cancellation)
                except (KeyboardInterrupt, service.ServiceError):
                    pass
                self.assert_entries(expected)
                # The outcome names the start it closes.
                self.assertEqual(self.sink.events[1][2][4], self.sink.events[0][2][0])

    def test_a_start_whose_process_died_is_closed_as_interrupted(self) -> None:
        run = self.store.begin_run("防火墙治理", service.MESSAGE_STARTED)
        self.store._locks.pop(run).release()  # as a killed process leaves it
        del self.sink.events[:]
        self.assertEqual(self.store.close_interrupted_runs(service.MESSAGE_INTERRUPTED), 1)
        self.assert_entries([(103, "warning")])
        self.assertEqual(self.sink.events[0][2][4], run)

    def test_an_old_log_chained_says_so_once(self) -> None:
        old = os.path.join(self.dir, "old")
        _make_v1_store(old, 4)
        with Store.open(old, Clock()) as store:
            with store.read() as tx:
                entry = list(tx.entries())[-1]
            values = _chain_values(store.path)
        self.assertEqual(self.sink.events, [(303, "information", [
            entry["id"], logchain.CATEGORY, "info", entry["message"], "", values[entry["id"]],
            entry["timestamp"], ""])])

    def test_an_entry_of_no_known_kind_takes_its_type_from_its_status(self) -> None:
        for status, kind in (("success", "information"), ("warning", "warning"),
                             ("error", "error"), ("odd", "error")):
            with self.subTest(status=status):
                del self.sink.events[:]
                with self.store.write() as tx:
                    tx.append_log("其他", status, "消息")
                self.assert_entries([(900, kind)])

    def test_nothing_is_announced_for_a_write_that_rolls_back(self) -> None:
        with self.assertRaises(RuntimeError):
            with self.store.write() as tx:
                tx.append_log("其他", "info", "不会提交")
                raise RuntimeError
        self.assertEqual(self.sink.events, [])


class WaiverAndUndoEventsTest(EventCase):
    def setUp(self) -> None:
        super().setUp()
        self.clock = WaiverClock()
        self.store = Store.open(os.path.join(self.dir, "waivers"), self.clock)
        self.addCleanup(self.store.close)
        del self.sink.events[:]

    def run_here(self, *args: str) -> Any:
        return self.run_command(*args, endpoint=SimulatedEndpoint(self.clock))

    def test_each_outcome_has_its_own_id_after_its_start(self) -> None:
        undone = self.run_here("enable_firewall")["logs"][0]["id"]

        def revoke() -> None:
            with self.store.read() as tx:
                kept = waivers.stored(tx)[0]["id"]
            self.run_here("revoke_waiver", json.dumps({"waiver": kept}))

        def expire() -> None:
            self.run_here("add_waiver", waiver(expires="2027-01-10"))
            self.clock.days_on(10)
            del self.sink.events[:]
            # The next command that may write logs it, before its own start.
            self.run_here("enable_firewall")

        cases = [
            ("waiver added", lambda: self.run_here("add_waiver", waiver()),
             [(100, "information"), (200, "information")]),
            ("waiver revoked", revoke, [(100, "information"), (201, "information")]),
            ("waiver expired", expire,
             [(202, "warning"), (100, "information"), (101, "information")]),
            ("undo succeeded",
             lambda: self.run_here("undo_remediation", json.dumps({"entry": undone})),
             [(100, "information"), (210, "information")]),
            ("undo refused: undone already",
             lambda: self.run_here("undo_remediation", json.dumps({"entry": undone})),
             [(100, "information"), (211, "error")]),
        ]
        for name, run, expected in cases:
            with self.subTest(name):
                del self.sink.events[:]
                try:
                    run()
                except service.ServiceError:
                    pass
                self.assert_entries(expected)
                # The outcome names the start it closes.
                self.assertEqual(self.sink.events[-1][2][4], self.sink.events[-2][2][0])


class VerdictEventsTest(EventCase):
    def test_verify_log_intact_and_broken(self) -> None:
        self.run_command("enable_firewall")
        del self.sink.events[:]
        verdict = self.run_command("verify_log")
        with self.store.read() as tx:
            newest = list(tx.entries())[-1]["id"]
        [(event_id, kind, texts)] = self.sink.events
        self.assertEqual((event_id, kind), (301, "information"))
        self.assertEqual(texts[:3], [newest, logchain.CATEGORY, "success"])
        self.assertEqual((texts[4], texts[5], texts[7]), ("", verdict["headHash"], ""))
        self.assertIn("共 %d 条记录" % verdict["entryCount"], texts[3])

        raw = sqlite3.connect(self.store.path, isolation_level=None)
        raw.execute("DROP TRIGGER action_log_no_update")
        raw.execute("UPDATE action_log SET message = '改过' WHERE id = ?", (newest,))
        raw.close()
        del self.sink.events[:]
        verdict = self.run_command("verify_log")
        [(event_id, kind, texts)] = self.sink.events
        self.assertEqual((event_id, kind, texts[2], texts[7]), (302, "error", "error", newest))
        self.assertEqual(texts[5], verdict["headHash"])
        self.assertIn("首个不符条目 %s" % newest, texts[3])

    def test_check_gives_the_compliance_verdict_and_the_stored_head(self) -> None:
        state = self.run_command("check")
        [(event_id, kind, texts)] = self.sink.events
        self.assertEqual((event_id, kind, texts[2]), (401, "warning", "warning"))
        self.assertIn("Windows 防火墙", texts[3])
        self.assertEqual(texts[6], state["lastScanAt"])
        raw = sqlite3.connect(self.store.path)
        self.assertEqual((texts[0], texts[5]), logchain.stored_head(raw))
        raw.close()
        self.assertNotEqual(texts[5], "")
        for command in ("fix_remote_port", "enable_firewall", "block_dangerous_ports"):
            self.run_command(command)
        for key in ("huorong", "360"):
            self.run_command("install_security_software", key)
        del self.sink.events[:]
        self.run_command("check")
        self.assertEqual([e[:2] for e in self.sink.events], [(400, "information")])

    def test_reads_other_than_these_write_no_event(self) -> None:
        for args in (["inspect_state"], ["list_logs"]):
            self.run_command(*args)
        self.assertEqual(self.sink.events, [])


class FailingSinkTest(unittest.TestCase):
    """The store is the evidence: a sink that fails changes no answer and no entry, and is
    counted for doctor."""

    def test_answers_and_log_are_the_same_with_a_failing_sink(self) -> None:
        results = []
        for sink in (Recorder(), Failing()):
            with tempfile.TemporaryDirectory() as data_dir:
                events.use_sink(sink)
                try:
                    with Store.open(data_dir, Clock()) as store:
                        answers = [
                            execute(parse_request(args), SimulatedEndpoint(Clock()), store)
                            for args in (["enable_firewall"], ["verify_log"], ["check"])
                        ]
                        with store.read() as tx:
                            log = [(e["category"], e["status"], e["message"])
                                   for e in tx.entries()]
                finally:
                    events.use_sink(None)
                failures = events.read_failures(os.path.join(data_dir, events.FAILURES_FILE))
            for answer in answers:
                for volatile in ("lastScanAt", "logs", "headHash", "softwares"):
                    answer.pop(volatile, None)
            results.append((answers, log, failures))
        (kept, kept_log, none), (failed, failed_log, counted) = results
        self.assertEqual((failed, failed_log), (kept, kept_log))
        self.assertIsNone(none)
        # The store's first entry, the remediation's two, verify_log and check.
        self.assertEqual(counted["count"], 5)
        self.assertEqual(counted["lastEventId"], 401)
        self.assertIn("RPC 服务器不可用", counted["lastReason"])

    def test_a_count_that_cannot_be_kept_still_fails_nothing(self) -> None:
        with tempfile.TemporaryDirectory() as data_dir:
            events.use_sink(Failing())
            try:
                events.write([events.verdict_event(events.CHAIN_INTACT, "c", "success", "m",
                                                   "", "", "")],
                             os.path.join(data_dir, "missing", "deeper\x00"))
            finally:
                events.use_sink(None)


class Advapi32:
    """advapi32 as ctypes sees it, recording the calls (documented: RegisterEventSourceW gives
    a handle or NULL; ReportEventW and DeregisterEventSource a BOOL)."""

    def __init__(self, handle: int = 7, reported: bool = True) -> None:
        self.calls: List[Any] = []
        self.handle, self.reported = handle, reported

    def __getattr__(self, name: str) -> Any:
        def call(*args: Any) -> Any:
            self.calls.append((name, args))
            return {"RegisterEventSourceW": self.handle, "ReportEventW": self.reported}.get(
                name, True)

        setattr(self, name, call)
        return call


class WindowsSinkTest(unittest.TestCase):
    def report(self, library: Advapi32) -> None:
        import ctypes
        from unittest import mock

        with mock.patch.object(ctypes, "WinDLL", create=True, return_value=library), \
                mock.patch.object(ctypes, "get_last_error", create=True, return_value=1717):
            events._report_event(302, events.ERROR, ["a", "b\x00c", "x" * 40000] + [""] * 5)

    def test_reports_under_the_source_with_the_id_type_and_strings_then_lets_go(self) -> None:
        library = Advapi32()
        self.report(library)
        names = [name for name, _ in library.calls]
        self.assertEqual(names, ["RegisterEventSourceW", "ReportEventW", "DeregisterEventSource"])
        self.assertEqual(library.calls[0][1], (None, "Ardentis"))
        handle, kind, category, event_id, sid, count, size, texts, data = library.calls[1][1]
        self.assertEqual((handle, kind, category, event_id, sid, count, size, data),
                         (7, 0x0001, 0, 302, None, 8, 0, None))
        self.assertEqual(texts[1], "b\ufffdc")
        self.assertEqual(len(texts[2]), events.STRING_LIMIT + 1)
        self.assertEqual(library.calls[2][1], (7,))

    def test_a_refusal_is_an_error_and_the_handle_is_still_let_go(self) -> None:
        for library, name in ((Advapi32(handle=0), "RegisterEventSourceW"),
                              (Advapi32(reported=False), "ReportEventW")):
            with self.subTest(name):
                with self.assertRaisesRegex(OSError, name):
                    self.report(library)
                if name == "ReportEventW":
                    self.assertEqual(library.calls[-1][0], "DeregisterEventSource")


class EndToEndTest(unittest.TestCase):
    def test_the_service_script_writes_through_the_seam(self) -> None:
        with tempfile.TemporaryDirectory() as data_dir:
            record = os.path.join(data_dir, "events.jsonl")
            env = dict(os.environ, ARDENTIS_DATA_DIR=data_dir,
                       **{events.RECORD_VARIABLE: record})
            for args in (["enable_firewall"], ["verify_log"], ["check"]):
                subprocess.run([sys.executable, MAIN, *args], env=env, check=True,
                               capture_output=True, timeout=120)
            with open(record, encoding="utf-8") as lines:
                written = [json.loads(line) for line in lines]
        self.assertEqual([(e["id"], e["type"]) for e in written], [
            (300, "information"), (100, "information"), (101, "information"),
            (301, "information"), (401, "warning")])
        self.assertTrue(all(len(e["strings"]) == 8 for e in written))


def _message_table_ids() -> dict:
    with open(MESSAGE_FILE, encoding="utf-8") as mc:
        text = mc.read()
    return {int(number): name for number, name in
            re.findall(r"^MessageId=(\d+)\s*\nSeverity=\w+\s*\nSymbolicName=(\w+)", text,
                       re.MULTILINE)}


def readme_ids() -> dict:
    """The README's event table: ID -> type."""
    with open(README, encoding="utf-8") as readme:
        text = readme.read()
    return {int(number): (None if kind == "by status" else kind) for number, kind in
            re.findall(r"^\| (\d+) \| (information|warning|error|by status) \|", text,
                       re.MULTILINE)}


class TableTest(unittest.TestCase):
    def test_the_service_the_message_table_and_the_readme_have_the_same_ids(self) -> None:
        ours = {event_id: kind for event_id, kind in events.IDS.values()}
        self.assertEqual(set(_message_table_ids()), set(ours))
        self.assertEqual(set(readme_ids()), set(ours))
        for event_id, kind in readme_ids().items():
            with self.subTest(event_id=event_id):
                self.assertEqual(kind, ours[event_id])

    def test_each_message_shows_every_insertion_string(self) -> None:
        with open(MESSAGE_FILE, encoding="utf-8") as mc:
            blocks = re.findall(r"^MessageId=(\d+).*?^Language=\w+\n(.*?)^\.$", mc.read(),
                                re.MULTILINE | re.DOTALL)
        for number, text in blocks:
            if int(number) == 1:
                continue  # the start-up failure: one text, the program's
            with self.subTest(number=number):
                self.assertEqual(sorted(set(re.findall(r"%([1-9])", text))),
                                 [str(n) for n in range(1, 9)])


if __name__ == "__main__":
    unittest.main()
