"""A store in trouble: damaged, read-only, full, interrupted, huge; and log pages."""

from __future__ import annotations

import io
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from typing import Any, Dict, List, Tuple
from unittest import mock

from ardentis_service import catalog
from ardentis_service import store as store_module
from ardentis_service.clock import Clock
from ardentis_service.errors import RemediationError, ServiceError, UsageError
from ardentis_service.service import (
    MESSAGE_CANCELLED,
    LOG_DAMAGE_TEXT,
    MESSAGE_INTERRUPTED,
    execute,
    parse_request,
)
from ardentis_service.simulated import SimulatedEndpoint
from ardentis_service.store import (
    Store, create, default_data_dir, files, logchain, schema, sqlerrors
)

from .test_protocol import MAIN, SERVICE_DIR, ServiceProcess

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import main as service_main  # noqa: E402


def run_main(data_dir: str, *args: str) -> Tuple[int, str, str]:
    out, err = io.BytesIO(), io.BytesIO()
    status = service_main.main(["main.py", *args], out, err, {"ARDENTIS_DATA_DIR": data_dir})
    return status, out.getvalue().decode("utf-8"), err.getvalue().decode("utf-8")


def _entries(data_dir: str) -> List[Dict[str, Any]]:
    """The whole log as the exports read it, `closes` included."""
    with Store.open(data_dir, Clock(), read_only=True) as store, store.read() as tx:
        return list(tx.entries())


class TempDataDir(unittest.TestCase):
    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.dir = os.path.join(temp.name, "data")
        self.db = os.path.join(self.dir, store_module.DATABASE_NAME)

    def ok(self, *args: str) -> Any:
        status, out, err = run_main(self.dir, *args)
        self.assertEqual((status, err), (0, ""), args)
        return json.loads(out)


def _make_empty(path: str) -> None:
    open(path, "wb").close()


def _reset_version(path: str) -> None:
    raw = sqlite3.connect(path)
    raw.execute("PRAGMA user_version = 0")
    raw.commit()
    raw.close()


def _overwrite_header(path: str) -> None:
    with open(path, "r+b") as f:
        f.write(b"this is no database at all, only text that sits where the header was")


def _loosen_log_columns(path: str) -> None:
    """Drops the log's column types and NOT NULLs, as a damaged or foreign file may have,
    so that the raw rows below can hold what the store itself never writes."""
    raw = sqlite3.connect(path)
    columns = [row[1] for row in raw.execute("PRAGMA table_info(action_log)")][1:]
    raw.execute("PRAGMA writable_schema = ON")
    raw.execute(
        "UPDATE sqlite_master SET sql = 'CREATE TABLE action_log (seq INTEGER PRIMARY KEY"
        " AUTOINCREMENT, id UNIQUE, %s)'"
        " WHERE type = 'table' AND name = 'action_log'" % ", ".join(columns[1:])
    )
    raw.commit()
    raw.close()


def _insert_raw_row(path: str, damage: Dict[str, str]) -> Tuple[int, Tuple[Any, ...]]:
    """Adds a row with `damage` (SQL literals by column) over sound values; returns its
    place in the log and the row as stored."""
    _loosen_log_columns(path)
    values = {
        "id": "'x'",
        "timestamp": "'2026-01-01T00:00:00.000Z'",
        "category": "'日志'",
        "status": "'success'",
        "message": "'一条普通的记录'",
    }
    values.update(damage)
    raw = sqlite3.connect(path)
    cursor = raw.execute(
        "INSERT INTO action_log (id, timestamp, category, status, message) VALUES (%s)"
        % ", ".join(values.values())
    )
    raw.commit()
    raw.close()
    seq = cursor.lastrowid
    assert seq is not None
    return seq, _raw_row(path, seq)


def _raw_row(path: str, seq: int) -> Tuple[Any, ...]:
    raw = sqlite3.connect(path)
    try:
        return tuple(
            raw.execute(
                "SELECT id, typeof(id), timestamp, typeof(timestamp), category,"
                " typeof(category), status, typeof(status), message, typeof(message)"
                " FROM action_log WHERE seq = ?",
                (seq,),
            ).fetchone()
        )
    finally:
        raw.close()


# Every command, by what it may do: the log's own commands, the state, and the changes.
LOG_COMMANDS = (("list_logs",), ("verify_log",), ("export_report", '{"format":"csv"}'),
                ("export_report", '{"format":"html"}'))
STATE_COMMANDS = (("inspect_state",),)
WRITE_COMMANDS = (("fix_remote_port",), ("enable_firewall",), ("block_dangerous_ports",),
                  ("install_security_software", "huorong"))
READS = LOG_COMMANDS + STATE_COMMANDS
ALL_COMMANDS = READS + WRITE_COMMANDS


def _truncate_to_one_byte(path: str) -> None:
    os.truncate(path, 1)


def _append_tail(path: str) -> None:
    with open(path, "ab") as f:
        f.write(b"\0" * 100)


def _sql(*statements: str) -> Any:
    def damage(path: str) -> None:
        raw = sqlite3.connect(path, isolation_level=None)
        try:
            for statement in statements:
                raw.execute(statement)
        finally:
            raw.close()

    return damage


def _edit_bytes(old: bytes, new: bytes) -> Any:
    """Overwrites the bytes of one entry's text in the file itself, as an editor would: the
    file stays sound to SQLite, only the chain can tell."""

    def damage(path: str) -> None:
        with open(path, "r+b") as f:
            data = f.read()
            assert data.count(old) == 1 and len(old) == len(new)
            f.seek(data.index(old))
            f.write(new)

    return damage


def _schema_edit(sql: str) -> Any:
    return _sql("PRAGMA writable_schema = ON", sql)


def _empty_unique_index(path: str) -> None:
    """Empties the page of the log's unique index, as a lost write would: the table keeps
    its rows, the index no longer knows them (only SQLite's full check sees it)."""
    raw = sqlite3.connect(path)
    (root,) = raw.execute(
        "SELECT rootpage FROM sqlite_master WHERE name = 'sqlite_autoindex_action_log_1'"
    ).fetchone()
    (page_size,) = raw.execute("PRAGMA page_size").fetchone()
    raw.close()
    with open(path, "r+b") as f:
        f.seek((root - 1) * page_size)
        # An index leaf page with no cells.
        f.write(bytes([0x0A, 0, 0, 0, 0]) + (page_size % 65536).to_bytes(2, "big") + b"\0")


UPDATE_GUARD = [s for s in schema.SCHEMA if "action_log_no_update" in s][0]


def _kept(path: str) -> Any:
    """The store's bytes, or what kind of file stands in its place."""
    if not os.path.isfile(path):
        return os.stat(path).st_mode
    with open(path, "rb") as f:
        return f.read()


def _beside(data_dir: str) -> List[str]:
    """The store and whatever of its name lies beside it, but the lock that guards its
    creation."""
    return sorted(n for n in os.listdir(data_dir) if n.startswith(store_module.DATABASE_NAME)
                  and not n.endswith(create.CREATE_LOCK_SUFFIX))


def _victim(data_dir: str) -> str:
    return os.path.join(os.path.dirname(data_dir), "victim", "important.lock")


class DamagedStoreTest(TempDataDir):
    def test_a_damaged_store_is_never_written_and_the_log_answers_where_it_is_sound(self) -> None:
        damaged = "操作日志库已损坏："
        # name, the damage, the start of the reason, the commands that still answer
        cases = (
            ("empty_file", _make_empty, damaged + "文件为空（0 字节）", ()),
            ("truncated_to_one_byte", _truncate_to_one_byte,
             damaged + "文件头不是 SQLite 数据库（文件共 1 字节）", ()),
            # SQLite would read the missing bytes as zeros, or ignore the tail, and write on.
            ("cut_by_one_byte", lambda path: os.truncate(path, os.path.getsize(path) - 1),
             damaged + "文件长度", ()),
            ("tail_appended", _append_tail, damaged + "文件长度", ()),
            ("version_reset", _reset_version,
             damaged + "架构版本为 0，应为 %d" % store_module.SCHEMA_VERSION, ()),
            ("header_overwritten", _overwrite_header, damaged + "文件头不是 SQLite 数据库", ()),
            # Seen by SQLite's full check only; reads that do not need the index go on.
            ("index_emptied", _empty_unique_index, damaged + "SQLite 完整性检查未通过",
             (("list_logs",), ("export_report", '{"format":"csv"}'),
              ("export_report", '{"format":"html"}'), ("inspect_state",))),
            ("chain_column_renamed",
             _schema_edit("UPDATE sqlite_master SET sql = replace(sql, 'hash TEXT', 'hasj TEXT')"
                          " WHERE name = 'log_chain'"),
             damaged, (("list_logs",), ("export_report", '{"format":"csv"}'),
                       ("export_report", '{"format":"html"}'), ("inspect_state",))),
            ("schema_not_utf8",
             _schema_edit("INSERT INTO sqlite_master VALUES ('table', CAST(X'78FF' AS TEXT),"
                          " CAST(X'78FF' AS TEXT), 0, CAST(X'435245415445FF' AS TEXT))"),
             damaged, ()),
            # A log edited behind the store's back, which SQLite's check cannot see: reads
            # answer (verify_log says where), nothing extends it.
            ("row_edited_past_its_guard",
             _sql("DROP TRIGGER action_log_no_update",
                  "UPDATE action_log SET message = '改过的记录' WHERE seq = 2",
                  UPDATE_GUARD),
             "操作日志完整性链已断开：最早不一致的条目为 ", READS),
            ("text_edited_in_the_file", _edit_bytes("已成功开启".encode(), "未成功开启".encode()),
             "操作日志完整性链已断开：最早不一致的条目为 ", READS),
            ("guard_dropped", _sql("DROP TRIGGER action_log_no_update"),
             damaged + "日志的追加保护触发器 action_log_no_update 缺失", READS),
            ("chain_guard_disarmed",
             _sql("DROP TRIGGER log_chain_no_delete",
                  "CREATE TRIGGER log_chain_no_delete BEFORE DELETE ON log_chain BEGIN SELECT 1;"
                  " END"),
             damaged + "日志的追加保护触发器 log_chain_no_delete 已被改动", READS),
            # Not files at all: refused before anything opens them.
            ("store_is_a_fifo", lambda path: (os.remove(path), os.mkfifo(path)),
             self.db + " 不是普通文件，而是命名管道（FIFO）", ()),
            ("journal_is_a_folder", lambda path: os.mkdir(path + "-journal"),
             self.db + "-journal 不是普通文件，而是文件夹", ()),
            # Outside the log: its own commands answer, whatever reads the damage names it.
            ("runs_not_json", _sql("UPDATE endpoint_state SET value = 'nope'"
                                   " WHERE key = 'pending_runs'"),
             damaged + "终端状态 pending_runs 不是有效的 JSON", READS),
            ("run_id_outside_the_store",
             _sql("UPDATE endpoint_state SET value = '{\"../../victim/important\":"
                  " {\"category\": \"x\"}}' WHERE key = 'pending_runs'"),
             damaged + "终端状态 pending_runs 含有格式不符的执行编号", READS),
            ("state_not_json", _sql("UPDATE endpoint_state SET value = 'nope'"
                                    " WHERE key = 'simulated_endpoint'"),
             damaged + "终端状态 simulated_endpoint 不是有效的 JSON", LOG_COMMANDS),
            ("state_keys_missing", _sql("UPDATE endpoint_state SET value = '{}'"
                                        " WHERE key = 'simulated_endpoint'"),
             damaged + "终端状态 simulated_endpoint 缺少 terminalName", LOG_COMMANDS),
        )
        # What the state shows above its log where that log cannot be trusted: the entry
        # changed (by its place), or why the chain cannot be read.
        marked = {"row_edited_past_its_guard": 2, "text_edited_in_the_file": 3,
                  "chain_column_renamed": damaged}
        documents = os.path.join(os.path.dirname(self.dir), "文档")
        for name, damage, reason, answering in cases:
            with self.subTest(name), mock.patch.dict(os.environ, XDG_DOCUMENTS_DIR=documents):
                shutil.rmtree(os.path.dirname(self.dir), ignore_errors=True)
                self.ok("enable_firewall")
                os.makedirs(os.path.dirname(_victim(self.dir)))
                with open(_victim(self.dir), "w", encoding="utf-8") as f:
                    f.write("category")
                mark = marked.get(name)
                if isinstance(mark, int):
                    mark = LOG_DAMAGE_TEXT % _raw_row(self.db, mark)[0]
                damage(self.db)
                before = _kept(self.db)
                planted = _beside(self.dir)
                for args in ALL_COMMANDS:
                    status, out, err = run_main(self.dir, *args)
                    if args in answering:
                        self.assertEqual((status, err), (0, ""), args)
                        answer = json.loads(out)
                        if args == ("inspect_state",) and mark is None:
                            self.assertNotIn("logDamage", answer)
                        elif args == ("inspect_state",):
                            self.assertTrue(answer["logDamage"].startswith(mark), answer)
                    else:
                        self.assertEqual((status, out), (1, ""), args)
                        self.assertTrue(err.startswith(reason), (args, err))
                        self.assertIn(self.db, err)
                    self.assertEqual(_kept(self.db), before, ("kept for inspection", args))
                self.assertTrue(os.path.exists(_victim(self.dir)))
                self.assertEqual(_beside(self.dir), planted,
                                 "no journal left, no new store beside it")
                if ("export_report", '{"format":"html"}') in answering and "state" in name:
                    html_dir = os.path.join(documents, "Ardentis 报表")
                    [page] = [n for n in os.listdir(html_dir) if n.endswith(".html")]
                    with open(os.path.join(html_dir, page), encoding="utf-8") as f:
                        self.assertIn(reason, f.read(), "the report names the damage")

    def test_a_row_that_cannot_be_read_stands_as_damage_and_commands_still_answer(self) -> None:
        # What a damaged file can hold where text belongs; SQL literals for the raw row.
        cases = (
            ("message_bytes", {"message": "X'00FF'"}, "message 为二进制数据"),
            ("category_null", {"category": "NULL"}, "category 为空值"),
            ("status_integer", {"status": "7"}, "status 为整数"),
            ("timestamp_real", {"timestamp": "1.5"}, "timestamp 为小数"),
            ("two_columns", {"timestamp": "NULL", "message": "X'41'"},
             "timestamp 为空值；message 为二进制数据"),
            ("id_null", {"id": "NULL"}, "id 为空值"),
            ("id_bytes", {"id": "X'78'"}, "id 为二进制数据"),
        )
        for name, damage, reason in cases:
            with self.subTest(name):
                shutil.rmtree(self.dir, ignore_errors=True)
                self.ok("enable_firewall")
                seq, stored = _insert_raw_row(self.db, damage)
                entry_id = "x" if "id" not in damage else "damaged-row-%d" % seq
                expected = {
                    "id": entry_id,
                    "timestamp": "" if "timestamp" in damage else "2026-01-01T00:00:00.000Z",
                    "category": store_module.CATEGORY_DAMAGED,
                    "status": "error",
                    "message": "操作日志库已损坏：第 %d 条记录无法读取（%s，应为文本）"
                    % (seq, reason),
                }
                state = self.ok("inspect_state")
                self.assertEqual(state["logs"][0], expected)
                self.assertEqual(len(state["logs"]), 4, "the other entries are all there")
                # Slipped in behind the store's back, with no chain value: nothing is
                # written after it.
                status, out, err = run_main(self.dir, "fix_remote_port")
                self.assertEqual((status, out), (1, ""))
                self.assertTrue(err.startswith("操作日志完整性链已断开：最早不一致的条目为 %s（"
                                               % entry_id), err)
                self.assertEqual(self.ok("inspect_state"), state)
                self.assertEqual(state["logDamage"], LOG_DAMAGE_TEXT % entry_id)
                # The log's own listing shows the row the same way, and pages on past it.
                self.assertEqual(self.ok("list_logs"), state["logs"])
                older = self.ok("list_logs", json.dumps({"before": entry_id}))
                self.assertEqual([e["id"] for e in older], [e["id"] for e in state["logs"][1:]])
                self.assertEqual(_raw_row(self.db, seq), stored, "the row is left as it was")

    def test_a_stand_in_id_names_only_a_row_whose_id_is_unreadable(self) -> None:
        self.ok("inspect_state")
        seq, _ = _insert_raw_row(self.db, {"message": "NULL"})
        for page in ({"before": "damaged-row-%d" % seq}, {"before": "damaged-row-1"},
                     {"before": "damaged-row-"}, {"before": "damaged-row-x"}):
            with self.subTest(page=page):
                status, out, err = run_main(self.dir, "list_logs", json.dumps(page))
                self.assertEqual((status, out), (2, ""))
                self.assertIn("操作日志中没有编号为", err)

    def test_text_that_is_not_utf8_is_shown_marked(self) -> None:
        self.ok("inspect_state")
        raw = sqlite3.connect(self.db)
        raw.execute(
            "INSERT INTO action_log (id, timestamp, category, status, message)"
            " VALUES ('y', 't', 'c', 'info', CAST(X'41FF42' AS TEXT))"
        )
        raw.commit()
        raw.close()
        self.assertEqual(self.ok("list_logs")[0]["message"], "A\ufffdB")

    def test_a_relative_data_directory_is_refused(self) -> None:
        for value in ("data", os.path.join(".", "data"), os.path.join("..", "x")):
            with self.subTest(value):
                with self.assertRaisesRegex(ServiceError, "ARDENTIS_DATA_DIR 必须是绝对路径"):
                    default_data_dir({"ARDENTIS_DATA_DIR": value}, False)
        status, _, err = run_main("relative", "inspect_state")
        self.assertEqual(status, 1)
        self.assertFalse(os.path.exists("relative"))


class ReadOnlyAndFullTest(TempDataDir):
    def test_a_read_only_store_still_answers_the_reading_commands(self) -> None:
        entry = self.ok("enable_firewall")["logs"][0]
        with mock.patch.object(files, "writable", return_value=False):
            state = self.ok("inspect_state")
            self.assertTrue(state["firewallEnabled"])
            self.assertEqual(state["logs"][0], entry)
            self.assertEqual(self.ok("list_logs")[0], entry)
            self.assertTrue(self.ok("verify_log")["intact"])
            status, _, err = run_main(self.dir, "fix_remote_port")
        self.assertEqual(status, 1)
        self.assertIn("只读", err)
        self.assertEqual(self.ok("list_logs")[0], entry, "nothing was done")

    def test_a_full_disk_is_named_as_such(self) -> None:
        full = sqlite3.OperationalError("database or disk is full")
        io_error = sqlite3.OperationalError("disk I/O error")
        locked = sqlite3.OperationalError("database is locked")
        cases = (
            ("sqlite_full", full, 1 << 40, "磁盘空间不足"),
            ("io_error_on_a_full_disk", io_error, 4096, "磁盘空间不足"),
            ("io_error_with_room", io_error, 1 << 40, "操作日志数据库"),
            ("locked_on_a_full_disk", locked, 0, store_module.BUSY_TEXT),
        )
        for name, error, free, start in cases:
            with self.subTest(name):
                usage = mock.Mock(free=free)
                with mock.patch("shutil.disk_usage", return_value=usage):
                    text = sqlerrors.describe(self.db, error).reason
                self.assertTrue(text.startswith(start), text)


class InterruptedRunTest(TempDataDir):
    def test_a_killed_remediation_shows_as_interrupted_at_the_next_command(self) -> None:
        self.ok("inspect_state")
        # A process that logs its intent and dies before doing anything more.
        script = (
            "import os, sys\n"
            "sys.path.insert(0, %r)\n"
            "from ardentis_service.clock import Clock\n"
            "from ardentis_service.store import Store\n"
            "store = Store.open(%r, Clock())\n"
            "store.begin_run('防火墙治理', '开始执行，结果待确认。')\n"
            "os.kill(os.getpid(), 9)\n" % (SERVICE_DIR, self.dir)
        )
        subprocess.run([sys.executable, "-c", script], timeout=60)
        start = self.ok("list_logs")[0]
        # A read writes nothing: the start stays open until a command that may write.
        self.assertEqual(self.ok("inspect_state")["logs"][0], start)
        logs = self.ok("fix_remote_port")["logs"]
        self.assertEqual(
            [(e["category"], e["status"], e["message"]) for e in logs[2:4]],
            [("防火墙治理", "error", MESSAGE_INTERRUPTED),
             ("防火墙治理", "info", "开始执行，结果待确认。")],
        )
        # Said once, not at every command, and naming the start it closes.
        self.assertEqual(self.ok("enable_firewall")["logs"][2:6], logs[:4])
        closes = {e["id"]: e["closes"] for e in _entries(self.dir)}
        self.assertEqual(closes[logs[2]["id"]], start["id"])
        self.assertEqual(closes[logs[0]["id"]], logs[1]["id"])

    def test_a_remediation_still_running_is_not_called_interrupted(self) -> None:
        with Store.open(self.dir, Clock()) as running:
            running.begin_run("防火墙治理", "开始执行，结果待确认。")
            logs = self.ok("list_logs")
            self.assertEqual(logs[0]["status"], "info")

    def test_a_cancelled_remediation_logs_its_interruption_and_says_so(self) -> None:
        with mock.patch.object(SimulatedEndpoint, "enable_firewall", side_effect=KeyboardInterrupt):
            status, out, err = run_main(self.dir, "enable_firewall")
        self.assertEqual((status, out, err), (130, "", "已取消\n"))
        logs = self.ok("list_logs")
        self.assertEqual((logs[0]["status"], logs[0]["message"]), ("error", MESSAGE_CANCELLED))
        # The start says what was about to change.
        self.assertEqual((logs[1]["status"], logs[1]["message"][:11]), ("info", "开始执行，结果待确认。"))
        self.assertFalse(self.ok("inspect_state")["firewallEnabled"])

    def test_sigterm_to_the_script_is_an_orderly_cancel(self) -> None:
        # The real script, stopped while it waits for the store's write lock.
        service = ServiceProcess(self.dir)
        service.ok("inspect_state")
        holder = sqlite3.connect(self.db, isolation_level=None)
        holder.execute("BEGIN IMMEDIATE")
        child = subprocess.Popen(
            [sys.executable, MAIN, "enable_firewall"],
            cwd=os.path.dirname(SERVICE_DIR), env=service.env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        )
        time.sleep(1.0)
        child.terminate()
        out, err = child.communicate(timeout=60)
        holder.execute("ROLLBACK")
        holder.close()
        self.assertEqual((child.returncode, out, err.decode("utf-8")), (130, b"", "已取消\n"))
        self.assertFalse(service.ok("inspect_state")["firewallEnabled"])


    def test_a_cancel_while_the_script_still_starts_is_said_so_not_a_traceback(self) -> None:
        # Ctrl-C straight to the script, as a Windows console gives it to every process on
        # it: here while main.py still imports its modules.
        held = (
            "import os, runpy, sys, time, types\n"
            "class Held(types.ModuleType):\n"
            "    def __getattr__(self, name):\n"
            "        open(%r, 'w').close()\n"
            "        time.sleep(60)\n"
            "sys.modules['ardentis_service.entry'] = Held('ardentis_service.entry')\n"
            "sys.argv = [%r, 'enable_firewall']\n"
            "runpy.run_path(%r, run_name='__main__')\n"
        )
        reached = os.path.join(os.path.dirname(self.dir), "reached")
        service = ServiceProcess(self.dir)
        child = subprocess.Popen(
            [sys.executable, "-c", held % (reached, MAIN, MAIN)],
            cwd=os.path.dirname(SERVICE_DIR), env=service.env,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        )
        give_up = time.monotonic() + 60
        while not os.path.exists(reached) and time.monotonic() < give_up:
            time.sleep(0.01)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
        self.assertEqual((child.returncode, out, err.decode("utf-8")), (130, b"", "已取消\n"))
        self.assertFalse(os.path.exists(self.db), "nothing was done")


class LeftoversTest(TempDataDir):
    def test_a_new_store_takes_in_nothing_left_beside_it(self) -> None:
        # An old store in WAL mode whose newest 20 entries are still in its WAL file, as a
        # kill leaves it; then the store itself is deleted.
        self.ok("inspect_state")
        raw = sqlite3.connect(self.db, isolation_level=None)
        raw.execute("PRAGMA journal_mode = WAL")
        raw.execute("PRAGMA wal_autocheckpoint = 0")
        for n in range(20):
            raw.execute("INSERT INTO action_log (id, timestamp, category, status, message)"
                        " VALUES (?, 't', '防火墙治理', 'success', '旧记录')", ("old-%d" % n,))
        with open(self.db + "-wal", "rb") as f:
            stale_wal = f.read()
        raw.close()
        os.remove(self.db)
        with open(self.db + "-wal", "wb") as f:
            f.write(stale_wal)
        # Half-built stores of first runs that were killed.
        for name in ("ardentis.db.new-4194303", "ardentis.db.new-4194303-journal",
                     "ardentis.db.new-77"):
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(b"SQLite format 3\0 half written")
        logs = self.ok("inspect_state")["logs"]
        self.assertEqual([e["id"] for e in logs], [catalog.BOOTSTRAP_ID])
        self.assertEqual(self.ok("verify_log")["entryCount"], 1)
        self.assertEqual(
            sorted(n for n in os.listdir(self.dir) if not n.endswith("create-lock")),
            [store_module.DATABASE_NAME],
        )
        # Beside a store another first run completed, the next command that may write
        # tidies up; one that only reads leaves the folder alone.
        half_built = os.path.join(self.dir, "ardentis.db.new-4194302")
        with open(half_built, "wb") as f:
            f.write(b"SQLite format 3\0 half written")
        self.ok("list_logs")
        self.assertTrue(os.path.exists(half_built))
        self.ok("enable_firewall")
        self.assertFalse(os.path.exists(half_built))


class BusyStoreTest(TempDataDir):
    def hold(self) -> sqlite3.Connection:
        holder = sqlite3.connect(self.db, isolation_level=None, check_same_thread=False)
        holder.execute("BEGIN IMMEDIATE")
        holder.execute("INSERT OR REPLACE INTO endpoint_state (key, value) VALUES ('x', '1')")
        return holder

    def test_busy_is_said_in_chinese_and_only_before_the_machine_is_touched(self) -> None:
        logs = self.ok("list_logs")
        with mock.patch.object(files, "BUSY_TIMEOUT_SECONDS", 0.3):
            holder = self.hold()
            status, out, err = run_main(self.dir, "enable_firewall")
            holder.execute("ROLLBACK")
            self.assertEqual((status, out, err), (1, "", store_module.BUSY_TEXT + "\n"))
            self.assertEqual(self.ok("list_logs"), logs, "nothing done, nothing logged")

            # Busy again once the intent is on record: the outcome waits for the store.
            real = SimulatedEndpoint.enable_firewall
            holders: List[sqlite3.Connection] = []

            def busy_after_starting(endpoint: SimulatedEndpoint) -> Any:
                holders.append(self.hold())
                timer = threading.Timer(1.5, lambda: holders[0].execute("ROLLBACK"))
                timer.start()
                self.addCleanup(timer.join)
                return real(endpoint)

            with mock.patch.object(SimulatedEndpoint, "enable_firewall", busy_after_starting):
                state = self.ok("enable_firewall")
        self.assertTrue(state["firewallEnabled"])
        self.assertEqual([e["status"] for e in state["logs"][:2]], ["success", "info"])


class OversizedEntryTest(TempDataDir):
    def test_one_oversized_entry_leaves_every_command_answering(self) -> None:
        self.ok("enable_firewall")
        huge = "大" * 5_000_000
        raw = sqlite3.connect(self.db, isolation_level=None)
        # Written around the store, its chain value computed as the store would.
        seq = raw.execute(
            "INSERT INTO action_log (id, timestamp, category, status, message)"
            " VALUES ('huge', '2026-01-01T00:00:00.000Z', '防火墙治理', 'error', ?)", (huge,)
        ).lastrowid
        logchain.append(raw, seq)
        raw.close()
        shown = huge[: store_module.ANSWER_MESSAGE_LIMIT]
        documents = os.path.join(os.path.dirname(self.dir), "文档")
        with mock.patch.dict(os.environ, XDG_DOCUMENTS_DIR=documents):
            for args in ALL_COMMANDS:
                with self.subTest(args=args):
                    status, out, err = run_main(self.dir, *args)
                    self.assertEqual((status, err), (0, ""))
                    self.assertLess(len(out), 1_000_000)
                    answer = json.loads(out)
                    logs = answer if args[0] == "list_logs" else answer.get("logs", [])
                    for entry in logs:
                        if entry["id"] == "huge":
                            self.assertTrue(entry["message"].startswith(shown + "…"))
                            self.assertIn("共 5000000 字", entry["message"])
                    if args[0] == "verify_log":
                        self.assertTrue(answer["intact"])
                    if args[0] == "export_report":
                        with open(answer["path"], encoding="utf-8-sig") as f:
                            self.assertIn(huge, f.read(), "the export has the whole text")

    def test_a_message_is_capped_when_written(self) -> None:
        reason = "组策略拒绝：" + "原因" * 40_000
        with mock.patch.object(SimulatedEndpoint, "enable_firewall",
                               side_effect=RemediationError(reason)):
            status, _, err = run_main(self.dir, "enable_firewall")
        self.assertEqual((status, err), (1, reason + "\n"), "the caller still hears all of it")
        stored = _entries(self.dir)[-1]["message"]
        self.assertEqual(stored, reason[: store_module.MESSAGE_LIMIT]
                         + "…（原文共 %d 字，超出部分未记录）" % len(reason))


class LogPagesTest(TempDataDir):
    def test_pages_of_the_log(self) -> None:
        for _ in range(3):
            self.ok("enable_firewall")
        everything = self.ok("list_logs")
        self.assertEqual(len(everything), 7)
        self.assertNotIn("olderLogCount", self.ok("inspect_state"), "all entries are in the state")
        ids = [e["id"] for e in everything]
        cases: List[Tuple[Dict[str, Any], List[str]]] = [
            ({}, ids),
            ({"limit": 2}, ids[:2]),
            ({"before": ids[1]}, ids[2:]),
            ({"before": ids[1], "limit": 3}, ids[2:5]),
            ({"before": ids[-1]}, []),
        ]
        for page, expected in cases:
            with self.subTest(page=page):
                got = self.ok("list_logs", json.dumps(page))
                self.assertEqual([e["id"] for e in got], expected)

    def test_bad_pages_are_refused(self) -> None:
        cases = ("[]", "{", '{"limit": 0}', '{"limit": 501}', '{"limit": true}',
                 '{"limit": 1.5}', '{"before": 7}', '{"before": "no-such-id"}',
                 '{"limit": 5, "limit": 1}', '{"limit": 1, "nested": {"a": 1, "a": 2}}')
        self.ok("inspect_state")
        for text in cases:
            with self.subTest(text):
                status, out, err = run_main(self.dir, "list_logs", text)
                self.assertEqual((status, out), (2, ""))
                self.assertTrue(err.strip())
        with self.assertRaises(UsageError):
            parse_request(["list_logs", "{}", "{}"])


class MillionEntriesTest(TempDataDir):
    def test_commands_still_answer_with_a_million_entries(self) -> None:
        self.ok("inspect_state")
        raw = sqlite3.connect(self.db)
        # One statement, not a million commands.
        raw.execute(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)"
            " INSERT INTO action_log (id, timestamp, category, status, message)"
            " SELECT 'bulk-' || i, '2026-01-01T00:00:00.000Z', '防火墙治理', 'success',"
            " 'Windows 防火墙已成功开启。' FROM n"
        )
        logchain.establish(raw)  # chained as if written one by one: a write checks the chain
        raw.commit()
        raw.close()
        service = ServiceProcess(self.dir)
        started = time.monotonic()
        state = service.ok("enable_firewall")
        self.assertEqual(len(state["logs"]), store_module.PAGE_SIZE)
        self.assertEqual(state["logs"][0]["status"], "success")
        self.assertEqual(state["logs"][2]["id"], "bulk-1000000")
        self.assertEqual(state["olderLogCount"], 1000003 - store_module.PAGE_SIZE)
        logs = service.ok("list_logs")
        self.assertEqual(logs, state["logs"])
        older = service.ok("list_logs", json.dumps({"before": "bulk-3", "limit": 5}))
        self.assertEqual([e["id"] for e in older], ["bulk-2", "bulk-1", "bootstrap-1"])
        print("\n  three commands on a store of 1,000,003 entries: %.2f s"
              % (time.monotonic() - started), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
