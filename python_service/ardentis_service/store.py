"""Durable endpoint state and the append-only operation log, in one SQLite file.

Several copies of the script may run at once (the desktop program starts one per
command, and an administrator may run it by hand), so every change is a short
IMMEDIATE transaction in WAL mode and waiting writers rely on the busy timeout.
The log is evidence for acceptance: rows can be added but never changed or removed.
"""

from __future__ import annotations

import os
from contextlib import contextmanager

try:
    # The C module is all the store uses; the `sqlite3` package around it adds date and time
    # adapters, and the imports they need, to a start that every command pays for.
    import _sqlite3 as sqlite3
except ImportError:
    import sqlite3  # type: ignore[no-redef]

from . import catalog, jsontext
from .clock import new_entry_id
from .errors import ServiceError
from .records import action_log

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Iterator, List, Mapping, Optional

    from .clock import Clock
    from .records import Json

DATABASE_NAME = "ardentis.db"
SCHEMA_VERSION = 1
BUSY_TIMEOUT_SECONDS = 30.0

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
                self._insert(entry)
                return entry
            except sqlite3.IntegrityError:
                continue  # id already taken: draw another
        raise ServiceError("无法为操作日志生成唯一编号")

    def _insert(self, entry: Json) -> None:
        self._db.execute(
            "INSERT INTO action_log (id, timestamp, category, status, message)"
            " VALUES (:id, :timestamp, :category, :status, :message)",
            entry,
        )

    def logs(self) -> List[Json]:
        rows = self._db.execute(
            "SELECT id, timestamp, category, status, message FROM action_log ORDER BY seq DESC"
        ).fetchall()
        return [action_log(*row) for row in rows]


class Store:
    def __init__(self, connection: sqlite3.Connection, path: str, clock: Clock) -> None:
        self._db = connection
        self.path = path
        self._clock = clock

    @classmethod
    def open(cls, data_dir: str, clock: Clock) -> "Store":
        try:
            os.makedirs(data_dir, mode=0o700, exist_ok=True)
        except OSError as error:
            raise ServiceError("无法创建数据目录 %s: %s" % (data_dir, error.strerror or error))
        path = os.path.join(data_dir, DATABASE_NAME)
        with _database_errors(path):
            connection = sqlite3.connect(path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)
        store = cls(connection, path, clock)
        try:
            store._prepare()
        except BaseException:
            connection.close()
            raise
        return store

    def close(self) -> None:
        self._db.close()

    def __enter__(self) -> "Store":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _prepare(self) -> None:
        with _database_errors(self.path):
            self._db.execute("PRAGMA busy_timeout = %d" % int(BUSY_TIMEOUT_SECONDS * 1000))
            self._db.execute("PRAGMA journal_mode = WAL")
            # Entries are evidence: a committed one must survive a power cut.
            self._db.execute("PRAGMA synchronous = FULL")
            version = self._db.execute("PRAGMA user_version").fetchone()[0]
        if version > SCHEMA_VERSION:
            raise ServiceError("数据文件 %s 来自更新版本的 Ardentis，无法使用。" % self.path)
        if version < SCHEMA_VERSION:
            with self.write() as tx:
                # Another process may have created the schema while we waited.
                if self._db.execute("PRAGMA user_version").fetchone()[0] < SCHEMA_VERSION:
                    # executescript would commit the open transaction, so one by one.
                    for statement in _SCHEMA:
                        self._db.execute(statement)
                    epoch_ms, timestamp = self._clock.stamp()
                    tx._insert(
                        action_log(
                            catalog.BOOTSTRAP_ID,
                            timestamp,
                            catalog.CATEGORY_BOOTSTRAP,
                            "info",
                            catalog.MESSAGE_BOOTSTRAP,
                        )
                    )
                    self._db.execute("PRAGMA user_version = %d" % SCHEMA_VERSION)

    @contextmanager
    def write(self) -> Iterator[Transaction]:
        """A transaction that holds the write lock from its start, so a read-then-write
        inside it cannot be overtaken by another process."""
        with self._transaction("BEGIN IMMEDIATE") as tx:
            yield tx

    @contextmanager
    def read(self) -> Iterator[Transaction]:
        """A consistent snapshot of state and log."""
        with self._transaction("BEGIN") as tx:
            yield tx

    @contextmanager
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


@contextmanager
def _database_errors(path: str) -> Iterator[None]:
    try:
        yield
    except sqlite3.Error as error:
        raise ServiceError("操作日志数据库 %s 出错: %s" % (path, error)) from error
