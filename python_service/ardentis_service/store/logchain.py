"""The operation log's hash chain: each entry's chain value covers its content and the value
before it, so an entry edited, removed, moved or slipped in afterwards breaks the chain from
that entry on.

Chain value of an entry = SHA-256(previous value's 32 bytes || canonical content), written
as 64 lower-case hex digits; the entry before the first is `GENESIS`. The canonical content
is the five columns id, timestamp, category, status, message, in that order, each as one
type byte (SQLite's storage class: t text, b blob, i integer, r real, n null), its length in
bytes as 8 bytes big-endian, and its bytes as SQLite stores them (for text, UTF-8); then,
in the same form, `closes` (the start entry an outcome closes) when it holds a value, so
that entries without one, and every entry written before the column existed, keep their
values. Values are read back from the row as stored, so what is hashed on writing is
exactly what is checked later, damaged rows included.

What this does not do: the chain has no secret, so someone who can write the file can
recompute every value after a change, and can drop the newest entries together with their
values. The head value, copied somewhere the attacker cannot reach (an exported report, say),
is what such a rewrite is measured against.

Reads import this module to check the page of the log they show (`page_mismatch`), with the
interpreter's own SHA-256; `hashlib`, and the OpenSSL module under it, is loaded only by what
hashes many entries: writing, verifying, upgrading.
"""

from __future__ import annotations

from binascii import hexlify, unhexlify
from itertools import chain

try:
    # The C modules under `struct` and `operator`: every state's start loads this module,
    # and spares their Python wrappers.
    from _operator import methodcaller
    from _struct import Struct
except ImportError:
    from operator import methodcaller
    from struct import Struct

from ..errors import ServiceError
from ..records import LOG_COLUMNS, damaged_row_id

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, Optional, Protocol, Sequence, Tuple

    class Transaction(Protocol):
        """What the chain reads of an open transaction; the store's own is one. Named here
        rather than taken from the store's transactions, which import this module."""

        @property
        def connection(self) -> Any: ...

        @property
        def paired(self) -> bool: ...

GENESIS = "0" * 64
CATEGORY = "日志完整性"
MESSAGE_ESTABLISHED = "日志完整性链已建立"

# Each column as the first letter of its storage class and its stored bytes, both as blobs:
# the letter is the type byte of the canonical form.
# A store not yet upgraded has no `closes` column and reads as if every entry had none.
CHAINED_COLUMNS = LOG_COLUMNS + ("closes",)
_PARTS = len(LOG_COLUMNS) * 2


def _row_select(paired: bool = True) -> str:
    return ", ".join(
        "CAST(substr(typeof(a.%s), 1, 1) AS BLOB), CAST(a.%s AS BLOB)" % (c, c)
        if paired or c in LOG_COLUMNS
        else "CAST('n' AS BLOB), NULL"
        for c in CHAINED_COLUMNS
    )


_ROW_SELECT = _row_select()
_HEADER = Struct(">cQ").pack
_SHA256: Any = None


def _sha256() -> Any:
    """hashlib's SHA-256 (OpenSSL's, the fastest there is), loaded at the first use."""
    global _SHA256
    if _SHA256 is None:
        import hashlib

        _SHA256 = hashlib.sha256
    return _SHA256


def _light_sha256() -> Any:
    """The interpreter's built-in SHA-256, which loads no library: quick enough for a page."""
    try:
        from _sha256 import sha256  # up to Python 3.11
    except ImportError:
        try:
            from _sha2 import sha256  # from Python 3.12 on
        except ImportError:
            return _sha256()
    return sha256
_DIGEST = methodcaller("digest")
# Rows chained per batch when an old log is upgraded, and checked per batch by `verify`.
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


def chain_value(previous: str, columns: Sequence[Optional[bytes]]) -> str:
    """The chain value after `previous` of an entry given as its canonical parts: for each
    column of CHAINED_COLUMNS, its type byte (b"t", b"b", b"i", b"r" or b"n") and its stored
    bytes. A column after the log's first five counts only when it holds a value."""
    try:
        start = bytes.fromhex(previous)
    except ValueError:
        # A stored value that is not hex (a damaged or forged file) must not stop the log:
        # it is used as it stands, and verification names the entry it belongs to.
        start = previous.encode("utf-8", "replace")
    return _sha256()(start + _encoded(columns)).hexdigest()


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
        (seq, _display_id(seq, row[0], row[1]), value),
    )
    return value


def newest_id(db: Any) -> str:
    """The id of the log's newest entry, as the log shows it; "" for an empty log."""
    row = db.execute(
        "SELECT seq, CAST(substr(typeof(id), 1, 1) AS BLOB), CAST(id AS BLOB) FROM action_log"
        " ORDER BY seq DESC LIMIT 1"
    ).fetchone()
    return "" if row is None else _display_id(row[0], row[1], row[2])


def stored_head(db: Any) -> Tuple[str, str]:
    """The newest chained entry's id and stored chain value, ("", "") without any: cheap, and
    unchecked (`verify` checks it)."""
    if not established(db):
        return "", ""
    row = db.execute("SELECT id, hash FROM log_chain ORDER BY seq DESC LIMIT 1").fetchone()
    return ("", "") if row is None else (str(row[0]), str(row[1]))


def append(db: Any, seq: int) -> str:
    """Chains the entry just inserted at `seq`, inside the transaction that inserted it;
    returns its chain value."""
    return _link(db, seq, _head(db))


def establish(db: Any) -> int:
    """Creates the chain over a log that has none, oldest entry first; returns how many
    entries it covers. Inside the caller's write transaction."""
    for statement in TABLE_SCHEMA:
        db.execute(statement)
    previous = _head(db)
    rows = db.execute(
        "SELECT a.seq, %s FROM action_log AS a"
        " WHERE a.seq > coalesce((SELECT max(seq) FROM log_chain), 0) ORDER BY a.seq"
        % _ROW_SELECT
    )
    count = 0
    while True:
        batch = rows.fetchmany(_BATCH)
        if not batch:
            return count
        links = []
        for row in batch:
            previous = chain_value(previous, row[1:])
            links.append((row[0], _display_id(row[0], row[1], row[2]), previous))
        db.executemany("INSERT INTO log_chain (seq, id, hash) VALUES (?, ?, ?)", links)
        count += len(batch)


def _verify_select(paired: bool, where: str = "") -> str:
    # Each entry's place, its stored chain value, and its columns as stored: read with text
    # as `bytearray`, so that the Python type of each value tells its storage class (text
    # bytearray, blob bytes, integer int, real float, NULL None) at no cost to the read.
    return (
        "SELECT a.seq, c.hash, %s, %s FROM action_log AS a"
        " LEFT JOIN log_chain AS c ON c.seq = a.seq %s ORDER BY a.seq"
        % (", ".join("a.%s" % c for c in LOG_COLUMNS), "a.closes" if paired else "NULL", where)
    )


class _TextHeaders(dict):  # type: ignore[type-arg]
    """The type byte and length of a text column, by its length, each packed once: the
    columns of most entries are text of a few dozen lengths."""

    def __missing__(self, length: int) -> bytes:
        header = self[length] = _HEADER(b"t", length)
        return header


_TEXT_HEADERS = _TextHeaders()


def _encoded(columns: Sequence[Optional[bytes]]) -> bytes:
    """An entry's canonical content from its parts, as `chain_value` hashes it."""
    parts = []
    for index in range(0, len(columns), 2):
        if index >= _PARTS and (columns[index] or b"n") == b"n":
            continue
        data = columns[index + 1] or b""
        parts.append(_HEADER(columns[index] or b"n", len(data)))
        parts.append(data)
    return b"".join(parts)


def _is_text(value: Any) -> bool:
    return type(value) is bytearray


def _content(db: Any, row: Sequence[Any], paired: bool) -> bytes:
    """The canonical content of one entry read by `_verify_select`; an entry with a column
    not stored as text (a damaged one) is read again with its columns' storage classes."""
    if all(map(_is_text, row[2:7])) and (row[7] is None or _is_text(row[7])):
        h = _TEXT_HEADERS
        return b"".join(
            part for data in row[2:8] if data is not None for part in (h[len(data)], data)
        )
    select = "SELECT %s FROM action_log AS a WHERE a.seq = ?" % _row_select(paired)
    return _encoded(db.execute(select, (row[0],)).fetchone())


def _run_values(previous: bytes, rows: Sequence[Sequence[Any]]) -> Optional[bytes]:
    """The last chain value of a run of entries read by `_verify_select` if each entry's
    stored value is its chain value (the first entry's after `previous`), else None.

    While every value matches, an entry's chain value follows from the value stored before
    it, so the run's values are computed side by side rather than one after the other; a
    run that does not match is checked again in order, which finds the first entry that
    differs. Only entries whose columns and value are all text are taken here: a value of
    another kind fails `len` or `join`, and a blob is looked for."""
    if bytes in set(map(type, chain.from_iterable(rows))):
        return None
    h, join = _TEXT_HEADERS, b"".join
    try:
        stored = [row[1] for row in rows]
        joined = join(stored)
        if joined != joined.lower():
            return None  # a value in capitals is not the value written
        values = list(map(unhexlify, stored))
        before = [previous]
        before += values[:-1]
        hashed = [
            join((p, h[len(i)], i, h[len(t)], t, h[len(c)], c, h[len(s)], s, h[len(m)], m))
            if closes is None
            else join((p, h[len(i)], i, h[len(t)], t, h[len(c)], c, h[len(s)], s,
                       h[len(m)], m, h[len(closes)], closes))
            for p, (_, _, i, t, c, s, m, closes) in zip(before, rows)
        ]
    except (TypeError, ValueError):
        return None  # a value missing, not hex, or a column not text
    return values[-1] if list(map(_DIGEST, map(_sha256(), hashed))) == values else None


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
    previous, count, mismatch = bytes(32), 0, None
    sha256 = _sha256()
    text_factory = db.text_factory
    db.text_factory = bytearray
    try:
        rows = db.execute(_verify_select(tx.paired))
        while True:
            batch = rows.fetchmany(_BATCH)
            if not batch:
                break
            count += len(batch)
            if mismatch is None:
                last = _run_values(previous, batch)
                if last is not None:
                    previous = last
                    continue
            for row in batch:
                previous = sha256(previous + _content(db, row, tx.paired)).digest()
                if mismatch is None and not (_is_text(row[1]) and row[1] == hexlify(previous)):
                    kind, data = db.execute(
                        "SELECT CAST(substr(typeof(id), 1, 1) AS BLOB), CAST(id AS BLOB)"
                        " FROM action_log WHERE seq = ?",
                        (row[0],),
                    ).fetchone()
                    mismatch = (row[0], _display_id(row[0], kind, data))
    finally:
        db.text_factory = text_factory
    # A chain value whose entry is gone names that entry, if it lies before any other fault.
    # When every entry matched its own value, there is one only if there are more values.
    if mismatch is not None or db.execute("SELECT count(*) FROM log_chain").fetchone()[0] > count:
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


def page_mismatch(tx: Transaction, count: int) -> Optional[str]:
    """Of the newest `count` entries, the page of the log that an answer shows, the oldest
    whose stored chain value does not follow from its content and the value stored with the
    entry before it, by its id as the log shows it; None when each does, or the log has no
    chain yet.

    This vouches for the page alone, at the cost of a page: an entry edited, slipped in or
    removed there shows; what lies before it is `verify`'s to say."""
    db = tx.connection
    if not established(db):
        return None
    sha256 = _light_sha256()
    text_factory = db.text_factory
    db.text_factory = bytearray
    try:
        row = db.execute(
            "SELECT min(seq) FROM (SELECT seq FROM action_log ORDER BY seq DESC LIMIT ?)",
            (count,),
        ).fetchone()
        if row is None or row[0] is None:
            return None
        low = row[0]
        before = db.execute(
            "SELECT c.hash FROM action_log AS a LEFT JOIN log_chain AS c ON c.seq = a.seq"
            " WHERE a.seq < ? ORDER BY a.seq DESC LIMIT 1",
            (low,),
        ).fetchone()
        previous = bytes(32) if before is None else _stored_value(before[0])
        for row in db.execute(_verify_select(tx.paired, "WHERE a.seq >= ?"), (low,)):
            value = sha256(previous + _content(db, row, tx.paired)).digest()
            if not (_is_text(row[1]) and row[1] == hexlify(value)):
                kind, data = db.execute(
                    "SELECT CAST(substr(typeof(id), 1, 1) AS BLOB), CAST(id AS BLOB)"
                    " FROM action_log WHERE seq = ?",
                    (row[0],),
                ).fetchone()
                return _display_id(row[0], kind, data)
            previous = value
        return None
    finally:
        db.text_factory = text_factory


def _stored_value(value: Any) -> bytes:
    # As `chain_value` takes a stored value: its bytes where it is hex, else its text as it is.
    if _is_text(value) or isinstance(value, bytes):
        try:
            return unhexlify(value)
        except ValueError:
            return bytes(value)
    return b"" if value is None else str(value).encode("utf-8")


def anchor_holds(tx: Transaction, verdict: Dict[str, Any], entry_id: str,
                 value: str) -> Dict[str, Any]:
    """Whether the log as `verify` found it (`verdict`) still holds the entry `entry_id` with
    the chain value `value` kept elsewhere: the entry is there, its value is that one, and the
    chain up to it is intact (its value then covers every entry before it, in their places).
    A log cut back since has lost the entry; one rewritten since has another value there."""
    db = tx.connection
    row = db.execute(
        "SELECT a.seq, c.hash FROM action_log AS a LEFT JOIN log_chain AS c ON c.seq = a.seq"
        " WHERE a.id = ?",
        (entry_id,),
    ).fetchone()
    answer = {"id": entry_id, "value": value, "found": row is not None, "holds": False}
    if row is None or row[1] != value:
        return answer
    mismatch = verdict.get("firstMismatchId")
    if mismatch is not None:
        # The stored value is only the entry's own while every entry up to it matches.
        seq = db.execute(
            "SELECT min(seq) FROM (SELECT seq FROM action_log WHERE id = ?"
            " UNION SELECT seq FROM log_chain WHERE id = ?)",
            (mismatch, mismatch),
        ).fetchone()[0]
        if seq is None or seq <= row[0]:
            return answer
    answer["holds"] = True
    return answer


def check_part(tx: Transaction, after: int, upto: int) -> Tuple[int, Optional[bytes]]:
    """How many entries lie after place `after` up to place `upto`, and the newest one's
    chain value if each of them holds its own chain value, the first one's counted from the
    value held by the entry before `after` (GENESIS if none); None in its place otherwise.

    A part of the log checked this way says nothing of the entries outside it: only every
    part of a log confirmed, the parts one after the other, confirms the whole. A part that
    does not confirm is no verdict either; `verify` reads the log in order and says where."""
    db = tx.connection
    text_factory = db.text_factory
    db.text_factory = bytearray
    try:
        row = db.execute(
            "SELECT c.hash FROM action_log AS a LEFT JOIN log_chain AS c ON c.seq = a.seq"
            " WHERE a.seq <= ? ORDER BY a.seq DESC LIMIT 1",
            (after,),
        ).fetchone()
        previous: Optional[bytes] = bytes(32)
        if row is not None:
            # The value of the part before's newest entry, which that part checks.
            previous = unhexlify(row[0]) if _is_text(row[0]) and len(row[0]) == 64 else None
        rows = db.execute(
            _verify_select(tx.paired, "WHERE a.seq > ? AND a.seq <= ?"), (after, upto)
        )
        count = 0
        while previous is not None:
            batch = rows.fetchmany(_BATCH)
            if not batch:
                break
            count += len(batch)
            previous = _run_values(previous, batch)
        return count, previous
    except ValueError:
        return 0, None  # a value before the part that is not hex: no part of a sound log
    finally:
        db.text_factory = text_factory
