"""The store's tables and their versions: what a new store is made of, the checks that a file
still holds them as the store made them, and the upgrades of stores of earlier versions.

Every store is created whole at a released version (see `create`), so what differs from the
form of its version was changed behind the store's back: a command that may write finds it
before its first change and writes nothing.
"""

from __future__ import annotations

from ..errors import ServiceError
from ..records import LOG_COLUMNS
from .sqlerrors import BUSY_TEXT, damaged, database_errors

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .transaction import Transaction

SCHEMA_VERSION = 3
# Stores of these versions are upgraded in place at the first open that may write them: the
# first has the log without its chain, the second without the column that names the start
# an outcome closes.
UNCHAINED_VERSION = 1
UNPAIRED_VERSION = 2

SCHEMA = (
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
PAIRING_COLUMN = "ALTER TABLE action_log ADD COLUMN closes TEXT"


def check_version(db: Any, path: str) -> int:
    """The store's version, when this version of the program can use it and its tables are
    there."""
    with database_errors(path):
        version = db.execute("PRAGMA user_version").fetchone()[0]
        tables = {
            row[0] for row in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")
        }
    if version > SCHEMA_VERSION:
        raise ServiceError("数据文件 %s 来自更新版本的 Ardentis，无法使用。" % path)
    if version < UNCHAINED_VERSION:
        # Every store is created whole at a released version, so a number below the first
        # means the file was changed behind our back.
        raise damaged(path, "架构版本为 %d，应为 %d" % (version, SCHEMA_VERSION))
    needed = {"action_log", "endpoint_state"}
    if version > UNCHAINED_VERSION:
        needed.add("log_chain")
    missing = needed - tables
    if missing:
        raise damaged(path, "缺少数据表 %s" % "、".join(sorted(missing)))
    return int(version)


def check_integrity(db: Any, path: str) -> None:
    """SQLite's own check of the whole file; raises `DamagedError` with what it found.
    The log's content check (its chain) cannot see a damaged index or page."""
    with database_errors(path):
        found = [str(row[0]) for row in db.execute("PRAGMA integrity_check(5)")]
    if found != ["ok"]:
        raise damaged(path, "SQLite 完整性检查未通过（%s）" % "；".join(found))


def check_columns(tx: Transaction) -> int:
    """The tables have the columns this version writes: a schema changed behind our back
    would otherwise show only halfway through a write. The version is read again in the same
    snapshot (`tx`) as the columns, since another process may have upgraded the store since
    it was first read; that version is returned."""
    from . import logchain

    db = tx.connection
    with database_errors(tx.path):
        version = int(db.execute("PRAGMA user_version").fetchone()[0])
        chained = logchain.established(db)
        tables = ["action_log", "endpoint_state"] + (["log_chain"] if chained else [])
        found = {
            table: [row[1] for row in db.execute("PRAGMA table_info(%s)" % table)]
            for table in tables
        }
    log = ["seq", *LOG_COLUMNS] + (["closes"] if version >= SCHEMA_VERSION else [])
    expected = {"action_log": log, "log_chain": ["seq", "id", "hash"],
                "endpoint_state": ["key", "value"]}
    for table in tables:
        if found[table] != expected[table]:
            raise damaged(
                tx.path, "数据表 %s 的列为 %s，应为 %s"
                % (table, "、".join(map(str, found[table])), "、".join(expected[table]))
            )
    return version


def check_guards(tx: Transaction, version: int) -> None:
    """The triggers that keep the log and its chain append-only are there as the store made
    them: without them an entry can be edited in place, and restoring them would vouch for
    whatever was done meanwhile."""
    from . import logchain

    expected = [s for s in SCHEMA if s.startswith("CREATE TRIGGER")]
    if version > UNCHAINED_VERSION:
        expected += [s for s in logchain.TABLE_SCHEMA if s.startswith("CREATE TRIGGER")]
    with database_errors(tx.path):
        found = dict(
            tx.connection.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger'")
        )
    for statement in expected:
        # SQLite keeps the statement as written, less its IF NOT EXISTS.
        sql = statement.replace("IF NOT EXISTS ", "", 1)
        name = sql.split()[2]
        if found.get(name) != sql:
            why = "缺失" if name not in found else "已被改动"
            raise damaged(tx.path, "日志的追加保护触发器 %s %s" % (name, why))


def check_state(tx: Transaction) -> None:
    """Every stored state value is JSON and the pending runs are well formed."""
    keys = [row[0] for row in tx.connection.execute("SELECT key FROM endpoint_state")]
    for key in keys:
        if not isinstance(key, str):
            raise tx.state_damaged(repr(key), "的键不是文本")
        tx.get(key)
    tx.pending_runs()


def leave_wal(db: Any, path: str) -> None:
    """Moves a store from write-ahead logging to the rollback journal, once: a reader of a
    WAL store must be able to create files beside it, which a user who may only read
    cannot. While another process holds it open the move waits for a later command."""
    try:
        with database_errors(path):
            db.execute("PRAGMA journal_mode = DELETE").fetchone()
    except ServiceError as error:
        if error.reason != BUSY_TEXT:
            raise


def establish_chain(tx: Transaction) -> bool:
    """Chains the entries of a store from before the chain, once, in their order, and says
    so in the log, inside the write transaction `tx`; False where another process did it
    while this one waited for the lock."""
    from . import logchain

    db = tx.connection
    if db.execute("PRAGMA user_version").fetchone()[0] != UNCHAINED_VERSION:
        return False
    db.execute(PAIRING_COLUMN)
    count = logchain.establish(db)
    tx.append_log(
        logchain.CATEGORY, "info", logchain.established_message(count),
        fact="chain_established",
    )
    db.execute("PRAGMA user_version = %d" % SCHEMA_VERSION)
    return True


def add_pairing(tx: Transaction) -> None:
    """Gives the log the column that names the start an outcome closes, inside the write
    transaction `tx`. Entries before it have none, and their chain values stay as they were."""
    db = tx.connection
    if db.execute("PRAGMA user_version").fetchone()[0] == UNPAIRED_VERSION:
        db.execute(PAIRING_COLUMN)
        db.execute("PRAGMA user_version = %d" % SCHEMA_VERSION)


def current_version(db: Any, path: str) -> int:
    with database_errors(path):
        return int(db.execute("PRAGMA user_version").fetchone()[0])
