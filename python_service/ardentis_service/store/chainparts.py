"""A long log's chain checked in parts, side by side, each part in a process of its own.

While every stored chain value is right, an entry's chain value follows from the value stored
with the entry before it, so each part of the log can be checked on its own. Checking is
Python's work, which one process does on one core: on a log of a million entries that is
most of `verify_log`'s time, and a machine has more cores than one.

The parts only ever confirm a log intact. Anything else (a part that does not match, cannot
be read or does not answer, a log that cannot be cut into parts) leaves the verdict to
`logchain.verify`, which reads the whole log in order and names the first entry that
differs: the verdicts are the same either way, and a log that is not intact costs one
part's time more than before.
"""

from __future__ import annotations

import os
import subprocess
import sys

from . import logchain

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, ContextManager, Dict, List, Optional, Protocol, Tuple

    class Store(Protocol):
        """What the parts read of a store; the store's own `Store` is one. Named here rather
        than taken from it, since it checks its chain with this module."""

        path: str

        def read(self) -> ContextManager[logchain.Transaction]: ...

# Below this many entries one process is about as quick: a part's process takes tens of
# milliseconds to start (more on Windows), the whole check of 200,000 entries a few hundred.
PARALLEL_MIN_ENTRIES = 200_000
_MAX_PARTS = 8

# What a part's process runs: the service's package, then `partcheck.part_main`. Its
# arguments are the package's folder, the store's folder and the part's bounds.
_PART_CODE = (
    "import sys; sys.path.insert(0, sys.argv[1]); "
    "from ardentis_service.store.partcheck import part_main; sys.exit(part_main(sys.argv[2:]))"
)
_PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def processors() -> int:
    try:
        return len(os.sched_getaffinity(0))  # what this process may use, where it can be told
    except AttributeError:
        return os.cpu_count() or 1


def part_count(entries: int) -> int:
    """Into how many parts a log of `entries` entries is cut: one per processor, each of at
    least half the threshold."""
    if entries < PARALLEL_MIN_ENTRIES:
        return 1
    return max(1, min(processors(), _MAX_PARTS, entries // (PARALLEL_MIN_ENTRIES // 2)))


def interpreter_command() -> Optional[List[str]]:
    """This interpreter, with the options it was started with that a part's process must
    share: isolation (the runner's reason for it holds for the part too), no `site`, no byte
    code written beside the package, UTF-8 mode and the byte-code folder."""
    if not sys.executable:
        return None
    command = [sys.executable]
    flags = sys.flags
    if flags.isolated:
        command.append("-I")
    else:
        if flags.ignore_environment:
            command.append("-E")
        if flags.no_user_site:
            command.append("-s")
    if flags.no_site:
        command.append("-S")
    # main.py turns byte code off at run time where the installer owns the folder.
    if sys.dont_write_bytecode:
        command.append("-B")
    if flags.utf8_mode:
        command += ["-X", "utf8"]
    if sys.pycache_prefix:
        command += ["-X", "pycache_prefix=" + sys.pycache_prefix]
    return command


def confirmed(store: Store) -> Optional[Dict[str, Any]]:
    """`verify`'s answer for a log confirmed intact in parts; None when it was not (too short
    to cut, or a part did not confirm), and `logchain.verify` is to give the verdict."""
    command = interpreter_command()
    if command is None or processors() < 2:
        return None  # not even the log's length is worth reading then
    with store.read() as tx:
        db = tx.connection
        if not logchain.established(db):
            return None
        entries, low, high = db.execute(
            "SELECT count(*), min(seq), max(seq) FROM action_log"
        ).fetchone()
        values = db.execute("SELECT count(*) FROM log_chain").fetchone()[0]
    parts = part_count(entries)
    if parts < 2 or values != entries or not os.path.isfile(store.path):
        return None
    # Cut by place: places are handed out in order and an intact log has no gaps, so the
    # parts are of about the same size. Rows appended meanwhile lie beyond `high`.
    bounds = [low - 1 + (high - low + 1) * k // parts for k in range(parts + 1)]
    data_dir = os.path.dirname(store.path)
    children: List[subprocess.Popen[bytes]] = []
    try:
        try:
            for after, upto in zip(bounds[1:-1], bounds[2:]):
                children.append(_start(command, data_dir, after, upto))
        except OSError:
            return None  # no process for a part: one does it all
        # The first part here, meanwhile, each in a snapshot of its own: the log only grows,
        # so what lies within a part's bounds is the same in every one.
        with store.read() as tx:
            counted, last = logchain.check_part(tx, bounds[0], bounds[1])
        for child in children:
            if last is None:
                return None
            part = _answer(child)
            if part is None:
                return None
            counted += part[0]
            last = part[1]
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
            child.wait()
            if child.stdout is not None:
                child.stdout.close()
    if last is None or counted != entries:
        return None
    return {"intact": True, "entryCount": entries, "firstMismatchId": None, "headHash": last.hex()}


def _start(command: List[str], data_dir: str, after: int, upto: int) -> subprocess.Popen[bytes]:
    flags = 0
    if sys.platform == "win32":
        from subprocess import CREATE_NO_WINDOW

        flags = CREATE_NO_WINDOW
    return subprocess.Popen(
        command + ["-c", _PART_CODE, _PACKAGE_PARENT, data_dir, str(after), str(upto)],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        creationflags=flags,
    )


def _answer(child: subprocess.Popen[bytes]) -> Optional[Tuple[int, bytes]]:
    """A part's count and newest chain value, if it confirmed its part."""
    out, _ = child.communicate()
    fields = out.split()
    if child.returncode != 0 or len(fields) != 2 or fields[1] == b"-":
        return None
    try:
        return int(fields[0]), bytes.fromhex(fields[1].decode("ascii"))
    except ValueError:
        return None
