"""The store's file: where it lives, whether it is there and is a file SQLite wrote, whether
this process may write it, and the connections to it.

Every check here reads before anything opens the file: SQLite takes a file too short for a
header for an empty database, waits for ever on a named pipe, and a connection that may write
undoes a cut-off write unasked at its first read.
"""

from __future__ import annotations

import os
import sqlite3

from ..errors import ServiceError
from .sqlerrors import RecoveryNeededError, damaged, database_errors

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Callable, Mapping, Optional

DATABASE_NAME = "ardentis.db"
BUSY_TIMEOUT_SECONDS = 30.0
JOURNAL_SUFFIXES = ("-journal", "-wal", "-shm")
_SQLITE_HEADER = b"SQLite format 3\x00"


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
            from ..knownfolders import program_data_directory as program_data
        return os.path.join(program_data(), "Ardentis")
    state_home = environ.get("XDG_STATE_HOME")
    # A relative XDG path is invalid by the base-directory rules and is ignored.
    if not state_home or not os.path.isabs(state_home):
        state_home = os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(state_home, "ardentis")


def roll_back_cut_off_write(path: str) -> None:
    with database_errors(path):
        connection = sqlite3.connect(path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)
        try:
            connection.execute("SELECT count(*) FROM sqlite_master").fetchone()
        finally:
            connection.close()


def writable(path: str) -> bool:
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


def may_create(data_dir: str) -> bool:
    """Whether a store may be created in `data_dir`, making the folder if need be; False
    when that is refused, an error for a folder that cannot be made for another reason."""
    import errno

    try:
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
    except OSError as error:
        if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS, errno.ENOSPC):
            return False
        raise ServiceError("无法创建数据目录 %s: %s" % (data_dir, error.strerror or error))
    return writable(data_dir)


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


def check_file_kinds(path: str) -> None:
    """The store and the journals beside it are regular files, or absent, before anything
    opens them: SQLite would wait for ever on a named pipe (and the script with it, long after
    its caller has given up), and answer a folder with a bare "disk I/O error"."""
    import stat

    for name in (path,) + tuple(path + suffix for suffix in JOURNAL_SUFFIXES):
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


def read_header(path: str) -> bytes:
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
        raise damaged(path, "文件为空（0 字节）")
    if len(header) < 100 or not header.startswith(_SQLITE_HEADER):
        raise damaged(path, "文件头不是 SQLite 数据库（文件共 %d 字节）" % size)
    page_size = int.from_bytes(header[16:18], "big")
    page_size = 65536 if page_size == 1 else page_size
    # SQLite writes whole pages: a file cut short or grown by a tail is not one it wrote,
    # and it would read the cut-off page as zeros and carry on.
    if page_size < 512 or size % page_size:
        raise damaged(path, "文件长度 %d 字节不是页大小 %d 字节的整数倍" % (size, page_size))
    return header


def raise_when_cut_off(path: str, header: bytes) -> None:
    """`RecoveryNeededError` where a write was cut off and its journal waits to be rolled back:
    a read-only connection is refused its first read then."""
    if not os.path.exists(path + "-journal"):
        return  # the usual case, and no connection for it
    connection = connect_read(path, header)
    try:
        with database_errors(path):
            connection.execute("SELECT count(*) FROM sqlite_master").fetchone()
    except RecoveryNeededError:
        raise
    except ServiceError:
        pass  # busy, or damaged: the checks that follow say so
    finally:
        connection.close()


def connect_read(path: str, header: bytes) -> sqlite3.Connection:
    uri = "file:%s?mode=ro" % _uri_path(path)
    if header[18:20] == b"\x02\x02" and not os.path.lexists(path + "-wal"):
        # A store still in WAL mode, not yet moved to the rollback journal by a command that
        # may write it, whose last writer has closed: all of it is in the file. Read that
        # way a reader needs no files beside it; a WAL file present means a writer is at
        # work, and is read the usual way.
        uri += "&immutable=1"
    with database_errors(path):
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



def connect_write(path: str) -> sqlite3.Connection:
    with database_errors(path):
        return sqlite3.connect(path, timeout=BUSY_TIMEOUT_SECONDS, isolation_level=None)
