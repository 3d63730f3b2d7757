"""Reads and writes inside one open transaction of the store: the endpoint's state, the log's
entries as answers show them, and the runs started and not finished.

Rows are added to the log, never changed or removed, and each is chained as it is written
(see `logchain`); what a transaction appended becomes events once it has committed.
"""

from __future__ import annotations

import sqlite3

from .. import jsontext
from ..clock import new_entry_id
from ..errors import ServiceError, UsageError
from ..records import DAMAGED_ID_PREFIX, LOG_COLUMNS, action_log, damaged_row_id
from .sqlerrors import KEPT, StateDamagedError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, Iterator, List, Optional, Tuple

    from ..clock import Clock
    from ..jsontext import Json

# The state carries this many of the newest entries, and a page of `list_logs` at most this
# many: a log of a million entries must not make every answer a hundred megabytes.
PAGE_SIZE = 500
# What one message may hold when it is written, and what an answer carries of one entry's
# message and of its other fields: one oversized entry must not make every answer fail. The
# store and the exports keep the whole text.
MESSAGE_LIMIT = 16000
ANSWER_MESSAGE_LIMIT = 4000
ANSWER_FIELD_LIMIT = 256
# Remediations started but not finished, by the id of their "started" entry.
PENDING_KEY = "pending_runs"
# A log row that cannot be read is shown under this category (and under its place in the log,
# `damaged_row_id`, when even its id is unreadable).
CATEGORY_DAMAGED = "日志损坏"
_TYPE_NAMES = {type(None): "空值", bytes: "二进制数据", int: "整数", float: "小数"}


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

    @property
    def path(self) -> str:
        return self._path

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
            "操作日志库已损坏：终端状态 %s %s。" % (key, why) + KEPT % self._path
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
                seq = insert(self._db, entry, closes)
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
        value = self.get(PENDING_KEY)
        if value is None:
            return {}
        if not isinstance(value, dict):
            raise self.state_damaged(PENDING_KEY, "不是 JSON 对象")
        for run_id, run in value.items():
            if not is_run_id(run_id):
                raise self.state_damaged(PENDING_KEY, "含有格式不符的执行编号")
            if not isinstance(run, dict):
                raise self.state_damaged(PENDING_KEY, "的执行 %s 不是 JSON 对象" % run_id)
        return value

    def run_category(self, run_id: str) -> str:
        """The category of the start entry `run_id`, as the log has it."""
        row = self._db.execute(
            "SELECT category FROM action_log WHERE id = ?", (run_id,)
        ).fetchone()
        if row is None:
            raise self.state_damaged(PENDING_KEY, "指向日志中不存在的条目 %s" % run_id)
        return row[0] if isinstance(row[0], str) and row[0] else CATEGORY_DAMAGED


def insert(db: sqlite3.Connection, entry: Json, closes: Optional[str] = None) -> int:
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


def announce(
    appended: List[Tuple[Optional[str], Json, Optional[str], str]], data_dir: str
) -> None:
    """The committed entries, each as its event: only now are they facts of the log."""
    from .. import events

    events.write([events.entry_event(*item) for item in appended], data_dir)
