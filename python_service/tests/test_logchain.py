"""The log's hash chain: what it catches, the upgrade of logs from before it, and its cost."""

from __future__ import annotations

import hashlib
import itertools
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest
from typing import Any, Callable, List, Tuple
from unittest import mock

from ardentis_service import store as store_module
from ardentis_service.clock import Clock
from ardentis_service.errors import ServiceError
from ardentis_service.store import Store, chainparts, files, logchain

from .test_hostile import run_main
from .test_protocol import MAIN, SERVICE_DIR, ServiceProcess


def _verify(store: Store) -> Any:
    with store.read() as tx:
        return logchain.verify(tx)


def _head(path: str) -> str:
    raw = sqlite3.connect(path)
    try:
        return raw.execute("SELECT hash FROM log_chain ORDER BY seq DESC LIMIT 1").fetchone()[0]
    finally:
        raw.close()


class Attacker:
    """Edits the file directly, as someone with write access to it would: the append-only
    triggers are dropped first."""

    def __init__(self, path: str) -> None:
        self.db = sqlite3.connect(path, isolation_level=None)
        for trigger in ("action_log_no_update", "action_log_no_delete",
                        "log_chain_no_update", "log_chain_no_delete"):
            self.db.execute("DROP TRIGGER %s" % trigger)

    def close(self) -> None:
        self.db.close()

    def seq(self, entry_id: str) -> int:
        return self.db.execute("SELECT seq FROM action_log WHERE id = ?", (entry_id,)).fetchone()[0]

    def execute(self, sql: str, *args: Any) -> None:
        self.db.execute(sql, args)

    def swap(self, first: str, second: str, chain_too: bool) -> None:
        a, b = self.seq(first), self.seq(second)
        rows = {
            seq: self.db.execute(
                "SELECT id, timestamp, category, status, message FROM action_log WHERE seq = ?",
                (seq,),
            ).fetchone()
            for seq in (a, b)
        }
        self.db.execute("DELETE FROM action_log WHERE seq IN (?, ?)", (a, b))
        for seq, source in ((a, b), (b, a)):
            self.db.execute(
                "INSERT INTO action_log (seq, id, timestamp, category, status, message)"
                " VALUES (?, ?, ?, ?, ?, ?)", (seq, *rows[source]))
        if chain_too:
            chain = {
                seq: self.db.execute("SELECT id, hash FROM log_chain WHERE seq = ?",
                                     (seq,)).fetchone()
                for seq in (a, b)
            }
            self.db.execute("DELETE FROM log_chain WHERE seq IN (?, ?)", (a, b))
            for seq, source in ((a, b), (b, a)):
                self.db.execute("INSERT INTO log_chain (seq, id, hash) VALUES (?, ?, ?)",
                                (seq, *chain[source]))

    def insert_before(self, entry_id: str, new_id: str) -> None:
        # Room for the row, made the way a careful attacker would: every later row and its
        # chain value move up one place.
        at = self.seq(entry_id)
        for table in ("action_log", "log_chain"):
            for (seq,) in self.db.execute(
                    "SELECT seq FROM %s WHERE seq >= ? ORDER BY seq DESC" % table,
                    (at,)).fetchall():
                self.db.execute("UPDATE %s SET seq = seq + 1 WHERE seq = ?" % table, (seq,))
        self.db.execute(
            "INSERT INTO action_log (seq, id, timestamp, category, status, message)"
            " VALUES (?, ?, '2026-01-01T00:00:00.000Z', '防火墙治理', 'success', '伪造的记录')",
            (at, new_id))


def _tampering_cases(ids: List[str]) -> List[Tuple[str, Callable[[Attacker], None], str, int]]:
    """Changes made behind the store's back to a log of five entries (`ids`, oldest
    first): each with the entry the check must name and the count of entries after it."""
    return [
        ("message_edited", lambda a: a.execute(
            "UPDATE action_log SET message = '已开启' WHERE id = ?", ids[2]), ids[2], 5),
        ("status_edited", lambda a: a.execute(
            "UPDATE action_log SET status = 'success' WHERE id = ?", ids[0]), ids[0], 5),
        ("newest_edited", lambda a: a.execute(
            "UPDATE action_log SET timestamp = '2020-01-01T00:00:00.000Z' WHERE id = ?",
            ids[4]), ids[4], 5),
        # The chain value left behind names the entry that is gone.
        ("entry_deleted", lambda a: a.execute(
            "DELETE FROM action_log WHERE id = ?", ids[2]), ids[2], 4),
        # With its chain value gone too, the entry after the gap no longer fits.
        ("entry_and_value_deleted", lambda a: (
            a.execute("DELETE FROM log_chain WHERE id = ?", ids[2]),
            a.execute("DELETE FROM action_log WHERE id = ?", ids[2])), ids[3], 4),
        ("two_reordered", lambda a: a.swap(ids[1], ids[2], False), ids[2], 5),
        ("two_reordered_with_values", lambda a: a.swap(ids[1], ids[2], True), ids[2], 5),
        ("appended_directly", lambda a: a.execute(
            "INSERT INTO action_log (id, timestamp, category, status, message)"
            " VALUES ('forged', 't', '防火墙治理', 'success', '伪造的记录')"), "forged", 6),
        ("inserted_between", lambda a: a.insert_before(ids[3], "forged"), "forged", 6),
        ("value_edited", lambda a: a.execute(
            "UPDATE log_chain SET hash = ? WHERE id = ?", "0" * 64, ids[1]), ids[1], 5),
        ("newest_value_not_hex", lambda a: a.execute(
            "UPDATE log_chain SET hash = 'zz' WHERE id = ?", ids[4]), ids[4], 5),
        # The value written is lower-case hex text: the same digits otherwise are not it.
        ("value_in_capitals", lambda a: a.execute(
            "UPDATE log_chain SET hash = upper(hash) WHERE id = ?", ids[2]), ids[2], 5),
        ("value_as_blob", lambda a: a.execute(
            "UPDATE log_chain SET hash = CAST(hash AS BLOB) WHERE id = ?", ids[1]),
         ids[1], 5),
        # The same bytes stored as a blob are another entry: the storage class counts.
        ("message_made_blob", lambda a: a.execute(
            "UPDATE action_log SET message = CAST(message AS BLOB) WHERE id = ?", ids[3]),
         ids[3], 5),
        # A damaged row: it still shows in the log, under its place.
        ("id_nulled", lambda a: a.execute(
            "UPDATE action_log SET id = NULL WHERE id = ?", ids[3]),
         "damaged-row-4", 5),
    ]


class _FiveEntries(unittest.TestCase):
    """A store whose log holds five entries, and their ids, oldest first."""

    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.dir = temp.name
        with Store.open(self.dir, Clock()) as store, store.write() as tx:
            for n in range(4):
                tx.append_log("防火墙治理", "success", "第 %d 次" % n)
            self.path = store.path
        raw = sqlite3.connect(self.path)
        # Oldest first: bootstrap-1, then the four above.
        self.ids = [row[0] for row in raw.execute("SELECT id FROM action_log ORDER BY seq")]
        raw.close()

    def verify(self) -> Any:
        with Store.open(self.dir, Clock(), read_only=True) as store:
            return _verify(store)

    def tampered(self, pristine: bytes, name: str, tamper: Callable[[Attacker], None]) -> None:
        """The store as `pristine` holds it, then changed by one of `_tampering_cases`."""
        with open(self.path, "wb") as f:
            f.write(pristine)
        if name == "id_nulled":
            from .test_hostile import _loosen_log_columns

            _loosen_log_columns(self.path)
        attacker = Attacker(self.path)
        tamper(attacker)
        attacker.close()


class ChainTest(_FiveEntries):
    def test_an_untouched_log_verifies_and_its_head_is_the_stored_value(self) -> None:
        self.assertEqual(self.verify(), {
            "intact": True, "entryCount": 5, "firstMismatchId": None,
            "headHash": _head(self.path),
        })

    def test_the_chain_value_is_fixed_by_its_definition(self) -> None:
        # Written out independently: chains already in the field must keep verifying.
        fields = ["bootstrap-1", "2026-01-01T00:00:00.000Z", "系统初始化", "info", "载入"]
        expected = hashlib.sha256(bytes(32) + b"".join(
            b"t" + len(f.encode()).to_bytes(8, "big") + f.encode() for f in fields)).hexdigest()
        parts = [part for f in fields for part in (b"t", f.encode())]
        self.assertEqual(logchain.chain_value(logchain.GENESIS, parts), expected)
        # Field boundaries count: moving a character from one field to the next changes it.
        moved = [b"t", b"bootstrap-", b"t", b"12026-01-01T00:00:00.000Z"] + parts[4:]
        self.assertNotEqual(logchain.chain_value(logchain.GENESIS, moved), expected)
        # So does the storage class: the integer 7 is not the text "7".
        self.assertNotEqual(logchain.chain_value(logchain.GENESIS, [b"i", b"7"]),
                            logchain.chain_value(logchain.GENESIS, [b"t", b"7"]))

    def test_tampering_is_caught_at_the_right_entry(self) -> None:
        cases = _tampering_cases(self.ids)
        with open(self.path, "rb") as f:
            pristine = f.read()
        # The log is checked a run of entries at a time: a fault must be found wherever it
        # falls in a run, and however a run begins.
        for (name, tamper, culprit, count), batch in itertools.product(
                cases, (logchain._BATCH, 1, 2, 3)):
            with self.subTest(name, batch=batch), mock.patch.object(logchain, "_BATCH", batch):
                self.tampered(pristine, name, tamper)
                result = self.verify()
                self.assertEqual(
                    (result["intact"], result["firstMismatchId"], result["entryCount"]),
                    (False, culprit, count))
                self.assertRegex(result["headHash"], "^[0-9a-f]{64}$")
                # Nothing is added to it, and the break is named to whoever would write.
                with open(self.path, "rb") as f:
                    before = f.read()
                with self.assertRaisesRegex(
                        store_module.ChainBrokenError,
                        "^操作日志完整性链已断开：最早不一致的条目为 %s（共 %d 条记录）"
                        % (culprit, count)):
                    Store.open(self.dir, Clock()).close()
                with open(self.path, "rb") as f:
                    self.assertEqual(f.read(), before)

    def test_entries_of_every_kind_are_checked_as_defined_whatever_the_run_they_fall_in(
            self) -> None:
        from .test_hostile import _loosen_log_columns

        # Outcomes naming the start they close, and damaged rows of each storage class, each
        # chained as `chain_value` defines it.
        rows = (
            ("'o1'", "'info'", "'日志'", "'bootstrap-1'"),
            ("'n1'", "NULL", "'日志'", "NULL"),
            ("X'78'", "'success'", "7", "'o1'"),
            ("'r1'", "'failed'", "2.5", "X'6F31'"),
            ("'c1'", "'success'", "''", "3"),
            ("'last'", "'success'", "'末尾的普通记录'", "'c1'"),
        )
        _loosen_log_columns(self.path)
        attacker = Attacker(self.path)
        previous = _head(self.path)
        for entry_id, status, message, closes in rows:
            attacker.execute(
                "INSERT INTO action_log (id, timestamp, category, status, message, closes)"
                " VALUES (%s, 't', '防火墙治理', %s, %s, %s)" % (entry_id, status, message, closes))
            seq, *parts = attacker.db.execute(
                "SELECT a.seq, %s FROM action_log AS a ORDER BY a.seq DESC LIMIT 1"
                % logchain._ROW_SELECT).fetchone()
            previous = logchain.chain_value(previous, parts)
            attacker.execute("INSERT INTO log_chain (seq, id, hash) VALUES (?, ?, ?)",
                             seq, str(seq), previous)
        attacker.close()
        for batch in (logchain._BATCH, 1, 2, 4):
            with self.subTest(batch=batch), mock.patch.object(logchain, "_BATCH", batch):
                self.assertEqual(self.verify(), {"intact": True, "entryCount": 11,
                                                 "firstMismatchId": None, "headHash": previous})

    def test_a_chain_value_is_written_with_its_entry_or_not_at_all(self) -> None:
        with Store.open(self.dir, Clock()) as store:
            with mock.patch.object(logchain, "append", side_effect=sqlite3.OperationalError(
                    "disk I/O error")):
                with self.assertRaises(ServiceError):
                    with store.write() as tx:
                        tx.append_log("防火墙治理", "success", "不应留下")
            result = _verify(store)
        self.assertEqual((result["intact"], result["entryCount"]), (True, 5))


# The log as versions 1 and 2 made it: without the column that pairs an outcome with its
# start. Written out here, as those versions left it, not taken from today's store.
OLD_SCHEMA = (
    """CREATE TABLE action_log (
        seq INTEGER PRIMARY KEY AUTOINCREMENT,
        id TEXT NOT NULL UNIQUE,
        timestamp TEXT NOT NULL,
        category TEXT NOT NULL,
        status TEXT NOT NULL,
        message TEXT NOT NULL
    )""",
    """CREATE TRIGGER action_log_no_update BEFORE UPDATE ON action_log
    BEGIN SELECT RAISE(ABORT, 'action_log is append-only'); END""",
    """CREATE TRIGGER action_log_no_delete BEFORE DELETE ON action_log
    BEGIN SELECT RAISE(ABORT, 'action_log is append-only'); END""",
    """CREATE TABLE endpoint_state (
        key TEXT PRIMARY KEY,
        value TEXT NOT NULL
    )""",
)


def _upgrade(data_dir: str) -> None:
    """The first open that may write an old store upgrades it."""
    Store.open(data_dir, Clock()).close()


def _make_v1_store(data_dir: str, entries: int) -> str:
    """A store as the version before the chain left it: log, state, version 1, in WAL mode."""
    os.makedirs(data_dir, exist_ok=True)
    path = os.path.join(data_dir, store_module.DATABASE_NAME)
    raw = sqlite3.connect(path, isolation_level=None)
    raw.execute("PRAGMA journal_mode = WAL")
    for statement in OLD_SCHEMA:
        raw.execute(statement)
    raw.execute(
        "INSERT INTO action_log (id, timestamp, category, status, message) VALUES"
        " ('bootstrap-1', '2025-01-01T00:00:00.000Z', '系统初始化', 'info', '系统已载入终端安全基线')")
    for n in range(entries - 2):
        raw.execute(
            "INSERT INTO action_log (id, timestamp, category, status, message)"
            " VALUES (?, '2025-01-02T00:00:00.000Z', '防火墙治理', 'success', ?)",
            ("old-%d" % n, "旧记录 %d" % n))
    # Text that is not UTF-8, as an old damaged file may hold: chained as it is stored.
    raw.execute(
        "INSERT INTO action_log (id, timestamp, category, status, message)"
        " VALUES ('odd', 't', 'c', 'info', CAST(X'41FF42' AS TEXT))")
    raw.execute("PRAGMA user_version = 1")
    raw.close()
    return path


class PartsTest(_FiveEntries):
    """A long log is confirmed in parts, each in a process of its own; the logs here are cut
    into parts however short they are."""

    def parts(self, count: int) -> Any:
        return mock.patch.multiple(chainparts, part_count=lambda entries: count,
                                   processors=lambda: count)

    def confirmed(self) -> Any:
        with Store.open(self.dir, Clock(), read_only=True) as store:
            return chainparts.confirmed(store)

    def test_an_intact_log_is_confirmed_by_its_parts_as_the_whole_check_finds_it(self) -> None:
        # Outcomes that name their start, so `closes` is hashed in some entries and not others.
        with Store.open(self.dir, Clock()) as store:
            for n in range(12):
                run = store.begin_run("防火墙治理", "开始第 %d 次" % n)
                with store.finish_run(run) as tx:
                    tx.append_log("防火墙治理", "success", "完成第 %d 次" % n)
        whole = self.verify()
        self.assertEqual((whole["intact"], whole["entryCount"]), (True, 29))
        # More parts than entries leaves some parts empty; runs of one entry start anywhere.
        for count, batch in itertools.product((2, 3, 7, 29, 40), (logchain._BATCH, 1)):
            with self.subTest(parts=count, batch=batch), self.parts(count), \
                    mock.patch.object(logchain, "_BATCH", batch):
                self.assertEqual(self.confirmed(), whole)

    def test_a_log_changed_behind_the_store_is_never_confirmed_and_the_command_names_the_entry(
            self) -> None:
        with open(self.path, "rb") as f:
            pristine = f.read()
        for (name, tamper, culprit, count), parts in itertools.product(
                _tampering_cases(self.ids), (2, 3)):
            with self.subTest(name, parts=parts), self.parts(parts):
                self.tampered(pristine, name, tamper)
                self.assertIsNone(self.confirmed())
                status, out, err = run_main(self.dir, "verify_log")
                self.assertEqual((status, err), (0, ""))
                result = json.loads(out)
                self.assertEqual(
                    (result["intact"], result["firstMismatchId"], result["entryCount"]),
                    (False, culprit, count))

    def test_a_part_that_cannot_run_or_answer_leaves_the_verdict_to_the_whole_check(
            self) -> None:
        commands = {
            "no_such_program": [os.path.join(self.dir, "no-such-python")],
            "fails": [sys.executable, "-c", "raise SystemExit(3)"],
            "says_nothing": [sys.executable, "-c", "pass"],
            "says_too_much": [sys.executable, "-c", "print('1 00 2')"],
        }
        whole = self.verify()
        for name, command in commands.items():
            with self.subTest(name), self.parts(3), \
                    mock.patch.object(chainparts, "interpreter_command", lambda: command):
                self.assertIsNone(self.confirmed())
                status, out, _ = run_main(self.dir, "verify_log")
                self.assertEqual((status, json.loads(out)), (0, whole))

    def test_parts_still_running_when_the_command_is_cancelled_are_ended(self) -> None:
        started: List[Any] = []
        real_start = chainparts._start

        def start(*args: Any) -> Any:
            child = real_start(*args)
            started.append(child)
            return child

        def cancelled(child: Any) -> Any:
            raise KeyboardInterrupt

        with self.parts(4), mock.patch.object(chainparts, "_start", start), \
                mock.patch.object(chainparts, "_answer", cancelled):
            with self.assertRaises(KeyboardInterrupt):
                self.confirmed()
        self.assertEqual(len(started), 3)
        self.assertTrue(all(child.returncode is not None for child in started))

    def test_a_part_is_started_with_the_options_of_the_command_that_starts_it(self) -> None:
        # As the runner starts the script: isolated, no site, and (main.py's doing where no
        # byte-code folder is named) no byte code beside the package.
        probe = ("import sys; sys.path.insert(0, %r); sys.dont_write_bytecode = True;"
                 " from ardentis_service.store import chainparts;"
                 " print(chainparts.interpreter_command()[1:])" % SERVICE_DIR)
        done = subprocess.run([sys.executable, "-I", "-S", "-X", "utf8", "-c", probe],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.stdout.strip(), str(["-I", "-S", "-B", "-X", "utf8"]),
                         done.stderr)


class UpgradeTest(unittest.TestCase):
    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.dir = os.path.join(temp.name, "data")
        self.path = _make_v1_store(self.dir, 5)

    def logs(self) -> List[Any]:
        status, out, err = run_main(self.dir, "list_logs")
        self.assertEqual((status, err), (0, ""))
        return json.loads(out)

    def test_an_old_log_is_chained_once_in_order_and_says_so(self) -> None:
        self.assertEqual(self.logs()[0]["id"], "odd", "a read leaves it as it is")
        _upgrade(self.dir)
        old = self.logs()
        self.assertEqual(old[0]["category"], logchain.CATEGORY)
        self.assertEqual(old[0]["status"], "info")
        self.assertTrue(old[0]["message"].startswith("日志完整性链已建立："), old[0]["message"])
        self.assertIn("升级前的 5 条记录", old[0]["message"])
        self.assertEqual([e["id"] for e in old[1:]],
                         ["odd", "old-2", "old-1", "old-0", "bootstrap-1"], "order kept")
        status, out, _ = run_main(self.dir, "verify_log")
        self.assertEqual(status, 0)
        self.assertEqual(json.loads(out), {"intact": True, "entryCount": 6,
                                           "firstMismatchId": None,
                                           "headHash": _head(self.path)})
        raw = sqlite3.connect(self.path)
        self.assertEqual(raw.execute("PRAGMA user_version").fetchone()[0],
                         store_module.SCHEMA_VERSION)
        self.assertEqual(raw.execute("PRAGMA journal_mode").fetchone()[0], "delete")
        self.assertEqual(raw.execute("SELECT count(*) FROM log_chain").fetchone()[0], 6)
        raw.close()
        # Later opens find it done.
        self.assertEqual(self.logs(), old)
        with Store.open(self.dir, Clock()) as store, store.write() as tx:
            tx.append_log("防火墙治理", "success", "升级后的记录")
        status, out, _ = run_main(self.dir, "verify_log")
        self.assertEqual(json.loads(out)["entryCount"], 7)
        self.assertEqual(len(self.logs()), 7)

    def test_an_edit_before_the_next_open_is_part_of_what_gets_chained(self) -> None:
        # The chain vouches for the log from its upgrade on, not for what came before.
        # Made with care: the guard is put back as it was.
        raw = sqlite3.connect(self.path)
        raw.execute("DROP TRIGGER action_log_no_update")
        raw.execute("UPDATE action_log SET message = '改过' WHERE id = 'old-1'")
        raw.execute(OLD_SCHEMA[1])
        raw.commit()
        raw.close()
        _upgrade(self.dir)
        self.assertTrue(json.loads(run_main(self.dir, "verify_log")[1])["intact"])

    def test_processes_upgrading_at_once_chain_it_once(self) -> None:
        service = ServiceProcess(self.dir)
        results: List[Tuple[int, str, str]] = []
        threads = [threading.Thread(target=lambda: results.append(service.run("enable_firewall")))
                   for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual([r[0] for r in results], [0] * 4, results)
        established = [e for e in self.logs() if e["category"] == logchain.CATEGORY]
        self.assertEqual(len(established), 1)
        self.assertTrue(json.loads(service.run("verify_log")[1])["intact"])

    def test_a_read_only_old_store_is_read_and_verify_says_its_chain_is_missing(self) -> None:
        with open(self.path, "rb") as f:
            before = f.read()
        with mock.patch.object(files, "writable", return_value=False):
            logs = self.logs()
            status, out, err = run_main(self.dir, "verify_log")
            with Store.open(self.dir, Clock(), read_only=True) as store:
                with self.assertRaises(logchain.ChainMissingError):
                    _verify(store)
        self.assertEqual([e["id"] for e in logs][-1], "bootstrap-1")
        self.assertEqual(len(logs), 5)
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("操作日志尚未建立完整性链"), err)
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), before, "left as it was")

    def test_damaged_rows_of_an_old_log_are_chained_as_they_stand(self) -> None:
        from .test_hostile import _insert_raw_row

        _insert_raw_row(self.path, {"message": "NULL", "status": "7", "id": "X'78'"})
        _upgrade(self.dir)
        logs = self.logs()
        self.assertEqual(logs[1]["category"], store_module.CATEGORY_DAMAGED, "still shown")
        self.assertEqual(json.loads(run_main(self.dir, "verify_log")[1])["entryCount"], 7)
        self.assertTrue(json.loads(run_main(self.dir, "verify_log")[1])["intact"])

    def test_other_old_versions_and_missing_tables_are_still_damage(self) -> None:
        cases = (
            ("version_zero", "PRAGMA user_version = 0", "架构版本为 0"),
            ("chain_table_gone", "DROP TABLE log_chain", "缺少数据表 log_chain"),
        )
        for name, statement, reason in cases:
            with self.subTest(name):
                _make_v1_store(self.dir + name, 3)
                _upgrade(self.dir + name)
                raw = sqlite3.connect(os.path.join(self.dir + name, store_module.DATABASE_NAME))
                raw.execute(statement)
                raw.commit()
                raw.close()
                status, _, err = run_main(self.dir + name, "verify_log")
                self.assertEqual(status, 1)
                self.assertIn(reason, err)


class ReadCostTest(unittest.TestCase):
    # Interpreter options as the runner gives them: without site, nothing but the service
    # itself decides what is loaded.
    FLAGS = ("-I", "-S", "-X", "utf8")

    def loaded(self, env: dict, commands: List[List[str]], names: Tuple[str, ...]) -> bytes:
        """Which of `names` are loaded once each of `commands` has run in one process."""
        probe = (
            "import sys, io\n"
            "sys.path.insert(0, %r)\n"
            "import main\n"
            "for command in %r:\n"
            "    assert main.main(['main.py', *command], io.BytesIO(), io.BytesIO()) == 0\n"
            "print(sorted(m for m in %r if m in sys.modules))\n" % (SERVICE_DIR, commands, names)
        )
        done = subprocess.run([sys.executable, *self.FLAGS, "-c", probe], env=env,
                              capture_output=True, timeout=120)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        return done.stdout.strip()

    def test_reads_load_only_what_they_need(self) -> None:
        # A read takes no run lock and writes nothing, so the lock is not loaded, nor hashlib
        # (the state's page of the log is checked with the interpreter's own SHA-256, and
        # list_logs checks nothing).
        lock, chain = "ardentis_service.store.runlock", ("hashlib", "_hashlib")
        cases = [
            ([["inspect_state"], ["list_logs"]], (lock,) + chain),
            ([["list_logs"]], ("ardentis_service.store.logchain",)),
            ([["verify_log"]], (lock,)),
            ([["export_report", '{"format": "csv"}']], (lock,)),
        ]
        with tempfile.TemporaryDirectory() as data_dir:
            env = dict(os.environ, ARDENTIS_DATA_DIR=data_dir,
                       XDG_DOCUMENTS_DIR=os.path.join(data_dir, "documents"))
            # A read that finds no store creates one, under a lock: the first run here.
            subprocess.run([sys.executable, MAIN, "inspect_state"], env=env, check=True,
                           capture_output=True, timeout=120)
            for commands, names in cases:
                with self.subTest(commands=commands):
                    self.assertEqual(self.loaded(env, commands, names), b"[]")

if __name__ == "__main__":
    unittest.main()
