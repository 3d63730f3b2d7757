"""The store, the command layer's logging of failures, and the clock's text forms."""

from __future__ import annotations

import io
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

from ardentis_service.clock import Clock, format_utc, new_entry_id
from ardentis_service.endpoint import Outcome
from ardentis_service.errors import RemediationError, ServiceError
from ardentis_service.service import execute, parse_request
from ardentis_service.simulated import SimulatedEndpoint
from ardentis_service.store import Store, default_data_dir

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import main as service_main  # noqa: E402


class StoreTest(unittest.TestCase):
    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.dir = temp.name
        self.store = Store.open(self.dir, Clock())
        self.addCleanup(self.store.close)

    def test_the_log_cannot_be_changed_or_shortened(self) -> None:
        with self.store.write() as tx:
            tx.append_log("防火墙治理", "success", "ok")
        raw = sqlite3.connect(self.store.path)
        self.addCleanup(raw.close)
        for statement in ("UPDATE action_log SET message = 'forged'", "DELETE FROM action_log"):
            with self.subTest(statement=statement):
                with self.assertRaisesRegex(sqlite3.DatabaseError, "append-only"):
                    raw.execute(statement)
        # Not WAL: a reader of a WAL file must create files beside it (see test_readonly).
        self.assertEqual(raw.execute("PRAGMA journal_mode").fetchone()[0], "delete")

    def test_the_check_beside_a_read_leaves_its_lock_in_place(self) -> None:
        # Another process's write must wait for a read under way, however long the integrity
        # check beside it has run: where a process's locks go with any descriptor of the file
        # it closes, a read that lost its lock would see a commit halfway through.
        writer = (
            "import sqlite3, sys\n"
            "db = sqlite3.connect(sys.argv[1], timeout=0.2, isolation_level=None)\n"
            "db.execute('BEGIN IMMEDIATE')\n"
            "db.execute(\"INSERT OR REPLACE INTO endpoint_state VALUES ('k', '1')\")\n"
            "try:\n"
            "    db.execute('COMMIT')\n"
            "    print('committed')\n"
            "except sqlite3.OperationalError as error:\n"
            "    print(error)\n"
        )

        def read_while_another_writes() -> str:
            with self.store.read() as tx:
                tx.logs()
                time.sleep(0.5)  # the check beside has started and ended meanwhile
                done = subprocess.run([sys.executable, "-c", writer, self.store.path],
                                      capture_output=True, timeout=60)
                self.assertIsNone(tx.get("k"))
            return done.stdout.decode().strip()

        self.assertEqual(self.store.checked_beside(read_while_another_writes),
                         "database is locked")

    def test_state_and_entry_commit_together_or_not_at_all(self) -> None:
        with self.assertRaises(RuntimeError):
            with self.store.write() as tx:
                tx.put("k", {"changed": True})
                tx.append_log("c", "success", "m")
                raise RuntimeError("crash between the two")
        with self.store.read() as tx:
            self.assertIsNone(tx.get("k"))
            self.assertEqual([e["id"] for e in tx.logs()], ["bootstrap-1"])

    def test_reopening_keeps_everything_and_does_not_repeat_the_first_entry(self) -> None:
        with self.store.write() as tx:
            entry = tx.append_log("c", "success", "m")
            tx.put("k", [1, "二"])
        with Store.open(self.dir, Clock()) as again, again.read() as tx:
            self.assertEqual(tx.get("k"), [1, "二"])
            self.assertEqual([e["id"] for e in tx.logs()], [entry["id"], "bootstrap-1"])

    def test_a_store_from_a_newer_version_is_refused(self) -> None:
        raw = sqlite3.connect(self.store.path)
        raw.execute("PRAGMA user_version = 99")
        raw.close()
        with self.assertRaisesRegex(ServiceError, "更新版本"):
            Store.open(self.dir, Clock())


# Generator bodies for the store's scopes, each noting what it saw in `log`.
class DataDirTest(unittest.TestCase):
    def test_locations(self) -> None:
        home = os.path.expanduser("~")
        cases = (
            ({"ARDENTIS_DATA_DIR": "/srv/a"}, False, "/srv/a"),
            ({"ARDENTIS_DATA_DIR": "/srv/a", "ProgramData": "D:/PD"}, True, "/srv/a"),
            # The system's own folder, whatever a ProgramData variable says.
            ({"ProgramData": "E:/Users/x"}, True, os.path.join("D:/PD", "Ardentis")),
            ({}, True, os.path.join("D:/PD", "Ardentis")),
            ({"XDG_STATE_HOME": "/x/state"}, False, "/x/state/ardentis"),
            ({"XDG_STATE_HOME": "relative"}, False, os.path.join(home, ".local/state/ardentis")),
            ({}, False, os.path.join(home, ".local/state/ardentis")),
        )
        for environ, windows, expected in cases:
            with self.subTest(environ=environ, windows=windows):
                self.assertEqual(default_data_dir(environ, windows, lambda: "D:/PD"), expected)


    def test_a_folder_of_any_name_is_read_as_it_was_written(self) -> None:
        # A read opens the file by URI: characters that mean something there, and names
        # that are not UTF-8, must still name this file.
        names = ["带 空格", "a?mode=rw", "b#c", "100%25", "d&e=f", "~-_."]
        if os.name == "posix":
            names.append(os.fsdecode(b"\xff\xfe"))
        for name in names:
            with self.subTest(name=name), tempfile.TemporaryDirectory() as temp:
                data_dir = os.path.join(temp, name)
                with Store.open(data_dir, Clock()) as store, store.write() as tx:
                    tx.append_log("防火墙治理", "success", "写在别处的记录")
                with Store.open(data_dir, Clock(), read_only=True) as store, store.read() as tx:
                    self.assertEqual(tx.logs()[0]["message"], "写在别处的记录")


class ClockTest(unittest.TestCase):
    def test_text_forms(self) -> None:
        self.assertEqual(format_utc(0), "1970-01-01T00:00:00.000Z")
        self.assertEqual(format_utc(1718000000123), "2024-06-10T06:13:20.123Z")
        self.assertEqual(format_utc(1718000000999), "2024-06-10T06:13:20.999Z")
        self.assertEqual(Clock(lambda: 1718000000123_456_789).stamp(),
                         (1718000000123, "2024-06-10T06:13:20.123Z"))
        self.assertRegex(new_entry_id(1718000000123), r"^1718000000123-[0-9a-f]{16}$")


class FailingEndpoint(SimulatedEndpoint):
    def __init__(self, error: Exception) -> None:
        super().__init__(Clock())
        self.error = error

    def enable_firewall(self) -> Outcome:
        raise self.error


class FailureLoggingTest(unittest.TestCase):
    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.dir = temp.name

    def test_a_failed_remediation_is_logged_and_changes_no_state(self) -> None:
        cases = (
            (RemediationError("组策略禁止修改防火墙。"), "组策略禁止修改防火墙。"),
            (ValueError("bad"), "内部错误: ValueError: bad"),
        )
        for error, message in cases:
            with self.subTest(error=error), Store.open(self.dir, Clock()) as store:
                endpoint = FailingEndpoint(error)
                with self.assertRaises(type(error)):
                    execute(parse_request(["enable_firewall"]), endpoint, store)
                state = endpoint.snapshot(store)
                self.assertFalse(state["firewallEnabled"])
                newest = state["logs"][0]
                self.assertEqual((newest["category"], newest["status"], newest["message"]),
                                 ("防火墙治理", "error", message))

    def test_the_reason_survives_a_log_that_cannot_be_written(self) -> None:
        with Store.open(self.dir, Clock()) as store:
            endpoint = FailingEndpoint(RemediationError("组策略禁止修改防火墙。"))
            endpoint.prepare(store)
            real_write = store.write
            writes = []

            def write_once():  # the intent is logged, the outcome is not
                writes.append(1)
                if len(writes) > 1:
                    raise ServiceError("磁盘已满")
                return real_write()

            with mock.patch.object(store, "write", side_effect=write_once):
                with self.assertRaises(ServiceError) as raised:
                    execute(parse_request(["enable_firewall"]), endpoint, store)
        self.assertEqual(raised.exception.reason,
                         "组策略禁止修改防火墙。（另外，写入操作日志失败: 磁盘已满）")

    def test_nothing_is_done_when_the_intent_cannot_be_logged(self) -> None:
        with Store.open(self.dir, Clock()) as store:
            endpoint = SimulatedEndpoint(Clock())
            endpoint.prepare(store)
            with mock.patch.object(store, "write", side_effect=ServiceError("磁盘已满")), \
                    mock.patch.object(endpoint, "enable_firewall") as remediation:
                with self.assertRaises(ServiceError) as raised:
                    execute(parse_request(["enable_firewall"]), endpoint, store)
            remediation.assert_not_called()
        self.assertEqual(raised.exception.reason, "磁盘已满")

    def test_main_reports_failures_by_exit_status_and_reason(self) -> None:
        cases = (
            (RemediationError("组策略禁止修改防火墙。"), 1, "组策略禁止修改防火墙。\n"),
            (KeyError("x"), 3, "Ardentis 服务内部错误: KeyError: 'x'\n"),
        )
        for error, code, reason in cases:
            with self.subTest(error=error):
                out, err = io.BytesIO(), io.BytesIO()
                with mock.patch.object(SimulatedEndpoint, "enable_firewall", side_effect=error):
                    status = service_main.main(["main.py", "enable_firewall"], out, err,
                                               {"ARDENTIS_DATA_DIR": self.dir})
                self.assertEqual((status, out.getvalue(), err.getvalue().decode("utf-8")),
                                 (code, b"", reason))


if __name__ == "__main__":
    unittest.main()
