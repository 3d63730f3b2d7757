"""The service script's command line: one command in, one JSON value or one reason out.

`main.py` beside the package only starts this: a script's own code is compiled afresh on
every start, a module's comes from its cached byte code.
"""

from __future__ import annotations

import gc
import os
import sys
import time

# Only what every command needs is imported here: the script starts once per command, and
# its start is most of what a dashboard refresh costs.
from . import jsontext
from .clock import Clock
from .errors import ServiceError, UsageError
from .service import execute, parse_request
from .store import Store, default_data_dir

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, BinaryIO, List, Mapping, Optional

    from .cancel import Cancellation
    from .endpoint import Endpoint

EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERNAL = 3
EXIT_CANCELLED = 130


def _cancel_on_termination() -> Cancellation:
    # A caller that stops us (ardentis-cli passes on its Ctrl-C or SIGTERM; on Windows a
    # console break arrives as SIGBREAK) gets the same orderly stop as Ctrl-C: the
    # remediation under way logs what became of it. Reads change nothing and keep the
    # default handling, which spares them the module's import.
    import signal

    from .cancel import Cancellation

    cancellation = Cancellation()
    for name in ("SIGINT", "SIGTERM", "SIGBREAK"):
        if hasattr(signal, name):
            signal.signal(getattr(signal, name), cancellation.on_signal)
    return cancellation


def _make_endpoint(clock: Clock) -> Endpoint:
    if sys.platform == "win32":
        from .windows import WindowsEndpoint

        return WindowsEndpoint.for_this_machine(clock)
    from .simulated import SimulatedEndpoint

    return SimulatedEndpoint(clock)


def _deadline(request: Any, env: Mapping[str, str], started: float) -> Any:
    # Only a remediation can run long; reads skip the module.
    if request.command.category is None:
        return None
    from .deadline import Deadline

    return Deadline.from_environment(env, started)


def _write_text(stream: BinaryIO, text: str) -> None:
    stream.write(text.encode("utf-8", "replace"))
    stream.flush()


def encode_json(value: Any) -> str:
    return jsontext.dumps(value)


def _argument_text(arg: str) -> str:
    # The desktop program passes UTF-8; on POSIX a non-UTF-8 locale would have decoded
    # those bytes wrongly, so take them back as they came. Windows passes UTF-16 already.
    if sys.platform == "win32":
        return arg
    return os.fsencode(arg).decode("utf-8", "replace")


def main(
    argv: List[str],
    stdout: Optional[BinaryIO] = None,
    stderr: Optional[BinaryIO] = None,
    environ: Optional[Mapping[str, str]] = None,
    install_handlers: bool = False,
    started: Optional[float] = None,
) -> int:
    """Runs the command in `argv` (program name first) and returns the exit status;
    `started` is the process's start on the monotonic clock, from which the runner's time
    limit counts."""
    # Bytes, not text streams: a Windows console's code page must not decide how the
    # Chinese texts are encoded.
    out = stdout if stdout is not None else sys.stdout.buffer
    err = stderr if stderr is not None else sys.stderr.buffer
    env = environ if environ is not None else os.environ
    if started is None:
        started = time.monotonic()
    cancellation: Optional[Cancellation] = None
    try:
        request = parse_request([_argument_text(arg) for arg in argv[1:]])
        command = request.command
        if command.category is not None:
            # main.py holds collection off for the start; a remediation may run for
            # minutes.
            gc.enable()
            if install_handlers:
                cancellation = _cancel_on_termination()
        clock = Clock()
        if command.alone is not None:
            # A command that needs no store (the doctor) answers before any is opened.
            reply = encode_json(command.alone(env, clock, started)) + "\n"
            _write_text(out, reply)
            return 0
        endpoint = _make_endpoint(clock)
        data_dir = default_data_dir(env, sys.platform == "win32")
        # A read never makes the evidence folder: on Windows that is the installer's or an
        # elevated run's to do, with the folder's own access list. Until then a read shows
        # the baseline and an empty log.
        create = True
        if sys.platform == "win32":
            from .windows import check_evidence_folder, prepare_evidence_folder

            if not request.read_only:
                prepare_evidence_folder(data_dir)
            elif os.path.isdir(data_dir):
                check_evidence_folder(data_dir)
            else:
                create = False
        with Store.open(data_dir, clock, read_only=request.read_only, create=create) as store:
            value = execute(
                request, endpoint, store, _deadline(request, env, started), cancellation
            )
        # Inside the handling: a value that can't be written is reported like any failure.
        reply = encode_json(value) + "\n"
    except KeyboardInterrupt:
        _write_text(err, "已取消\n")
        return EXIT_CANCELLED
    except UsageError as error:
        _write_text(err, error.reason + "\n")
        return EXIT_USAGE
    except ServiceError as error:
        _write_text(err, error.reason + "\n")
        return EXIT_FAILED
    except Exception as error:  # report, never swallow: the exit status says it failed
        _write_text(err, "Ardentis 服务内部错误: %s: %s\n" % (type(error).__name__, error))
        return EXIT_INTERNAL
    _write_text(out, reply)
    return 0


def exit_now(status: int) -> None:
    # By now the store is closed and the answer written; the interpreter's orderly teardown
    # (module clean-up, a last collection) has nothing left to save and costs a read a
    # tenth of its time. Flush what the standard streams may still hold, then leave.
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(status)

