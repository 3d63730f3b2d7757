"""The store: durable endpoint state and the append-only operation log, in one SQLite file;
opening it, its transactions, and each remediation's start paired with its outcome.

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
"""

from __future__ import annotations

import contextlib
import os
import sqlite3

from ..errors import ServiceError
from . import files, schema
from .files import DATABASE_NAME
from .schema import SCHEMA, SCHEMA_VERSION
from .sqlerrors import (
    KEPT, ROLLED_BACK, ChainBrokenError, DamagedError, DiskFullError, OutcomeUnrecordedError,
    RecoveryNeededError, database_errors, is_busy,
)
from .transaction import PENDING_KEY, Transaction, announce

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, ContextManager, Dict, Iterator, List, Optional

    from ..clock import Clock
    from .runlock import RunLock

# Once the machine has been touched, its outcome waits this long for a busy store (unless the
# command's own time limit says otherwise): a busy store must not turn a change into "failed".
OUTCOME_PATIENCE_SECONDS = 600.0
# Where each remediation's lock file is held while it runs, beside the store.
_RUN_LOCK_DIR = "runs"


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
        if not files.store_present(path):
            if not create:
                if not read_only:
                    raise ServiceError("操作日志库 %s 不存在" % path)
                return cls._empty(path, clock)
            # A reader that may not create the store (a folder only administrators write,
            # a full disk) sees what there is: no entries.
            if read_only and not files.may_create(data_dir):
                return cls._empty(path, clock)
            from .create import create as create_file

            try:
                create_file(data_dir, path, clock)
            except DiskFullError:
                if not read_only:
                    raise
                return cls._empty(path, clock)
        try:
            return cls._open_file(data_dir, path, clock, read_only)
        except RecoveryNeededError:
            may_write = files.writable(path) and files.writable(data_dir)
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
            files.roll_back_cut_off_write(path)
            try:
                return cls._open_file(data_dir, path, clock, read_only)
            except DamagedError as error:
                raise type(error)(
                    error.reason.replace(KEPT % path, ROLLED_BACK % path)
                ) from None

    @classmethod
    def _open_file(cls, data_dir: str, path: str, clock: Clock, read_only: bool) -> "Store":
        files.check_file_kinds(path)
        header = files.read_header(path)
        if read_only:
            connection = files.connect_read(path, header)
        else:
            if not (files.writable(path) and files.writable(data_dir)):
                raise ServiceError("操作日志库 %s 只读，无法记录操作，未做任何改动" % path)
            # A connection that may write would undo a cut-off write unasked at its first
            # read; it is undone on purpose instead (see `open`), so that what the checks then
            # say of the file is said of the file as it became.
            files.raise_when_cut_off(path, header)
            connection = files.connect_write(path)
        connection.text_factory = _text
        store = cls(connection, path, clock, read_only)
        try:
            store._prepare(header)
        except BaseException:
            connection.close()
            raise
        if not read_only:
            from . import reserve
            from .create import remove_half_built

            remove_half_built(data_dir, path)
            reserve.keep_reserve(data_dir)
        return store

    @classmethod
    def _empty(cls, path: str, clock: Clock) -> "Store":
        """A store of no entries and no state, in memory: the baseline and an empty log."""
        from . import logchain

        connection = sqlite3.connect(":memory:", isolation_level=None)
        for statement in SCHEMA + logchain.TABLE_SCHEMA:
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
        if not self.read_only:
            with database_errors(self.path):
                # Entries are evidence: a committed one must survive a power cut.
                self._db.execute("PRAGMA synchronous = FULL")
        self.version = schema.check_version(self._db, self.path)
        if self.read_only:
            # Read as it is: a store of an earlier version is upgraded by the next command
            # that may write it, and until then `verify_log` says when its chain is missing.
            return
        # Nothing has been written yet, and nothing is unless the file is sound: a new entry
        # must not extend a log that was changed behind the store's back.
        with self.read() as tx:
            version = self.version = schema.check_columns(tx)
        if version == schema.UNCHAINED_VERSION:
            self.check_integrity()  # no chain yet: it is made below, over the log as it is
        else:
            self._check_chain(self.checked_beside(self.chain_verdict))
        with self.read() as tx:
            schema.check_guards(tx, version)
        with self.read() as tx:
            schema.check_state(tx)
        if header[18:20] == b"\x02\x02":
            schema.leave_wal(self._db, self.path)
        if version == schema.UNCHAINED_VERSION:
            with self.write() as tx:
                if not schema.establish_chain(tx):
                    return
            self.version = schema.current_version(self._db, self.path)
        elif version == schema.UNPAIRED_VERSION:
            with self.write() as tx:
                schema.add_pairing(tx)
            self.version = schema.current_version(self._db, self.path)

    def check_integrity(self, connection: Optional[sqlite3.Connection] = None) -> None:
        """SQLite's own check of the whole file (see `schema.check_integrity`), on this
        store's connection or on `connection`."""
        schema.check_integrity(connection or self._db, self.path)

    def check_sound(self) -> None:
        """The checks a command that may write makes before its first change (the columns,
        the append-only guards, SQLite's own check, the stored state), made without changing
        anything; raises `DamagedError` with what is wrong. The chain, which a writer checks
        as well, is the caller's to verify."""
        with self.read() as tx:
            version = schema.check_columns(tx)
        with self.read() as tx:
            schema.check_guards(tx, version)
        self.check_integrity()
        with self.read() as tx:
            schema.check_state(tx)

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
                % (verdict["firstMismatchId"], verdict["entryCount"]) + KEPT % self.path
            )

    def checked_beside(self, work: Callable[[], Any]) -> Any:
        """`work`'s result, with `check_integrity` run meanwhile on a connection of its own:
        SQLite lets go of the interpreter while it checks, so on a second core the check
        adds no time. The check's verdict comes first, as if it had run before `work`: a
        damaged file fails with what the check found, whatever `work` made of it."""
        with database_errors(self.path):
            names = [row[2] for row in self._db.execute("PRAGMA database_list") if row[1] == "main"]
        if not names or not names[0]:
            self.check_integrity()  # a store read as empty, in memory: no file to check
            return work()
        import threading

        path = self.path
        state: Dict[str, Any] = {}
        # Read here, before `work` reads under its lock: POSIX drops every lock a process
        # holds on a file when it closes any descriptor of it, and another process could
        # then commit halfway through `work`'s snapshot.
        try:
            header: Optional[bytes] = files.read_header(path)
        except ServiceError as error:
            header, state["error"] = None, error

        def check() -> None:
            if header is None:
                return  # the header's fault is the check's verdict
            try:
                connection = files.connect_read(path, header)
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
        return database_errors(self.path)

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
            now + files.BUSY_TIMEOUT_SECONDS,
            until if until is not None else now + OUTCOME_PATIENCE_SECONDS,
        )

    def _patient(self, error: BaseException) -> bool:
        if self._patient_until is None or not is_busy(error):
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
        with database_errors(self.path):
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
            announce(tx.appended, os.path.dirname(self.path))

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
            tx.put(PENDING_KEY, pending)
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
            tx.put(PENDING_KEY, pending)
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
        from . import reserve

        data_dir = os.path.dirname(self.path)
        note = os.path.join(data_dir, _RUN_LOCK_DIR, run_id + reserve.OUTCOME_SUFFIX)
        set_aside = reserve.release_reserve(data_dir, note, {"status": status, "message": message})
        if set_aside:
            try:
                write()
            except DiskFullError as error:
                full = error
            else:
                reserve.remove_quietly(note)
                reserve.keep_reserve(data_dir)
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
        from . import reserve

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
                note = os.path.join(lock_dir, run_id + reserve.OUTCOME_SUFFIX)
                outcome = reserve.set_aside_outcome(note)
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
                tx.put(PENDING_KEY, pending)
        for note in notes:
            reserve.remove_quietly(note)
        return closed



def _run_lock(path: str) -> RunLock:
    # Loaded only here: a read takes no lock, and spares its start the module.
    from .runlock import RunLock

    return RunLock(path)
