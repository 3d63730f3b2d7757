"""The store read by a user who may only read it, as a standard user meets the evidence
folder on Windows: run here as another user (nobody) against a store root wrote."""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest
from typing import Any, Dict, List, Optional, Tuple
from unittest import mock

from ardentis_service import catalog
from ardentis_service import store as store_module
from ardentis_service.clock import Clock
from ardentis_service.store import Store, logchain
from ardentis_service.store import reserve as reserve_module

from .test_protocol import MAIN, REMEDIATIONS, SERVICE_DIR, ServiceProcess

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
READS = (
    ("inspect_state",),
    ("list_logs",),
    ("verify_log",),
    ("export_report", '{"format":"html"}'),
    ("export_report", '{"format":"csv"}'),
)


def _why_not_another_user() -> Optional[str]:
    if os.name != "posix" or os.geteuid() != 0:
        return "running a command as another user needs root"
    if shutil.which("setpriv") is None:
        return "setpriv (util-linux) is not installed"
    return None


class AsNobody(ServiceProcess):
    def run(self, *args: str) -> Tuple[int, str, str]:
        done = subprocess.run(
            NOBODY + [sys.executable, MAIN, *args],
            cwd=os.path.dirname(SERVICE_DIR),
            env=self.env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=120,
        )
        return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8")


def _snapshot(folder: str) -> Dict[str, bytes]:
    """Every file in the folder and its bytes."""
    found = {}
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                found[name] = f.read()
    return found


@unittest.skipIf(_why_not_another_user() is not None, _why_not_another_user() or "")
class ReadOnlyUserTest(unittest.TestCase):
    def setUp(self) -> None:
        self.root = tempfile.mkdtemp(prefix="ardentis-readonly-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        os.chmod(self.root, 0o755)
        self.documents = os.path.join(self.root, "documents")
        os.makedirs(self.documents)
        os.chmod(self.documents, 0o777)
        self.use(os.path.join(self.root, "data"))

    def use(self, data_dir: str) -> None:
        self.data = data_dir
        self.db = os.path.join(data_dir, store_module.DATABASE_NAME)
        extra = {"XDG_DOCUMENTS_DIR": self.documents, "HOME": self.documents}
        self.writer = ServiceProcess(data_dir, extra)
        self.reader = AsNobody(data_dir, extra)

    def share(self) -> None:
        """The folder and the file as the installer leaves them: everyone may read."""
        os.chmod(self.data, 0o755)
        os.chmod(self.db, 0o644)

    def read_everything(self) -> List[Any]:
        answers = []
        for args in READS:
            code, out, err = self.reader.run(*args)
            self.assertEqual((code, err), (0, ""), args)
            answers.append(json.loads(out))
        return answers

    def test_every_read_answers_whether_or_not_a_writer_runs_and_writes_nothing(self) -> None:
        self.writer.ok("enable_firewall")
        self.writer.ok("fix_remote_port")
        self.share()
        before = _snapshot(self.data)
        state, logs, verdict, html, csv = self.read_everything()
        self.assertEqual(state, self.writer.ok("inspect_state"))
        self.assertEqual(logs, self.writer.ok("list_logs"))
        self.assertEqual(verdict, self.writer.ok("verify_log"))
        self.assertTrue(verdict["intact"])
        for answer in (html, csv):
            self.assertTrue(answer["path"].startswith(self.documents), answer)
        # A writer in the middle of its transaction: the reader sees what is committed.
        holder = sqlite3.connect(self.db, isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("BEGIN IMMEDIATE")
        holder.execute("INSERT INTO endpoint_state (key, value) VALUES ('pending', '1')")
        self.assertEqual(self.read_everything()[:3], [state, logs, verdict])
        holder.execute("ROLLBACK")
        self.assertEqual(_snapshot(self.data), before, "nothing written, nothing created")

    def test_a_log_this_user_may_not_read_is_said_so_never_empty_or_intact(self) -> None:
        self.writer.ok("enable_firewall")
        # name, the folder's and the file's modes
        cases = (("folder_closed", 0o700, 0o644), ("file_closed", 0o755, 0o600))
        for name, folder_mode, file_mode in cases:
            with self.subTest(name):
                os.chmod(self.data, folder_mode)
                os.chmod(self.db, file_mode)
                before = _snapshot(self.data)
                for args in READS + REMEDIATIONS:
                    code, out, err = self.reader.run(*args)
                    self.assertEqual((code, out), (1, ""), args)
                    self.assertTrue(err.startswith("无权读取操作日志库 %s" % self.db), (args, err))
                code, out, err = self.reader.run("doctor")
                self.assertEqual((code, err), (0, ""))
                [store] = [c for c in json.loads(out)["checks"] if c["id"] == "store"]
                self.assertEqual(store["status"], "fail", store)
                self.assertTrue(store["found"].startswith("无权读取操作日志库"), store)
                self.assertEqual(_snapshot(self.data), before)

    def test_a_remediation_by_that_user_fails_with_its_reason_and_changes_nothing(self) -> None:
        state = self.writer.ok("inspect_state")
        self.share()
        before = _snapshot(self.data)
        for args in REMEDIATIONS:
            with self.subTest(args=args):
                code, out, err = self.reader.run(*args)
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err.strip(), "操作日志库 %s 只读，无法记录操作，未做任何改动"
                                 % self.db)
        self.assertEqual(_snapshot(self.data), before)
        self.assertEqual(self.writer.ok("inspect_state")["logs"], state["logs"])

    def test_a_write_cut_off_midway_is_undone_by_a_command_that_may_write_and_named_to_reads(
        self,
    ) -> None:
        # name, and whether the journal left behind is damaged as well: its first page put
        # back in the wrong place (over a page of another table).
        for name, damaged in (("journal_sound", False), ("journal_damaged", True)):
            with self.subTest(name):
                self.use(os.path.join(self.root, name))
                self.writer.ok("enable_firewall")
                logs = self.writer.ok("list_logs")
                # A writer killed in the middle of a transaction big enough to reach the file.
                cut_off = (
                    "import os, sqlite3\n"
                    "c = sqlite3.connect(%r, isolation_level=None)\n"
                    "c.execute('PRAGMA cache_size = 1')\n"
                    "c.execute('BEGIN IMMEDIATE')\n"
                    "for i in range(300):\n"
                    "    c.execute('INSERT INTO endpoint_state VALUES (?, ?)',"
                    " ('k%%d' %% i, 'x' * 3000))\n"
                    "os.kill(os.getpid(), 9)\n" % self.db
                )
                subprocess.run([sys.executable, "-c", cut_off], timeout=60)
                journal = self.db + "-journal"
                self.assertTrue(os.path.exists(journal))
                if damaged:
                    with open(journal, "r+b") as f:
                        header = f.read(28)
                        first = int.from_bytes(header[20:24], "big")  # the sector size
                        f.seek(first)
                        page = int.from_bytes(f.read(4), "big")
                        f.seek(first)
                        f.write((3 if page == 2 else 2).to_bytes(4, "big"))
                self.share()
                os.chmod(journal, 0o644)
                before = _snapshot(self.data)
                # A read leaves it alone, whoever runs it, and says why it cannot answer.
                for reader, reason in (
                    (self.reader, "有一次中断的写入尚待撤销，当前账户无权撤销；"
                                  "请由管理员执行一次整改后再读取"),
                    (self.writer, "有一次中断的写入尚待撤销；读取不会改动操作日志库，"
                                  "请先执行一次整改（整改前会撤销该写入）后再读取"),
                ):
                    code, out, err = reader.run("list_logs")
                    self.assertEqual((code, out, err.strip()),
                                     (1, "", "操作日志库 %s %s" % (self.db, reason)))
                    self.assertEqual(_snapshot(self.data), before)
                code, out, err = self.writer.run("fix_remote_port")
                self.assertFalse(os.path.exists(journal))
                if not damaged:
                    self.assertEqual((code, err), (0, ""))
                    self.assertEqual(self.writer.ok("list_logs")[2:], logs,
                                     "undone: what was committed")
                    self.share()
                    self.assertEqual(self.read_everything()[1][2:], logs)
                else:
                    # Damage found after the undoing is not said to be the file as found.
                    self.assertEqual((code, out), (1, ""))
                    self.assertTrue(err.startswith("操作日志库已损坏："), err)
                    self.assertIn("本次命令已先按回滚日志撤销了文件 %s 中一次中断的写入" % self.db,
                                  err)
                    self.assertNotIn("原样保留", err)

    def test_a_store_still_in_wal_mode_is_read_and_moved_to_the_journal_once(self) -> None:
        # As the versions before left it: WAL, no column for the start an outcome closes.
        with Store.open(self.data, Clock()) as store, store.write() as tx:
            for n in range(3):
                tx.append_log("防火墙治理", "success", "旧记录 %d" % n)
        raw = sqlite3.connect(self.db, isolation_level=None)
        raw.execute("ALTER TABLE action_log DROP COLUMN closes")
        raw.execute("PRAGMA user_version = 2")
        raw.execute("PRAGMA journal_mode = WAL")
        head = raw.execute("SELECT hash FROM log_chain ORDER BY seq DESC LIMIT 1").fetchone()[0]
        raw.close()
        self.share()
        before = _snapshot(self.data)
        state, logs, verdict, _, _ = self.read_everything()
        self.assertEqual((verdict["intact"], verdict["entryCount"], verdict["headHash"]),
                         (True, 4, head))
        self.assertEqual(len(logs), 4)
        self.assertEqual(_snapshot(self.data), before)

        fixed = self.writer.ok("enable_firewall")
        raw = sqlite3.connect(self.db)
        self.addCleanup(raw.close)
        self.assertEqual(raw.execute("PRAGMA journal_mode").fetchone()[0], "delete")
        self.assertEqual(raw.execute("PRAGMA user_version").fetchone()[0],
                         store_module.SCHEMA_VERSION)
        # The entries from before keep their chain values; the new outcome names its start.
        self.assertEqual(raw.execute("SELECT hash FROM log_chain WHERE seq = 4").fetchone()[0],
                         head)
        self.assertEqual(raw.execute("SELECT closes FROM action_log ORDER BY seq DESC LIMIT 1")
                         .fetchone()[0], fixed["logs"][1]["id"])
        self.share()
        verdict = self.read_everything()[2]
        self.assertEqual((verdict["intact"], verdict["entryCount"]), (True, 6))

    def test_no_folder_yet_is_the_baseline_and_an_empty_log(self) -> None:
        self.use(os.path.join(self.root, "not-made", "data"))
        state, logs, verdict, _, csv = self.read_everything()
        self.assertEqual((state["logs"], state["firewallEnabled"], state["remoteDesktopPort"]),
                         ([], False, 3389))
        self.assertEqual(logs, [])
        self.assertEqual(verdict, {"intact": True, "entryCount": 0, "firstMismatchId": None,
                                   "headHash": logchain.GENESIS})
        with open(csv["path"], encoding="utf-8-sig") as f:
            self.assertEqual(len(f.read().splitlines()), 1, "the header only")
        self.assertFalse(os.path.exists(os.path.join(self.root, "not-made")))

    def small_disk(self, name: str = "disk") -> str:
        """A tmpfs of its own for the data folder, which the test fills (`fill`)."""
        disk = os.path.join(self.root, name)
        os.makedirs(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0755", "tmpfs",
                                  disk], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs here: %s" % mounted.stderr.decode().strip())
        self.addCleanup(subprocess.run, ["umount", "-l", disk], capture_output=True)
        self.use(os.path.join(disk, "data"))
        return disk

    def fill(self, disk: str) -> None:
        """Fills the disk to its last page."""
        filler = os.open(os.path.join(disk, "filler"), os.O_WRONLY | os.O_CREAT | os.O_APPEND,
                         0o600)
        try:
            while os.write(filler, b"\0" * 4096):
                pass
        except OSError:
            pass
        finally:
            os.close(filler)
        self.assertLess(shutil.disk_usage(disk).free, 8192)

    def test_reads_on_a_full_disk_answer(self) -> None:
        disk = self.small_disk()
        self.writer.ok("enable_firewall")
        self.share()
        self.fill(disk)
        before = _snapshot(self.data)
        state = self.read_everything()[0]
        self.assertTrue(state["firewallEnabled"])
        self.assertEqual(self.writer.ok("inspect_state"), state)
        # A remediation finds no room for its intent and stops before touching anything.
        code, _, err = self.writer.run("fix_remote_port")
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("磁盘空间不足"), err)
        self.assertEqual(_snapshot(self.data), before)

    def test_a_change_made_as_the_disk_fills_keeps_its_outcome(self) -> None:
        from ardentis_service import service

        from .test_hostile import _entries, run_main

        # name, and where the disk fills up: after the change, before its outcome, where the
        # reserve makes room for it; and again once the reserve is given up, as another
        # writer might fill it.
        cases = (("the_reserve_given_up", [(service, "_check")]),
                 ("no_room_even_then", [(service, "_check"), (reserve_module, "release_reserve")]))
        for name, where in cases:
            with self.subTest(name), contextlib.ExitStack() as filled:
                disk = self.small_disk(name)
                self.writer.ok("inspect_state")
                reserve = os.path.join(self.data, reserve_module.RESERVE_NAME)
                for owner, function in where:

                    def filling(*args: Any, original: Any = getattr(owner, function),
                                disk: str = disk) -> Any:
                        result = original(*args)
                        self.fill(disk)
                        return result

                    filled.enter_context(mock.patch.object(owner, function, filling))
                code, out, err = run_main(self.data, "enable_firewall")
                filled.close()
                entries = _entries(self.data)
                start = entries[-1] if name == "no_room_even_then" else entries[-2]
                # The start, with the values before the change (see endpoint.describe_change).
                self.assertTrue(start["message"].startswith(service.MESSAGE_STARTED + "变更前："))
                os.remove(os.path.join(disk, "filler"))
                if name == "the_reserve_given_up":
                    self.assertEqual((code, err), (0, ""))
                    self.assertTrue(json.loads(out)["firewallEnabled"])
                    self.assertEqual(
                        (entries[-1]["status"], entries[-1]["message"], entries[-1]["closes"]),
                        ("success", catalog.remediation("enable_firewall").message, start["id"]))
                    self.assertEqual(os.listdir(os.path.join(self.data, "runs")), [])
                else:
                    self.assertEqual((code, out), (1, ""))
                    self.assertTrue(err.startswith("操作已完成，但结果未能记入操作日志：磁盘空间不足"),
                                    err)
                    self.assertIn("结果已暂存", err)
                    # The next command that may write closes the start with what happened.
                    self.writer.ok("fix_remote_port")
                    closing = _entries(self.data)[len(entries)]
                    self.assertEqual(
                        (closing["status"], closing["message"], closing["closes"]),
                        ("success",
                         service.MESSAGE_RECORDED_LATE
                         % catalog.remediation("enable_firewall").message,
                         start["id"]))
                    self.assertEqual(os.listdir(os.path.join(self.data, "runs")), [])
                # Once there is room again, the reserve is made whole by the next writer.
                self.writer.ok("enable_firewall")
                self.assertEqual(os.path.getsize(reserve), reserve_module.RESERVE_BYTES)


if __name__ == "__main__":
    unittest.main()
