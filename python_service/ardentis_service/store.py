"""Durable endpoint state and the append-only operation log, in one SQLite file.

Several copies of the script may run at once (the desktop program starts one per
command, and an administrator may run it by hand), so every change is a short
IMMEDIATE transaction in WAL mode and waiting writers rely on the busy timeout.
The log is evidence for acceptance: rows can be added but never changed or removed, and
each is chained to the one before it as it is written (see `logchain`), so that a change
made behind the store's back shows.
"""

from __future__ import annotations

import os

try:
    # The C module is all the store uses; the `sqlite3` package around it adds date and time
    # adapters, and the imports they need, to a start that every command pays for.
    import _sqlite3 as sqlite3
except ImportError:
    import sqlite3  # type: ignore[no-redef]

from . import catalog, jsontext
from .clock import new_entry_id
from .errors import ServiceError, UsageError
from .records import DAMAGED_ID_PREFIX, LOG_COLUMNS, action_log, damaged_row_id
from .runlock import RunLock

TYPE_CHECKING = False
if TYPE_CHECKING:
    from types import TracebackType
    from typing import Any, Callable, Dict, Generator, Iterator, List, Mapping, Optional, Tuple

    from .clock import Clock
    from .records import Json

class _Scope:
    """A `with` block around a generator that yields once, as contextlib's contextmanager
    makes it: importing contextlib (collections, functools and theirs) would be a sixth of
    every command's start, for the few blocks here."""

    __slots__ = ("_steps",)

    def __init__(self, steps: Generator[Any, None, None]) -> None:
        self._steps = steps

    def __enter__(self) -> Any:
        return next(self._steps)

    def __exit__(
        self,
        kind: Optional[type],
        error: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> bool:
        if kind is None:
            try:
                next(self._steps)
            except StopIteration:
                return False
            raise RuntimeError("a scope's generator yielded twice")
        if error is None:
            error = kind()
        try:
            self._steps.throw(error)
        except StopIteration as stop:
            return stop is not error  # the generator kept the error to itself
        except RuntimeError as raised:
            # A StopIteration from the block comes back wrapped (PEP 479).
            if raised is error or (
                isinstance(error, StopIteration) and raised.__cause__ is error
            ):
                return False
            raise
        except BaseException as raised:
            if raised is error:
                return False  # passed on as it was: raised again with its own traceback
            raise
        raise RuntimeError("a scope's generator yielded after an error")


def _scoped(steps: Callable[..., Generator[Any, None, None]]) -> Callable[..., Any]:
    def scope(*args: Any, **kwargs: Any) -> _Scope:
        return _Scope(steps(*args, **kwargs))

    scope.__doc__ = steps.__doc__
    return scope


DATABASE_NAME = "ardentis.db"
SCHEMA_VERSION = 2
# Stores of this version have the log without its chain; they are upgraded in place.
_UNCHAINED_VERSION = 1
BUSY_TIMEOUT_SECONDS = 30.0
# The state carries this many of the newest entries, and a page of `list_logs` at most this
# many: a log of a million entries must not make every answer a hundred megabytes.
PAGE_SIZE = 500
# Below this much free space a failed write is taken for a full disk.
_LOW_DISK_BYTES = 16 * 1024 * 1024
# Remediations started but not finished, by the id of their "started" entry.
_PENDING_KEY = "pending_runs"
_RUN_LOCK_DIR = "runs"
# A log row that cannot be read is shown under this category (and under its place in the log,
# `damaged_row_id`, when even its id is unreadable).
CATEGORY_DAMAGED = "日志损坏"
_TYPE_NAMES = {type(None): "空值", bytes: "二进制数据", int: "整数", float: "小数"}

_SCHEMA = (
    """CREATE TABLE IF NOT EXISTS action_log (
        seq INTEGER PRIMARY KEY AUTOINCREMENT,
        id TEXT NOT NULL UNIQUE,
        timestamp TEXT NOT NULL,
        category TEXT NOT NULL,
        status TEXT NOT NULL,
        message TEXT NOT NULL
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
            from .winsys import program_data_directory as program_data
        return os.path.join(program_data(), "Ardentis")
    state_home = environ.get("XDG_STATE_HOME")
    # A relative XDG path is invalid by the base-directory rules and is ignored.
    if not state_home or not os.path.isabs(state_home):
        state_home = os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(state_home, "ardentis")


class Transaction:
    """Reads and writes inside one open transaction of a `Store`."""

    def __init__(self, connection: sqlite3.Connection, clock: Clock) -> None:
        self._db = connection
        self._clock = clock

    @property
    def connection(self) -> sqlite3.Connection:
        return self._db

    def get(self, key: str) -> Optional[Any]:
        row = self._db.execute("SELECT value FROM endpoint_state WHERE key = ?", (key,)).fetchone()
        return None if row is None else jsontext.loads(row[0])

    def put(self, key: str, value: Any) -> None:
        # Not an upsert: endpoints may carry a Python whose SQLite predates it.
        self._db.execute(
            "INSERT OR REPLACE INTO endpoint_state (key, value) VALUES (?, ?)",
            (key, jsontext.dumps(value)),
        )

    def append_log(self, category: str, status: str, message: str) -> Json:
        for _ in range(5):
            epoch_ms, timestamp = self._clock.stamp()
            entry = action_log(new_entry_id(epoch_ms), timestamp, category, status, message)
            try:
                seq = _insert(self._db, entry)
            except sqlite3.IntegrityError:
                continue  # id already taken: draw another
            from . import logchain

            # Outside the retry: a failure here must not leave the row in for a second try.
            logchain.append(self._db, seq)
            return entry
        raise ServiceError("无法为操作日志生成唯一编号")

    def logs(self, limit: int = PAGE_SIZE, before: Optional[str] = None) -> List[Json]:
        """The newest `limit` entries, newest first; with `before`, those older than it.
        A row that cannot be read is in its place as an entry that says so."""
        if before is None:
            rows = self._db.execute(
                "SELECT seq, id, timestamp, category, status, message FROM action_log"
                " ORDER BY seq DESC LIMIT ?",
                (limit,),
            ).fetchall()
        else:
            rows = self._db.execute(
                "SELECT seq, id, timestamp, category, status, message FROM action_log"
                " WHERE seq < ? ORDER BY seq DESC LIMIT ?",
                (self._seq_of(before), limit),
            ).fetchall()
        return [_entry(row) for row in rows]

    def entries(self) -> Iterator[Json]:
        """Every entry, oldest first, read as the rows come: a long log is never held whole."""
        cursor = self._db.execute(
            "SELECT seq, id, timestamp, category, status, message FROM action_log ORDER BY seq"
        )
        for row in cursor:
            yield _entry(row)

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
        value = self.get(_PENDING_KEY)
        return value if isinstance(value, dict) else {}


def _insert(db: sqlite3.Connection, entry: Json) -> int:
    cursor = db.execute(
        "INSERT INTO action_log (id, timestamp, category, status, message)"
        " VALUES (:id, :timestamp, :category, :status, :message)",
        entry,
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
        self, connection: sqlite3.Connection, path: str, clock: Clock, read_only: bool = False
    ) -> None:
        self._db = connection
        self.path = path
        self._clock = clock
        self.read_only = read_only
        self._locks: Dict[str, RunLock] = {}

    @classmethod
    def open(cls, data_dir: str, clock: Clock, read_only: bool = False) -> "Store":
        """Opens the store; `read_only` for commands that change nothing, which then also
        work where the file can't be written (a copy on read-only media, say)."""
        path = os.path.join(data_dir, DATABASE_NAME)
        if not os.path.lexists(path):
            if read_only and os.path.isdir(data_dir) and not _writable(data_dir):
                raise ServiceError("操作日志库 %s 不存在，且数据目录不可写" % path)
            _create(data_dir, path, clock)
        try:
            size = os.path.getsize(path)
        except OSError as error:
            raise ServiceError("无法读取操作日志库 %s: %s" % (path, error.strerror or error))
        if size == 0:
            # Never created that way (a new store is moved into place whole): the content is
            # gone, and starting afresh would hide it.
            raise _damaged(path, "文件为空（0 字节）")
        writable = _writable(path) and _writable(data_dir)
        if not writable and not read_only:
            raise ServiceError("操作日志库 %s 只读，无法记录操作，未做任何改动" % path)
        read_only = read_only and not writable
        with _database_errors(path):
            if read_only:
                uri = "file:%s?mode=ro" % _uri_path(path)
                connection = sqlite3.connect(
                    uri, uri=True, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None
                )
            else:
                connection = sqlite3.connect(
                    path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None
                )
        connection.text_factory = _text
        store = cls(connection, path, clock, read_only)
        try:
            store._prepare()
        except BaseException:
            connection.close()
            raise
        return store

    def close(self) -> None:
        for lock in self._locks.values():
            lock.release()
        self._locks.clear()
        self._db.close()

    def __enter__(self) -> "Store":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _prepare(self) -> None:
        with _database_errors(self.path):
            self._db.execute("PRAGMA busy_timeout = %d" % int(BUSY_TIMEOUT_SECONDS * 1000))
            if not self.read_only:
                self._db.execute("PRAGMA journal_mode = WAL")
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
        if version == SCHEMA_VERSION:
            needed.add("log_chain")
        missing = needed - tables
        if missing:
            raise _damaged(self.path, "缺少数据表 %s" % "、".join(sorted(missing)))
        if version == _UNCHAINED_VERSION and not self.read_only:
            # A read-only store stays as it is and is still read; only `verify_log` then
            # says that its chain is missing.
            self._establish_chain()

    def _establish_chain(self) -> None:
        """Chains the entries of a store from before the chain, once, in their order, and
        says so in the log."""
        from . import logchain

        with self.write() as tx:
            # Another process may have upgraded it while this one waited for the lock.
            if self._db.execute("PRAGMA user_version").fetchone()[0] != _UNCHAINED_VERSION:
                return
            count = logchain.establish(self._db)
            tx.append_log(logchain.CATEGORY, "info", logchain.established_message(count))
            self._db.execute("PRAGMA user_version = %d" % SCHEMA_VERSION)

    @_scoped
    def write(self) -> Iterator[Transaction]:
        """A transaction that holds the write lock from its start, so a read-then-write
        inside it cannot be overtaken by another process."""
        if self.read_only:
            raise ServiceError("操作日志库 %s 只读，无法记录操作" % self.path)
        with self._transaction("BEGIN IMMEDIATE") as tx:
            yield tx

    @_scoped
    def read(self) -> Iterator[Transaction]:
        """A consistent snapshot of state and log."""
        with self._transaction("BEGIN") as tx:
            yield tx

    @_scoped
    def _transaction(self, begin: str) -> Iterator[Transaction]:
        with _database_errors(self.path):
            self._db.execute(begin)
            try:
                yield Transaction(self._db, self._clock)
            except BaseException:
                # Some errors (a full disk, an I/O fault) have rolled back already.
                if self._db.in_transaction:
                    self._db.execute("ROLLBACK")
                raise
            self._db.execute("COMMIT")

    # --- remediations: the intent is logged before the machine is touched ----------------

    def begin_run(self, category: str, message: str) -> str:
        """Logs that a remediation starts and marks it pending; returns the entry's id.

        While this process lives it holds the run's lock file, so another process can tell
        a remediation still running from one whose process was killed.
        """
        lock_dir = os.path.join(os.path.dirname(self.path), _RUN_LOCK_DIR)
        with self.write() as tx:
            entry = tx.append_log(category, "info", message)
            lock = RunLock(os.path.join(lock_dir, entry["id"] + ".lock"))
            try:
                lock.acquire()
            except OSError as error:
                raise ServiceError("无法创建执行锁文件: %s" % (error.strerror or error))
            pending = tx.pending_runs()
            pending[entry["id"]] = {"category": category}
            tx.put(_PENDING_KEY, pending)
        self._locks[entry["id"]] = lock
        return str(entry["id"])

    @_scoped
    def finish_run(self, run_id: str) -> Iterator[Transaction]:
        """The transaction that logs a run's outcome; it also ends the run's pending mark."""
        with self.write() as tx:
            yield tx
            pending = tx.pending_runs()
            pending.pop(run_id, None)
            tx.put(_PENDING_KEY, pending)
        lock = self._locks.pop(run_id, None)
        if lock is not None:
            lock.release(remove=True)

    def close_interrupted_runs(self, message: str) -> int:
        """Logs an outcome for each pending run whose process is gone; returns how many."""
        if self.read_only:
            return 0
        with self.read() as tx:
            if not tx.pending_runs():
                return 0
        lock_dir = os.path.join(os.path.dirname(self.path), _RUN_LOCK_DIR)
        closed = 0
        with self.write() as tx:
            pending = tx.pending_runs()
            for run_id in sorted(pending):
                lock = RunLock(os.path.join(lock_dir, run_id + ".lock"))
                if not lock.try_acquire():
                    continue  # its process still runs
                category = pending[run_id].get("category") if isinstance(
                    pending[run_id], dict) else None
                tx.append_log(str(category or "操作"), "error", message)
                del pending[run_id]
                lock.release(remove=True)
                closed += 1
            if closed:
                tx.put(_PENDING_KEY, pending)
        return closed


def _writable(path: str) -> bool:
    return os.access(path, os.W_OK)


def _uri_path(path: str) -> str:
    # What urllib.request.pathname2url does, without that module's imports (ssl, hashlib,
    # http.client): a standard user opens the store this way on every read.
    if os.name == "nt":
        from nturl2path import pathname2url

        return pathname2url(os.path.abspath(path))
    from urllib.parse import quote

    return quote(os.path.abspath(path))


def _damaged(path: str, why: str) -> ServiceError:
    return ServiceError("操作日志库已损坏：%s。文件 %s 已原样保留，请联系管理员检查。" % (why, path))


def _create(data_dir: str, path: str, clock: Clock) -> None:
    """Builds a new store in a file of its own and moves it into place whole, so that a store
    is either absent or complete, never empty, and two first runs can't both create one."""
    try:
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
    except OSError as error:
        raise ServiceError("无法创建数据目录 %s: %s" % (data_dir, error.strerror or error))
    from . import logchain

    building = "%s.new-%d" % (path, os.getpid())
    try:
        with _database_errors(path):
            connection = sqlite3.connect(building, isolation_level=None)
            try:
                connection.execute("PRAGMA journal_mode = WAL")
                connection.execute("BEGIN IMMEDIATE")
                for statement in _SCHEMA + logchain.TABLE_SCHEMA:
                    connection.execute(statement)
                epoch_ms, timestamp = clock.stamp()
                del epoch_ms
                seq = _insert(
                    connection,
                    action_log(
                        catalog.BOOTSTRAP_ID,
                        timestamp,
                        catalog.CATEGORY_BOOTSTRAP,
                        "info",
                        catalog.MESSAGE_BOOTSTRAP,
                    ),
                )
                logchain.append(connection, seq)
                connection.execute("PRAGMA user_version = %d" % SCHEMA_VERSION)
                connection.execute("COMMIT")
            finally:
                connection.close()
        try:
            # Fails where a store exists already (another first run won): that one is used.
            if hasattr(os, "link") and os.name != "nt":
                os.link(building, path)
            else:
                os.rename(building, path)
        except FileExistsError:
            pass
        except OSError as error:
            raise ServiceError("无法创建操作日志库 %s: %s" % (path, error.strerror or error))
    finally:
        for leftover in (building, building + "-wal", building + "-shm"):
            try:
                os.remove(leftover)
            except OSError:
                pass


@_scoped
def _database_errors(path: str) -> Iterator[None]:
    try:
        yield
    except sqlite3.Error as error:
        raise _describe(path, error) from error


def _describe(path: str, error: sqlite3.Error) -> ServiceError:
    text = str(error)
    name = getattr(error, "sqlite_errorname", "")
    # SQLite reports a write that found no room as an I/O error as often as a full disk.
    io_error = name.startswith("SQLITE_IOERR") or "disk I/O error" in text
    if name == "SQLITE_FULL" or "database or disk is full" in text or (
        io_error and _disk_nearly_full(path)
    ):
        return ServiceError("磁盘空间不足，无法写入操作日志库 %s（%s）" % (path, text))
    if name in ("SQLITE_NOTADB", "SQLITE_CORRUPT") or (
        "file is not a database" in text or "malformed" in text
    ):
        return _damaged(path, text)
    return ServiceError("操作日志数据库 %s 出错: %s" % (path, text))


def _disk_nearly_full(path: str) -> bool:
    import shutil

    try:
        return shutil.disk_usage(os.path.dirname(path) or ".").free < _LOW_DISK_BYTES
    except OSError:
        return False
