"""Making a new store: built in a file of its own under a creation lock and moved into place
whole, so that a store is either absent or complete, never empty, and two first runs can't
both create one; and clearing away what a first run that was killed left behind.
"""

from __future__ import annotations

import os
import sqlite3

from .. import catalog
from ..errors import ServiceError
from ..records import action_log
from . import files
from .files import DATABASE_NAME, JOURNAL_SUFFIXES
from .runlock import RunLock
from .schema import SCHEMA, SCHEMA_VERSION
from .sqlerrors import BUSY_TEXT, database_errors
from .transaction import announce, insert

TYPE_CHECKING = False
if TYPE_CHECKING:
    from ..clock import Clock

# Held while a new store is built, so that what is left over from a killed first run can be
# told from one under way.
CREATE_LOCK_SUFFIX = ".create-lock"
_BUILDING_INFIX = ".new-"


def create(data_dir: str, path: str, clock: Clock) -> None:
    """Builds a new store in a file of its own and moves it into place whole, so that a store
    is either absent or complete, never empty, and two first runs can't both create one."""
    try:
        os.makedirs(data_dir, mode=0o700, exist_ok=True)
    except OSError as error:
        raise ServiceError("无法创建数据目录 %s: %s" % (data_dir, error.strerror or error))
    lock = RunLock(path + CREATE_LOCK_SUFFIX)
    _take(lock)
    try:
        if os.path.lexists(path):
            return  # another first run made it while this one waited
        _remove_leftovers(data_dir)
        _build(data_dir, path, clock)
    finally:
        lock.release()


def _take(lock: RunLock) -> None:
    import time

    give_up = time.monotonic() + files.BUSY_TIMEOUT_SECONDS
    while True:
        try:
            if lock.try_acquire():
                return
        except OSError as error:
            raise ServiceError("无法创建操作日志库: %s" % (error.strerror or error))
        if time.monotonic() > give_up:
            raise ServiceError(BUSY_TEXT)
        time.sleep(0.05)


def remove_half_built(data_dir: str, path: str) -> None:
    """Removes what first runs that were killed left behind, while no first run is under
    way (the creation lock says so); beside a store that another first run completed,
    nothing else would."""
    lock = RunLock(path + CREATE_LOCK_SUFFIX)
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
    stale = tuple(DATABASE_NAME + suffix for suffix in JOURNAL_SUFFIXES)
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
        with database_errors(path):
            connection = sqlite3.connect(building, isolation_level=None)
            try:
                connection.execute("PRAGMA journal_mode = DELETE")
                connection.execute("BEGIN IMMEDIATE")
                for statement in SCHEMA + logchain.TABLE_SCHEMA:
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
                value = logchain.append(connection, insert(connection, first))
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
            announce([("log_created", first, None, value)], data_dir)
    finally:
        for leftover in (building,) + tuple(building + s for s in JOURNAL_SUFFIXES):
            try:
                os.remove(leftover)
            except OSError:
                pass
