"""The store's failures, and SQLite's errors turned into them: each with its reason in Chinese
for the user, a damaged store told apart from a busy, full, read-only or half-written one."""

from __future__ import annotations

import contextlib
import os
import sqlite3

from ..errors import ServiceError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Iterator, Optional

# Below this much free space a failed write is taken for a full disk.
_LOW_DISK_BYTES = 16 * 1024 * 1024
BUSY_TEXT = "操作日志库正被其他操作占用，请稍后重试"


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


# How a damaged store's reason ends: left as it was found; or, where this command undid a
# cut-off write first, changed by that and nothing else.
KEPT = "文件 %s 已原样保留，请联系管理员检查。"
ROLLED_BACK = (
    "本次命令已先按回滚日志撤销了文件 %s 中一次中断的写入（文件因此有改动），"
    "撤销后发现上述损坏，请联系管理员检查。"
)


def damaged(path: str, why: str) -> DamagedError:
    return DamagedError("操作日志库已损坏：%s。" % why + KEPT % path)


@contextlib.contextmanager
def database_errors(path: str) -> Iterator[None]:
    try:
        yield
    except sqlite3.Error as error:
        raise describe(path, error) from error
    except UnicodeDecodeError as error:
        # The sqlite3 module decodes SQLite's own texts (names in the schema, its messages)
        # strictly: bytes there that are not UTF-8 are damage of the file.
        raise damaged(path, "文件中有无法解码的文本（%s）" % error.reason) from error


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


def is_busy(error: BaseException) -> bool:
    code = _primary_code(error)
    if code is not None:
        return code in (_SQLITE_BUSY, _SQLITE_LOCKED)
    return "database is locked" in str(error) or "database table is locked" in str(error)


def describe(path: str, error: sqlite3.Error) -> ServiceError:
    text = str(error)
    code = _primary_code(error)
    # SQLite reports a write that found no room as an I/O error as often as a full disk.
    io_error = code == _SQLITE_IOERR or "disk I/O error" in text
    if code == _SQLITE_FULL or "database or disk is full" in text or (
        io_error and _disk_nearly_full(path)
    ):
        return DiskFullError("磁盘空间不足，无法写入操作日志库 %s（%s）" % (path, text))
    if is_busy(error):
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
        return damaged(path, text)
    return ServiceError("操作日志数据库 %s 出错: %s" % (path, text))


def _disk_nearly_full(path: str) -> bool:
    import shutil

    try:
        return shutil.disk_usage(os.path.dirname(path) or ".").free < _LOW_DISK_BYTES
    except OSError:
        return False
