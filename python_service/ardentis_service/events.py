"""Each fact the operation log records, copied to the Windows Application log.

The store is the evidence; the event is its copy, for the collectors an organisation already
runs (Windows Event Forwarding, SIEM agents). So writing an event never fails a command and
never changes its answer: a failure is counted (see `FAILURES_FILE`) and `doctor` shows it.

Every event has the same insertion strings, in this order, so a collector reads them alike:
%1 the entry's id (for a verdict: the log's newest entry), %2 its category, %3 its status,
%4 its message, %5 the start entry it closes, %6 its chain value (for a verdict: the log's
head), %7 its time, %8 the entry a verdict names (the first mismatch, an anchor), each ""
where there is none. The IDs are the message table's (`src/resources/ardentis_messages.mc`)
and the README's; an ID, once given, keeps its meaning.

On Windows the events go to ReportEventW under the source "Ardentis"; elsewhere to a seam that
writes nothing, which tests replace (`use_sink`) or point at a file (`RECORD_VARIABLE`).
"""

from __future__ import annotations

import os
import sys

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

SOURCE = "Ardentis"

INFORMATION, WARNING, ERROR = "information", "warning", "error"

# Kinds of fact, each with its event ID and the type its outcome gives it.
STARTUP_FAILED = "startup_failed"  # written by the program itself, never by this module
REMEDIATION_STARTED = "remediation_started"
REMEDIATION_SUCCEEDED = "remediation_succeeded"
REMEDIATION_FAILED = "remediation_failed"
REMEDIATION_INTERRUPTED = "remediation_interrupted"
REMEDIATION_CANCELLED = "remediation_cancelled"
WAIVER_ADDED = "waiver_added"
WAIVER_REVOKED = "waiver_revoked"
WAIVER_EXPIRED = "waiver_expired"
UNDO_SUCCEEDED = "undo_succeeded"
UNDO_FAILED = "undo_failed"
LOG_CREATED = "log_created"
CHAIN_ESTABLISHED = "chain_established"
CHAIN_INTACT = "chain_intact"
CHAIN_BROKEN = "chain_broken"
CHECK_COMPLIANT = "check_compliant"
CHECK_NOT_COMPLIANT = "check_not_compliant"
OTHER_ENTRY = "other_entry"

# kind: (event ID, type; None: by the entry's status)
IDS: Dict[str, Tuple[int, Optional[str]]] = {
    STARTUP_FAILED: (1, ERROR),
    REMEDIATION_STARTED: (100, INFORMATION),
    REMEDIATION_SUCCEEDED: (101, INFORMATION),
    REMEDIATION_FAILED: (102, ERROR),
    REMEDIATION_INTERRUPTED: (103, WARNING),
    REMEDIATION_CANCELLED: (104, WARNING),
    WAIVER_ADDED: (200, INFORMATION),
    WAIVER_REVOKED: (201, INFORMATION),
    WAIVER_EXPIRED: (202, WARNING),
    UNDO_SUCCEEDED: (210, INFORMATION),
    UNDO_FAILED: (211, ERROR),
    LOG_CREATED: (300, INFORMATION),
    CHAIN_ESTABLISHED: (303, INFORMATION),
    CHAIN_INTACT: (301, INFORMATION),
    CHAIN_BROKEN: (302, ERROR),
    CHECK_COMPLIANT: (400, INFORMATION),
    CHECK_NOT_COMPLIANT: (401, WARNING),
    OTHER_ENTRY: (900, None),
}

_TYPE_BY_STATUS = {"success": INFORMATION, "info": INFORMATION, "warning": WARNING}

# Where failed writes are counted: beside the store when this user may write there, else in
# the user's own folder (a standard user's read on Windows). `doctor` reads both.
FAILURES_FILE = "event-failures.json"
# Tests only, and never on Windows: the seam appends each event to this file, one JSON line.
RECORD_VARIABLE = "ARDENTIS_EVENT_RECORD"

if TYPE_CHECKING:
    # Event ID, type, the eight insertion strings.
    Event = Tuple[int, str, List[str]]
    Sink = Callable[[int, str, Sequence[str]], None]

_sink: Optional[Sink] = None


def use_sink(sink: Optional[Sink]) -> None:
    """Puts `sink` in place of the platform's (None: the platform's again)."""
    global _sink
    _sink = sink


def event_type(kind: str, status: str) -> str:
    fixed = IDS[kind][1]
    if fixed is not None:
        return fixed
    return _TYPE_BY_STATUS.get(status, ERROR)


def strings(
    entry_id: str = "",
    category: str = "",
    status: str = "",
    message: str = "",
    closes: Optional[str] = None,
    chain_value: str = "",
    timestamp: str = "",
    names: str = "",
) -> List[str]:
    return [entry_id, category, status, message, closes or "", chain_value, timestamp, names]


def entry_event(kind: Optional[str], entry: Dict[str, Any], closes: Optional[str],
                chain_value: str) -> Event:
    """The event of an entry just committed."""
    kind = kind or OTHER_ENTRY
    status = str(entry.get("status", ""))
    return (
        IDS[kind][0],
        event_type(kind, status),
        strings(
            str(entry.get("id", "")),
            str(entry.get("category", "")),
            status,
            str(entry.get("message", "")),
            closes,
            chain_value,
            str(entry.get("timestamp", "")),
        ),
    )


def verdict_event(kind: str, category: str, status: str, message: str, head_id: str,
                  head_value: str, timestamp: str, names: str = "") -> Event:
    """The event of a verdict that logs no entry: `verify_log`'s, `check`'s."""
    return (
        IDS[kind][0],
        event_type(kind, status),
        strings(head_id, category, status, message, None, head_value, timestamp, names),
    )


def write(events: Sequence[Event], data_dir: str) -> None:
    """Writes the events in order; never raises. A failed one is counted (beside the store in
    `data_dir`, or in the user's folder) and the rest still go."""
    for event_id, kind, texts in events:
        try:
            (_sink or _platform_sink())(event_id, kind, texts)
        except Exception as error:
            reason = "%s: %s" % (type(error).__name__, error)
            try:
                _count_failure(event_id, reason, failure_folders(
                    data_dir, os.environ, sys.platform == "win32"))
            except Exception:
                pass  # not even counted: still no failure of the command


# --- the platforms' sinks -------------------------------------------------------------------

_platform: Optional[Sink] = None


def _platform_sink() -> Sink:
    global _platform
    if _platform is None:
        _platform = _report_event if sys.platform == "win32" else _record
    return _platform


_EVENT_TYPES = {ERROR: 0x0001, WARNING: 0x0002, INFORMATION: 0x0004}
# An insertion string is cut here: ReportEventW takes at most 31,839 characters per string.
STRING_LIMIT = 31000


def _report_event(event_id: int, kind: str, texts: Sequence[str]) -> None:
    import ctypes
    from ctypes import wintypes

    advapi32 = ctypes.WinDLL("advapi32", use_last_error=True)
    register = advapi32.RegisterEventSourceW
    register.argtypes = [wintypes.LPCWSTR, wintypes.LPCWSTR]
    register.restype = wintypes.HANDLE
    report = advapi32.ReportEventW
    report.argtypes = [
        wintypes.HANDLE, wintypes.WORD, wintypes.WORD, wintypes.DWORD, ctypes.c_void_p,
        wintypes.WORD, wintypes.DWORD, ctypes.POINTER(wintypes.LPCWSTR), ctypes.c_void_p,
    ]
    report.restype = wintypes.BOOL
    deregister = advapi32.DeregisterEventSource
    deregister.argtypes = [wintypes.HANDLE]
    deregister.restype = wintypes.BOOL

    handle = register(None, SOURCE)
    if not handle:
        raise OSError(ctypes.get_last_error(), "RegisterEventSourceW")
    try:
        array = (wintypes.LPCWSTR * len(texts))(*(_bounded(t) for t in texts))
        if not report(handle, _EVENT_TYPES[kind], 0, event_id, None, len(texts), 0, array,
                      None):
            raise OSError(ctypes.get_last_error(), "ReportEventW")
    finally:
        deregister(handle)


def _bounded(text: str) -> str:
    # A NUL would end the string early; the log keeps the whole text, the event a copy.
    text = text.replace("\x00", "\ufffd")
    return text if len(text) <= STRING_LIMIT else text[:STRING_LIMIT] + "…"


def _record(event_id: int, kind: str, texts: Sequence[str]) -> None:
    path = os.environ.get(RECORD_VARIABLE)
    if not path:
        return  # nothing is written on this platform
    from . import jsontext

    line = jsontext.dumps({"id": event_id, "type": kind, "strings": list(texts)}) + "\n"
    with open(path, "a", encoding="utf-8") as record:
        record.write(line)


# --- failed writes, for doctor ----------------------------------------------------------------

def _count_failure(event_id: int, reason: str, folders: Sequence[str]) -> None:
    from . import jsontext
    from .clock import Clock

    for folder in folders:
        path = os.path.join(folder, FAILURES_FILE)
        try:
            previous = read_failures(path)
            count = (previous or {}).get("count", 0) + 1
            os.makedirs(folder, exist_ok=True)
            temporary = "%s.%d.tmp" % (path, os.getpid())
            with open(temporary, "w", encoding="utf-8") as out:
                out.write(jsontext.dumps({
                    "count": count, "lastEventId": event_id, "lastReason": reason[:500],
                    "lastAt": Clock().stamp()[1],
                }))
            os.replace(temporary, path)
            return
        except Exception:
            continue  # not this folder: the next one


def read_failures(path: str) -> Optional[Dict[str, Any]]:
    """The counted failures in `path`, or None when there are none (or the file is unreadable
    as such: a count that cannot be read counts as none rather than failing)."""
    from . import jsontext

    try:
        with open(path, encoding="utf-8") as record:
            value = jsontext.loads(record.read())
    except (OSError, ValueError):
        return None
    if not isinstance(value, dict):
        return None
    count = value.get("count")
    if isinstance(count, bool) or not isinstance(count, int) or count < 0:
        return None
    return value


def failure_folders(data_dir: str, environ: Any, windows: bool) -> List[str]:
    """The store's folder, then the user's own: where a failed write is counted."""
    folders = [data_dir]
    if windows:
        local = environ.get("LOCALAPPDATA")
        if local and os.path.isabs(local):
            folders.append(os.path.join(local, "Ardentis"))
    return folders
