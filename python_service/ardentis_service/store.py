"""Durable endpoint state and the append-only operation log, in one SQLite file.

Several copies of the script may run at once (the desktop program starts one per
command, and an administrator may run it by hand), so every change is a short
IMMEDIATE transaction and waiting writers rely on the busy timeout.

The file is in rollback-journal mode, not WAL: a user who may only read the folder and the
file (a standard user on Windows, where only administrators write the evidence) can read it
while a writer runs and on a full disk, because a reader creates nothing beside it. A
command that only reads opens the file read-only, sets nothing and writes nothing.

A store found damaged is never written: every command that may write checks the file
(its header, its schema and SQLite's own integrity check) before its first change, and
fails with the reason, leaving the file byte for byte as it was.
The log is evidence for acceptance: rows can be added but never changed or removed, and
each is chained to the one before it as it is written (see `logchain`), so that a change
made behind the store's back shows.
"""

from __future__ import annotations

import contextlib
import os
import sqlite3

from . import catalog, jsontext
from .clock import new_entry_id
from .errors import ServiceError, UsageError
from .records import DAMAGED_ID_PREFIX, LOG_COLUMNS, action_log, damaged_row_id

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import (
        Any, Callable, ContextManager, Dict, Iterator, List, Mapping, Optional, Tuple
    )

    from .clock import Clock
    from .records import Json
    from .runlock import RunLock

DATABASE_NAME = "ardentis.db"
SCHEMA_VERSION = 3
# Stores of these versions are upgraded in place at the first open that may write them: the
# first has the log without its chain, the second without the column that names the start
# an outcome closes.
_UNCHAINED_VERSION = 1
_UNPAIRED_VERSION = 2
BUSY_TIMEOUT_SECONDS = 30.0
# Once the machine has been touched, its outcome waits this long for a busy store (unless the
# command's own time limit says otherwise): a busy store must not turn a change into "failed".
OUTCOME_PATIENCE_SECONDS = 600.0
# The state carries this many of the newest entries, and a page of `list_logs` at most this
# many: a log of a million entries must not make every answer a hundred megabytes.
PAGE_SIZE = 500
# What one message may hold when it is written, and what an answer carries of one entry's
# message and of its other fields: one oversized entry must not make every answer fail. The
# store and the exports keep the whole text.
MESSAGE_LIMIT = 16000
ANSWER_MESSAGE_LIMIT = 4000
ANSWER_FIELD_LIMIT = 256
# Below this much free space a failed write is taken for a full disk.
_LOW_DISK_BYTES = 16 * 1024 * 1024
# Remediations started but not finished, by the id of their "started" entry.
_PENDING_KEY = "pending_runs"
_RUN_LOCK_DIR = "runs"
# Room kept in the evidence folder for a remediation's outcome: on a disk that fills up while
# the change runs, this file is given up so that the entry for a change already made can be
# written, and made again later. Where even that is not enough, the outcome is set aside
# beside the run's lock (in the reserve's own bytes), and the entry that later closes the
# start records it.
RESERVE_NAME = "ardentis.reserve"
RESERVE_BYTES = 256 * 1024
_OUTCOME_SUFFIX = ".outcome"
# Held while a new store is built, so that what is left over from a killed first run can be
# told from one under way.
_CREATE_LOCK_SUFFIX = ".create-lock"
_BUILDING_INFIX = ".new-"
_JOURNAL_SUFFIXES = ("-journal", "-wal", "-shm")
_SQLITE_HEADER = b"SQLite format 3\x00"
# A log row that cannot be read is shown under this category (and under its place in the log,
# `damaged_row_id`, when even its id is unreadable).
CATEGORY_DAMAGED = "日志损坏"
_TYPE_NAMES = {type(None): "空值", bytes: "二进制数据", int: "整数", float: "小数"}
BUSY_TEXT = "操作日志库正被其他操作占用，请稍后重试"

_SCHEMA = (
    """CREATE TABLE IF NOT EXISTS action_log (
        seq INTEGER PRIMARY KEY AUTOINCREMENT,
        id TEXT NOT NULL UNIQUE,
        timestamp TEXT NOT NULL,
        category TEXT NOT NULL,
        status TEXT NOT NULL,
        message TEXT NOT NULL,
        closes TEXT
    )""",
    """CREATE TRIGGER IF NOT EXISTS action_log_no_update BEFORE UPDATE ON action_log
    BEGIN SELECT RAISE(ABORT, 'action_log is append-only'); END""",
    """CREATE TRIGGER IF NOT EXISTS action_log_no_delete BEFORE DELETE ON action_log
    BEGIN SELECT RAISE(ABORT, 'action_log is append-only'); END""",
    """CREATE TABLE IF NOT EXISTS endpoint_state (
        key TEXT PRIMARY KEY,
        value TEXT NOT NULL
    )""",
)
# The column that pairs an outcome with its start, added to stores of the version before it.
_PAIRING_COLUMN = "ALTER TABLE action_log ADD COLUMN closes TEXT"


class DamagedError(ServiceError):
    """The store is damaged; nothing was written to it."""


class DiskFullError(ServiceError):
    """The disk has no room for what the store had to write."""


class RecoveryNeededError(ServiceError):
    """A write was cut off and its journal waits to be rolled back before anyone reads."""


class ChainBrokenError(DamagedError):
    """The log's chain no longer matches its entries; nothing was written to it."""


class OutcomeUnrecordedError(DiskFullError):
    """A run's outcome could not be written even with the reserve given up; `set_aside` tells
    whether it waits beside the run's lock for the entry that later closes the start."""

    def __init__(self, reason: str, set_aside: bool) -> None:
        super().__init__(reason)
        self.set_aside = set_aside


class StateDamagedError(DamagedError):
    """The endpoint's state in the store is damaged; the log itself may be sound."""


def _capped(column: str, limit: int) -> str:
    # Cut in SQL, so that an oversized value is never read whole for an answer.
    return (
        "CASE WHEN typeof(%(c)s) = 'text' AND length(%(c)s) > %(n)d"
        " THEN substr(%(c)s, 1, %(n)d) || '…（共 ' || length(%(c)s) || ' 字，全文见导出的操作日志）'"
        " ELSE %(c)s END" % {"c": column, "n": limit}
    )


_ANSWER_COLUMNS = "seq, %s, %s, %s, %s, %s" % (
    _capped("id", ANSWER_FIELD_LIMIT),
    _capped("timestamp", ANSWER_FIELD_LIMIT),
    _capped("category", ANSWER_FIELD_LIMIT),
    _capped("status", ANSWER_FIELD_LIMIT),
    _capped("message", ANSWER_MESSAGE_LIMIT),
)


def is_run_id(text: Any) -> bool:
    """Whether `text` has the form of the ids the store gives entries (`clock.new_entry_id`)."""
    if not isinstance(text, str) or not text.isascii():
        return False
    millis, _, random = text.partition("-")
    return (
        0 < len(millis) <= 20
        and millis.isdigit()
        and len(random) == 16
        and all(c in "0123456789abcdef" for c in random)
    )


def default_data_dir(
    environ: Mapping[str, str],
    windows: bool,
    program_data: Optional[Callable[[], str]] = None,
) -> str:
    override = environ.get("ARDENTIS_DATA_DIR")
    if override:
        # A relative one would follow whatever directory the script happens to start in.
        if not os.path.isabs(override):
            raise ServiceError("ARDENTIS_DATA_DIR 必须是绝对路径: %s" % override)
        return override
    if windows:
        # Never the ProgramData variable: a user's own variable of that name reaches an
        # elevated process too, and would choose where the evidence goes.
        if program_data is None:
            from .knownfolders import program_data_directory as program_data
        return os.path.join(program_data(), "Ardentis")
    state_home = environ.get("XDG_STATE_HOME")
    # A relative XDG path is invalid by the base-directory rules and is ignored.
    if not state_home or not os.path.isabs(state_home):
        state_home = os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(state_home, "ardentis")


class Transaction:
    """Reads and writes inside one open transaction of a `Store`."""

    def __init__(
        self, connection: sqlite3.Connection, clock: Clock, path: str = "", paired: bool = True
    ) -> None:
        self._db = connection
        self._clock = clock
        self._path = path
        # Whether the log has its `closes` column (a store not upgraded yet has not).
        self._paired = paired
        # The run whose outcome the next appended entry records (see `Store.finish_run`).
        self.closing: Optional[str] = None
        # What this transaction appended, for the events written once it commits: (the kind
        # of fact, the entry, the start it closes, its chain value).
        self.appended: List[Tuple[Optional[str], Json, Optional[str], str]] = []

    @property
    def connection(self) -> sqlite3.Connection:
        return self._db

    @property
    def paired(self) -> bool:
        return self._paired

    def get(self, key: str) -> Optional[Any]:
        row = self._db.execute("SELECT value FROM endpoint_state WHERE key = ?", (key,)).fetchone()
        if row is None:
            return None
        text = row[0]
        if not isinstance(text, str):
            raise self.state_damaged(key, "不是文本")
        try:
            return jsontext.loads(text)
        # The C scanner has been seen to fail on damaged text with a SystemError of its own.
        except (ValueError, SystemError, RecursionError):
            raise self.state_damaged(key, "不是有效的 JSON") from None

    def state_damaged(self, key: str, why: str) -> StateDamagedError:
        return StateDamagedError(
            "操作日志库已损坏：终端状态 %s %s。" % (key, why) + _KEPT % self._path
        )

    def put(self, key: str, value: Any) -> None:
        # Not an upsert: endpoints may carry a Python whose SQLite predates it.
        self._db.execute(
            "INSERT OR REPLACE INTO endpoint_state (key, value) VALUES (?, ?)",
            (key, jsontext.dumps(value)),
        )

    def append_log(
        self,
        category: str,
        status: str,
        message: str,
        closes: Optional[str] = None,
        fact: Optional[str] = None,
    ) -> Json:
        """Appends an entry; `closes` names the start entry whose outcome it records (by
        default the run this transaction finishes, for its first entry); `fact` is the kind
        of its event (see `events`)."""
        if closes is None:
            closes, self.closing = self.closing, None
        if len(message) > MESSAGE_LIMIT:
            message = "%s…（原文共 %d 字，超出部分未记录）" % (message[:MESSAGE_LIMIT], len(message))
        for _ in range(5):
            epoch_ms, timestamp = self._clock.stamp()
            entry = action_log(new_entry_id(epoch_ms), timestamp, category, status, message)
            try:
                seq = _insert(self._db, entry, closes)
            except sqlite3.IntegrityError:
                continue  # id already taken: draw another
            from . import logchain

            # Outside the retry: a failure here must not leave the row in for a second try.
            value = logchain.append(self._db, seq)
            self.appended.append((fact, entry, closes, value))
            return entry
        raise ServiceError("无法为操作日志生成唯一编号")

    def logs(self, limit: int = PAGE_SIZE, before: Optional[str] = None) -> List[Json]:
        """The newest `limit` entries, newest first; with `before`, those older than it.
        A row that cannot be read is in its place as an entry that says so; an oversized
        field is cut (see ANSWER_MESSAGE_LIMIT)."""
        if before is None:
            rows = self._db.execute(
                "SELECT %s FROM action_log ORDER BY seq DESC LIMIT ?" % _ANSWER_COLUMNS,
                (limit,),
            ).fetchall()
        else:
            rows = self._db.execute(
                "SELECT %s FROM action_log WHERE seq < ? ORDER BY seq DESC LIMIT ?"
                % _ANSWER_COLUMNS,
                (self._seq_of(before), limit),
            ).fetchall()
        return [_entry(row) for row in rows]

    def entries(self) -> Iterator[Json]:
        """Every entry whole, oldest first, with `closes` (the start it closes, or None),
        read as the rows come: a long log is never held whole."""
        cursor = self._db.execute(
            "SELECT seq, id, timestamp, category, status, message, %s FROM action_log"
            " ORDER BY seq" % ("closes" if self._paired else "NULL")
        )
        for row in cursor:
            entry = _entry(row[:6])
            entry["closes"] = row[6] if isinstance(row[6], str) else None
            yield entry

    def entry(self, entry_id: str) -> Optional[Json]:
        """One entry by its id, with `closes`; None when the log has no such entry."""
        row = self._db.execute(
            "SELECT seq, id, timestamp, category, status, message, %s FROM action_log"
            " WHERE id = ?" % ("closes" if self._paired else "NULL"),
            (entry_id,),
        ).fetchone()
        if row is None:
            return None
        entry = _entry(row[:6])
        entry["closes"] = row[6] if isinstance(row[6], str) else None
        return entry

    def older_count(self, shown: int) -> int:
        """How many entries there are besides the newest `shown`."""
        total = self._db.execute("SELECT count(*) FROM action_log").fetchone()[0]
        return max(0, total - shown)

    def _seq_of(self, entry_id: str) -> int:
        row = self._db.execute("SELECT seq FROM action_log WHERE id = ?", (entry_id,)).fetchone()
        place = entry_id[len(DAMAGED_ID_PREFIX):]
        if row is None and entry_id.startswith(DAMAGED_ID_PREFIX) and place.isdigit():
            # The stand-in for a row whose own id is unreadable: the page after it must
            # still be reachable.
            row = self._db.execute(
                "SELECT seq FROM action_log WHERE seq = ? AND typeof(id) != 'text'",
                (int(place),),
            ).fetchone()
        if row is None:
            raise UsageError("操作日志中没有编号为 %s 的条目" % entry_id)
        return int(row[0])

    def pending_runs(self) -> Dict[str, Any]:
        """The runs started and not finished, by the id of their start entry. Only ids of
        the form the store gives are accepted: each names a lock file."""
        value = self.get(_PENDING_KEY)
        if value is None:
            return {}
        if not isinstance(value, dict):
            raise self.state_damaged(_PENDING_KEY, "不是 JSON 对象")
        for run_id, run in value.items():
            if not is_run_id(run_id):
                raise self.state_damaged(_PENDING_KEY, "含有格式不符的执行编号")
            if not isinstance(run, dict):
                raise self.state_damaged(_PENDING_KEY, "的执行 %s 不是 JSON 对象" % run_id)
        return value

    def run_category(self, run_id: str) -> str:
        """The category of the start entry `run_id`, as the log has it."""
        row = self._db.execute(
            "SELECT category FROM action_log WHERE id = ?", (run_id,)
        ).fetchone()
        if row is None:
            raise self.state_damaged(_PENDING_KEY, "指向日志中不存在的条目 %s" % run_id)
        return row[0] if isinstance(row[0], str) and row[0] else CATEGORY_DAMAGED


def _insert(db: sqlite3.Connection, entry: Json, closes: Optional[str] = None) -> int:
    values = dict(entry, closes=closes)
    cursor = db.execute(
        "INSERT INTO action_log (id, timestamp, category, status, message, closes)"
        " VALUES (:id, :timestamp, :category, :status, :message, :closes)",
        values,
    )
    seq = cursor.lastrowid
    assert seq is not None
    return seq


def _entry(row: Tuple[Any, ...]) -> Json:
    seq, values = row[0], row[1:]
    if all(isinstance(value, str) for value in values):
        return action_log(*values)
    faults = [
        "%s 为%s" % (name, _TYPE_NAMES.get(type(value), type(value).__name__))
        for name, value in zip(LOG_COLUMNS, values)
        if not isinstance(value, str)
    ]
    # One damaged row must not take the state, and with it the whole dashboard, down. It
    # stands in the list as what it is: no action, only the damage, under its own place in
    # the log. The row itself stays as it is, for inspection.
    entry_id, timestamp = values[0], values[1]
    return action_log(
        entry_id if isinstance(entry_id, str) else damaged_row_id(seq),
        timestamp if isinstance(timestamp, str) else "",
        CATEGORY_DAMAGED,
        "error",
        "操作日志库已损坏：第 %s 条记录无法读取（%s，应为文本）" % (seq, "；".join(faults)),
    )


def _text(data: bytes) -> str:
    # A text column with bytes that are not UTF-8 still shows, marked, rather than failing
    # every command that reads the log.
    return data.decode("utf-8", "replace")


class Store:
    def __init__(
        self,
        connection: sqlite3.Connection,
        path: str,
        clock: Clock,
        read_only: bool = False,
        version: int = SCHEMA_VERSION,
    ) -> None:
        self._db = connection
        self.path = path
        self._clock = clock
        self.read_only = read_only
        self.version = version
        self._locks: Dict[str, RunLock] = {}
        # Until then (on the monotonic clock) a busy store is waited for rather than failed:
        # set once the machine may have been touched.
        self._patient_until: Optional[float] = None

    @property
    def clock(self) -> Clock:
        return self._clock

    @classmethod
    def open(
        cls,
        data_dir: str,
        clock: Clock,
        read_only: bool = False,
        create: bool = True,
        recover: bool = True,
    ) -> "Store":
        """Opens the store. `read_only` for commands that change nothing: the file is opened
        read-only, nothing is set or written, and a store that does not exist (and may not
        be created here, or `create` is false) reads as an empty log. A command that may
        write finds out whether it can by trying, and checks the file before any change.
        A write cut off and awaiting its rollback is undone only by a command that may write
        (and not without `recover`); a read reports it (`RecoveryNeededError`), whatever
        this process may do."""
        path = os.path.join(data_dir, DATABASE_NAME)
        if not store_present(path):
            if not create:
                if not read_only:
                    raise ServiceError("操作日志库 %s 不存在" % path)
                return cls._empty(path, clock)
            # A reader that may not create the store (a folder only administrators write,
            # a full disk) sees what there is: no entries.
            if read_only and not _may_create(data_dir):
                return cls._empty(path, clock)
            try:
                _create(data_dir, path, clock)
            except DiskFullError:
                if not read_only:
                    raise
                return cls._empty(path, clock)
        try:
            return cls._open_file(data_dir, path, clock, read_only)
        except RecoveryNeededError:
            may_write = _writable(path) and _writable(data_dir)
            if read_only and may_write:
                # A read never writes, not even to undo what a killed writer left.
                raise RecoveryNeededError(
                    "操作日志库 %s 有一次中断的写入尚待撤销；读取不会改动操作日志库，"
                    "请先执行一次整改（整改前会撤销该写入）后再读取" % path
                ) from None
            if read_only or not (recover and may_write):
                raise
            # Undoing the cut-off write restores what was committed; SQLite does it on the
            # first read of a connection that may write. Then the file is read as usual,
            # and it is no longer the file that was found.
            _roll_back_cut_off_write(path)
            try:
                return cls._open_file(data_dir, path, clock, read_only)
            except DamagedError as error:
                raise type(error)(
                    error.reason.replace(_KEPT % path, _ROLLED_BACK % path)
                ) from None

    @classmethod
    def _open_file(cls, data_dir: str, path: str, clock: Clock, read_only: bool) -> "Store":
        _check_file_kinds(path)
        header = _read_header(path)
        if read_only:
            connection = _connect_read(path, header)
        else:
            if not (_writable(path) and _writable(data_dir)):
                raise ServiceError("操作日志库 %s 只读，无法记录操作，未做任何改动" % path)
            # A connection that may write would undo a cut-off write unasked at its first
            # read; it is undone on purpose instead (see `open`), so that what the checks then
            # say of the file is said of the file as it became.
            _raise_when_cut_off(path, header)
            with _database_errors(path):
                connection = sqlite3.connect(
                    path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None
                )
        connection.text_factory = _text
        store = cls(connection, path, clock, read_only)
        try:
            store._prepare(header)
        except BaseException:
            connection.close()
            raise
        if not read_only:
            _remove_half_built(data_dir, path)
            keep_reserve(data_dir)
        return store

    @classmethod
    def _empty(cls, path: str, clock: Clock) -> "Store":
        """A store of no entries and no state, in memory: the baseline and an empty log."""
        from . import logchain

        connection = sqlite3.connect(":memory:", isolation_level=None)
        for statement in _SCHEMA + logchain.TABLE_SCHEMA:
            connection.execute(statement)
        return cls(connection, path, clock, read_only=True)

    def close(self) -> None:
        for lock in self._locks.values():
            lock.release()
        self._locks.clear()
        self._db.close()

    def __enter__(self) -> "Store":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _prepare(self, header: bytes) -> None:
        with _database_errors(self.path):
            if not self.read_only:
                # Entries are evidence: a committed one must survive a power cut.
                self._db.execute("PRAGMA synchronous = FULL")
            version = self._db.execute("PRAGMA user_version").fetchone()[0]
            tables = {
                row[0]
                for row in self._db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")
            }
        if version > SCHEMA_VERSION:
            raise ServiceError("数据文件 %s 来自更新版本的 Ardentis，无法使用。" % self.path)
        if version < _UNCHAINED_VERSION:
            # Every store is created whole at a released version, so a number below the first
            # means the file was changed behind our back.
            raise _damaged(self.path, "架构版本为 %d，应为 %d" % (version, SCHEMA_VERSION))
        needed = {"action_log", "endpoint_state"}
        if version > _UNCHAINED_VERSION:
            needed.add("log_chain")
        missing = needed - tables
        if missing:
            raise _damaged(self.path, "缺少数据表 %s" % "、".join(sorted(missing)))
        self.version = version
        if self.read_only:
            # Read as it is: a store of an earlier version is upgraded by the next command
            # that may write it, and until then `verify_log` says when its chain is missing.
            return
        # Nothing has been written yet, and nothing is unless the file is sound: a new entry
        # must not extend a log that was changed behind the store's back.
        version = self.version = self._check_columns()
        if version == _UNCHAINED_VERSION:
            self.check_integrity()  # no chain yet: it is made below, over the log as it is
        else:
            self._check_chain(self.checked_beside(self.chain_verdict))
        self._check_guards(version)
        self._check_state()
        if header[18:20] == b"\x02\x02":
            self._leave_wal()
        if version == _UNCHAINED_VERSION:
            self._establish_chain()
        elif version == _UNPAIRED_VERSION:
            self._add_pairing()

    def check_integrity(self, connection: Optional[sqlite3.Connection] = None) -> None:
        """SQLite's own check of the whole file; raises `DamagedError` with what it found.
        The log's content check (its chain) cannot see a damaged index or page."""
        with _database_errors(self.path):
            found = [
                str(row[0])
                for row in (connection or self._db).execute("PRAGMA integrity_check(5)")
            ]
        if found != ["ok"]:
            raise _damaged(self.path, "SQLite 完整性检查未通过（%s）" % "；".join(found))

    def check_sound(self) -> None:
        """The checks a command that may write makes before its first change (the columns,
        the append-only guards, SQLite's own check, the stored state), made without changing
        anything; raises `DamagedError` with what is wrong. The chain, which a writer checks
        as well, is the caller's to verify."""
        self._check_guards(self._check_columns())
        self.check_integrity()
        self._check_state()

    def chain_verdict(self) -> Dict[str, Any]:
        """`logchain.verify`'s answer for the log as it is now. A long log is confirmed in
        parts side by side where it is intact; any other verdict is the whole log's, read in
        order."""
        from . import chainparts, logchain

        intact = chainparts.confirmed(self)
        if intact is not None:
            return intact
        with self.read() as tx:
            return logchain.verify(tx)

    def _check_chain(self, verdict: Dict[str, Any]) -> None:
        if not verdict["intact"]:
            raise ChainBrokenError(
                "操作日志完整性链已断开：最早不一致的条目为 %s（共 %d 条记录），"
                "日志在写入后被改动，不再向其追加记录。"
                % (verdict["firstMismatchId"], verdict["entryCount"]) + _KEPT % self.path
            )

    def _check_guards(self, version: int) -> None:
        """The triggers that keep the log and its chain append-only are there as the store
        made them: without them an entry can be edited in place, and restoring them would
        vouch for whatever was done meanwhile."""
        from . import logchain

        expected = [s for s in _SCHEMA if s.startswith("CREATE TRIGGER")]
        if version > _UNCHAINED_VERSION:
            expected += [s for s in logchain.TABLE_SCHEMA if s.startswith("CREATE TRIGGER")]
        with self.read():
            with _database_errors(self.path):
                found = dict(
                    self._db.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'")
                )
        for statement in expected:
            # SQLite keeps the statement as written, less its IF NOT EXISTS.
            sql = statement.replace("IF NOT EXISTS ", "", 1)
            name = sql.split()[2]
            if found.get(name) != sql:
                why = "缺失" if name not in found else "已被改动"
                raise _damaged(self.path, "日志的追加保护触发器 %s %s" % (name, why))

    def checked_beside(self, work: Callable[[], Any]) -> Any:
        """`work`'s result, with `check_integrity` run meanwhile on a connection of its own:
        SQLite lets go of the interpreter while it checks, so on a second core the check
        adds no time. The check's verdict comes first, as if it had run before `work`: a
        damaged file fails with what the check found, whatever `work` made of it."""
        with _database_errors(self.path):
            files = [row[2] for row in self._db.execute("PRAGMA database_list") if row[1] == "main"]
        if not files or not files[0]:
            self.check_integrity()  # a store read as empty, in memory: no file to check
            return work()
        import threading

        path = self.path
        state: Dict[str, Any] = {}

        def check() -> None:
            try:
                connection = _connect_read(path, _read_header(path))
                try:
                    state["connection"] = connection
                    if not state.get("cancelled"):
                        self.check_integrity(connection)
                finally:
                    connection.close()
            except BaseException as error:  # handed to the waiting thread, which raises it
                state["error"] = error

        checker = threading.Thread(target=check, name="integrity-check", daemon=True)
        checker.start()
        try:
            result = work()
        except Exception:
            checker.join()
            if "error" in state:
                raise state["error"] from None
            raise
        except BaseException:
            # A cancel: the check is not waited for to its end.
            state["cancelled"] = True
            if "connection" in state:
                state["connection"].interrupt()
            checker.join()
            raise
        checker.join()
        if "error" in state:
            raise state["error"]
        return result

    def reasons(self) -> ContextManager[None]:
        """Turns SQLite's errors inside it into the store's reasons (ServiceError)."""
        return _database_errors(self.path)

    def _check_columns(self) -> int:
        """The tables have the columns this version writes: a schema changed behind our
        back would otherwise show only halfway through a write. The version is read again in
        the same snapshot as the columns, since another process may have upgraded the store
        since it was first read; that version is returned."""
        from . import logchain

        with self.read():
            with _database_errors(self.path):
                version = int(self._db.execute("PRAGMA user_version").fetchone()[0])
                chained = logchain.established(self._db)
                tables = ["action_log", "endpoint_state"] + (["log_chain"] if chained else [])
                found = {
                    table: [row[1] for row in self._db.execute("PRAGMA table_info(%s)" % table)]
                    for table in tables
                }
        log = ["seq", *LOG_COLUMNS] + (["closes"] if version >= SCHEMA_VERSION else [])
        expected = {"action_log": log, "log_chain": ["seq", "id", "hash"],
                    "endpoint_state": ["key", "value"]}
        for table in tables:
            if found[table] != expected[table]:
                raise _damaged(
                    self.path, "数据表 %s 的列为 %s，应为 %s"
                    % (table, "、".join(map(str, found[table])), "、".join(expected[table]))
                )
        return version

    def _check_state(self) -> None:
        """Every stored state value is JSON and the pending runs are well formed."""
        with self.read() as tx:
            keys = [row[0] for row in tx.connection.execute("SELECT key FROM endpoint_state")]
            for key in keys:
                if not isinstance(key, str):
                    raise tx.state_damaged(repr(key), "的键不是文本")
                tx.get(key)
            tx.pending_runs()

    def _leave_wal(self) -> None:
        """Moves a store from write-ahead logging to the rollback journal, once: a reader of a
        WAL store must be able to create files beside it, which a user who may only read
        cannot. While another process holds it open the move waits for a later command."""
        try:
            with _database_errors(self.path):
                self._db.execute("PRAGMA journal_mode = DELETE").fetchone()
        except ServiceError as error:
            if error.reason != BUSY_TEXT:
                raise

    def _establish_chain(self) -> None:
        """Chains the entries of a store from before the chain, once, in their order, and
        says so in the log."""
        from . import logchain

        with self.write() as tx:
            # Another process may have upgraded it while this one waited for the lock.
            if self._db.execute("PRAGMA user_version").fetchone()[0] != _UNCHAINED_VERSION:
                return
            self._db.execute(_PAIRING_COLUMN)
            count = logchain.establish(self._db)
            tx.append_log(
                logchain.CATEGORY, "info", logchain.established_message(count),
                fact="chain_established",
            )
            self._db.execute("PRAGMA user_version = %d" % SCHEMA_VERSION)
        self.version = self._current_version()

    def _add_pairing(self) -> None:
        """Gives the log the column that names the start an outcome closes. Entries before
        it have none, and their chain values stay as they were."""
        with self.write():
            if self._db.execute("PRAGMA user_version").fetchone()[0] == _UNPAIRED_VERSION:
                self._db.execute(_PAIRING_COLUMN)
                self._db.execute("PRAGMA user_version = %d" % SCHEMA_VERSION)
        self.version = self._current_version()

    def _current_version(self) -> int:
        with _database_errors(self.path):
            return int(self._db.execute("PRAGMA user_version").fetchone()[0])

    @contextlib.contextmanager
    def write(self) -> Iterator[Transaction]:
        """A transaction that holds the write lock from its start, so a read-then-write
        inside it cannot be overtaken by another process."""
        if self.read_only:
            raise ServiceError("操作日志库 %s 只读，无法记录操作" % self.path)
        with self._transaction("BEGIN IMMEDIATE") as tx:
            yield tx

    @contextlib.contextmanager
    def read(self) -> Iterator[Transaction]:
        """A consistent snapshot of state and log."""
        with self._transaction("BEGIN") as tx:
            yield tx

    def wait_when_busy(self, until: Optional[float]) -> None:
        """From now on a busy store is waited for until `until` (monotonic seconds; None:
        `OUTCOME_PATIENCE_SECONDS` from now) instead of failing the command."""
        import time

        now = time.monotonic()
        self._patient_until = max(
            now + BUSY_TIMEOUT_SECONDS,
            until if until is not None else now + OUTCOME_PATIENCE_SECONDS,
        )

    def _patient(self, error: BaseException) -> bool:
        if self._patient_until is None or not _is_busy(error):
            return False
        import time

        return time.monotonic() < self._patient_until

    def _execute_waiting(self, statement: str) -> None:
        while True:
            try:
                self._db.execute(statement)
                return
            except sqlite3.OperationalError as error:
                if not self._patient(error):
                    raise

    @contextlib.contextmanager
    def _transaction(self, begin: str) -> Iterator[Transaction]:
        with _database_errors(self.path):
            while True:
                try:
                    self._db.execute(begin)
                    # The read lock is taken here, where waiting for it can be repeated.
                    self._db.execute("SELECT count(*) FROM sqlite_master").fetchone()
                    break
                except sqlite3.OperationalError as error:
                    if self._db.in_transaction:
                        self._db.execute("ROLLBACK")
                    if not self._patient(error):
                        raise
            tx = Transaction(self._db, self._clock, self.path, self.version >= SCHEMA_VERSION)
            try:
                yield tx
            except BaseException:
                # Some errors (a full disk, an I/O fault) have rolled back already.
                if self._db.in_transaction:
                    self._db.execute("ROLLBACK")
                raise
            try:
                self._execute_waiting("COMMIT")
            except BaseException:
                if self._db.in_transaction:
                    self._db.execute("ROLLBACK")
                raise
        if tx.appended:
            _announce(tx.appended, os.path.dirname(self.path))

    # --- remediations: the intent is logged before the machine is touched ----------------

    def begin_run(
        self, category: str, message: str, record: Optional[Callable[[Transaction, str], None]] = None
    ) -> str:
        """Logs that a remediation starts and marks it pending; returns the entry's id.
        `record` keeps, in the same transaction, what the run is about to change.

        While this process lives it holds the run's lock file, so another process can tell
        a remediation still running from one whose process was killed.
        """
        lock_dir = os.path.join(os.path.dirname(self.path), _RUN_LOCK_DIR)
        with self.write() as tx:
            entry = tx.append_log(category, "info", message, fact="remediation_started")
            lock = _run_lock(os.path.join(lock_dir, entry["id"] + ".lock"))
            try:
                lock.acquire()
            except OSError as error:
                raise ServiceError("无法创建执行锁文件: %s" % (error.strerror or error))
            pending = tx.pending_runs()
            pending[entry["id"]] = {"category": category}
            tx.put(_PENDING_KEY, pending)
            if record is not None:
                record(tx, entry["id"])
        self._locks[entry["id"]] = lock
        if self._patient_until is None:
            self.wait_when_busy(None)
        return str(entry["id"])

    @contextlib.contextmanager
    def finish_run(self, run_id: str) -> Iterator[Transaction]:
        """The transaction that logs a run's outcome; its first entry names the run's start,
        and it ends the run's pending mark."""
        with self.write() as tx:
            tx.closing = run_id
            yield tx
            pending = tx.pending_runs()
            pending.pop(run_id, None)
            tx.put(_PENDING_KEY, pending)
        lock = self._locks.pop(run_id, None)
        if lock is not None:
            lock.release(remove=True)

    def record_outcome(
        self,
        run_id: str,
        category: str,
        status: str,
        message: str,
        apply: Optional[Callable[[Transaction], None]] = None,
        fact: Optional[str] = None,
    ) -> None:
        """Logs a run's outcome (`finish_run`), and `apply` with it; `fact` is the kind of its
        event. A full disk gives up the reserve for it; where the outcome still cannot be
        written it is set aside for the entry that later closes the start, and
        `OutcomeUnrecordedError` says so."""

        def write() -> None:
            with self.finish_run(run_id) as tx:
                tx.append_log(category, status, message, fact=fact)
                if apply is not None:
                    apply(tx)

        try:
            write()
            return
        except DiskFullError as error:
            full = error
        data_dir = os.path.dirname(self.path)
        note = os.path.join(data_dir, _RUN_LOCK_DIR, run_id + _OUTCOME_SUFFIX)
        set_aside = release_reserve(data_dir, note, {"status": status, "message": message})
        if set_aside:
            try:
                write()
            except DiskFullError as error:
                full = error
            else:
                _remove_quietly(note)
                keep_reserve(data_dir)
                return
        raise OutcomeUnrecordedError(full.reason, set_aside)

    def close_interrupted_runs(self, message: str, recorded_late: str = "%s") -> int:
        """Logs an outcome for each pending run whose process is gone, naming its start;
        returns how many. A run whose outcome was set aside (see `record_outcome`) is closed
        with it, in `recorded_late`; any other with `message`. Only a command that may write
        does this."""
        if self.read_only:
            return 0
        with self.read() as tx:
            if not tx.pending_runs():
                return 0
        lock_dir = os.path.join(os.path.dirname(self.path), _RUN_LOCK_DIR)
        closed = 0
        notes: List[str] = []
        with self.write() as tx:
            pending = tx.pending_runs()
            for run_id in sorted(pending):
                # `pending_runs` has checked the id's form: the path stays in the folder.
                lock = _run_lock(os.path.join(lock_dir, run_id + ".lock"))
                if not lock.try_acquire():
                    continue  # its process still runs
                note = os.path.join(lock_dir, run_id + _OUTCOME_SUFFIX)
                outcome = _set_aside_outcome(note)
                try:
                    if outcome is None:
                        tx.append_log(tx.run_category(run_id), "error", message, run_id,
                                      "remediation_interrupted")
                    else:
                        tx.append_log(tx.run_category(run_id), outcome["status"],
                                      recorded_late % outcome["message"], run_id,
                                      "remediation_succeeded" if outcome["status"] == "success"
                                      else "remediation_failed")
                        notes.append(note)
                except BaseException:
                    lock.release()
                    raise
                del pending[run_id]
                lock.release(remove=True)
                closed += 1
            if closed:
                tx.put(_PENDING_KEY, pending)
        for note in notes:
            _remove_quietly(note)
        return closed


def keep_reserve(data_dir: str) -> None:
    """Makes the reserve (RESERVE_NAME) whole where it is missing or was given up, when there
    is room for it; without room it waits for a later command."""
    path = os.path.join(data_dir, RESERVE_NAME)
    try:
        if os.stat(path).st_size >= RESERVE_BYTES:
            return
    except OSError:
        pass
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | _O_BINARY, 0o600)
    except OSError:
        return
    try:
        if hasattr(os, "posix_fallocate"):
            os.posix_fallocate(fd, 0, RESERVE_BYTES)
        else:
            block = b"\0" * 65536
            for _ in range(RESERVE_BYTES // len(block)):
                os.write(fd, block)
    except OSError:
        pass  # what could be had is kept; the rest when there is room
    finally:
        os.close(fd)


def release_reserve(data_dir: str, note: str, outcome: Dict[str, str]) -> bool:
    """Writes `outcome` into the reserve's own bytes, which takes no new room, moves the
    reserve to `note` and cuts it to the outcome's length, which frees the rest. True when
    the outcome is set aside at `note`."""
    path = os.path.join(data_dir, RESERVE_NAME)
    data = jsontext.dumps(outcome).encode("utf-8")
    try:
        fd = os.open(path, os.O_RDWR | _O_BINARY)
    except OSError:
        return False
    try:
        if os.fstat(fd).st_size < len(data):
            return False
        written = 0
        while written < len(data):
            written += os.write(fd, data[written:])
        os.fsync(fd)
    except OSError:
        return False
    finally:
        os.close(fd)
    try:
        os.replace(path, note)
    except OSError:
        return False
    try:
        os.truncate(note, len(data))
    except OSError:
        pass  # set aside all the same; what follows the outcome is zeros
    return True


# What a set-aside outcome may hold, at most; and the outcomes a run can have.
_NOTE_LIMIT = RESERVE_BYTES
_OUTCOME_STATUSES = ("success", "error", "warning", "info")


def _set_aside_outcome(note: str) -> Optional[Dict[str, str]]:
    """The outcome `release_reserve` set aside at `note`, or None where there is none (or
    what is there is not one)."""
    try:
        with open(note, "rb") as file:
            data = file.read(_NOTE_LIMIT + 1)
    except OSError:
        return None
    try:
        outcome = jsontext.loads(data.rstrip(b"\0").decode("utf-8"))
    except (ValueError, UnicodeDecodeError, SystemError, RecursionError):
        return None
    if not (
        isinstance(outcome, dict)
        and outcome.get("status") in _OUTCOME_STATUSES
        and isinstance(outcome.get("message"), str)
    ):
        return None
    return {"status": outcome["status"], "message": outcome["message"]}


def _remove_quietly(path: str) -> None:
    try:
        os.remove(path)
    except OSError:
        pass


_O_BINARY = getattr(os, "O_BINARY", 0)


def _announce(
    appended: List[Tuple[Optional[str], Json, Optional[str], str]], data_dir: str
) -> None:
    """The committed entries, each as its event: only now are they facts of the log."""
    from . import events

    events.write([events.entry_event(*item) for item in appended], data_dir)


def _roll_back_cut_off_write(path: str) -> None:
    with _database_errors(path):
        connection = sqlite3.connect(path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)
        try:
            connection.execute("SELECT count(*) FROM sqlite_master").fetchone()
        finally:
            connection.close()


def _writable(path: str) -> bool:
    """Whether this process may write `path` (a file, or a folder to create files in), found
    by trying: permission bits and `os.access` know nothing of Windows access lists."""
    if os.path.isdir(path):
        probe = os.path.join(path, ".%s.probe-%d-%s" % (DATABASE_NAME, os.getpid(),
                                                       os.urandom(4).hex()))
        try:
            fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        except OSError:
            return False
        os.close(fd)
        try:
            os.remove(probe)
        except OSError:
            pass
        return True
    try:
        fd = os.open(path, os.O_RDWR)
    except OSError:
        return False
    os.close(fd)
    return True


def _may_create(data_dir: str) -> bool:
    """Whether a store may be created in `data_dir`, making the folder if need be; False
    when that is refused, an error for a folder that cannot be made for another reason."""
    import errno

    try:
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
    except OSError as error:
        if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS, errno.ENOSPC):
            return False
        raise ServiceError("无法创建数据目录 %s: %s" % (data_dir, error.strerror or error))
    return _writable(data_dir)


def store_present(path: str) -> bool:
    """Whether there is a store at `path`. A folder this user may not look into hides
    whether there is one: that is said, never read as a store not made yet, whose log would
    be empty and intact."""
    try:
        os.lstat(path)
    except (FileNotFoundError, NotADirectoryError):
        return False
    except PermissionError as error:
        raise _unreadable(path, error)
    except OSError as error:
        raise ServiceError("无法读取操作日志库 %s: %s" % (path, error.strerror or error))
    return True


def _unreadable(path: str, error: OSError) -> ServiceError:
    return ServiceError(
        "无权读取操作日志库 %s（%s），无法得知其中的记录，未做任何改动。"
        "请以有权读取该文件及其目录的账户运行，或请管理员检查其权限。"
        % (path, error.strerror or error)
    )


def _check_file_kinds(path: str) -> None:
    """The store and the journals beside it are regular files, or absent, before anything
    opens them: SQLite would wait for ever on a named pipe (and the script with it, long after
    its caller has given up), and answer a folder with a bare "disk I/O error"."""
    import stat

    for name in (path,) + tuple(path + suffix for suffix in _JOURNAL_SUFFIXES):
        try:
            mode = os.stat(name).st_mode
        except OSError:
            continue  # absent; or the store itself unreadable, which opening it says
        if stat.S_ISREG(mode):
            continue
        if stat.S_ISDIR(mode):
            kind = "文件夹"
        elif stat.S_ISFIFO(mode):
            kind = "命名管道（FIFO）"
        elif stat.S_ISSOCK(mode):
            kind = "套接字"
        elif stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
            kind = "设备文件"
        else:
            kind = "特殊文件"
        raise ServiceError(
            "%s 不是普通文件，而是%s，无法作为操作日志库%s使用；未做任何改动，请管理员检查该路径。"
            % (name, kind, "" if name == path else "的日志文件")
        )


def _read_header(path: str) -> bytes:
    """The file's first 100 bytes, or `DamagedError` when they are not an SQLite header:
    SQLite would take a file too short for one for an empty database and write a new one
    over it."""
    try:
        with open(path, "rb") as file:
            header = file.read(100)
            size = os.fstat(file.fileno()).st_size
    except PermissionError as error:
        raise _unreadable(path, error)
    except OSError as error:
        raise ServiceError("无法读取操作日志库 %s: %s" % (path, error.strerror or error))
    if size == 0:
        # Never created that way (a new store is moved into place whole): the content is
        # gone, and starting afresh would hide it.
        raise _damaged(path, "文件为空（0 字节）")
    if len(header) < 100 or not header.startswith(_SQLITE_HEADER):
        raise _damaged(path, "文件头不是 SQLite 数据库（文件共 %d 字节）" % size)
    page_size = int.from_bytes(header[16:18], "big")
    page_size = 65536 if page_size == 1 else page_size
    # SQLite writes whole pages: a file cut short or grown by a tail is not one it wrote,
    # and it would read the cut-off page as zeros and carry on.
    if page_size < 512 or size % page_size:
        raise _damaged(path, "文件长度 %d 字节不是页大小 %d 字节的整数倍" % (size, page_size))
    return header


def _raise_when_cut_off(path: str, header: bytes) -> None:
    """`RecoveryNeededError` where a write was cut off and its journal waits to be rolled back:
    a read-only connection is refused its first read then."""
    if not os.path.exists(path + "-journal"):
        return  # the usual case, and no connection for it
    connection = _connect_read(path, header)
    try:
        with _database_errors(path):
            connection.execute("SELECT count(*) FROM sqlite_master").fetchone()
    except RecoveryNeededError:
        raise
    except ServiceError:
        pass  # busy, or damaged: the checks that follow say so
    finally:
        connection.close()


def _connect_read(path: str, header: bytes) -> sqlite3.Connection:
    uri = "file:%s?mode=ro" % _uri_path(path)
    if header[18:20] == b"\x02\x02" and not os.path.lexists(path + "-wal"):
        # A store still in WAL mode, not yet moved to the rollback journal by a command that
        # may write it, whose last writer has closed: all of it is in the file. Read that
        # way a reader needs no files beside it; a WAL file present means a writer is at
        # work, and is read the usual way.
        uri += "&immutable=1"
    with _database_errors(path):
        return sqlite3.connect(uri, uri=True, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)


# What stands in a file: URI's path as it is; every other byte is written as %XX.
_URI_PLAIN = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-~/")


def _uri_path(path: str) -> str:
    # What urllib.request.pathname2url does, without that module's imports (ssl, hashlib,
    # http.client): a standard user opens the store this way on every read.
    if os.name == "nt":
        from nturl2path import pathname2url

        return pathname2url(os.path.abspath(path))
    # As urllib.parse.quote writes it, without that module's imports (re, enum, ipaddress),
    # and of the name's bytes as the file system has them.
    return "".join(
        chr(byte) if byte in _URI_PLAIN else "%%%02X" % byte
        for byte in os.fsencode(os.path.abspath(path))
    )


# How a damaged store's reason ends: left as it was found; or, where this command undid a
# cut-off write first, changed by that and nothing else.
_KEPT = "文件 %s 已原样保留，请联系管理员检查。"
_ROLLED_BACK = (
    "本次命令已先按回滚日志撤销了文件 %s 中一次中断的写入（文件因此有改动），"
    "撤销后发现上述损坏，请联系管理员检查。"
)


def _damaged(path: str, why: str) -> DamagedError:
    return DamagedError("操作日志库已损坏：%s。" % why + _KEPT % path)


def _create(data_dir: str, path: str, clock: Clock) -> None:
    """Builds a new store in a file of its own and moves it into place whole, so that a store
    is either absent or complete, never empty, and two first runs can't both create one."""
    try:
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
    except OSError as error:
        raise ServiceError("无法创建数据目录 %s: %s" % (data_dir, error.strerror or error))
    lock = _run_lock(path + _CREATE_LOCK_SUFFIX)
    _take(lock)
    try:
        if os.path.lexists(path):
            return  # another first run made it while this one waited
        _remove_leftovers(data_dir)
        _build(data_dir, path, clock)
    finally:
        lock.release()


def _run_lock(path: str) -> RunLock:
    # Loaded only here: a read takes no lock, and spares its start the module.
    from .runlock import RunLock

    return RunLock(path)


def _take(lock: RunLock) -> None:
    import time

    give_up = time.monotonic() + BUSY_TIMEOUT_SECONDS
    while True:
        try:
            if lock.try_acquire():
                return
        except OSError as error:
            raise ServiceError("无法创建操作日志库: %s" % (error.strerror or error))
        if time.monotonic() > give_up:
            raise ServiceError(BUSY_TEXT)
        time.sleep(0.05)


def _remove_half_built(data_dir: str, path: str) -> None:
    """Removes what first runs that were killed left behind, while no first run is under
    way (the creation lock says so); beside a store that another first run completed,
    nothing else would."""
    lock = _run_lock(path + _CREATE_LOCK_SUFFIX)
    try:
        if not lock.try_acquire():
            return
    except OSError:
        return
    try:
        for name in os.listdir(data_dir):
            if name.startswith(DATABASE_NAME + _BUILDING_INFIX):
                try:
                    os.remove(os.path.join(data_dir, name))
                except OSError:
                    pass
    except OSError:
        pass
    finally:
        lock.release()


def _remove_leftovers(data_dir: str) -> None:
    """Under the creation lock, with no store in place: every half-built store is one whose
    process died (building happens only under the lock), and journal files of the absent
    store belong to no store of ours, so a new one must not take them in."""
    stale = tuple(DATABASE_NAME + suffix for suffix in _JOURNAL_SUFFIXES)
    try:
        names = os.listdir(data_dir)
    except OSError:
        return
    for name in names:
        if name in stale or name.startswith(DATABASE_NAME + _BUILDING_INFIX):
            try:
                os.remove(os.path.join(data_dir, name))
            except OSError:
                pass


def _build(data_dir: str, path: str, clock: Clock) -> None:
    from . import logchain

    building = "%s%s%d" % (path, _BUILDING_INFIX, os.getpid())
    try:
        with _database_errors(path):
            connection = sqlite3.connect(building, isolation_level=None)
            try:
                connection.execute("PRAGMA journal_mode = DELETE")
                connection.execute("BEGIN IMMEDIATE")
                for statement in _SCHEMA + logchain.TABLE_SCHEMA:
                    connection.execute(statement)
                epoch_ms, timestamp = clock.stamp()
                del epoch_ms
                first = action_log(
                    catalog.BOOTSTRAP_ID,
                    timestamp,
                    catalog.CATEGORY_BOOTSTRAP,
                    "info",
                    catalog.MESSAGE_BOOTSTRAP,
                )
                value = logchain.append(connection, _insert(connection, first))
                connection.execute("PRAGMA user_version = %d" % SCHEMA_VERSION)
                connection.execute("COMMIT")
            finally:
                connection.close()
        try:
            # Fails where a store exists already: that one is used.
            if hasattr(os, "link") and os.name != "nt":
                os.link(building, path)
            else:
                os.rename(building, path)
        except FileExistsError:
            pass  # another process made it, and says so
        except OSError as error:
            raise ServiceError("无法创建操作日志库 %s: %s" % (path, error.strerror or error))
        else:
            # A log made afresh where one was before shows here too.
            _announce([("log_created", first, None, value)], data_dir)
    finally:
        for leftover in (building,) + tuple(building + s for s in _JOURNAL_SUFFIXES):
            try:
                os.remove(leftover)
            except OSError:
                pass


@contextlib.contextmanager
def _database_errors(path: str) -> Iterator[None]:
    try:
        yield
    except sqlite3.Error as error:
        raise _describe(path, error) from error
    except UnicodeDecodeError as error:
        # The sqlite3 module decodes SQLite's own texts (names in the schema, its messages)
        # strictly: bytes there that are not UTF-8 are damage of the file.
        raise _damaged(path, "文件中有无法解码的文本（%s）" % error.reason) from error


# SQLite's primary result codes, as the sqlite3 module reports them (`sqlite_errorcode`).
_SQLITE_ERROR, _SQLITE_BUSY, _SQLITE_LOCKED, _SQLITE_READONLY = 1, 5, 6, 8
_SQLITE_IOERR, _SQLITE_CORRUPT, _SQLITE_FULL, _SQLITE_CANTOPEN = 10, 11, 13, 14
_SQLITE_MISMATCH, _SQLITE_FORMAT, _SQLITE_RANGE, _SQLITE_NOTADB = 20, 24, 25, 26
_SQLITE_READONLY_ROLLBACK = _SQLITE_READONLY | (3 << 8)
_DAMAGE_CODES = (_SQLITE_CORRUPT, _SQLITE_NOTADB, _SQLITE_MISMATCH, _SQLITE_FORMAT, _SQLITE_RANGE)
# What SQLite says when a statement of ours meets a schema that is not the one we made.
_SCHEMA_DAMAGE = ("no such column", "no such table", "malformed", "has no column named",
                  "no such index", "no such trigger")


def _primary_code(error: BaseException) -> Optional[int]:
    code = getattr(error, "sqlite_errorcode", None)
    return code & 0xFF if isinstance(code, int) else None


def _is_busy(error: BaseException) -> bool:
    code = _primary_code(error)
    if code is not None:
        return code in (_SQLITE_BUSY, _SQLITE_LOCKED)
    return "database is locked" in str(error) or "database table is locked" in str(error)


def _describe(path: str, error: sqlite3.Error) -> ServiceError:
    text = str(error)
    code = _primary_code(error)
    # SQLite reports a write that found no room as an I/O error as often as a full disk.
    io_error = code == _SQLITE_IOERR or "disk I/O error" in text
    if code == _SQLITE_FULL or "database or disk is full" in text or (
        io_error and _disk_nearly_full(path)
    ):
        return DiskFullError("磁盘空间不足，无法写入操作日志库 %s（%s）" % (path, text))
    if _is_busy(error):
        return ServiceError(BUSY_TEXT)
    if getattr(error, "sqlite_errorcode", None) == _SQLITE_READONLY_ROLLBACK:
        # A write was cut off (a crash, a power cut) and its journal waits to be undone,
        # which only a command that may write can do.
        return RecoveryNeededError(
            "操作日志库 %s 有一次中断的写入尚待撤销，当前账户无权撤销；请由管理员执行一次整改后再读取"
            % path
        )
    if code == _SQLITE_READONLY or "readonly database" in text:
        return ServiceError("操作日志库 %s 只读，无法记录操作（%s）" % (path, text))
    if (
        code in _DAMAGE_CODES
        or "file is not a database" in text
        or (code in (None, _SQLITE_ERROR) and any(m in text for m in _SCHEMA_DAMAGE))
    ):
        return _damaged(path, text)
    return ServiceError("操作日志数据库 %s 出错: %s" % (path, text))


def _disk_nearly_full(path: str) -> bool:
    import shutil

    try:
        return shutil.disk_usage(os.path.dirname(path) or ".").free < _LOW_DISK_BYTES
    except OSError:
        return False
