"""Room kept in the evidence folder for a remediation's outcome.

On a disk that fills up while the change runs, the reserve is given up so that the entry for a
change already made can be written, and made again later. Where even that is not enough, the
outcome is set aside beside the run's lock (in the reserve's own bytes), and the entry that
later closes the start records it.
"""

from __future__ import annotations

import os

from .. import jsontext

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Dict, Optional

RESERVE_NAME = "ardentis.reserve"
RESERVE_BYTES = 256 * 1024
# Where a run's outcome is set aside: beside its lock, under the start's id and this suffix.
OUTCOME_SUFFIX = ".outcome"


def keep_reserve(data_dir: str) -> None:
    """Makes the reserve (RESERVE_NAME) whole where it is missing or was given up, when there
    is room for it; without room it waits for a later command."""
    path = os.path.join(data_dir, RESERVE_NAME)
    try:
        if os.stat(path).st_size >= RESERVE_BYTES:
            return
    except OSError:
        pass
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | _O_BINARY, 0o600)
    except OSError:
        return
    try:
        if hasattr(os, "posix_fallocate"):
            os.posix_fallocate(fd, 0, RESERVE_BYTES)
        else:
            block = b"\0" * 65536
            for _ in range(RESERVE_BYTES // len(block)):
                os.write(fd, block)
    except OSError:
        pass  # what could be had is kept; the rest when there is room
    finally:
        os.close(fd)


def release_reserve(data_dir: str, note: str, outcome: Dict[str, str]) -> bool:
    """Writes `outcome` into the reserve's own bytes, which takes no new room, moves the
    reserve to `note` and cuts it to the outcome's length, which frees the rest. True when
    the outcome is set aside at `note`."""
    path = os.path.join(data_dir, RESERVE_NAME)
    data = jsontext.dumps(outcome).encode("utf-8")
    try:
        fd = os.open(path, os.O_RDWR | _O_BINARY)
    except OSError:
        return False
    try:
        if os.fstat(fd).st_size < len(data):
            return False
        written = 0
        while written < len(data):
            written += os.write(fd, data[written:])
        os.fsync(fd)
    except OSError:
        return False
    finally:
        os.close(fd)
    try:
        os.replace(path, note)
    except OSError:
        return False
    try:
        os.truncate(note, len(data))
    except OSError:
        pass  # set aside all the same; what follows the outcome is zeros
    return True


# What a set-aside outcome may hold, at most; and the outcomes a run can have.
_NOTE_LIMIT = RESERVE_BYTES
_OUTCOME_STATUSES = ("success", "error", "warning", "info")


def set_aside_outcome(note: str) -> Optional[Dict[str, str]]:
    """The outcome `release_reserve` set aside at `note`, or None where there is none (or
    what is there is not one)."""
    try:
        with open(note, "rb") as file:
            data = file.read(_NOTE_LIMIT + 1)
    except OSError:
        return None
    try:
        outcome = jsontext.loads(data.rstrip(b"\0").decode("utf-8"))
    except (ValueError, UnicodeDecodeError, SystemError, RecursionError):
        return None
    if not (
        isinstance(outcome, dict)
        and outcome.get("status") in _OUTCOME_STATUSES
        and isinstance(outcome.get("message"), str)
    ):
        return None
    return {"status": outcome["status"], "message": outcome["message"]}


def remove_quietly(path: str) -> None:
    try:
        os.remove(path)
    except OSError:
        pass


_O_BINARY = getattr(os, "O_BINARY", 0)
