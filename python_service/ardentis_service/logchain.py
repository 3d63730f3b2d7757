"""The operation log's hash chain: each entry's chain value covers its content and the value
before it, so an entry edited, removed, moved or slipped in afterwards breaks the chain from
that entry on.

Chain value of an entry = SHA-256(previous value's 32 bytes || canonical content), written
as 64 lower-case hex digits; the entry before the first is `GENESIS`. The canonical content
is the five columns id, timestamp, category, status, message, in that order, each as one
type byte (SQLite's storage class: t text, b blob, i integer, r real, n null), its length in
bytes as 8 bytes big-endian, and its bytes as SQLite stores them (for text, UTF-8). Values
are read back from the row as stored, so what is hashed on writing is exactly what is
checked later, damaged rows included.

What this does not do: the chain has no secret, so someone who can write the file can
recompute every value after a change, and can drop the newest entries together with their
values. The head value, copied somewhere the attacker cannot reach (an exported report, say),
is what such a rewrite is measured against.

Only commands that write, or verify, import this module: `hashlib` stays out of reads.
"""

from __future__ import annotations

import hashlib
import struct
from binascii import hexlify, unhexlify
from operator import methodcaller

from .errors import ServiceError
from .records import LOG_COLUMNS, damaged_row_id

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, Set, Tuple

    from .store import Transaction

    # One column of a run of entries: their type bytes (None when all are text) and stored
    # bytes.
    _Column = Tuple[Optional[Sequence[bytes]], Sequence[bytes]]

GENESIS = "0" * 64
CATEGORY = "日志完整性"
MESSAGE_ESTABLISHED = "日志完整性链已建立"

# The columns an entry's chain value covers, in this order. Every query below is made from
# this list, so a column added here is chained everywhere alike.
CHAINED_COLUMNS = LOG_COLUMNS
# Each column as the first letter of its storage class and its stored bytes, both as blobs:
# the letter is the type byte of the canonical form.
_ROW_SELECT = ", ".join(
    "CAST(substr(typeof(a.%s), 1, 1) AS BLOB), CAST(a.%s AS BLOB)" % (c, c)
    for c in CHAINED_COLUMNS
)
# The stored bytes alone. Nearly every row holds text in every column, so a long run of rows
# is read this way, and only the rows `_ODD_ROWS` names are asked for their storage classes.
_DATA_SELECT = ", ".join("CAST(a.%s AS BLOB)" % c for c in CHAINED_COLUMNS)
_ODD_ROWS = "SELECT a.seq FROM action_log AS a WHERE %s" % " OR ".join(
    "typeof(a.%s) != 'text'" % c for c in CHAINED_COLUMNS
)
_HEADER = struct.Struct(">cQ").pack
_DIGEST = methodcaller("digest")


class _TextHeaders(dict):  # type: ignore[type-arg]
    """A text column's type byte and length by its length, each packed once: most columns
    of most entries are text of a few dozen lengths."""

    def __missing__(self, length: int) -> bytes:
        header = self[length] = _HEADER(b"t", length)
        return header


_TEXT_HEADERS = _TextHeaders()
# Where the entry's id is among them: the chain table names each value's entry.
_ID = CHAINED_COLUMNS.index("id")
# Rows read, encoded and hashed per batch when the whole log is chained or verified: the
# encoding runs column by column over a batch, not field by field in Python.
_BATCH = 4096

TABLE_SCHEMA = (
    # Kept beside the log rather than in it: the log's own rows stay as they always were, and
    # a chain value for an entry that is gone still names the entry.
    """CREATE TABLE IF NOT EXISTS log_chain (
        seq INTEGER PRIMARY KEY,
        id TEXT NOT NULL,
        hash TEXT NOT NULL
    )""",
    """CREATE TRIGGER IF NOT EXISTS log_chain_no_update BEFORE UPDATE ON log_chain
    BEGIN SELECT RAISE(ABORT, 'log_chain is append-only'); END""",
    """CREATE TRIGGER IF NOT EXISTS log_chain_no_delete BEFORE DELETE ON log_chain
    BEGIN SELECT RAISE(ABORT, 'log_chain is append-only'); END""",
)


def established_message(count: int) -> str:
    # Said plainly: the chain vouches for these entries from now on, not for their past.
    return (
        "%s：已按原有顺序为升级前的 %d 条记录补记校验值，此后写入的条目随写随记。"
        "升级前对日志的改动无法由此发现。" % (MESSAGE_ESTABLISHED, count)
    )


class ChainMissingError(ServiceError):
    """The store predates the chain and could not be upgraded (it is read-only)."""


def _contents(columns: Iterable[_Column]) -> Iterator[bytes]:
    """The canonical contents of a run of entries, given column by column as the entries'
    type bytes (None: all text) and stored bytes: each column's type byte, length and bytes,
    in order."""
    interleaved: List[Iterable[bytes]] = []
    for kinds, data in columns:
        lengths = map(len, data)
        if kinds is None:
            interleaved.append(map(_TEXT_HEADERS.__getitem__, lengths))
        else:
            interleaved.append(map(_HEADER, kinds, lengths))
        interleaved.append(data)
    return map(b"".join, zip(*interleaved))


def _values(previous: Iterable[bytes], contents: Iterable[bytes]) -> Iterator[bytes]:
    """The chain's definition: the value (as a digest) of each entry with these canonical
    contents, after the value given for it in `previous`."""
    return map(_DIGEST, map(hashlib.sha256, map(bytes.__add__, previous, contents)))


def _chain(previous: bytes, contents: Iterable[bytes]) -> List[bytes]:
    """The chain values of entries with these canonical contents, in order, each after the
    one before, the first after `previous`."""
    values = []
    for content in contents:
        previous = next(_values((previous,), (content,)))
        values.append(previous)
    return values


def _checked(
    previous: bytes, contents: Sequence[bytes], stored: Sequence[Optional[bytes]]
) -> Optional[bytes]:
    """The last of a run of entries' chain values if each entry's stored value is its chain
    value, else None.

    While every value so far matches, an entry's chain value follows from the value stored
    before it, so the run is hashed as a whole rather than one entry after the other: the
    first entry whose stored value does not follow is exactly where the chain, recomputed in
    order, first differs."""
    try:
        before = [previous]
        before += map(unhexlify, stored[:-1])
    except (TypeError, ValueError):
        return None  # a missing or unreadable stored value: checked in order instead
    values = list(_values(before, contents))
    return values[-1] if list(map(hexlify, values)) == stored else None


def _start(previous: str) -> bytes:
    try:
        return bytes.fromhex(previous)
    except ValueError:
        # A stored value that is not hex (a damaged or forged file) must not stop the log:
        # it is used as it stands, and verification names the entry it belongs to.
        return previous.encode("utf-8", "replace")


def _parts_columns(rows: Sequence[Sequence[Optional[bytes]]]) -> List[_Column]:
    """Rows of canonical parts (type byte, stored bytes, ...) as columns for `_contents`."""
    columns = list(zip(*rows))
    return [
        ([kind or b"n" for kind in columns[index]], [data or b"" for data in columns[index + 1]])
        for index in range(0, len(columns), 2)
    ]


def chain_value(previous: str, columns: Sequence[Optional[bytes]]) -> str:
    """The chain value after `previous` of an entry given as its ten canonical parts: for each
    column, its type byte (b"t", b"b", b"i", b"r" or b"n") and its stored bytes."""
    return _chain(_start(previous), _contents(_parts_columns([columns])))[0].hex()


def _display_id(seq: int, kind: Optional[bytes], data: Optional[bytes]) -> str:
    # As the log shows the entry; a row whose id is unreadable stands under its place.
    if kind == b"t" and data is not None:
        return data.decode("utf-8", "replace")
    return damaged_row_id(seq)


def established(db: Any) -> bool:
    return (
        db.execute(
            "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'log_chain'"
        ).fetchone()
        is not None
    )


def _head(db: Any) -> str:
    row = db.execute("SELECT hash FROM log_chain ORDER BY seq DESC LIMIT 1").fetchone()
    return GENESIS if row is None else str(row[0])


def _link(db: Any, seq: int, previous: str) -> str:
    """Computes and stores the chain value of the row at `seq` after `previous`."""
    row = db.execute(
        "SELECT %s FROM action_log AS a WHERE a.seq = ?" % _ROW_SELECT, (seq,)
    ).fetchone()
    value = chain_value(previous, row)
    db.execute(
        "INSERT INTO log_chain (seq, id, hash) VALUES (?, ?, ?)",
        (seq, _display_id(seq, row[2 * _ID], row[2 * _ID + 1]), value),
    )
    return value


def append(db: Any, seq: int) -> None:
    """Chains the entry just inserted at `seq`; inside the transaction that inserted it."""
    _link(db, seq, _head(db))


def _odd_rows(db: Any) -> Set[int]:
    """The places of the rows with a column not stored as text: damaged ones, if any."""
    return {row[0] for row in db.execute(_ODD_ROWS)}


def _columns(db: Any, batch: Sequence[Sequence[Any]], odd: Set[int], first: int) -> List[_Column]:
    """The chained columns of a batch of rows that hold their place first and their stored
    bytes from index `first` on, for `_contents`."""
    if not odd or odd.isdisjoint(row[0] for row in batch):
        return [(None, data) for data in list(zip(*batch))[first:]]
    parts = []
    for row in batch:
        if row[0] in odd:
            parts.append(db.execute(
                "SELECT %s FROM action_log AS a WHERE a.seq = ?" % _ROW_SELECT, (row[0],)
            ).fetchone())
        else:
            parts.append([part for data in row[first:] for part in (b"t", data)])
    return _parts_columns(parts)


def _display_id_at(batch: Sequence[Sequence[Any]], columns: List[_Column], index: int) -> str:
    kinds, data = columns[_ID]
    return _display_id(batch[index][0], b"t" if kinds is None else kinds[index], data[index])


def establish(db: Any) -> int:
    """Creates the chain over a log that has none, oldest entry first; returns how many
    entries it covers. Inside the caller's write transaction."""
    for statement in TABLE_SCHEMA:
        db.execute(statement)
    previous = _start(_head(db))
    odd = _odd_rows(db)
    rows = db.execute(
        "SELECT a.seq, %s FROM action_log AS a"
        " WHERE a.seq > coalesce((SELECT max(seq) FROM log_chain), 0) ORDER BY a.seq"
        % _DATA_SELECT
    )
    count = 0
    while True:
        batch = rows.fetchmany(_BATCH)
        if not batch:
            return count
        columns = _columns(db, batch, odd, 1)
        values = _chain(previous, _contents(columns))
        previous = values[-1]
        db.executemany(
            "INSERT INTO log_chain (seq, id, hash) VALUES (?, ?, ?)",
            zip(
                (row[0] for row in batch),
                (_display_id_at(batch, columns, index) for index in range(len(batch))),
                map(bytes.hex, values),
            ),
        )
        count += len(batch)


def verify(tx: Transaction) -> Dict[str, Any]:
    """Recomputes the chain over the log as it is now.

    `headHash` is the chain value of the newest entry as recomputed over the current content
    (the stored one when the log is intact): the fingerprint of the log as it stands.
    `firstMismatchId` names the oldest entry whose content or place no longer matches its
    stored value, or an entry whose row is gone while its chain value remains.
    Raises `ChainMissingError` for a store that has no chain yet.
    """
    db = tx.connection
    if not established(db):
        raise ChainMissingError(
            "操作日志尚未建立完整性链：日志库为旧版本格式且当前只读，无法升级。"
            "请以有写入权限的账户（管理员）运行一次 Ardentis 后再校验。"
        )
    previous, count, mismatch = bytes.fromhex(GENESIS), 0, None
    odd = _odd_rows(db)
    # The stored value as bytes, as the recomputed one is compared: no text decoding per row.
    rows = db.execute(
        "SELECT a.seq, CAST(c.hash AS BLOB), %s FROM action_log AS a"
        " LEFT JOIN log_chain AS c ON c.seq = a.seq ORDER BY a.seq" % _DATA_SELECT
    )
    while True:
        batch = rows.fetchmany(_BATCH)
        if not batch:
            break
        columns = _columns(db, batch, odd, 2)
        contents = list(_contents(columns))
        count += len(batch)
        if mismatch is None:
            stored = [row[1] for row in batch]
            last = _checked(previous, contents, stored)
            if last is not None:
                previous = last
                continue
        values = _chain(previous, contents)
        previous = values[-1]
        if mismatch is None:
            computed = list(map(hexlify, values))
            at = next(i for i, pair in enumerate(zip(stored, computed)) if pair[0] != pair[1])
            mismatch = (batch[at][0], _display_id_at(batch, columns, at))
    # A chain value whose entry is gone names that entry, if it lies before any other fault.
    orphan = db.execute(
        "SELECT c.seq, c.id FROM log_chain AS c WHERE NOT EXISTS"
        " (SELECT 1 FROM action_log AS a WHERE a.seq = c.seq) ORDER BY c.seq LIMIT 1"
    ).fetchone()
    if orphan is not None and (mismatch is None or orphan[0] < mismatch[0]):
        mismatch = (orphan[0], str(orphan[1]))
    return {
        "intact": mismatch is None,
        "entryCount": count,
        "firstMismatchId": None if mismatch is None else mismatch[1],
        "headHash": previous.hex(),
    }
