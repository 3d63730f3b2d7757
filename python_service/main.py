"""Ardentis service script: `python main.py COMMAND [KEY]`.

Prints one JSON value on standard output and exits 0, or prints a Chinese reason on
standard error and exits non-zero.
"""

from __future__ import annotations

import os
import sys
import time

# The runner's time limit counts from the process's start; this is as close as it gets.
_STARTED = time.monotonic()

# The desktop program starts us from the directory above this one, isolated (-I): neither
# PYTHONPATH nor this file's directory is on the path, so the package beside this file is put
# there by hand.
_HERE = os.path.dirname(os.path.abspath(__file__))
if sys.path[:1] != [_HERE]:
    sys.path.insert(0, _HERE)
# This directory belongs to the installer, which removes exactly what it put there: cached
# byte-code written by an elevated run would outlive an uninstall.
sys.dont_write_bytecode = True

# Only what every command needs is imported here: the script starts once per command, and
# its start is most of what a dashboard refresh costs.
from ardentis_service import jsontext  # noqa: E402
from ardentis_service.clock import Clock  # noqa: E402
from ardentis_service.errors import ServiceError, UsageError  # noqa: E402
from ardentis_service.service import execute, parse_request  # noqa: E402
from ardentis_service.store import Store, default_data_dir  # noqa: E402

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, BinaryIO, List, Mapping, Optional

    from ardentis_service.endpoint import Endpoint

EXIT_FAILED = 1
EXIT_USAGE = 2
EXIT_INTERNAL = 3
EXIT_CANCELLED = 130


def _interrupt(signal_number: int, frame: object) -> None:
    del signal_number, frame
    raise KeyboardInterrupt


def _cancel_on_termination() -> None:
    # A caller that stops us (ardentis-cli passes on its Ctrl-C or SIGTERM) gets the same
    # orderly stop as Ctrl-C: the remediation under way logs that it was interrupted. Reads
    # change nothing and keep the default handling, which spares them the module's import.
    import signal

    if hasattr(signal, "SIGTERM"):
        signal.signal(signal.SIGTERM, _interrupt)
    signal.signal(signal.SIGINT, _interrupt)


def _make_endpoint(clock: Clock) -> Endpoint:
    if sys.platform == "win32":
        from ardentis_service.windows import WindowsEndpoint

        return WindowsEndpoint.for_this_machine(clock)
    from ardentis_service.simulated import SimulatedEndpoint

    return SimulatedEndpoint(clock)


def _deadline(request: Any, env: Mapping[str, str]) -> Any:
    # Only a remediation can run long; reads skip the module.
    if request.command.category is None:
        return None
    from ardentis_service.deadline import Deadline

    return Deadline.from_environment(env, _STARTED)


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
) -> int:
    # Bytes, not text streams: a Windows console's code page must not decide how the
    # Chinese texts are encoded.
    out = stdout if stdout is not None else sys.stdout.buffer
    err = stderr if stderr is not None else sys.stderr.buffer
    env = environ if environ is not None else os.environ
    try:
        request = parse_request([_argument_text(arg) for arg in argv[1:]])
        if request.command.category is not None and install_handlers:
            _cancel_on_termination()
        clock = Clock()
        endpoint = _make_endpoint(clock)
        data_dir = default_data_dir(env, sys.platform == "win32")
        if sys.platform == "win32":
            from ardentis_service.winfolder import prepare_evidence_folder

            prepare_evidence_folder(data_dir)
        with Store.open(data_dir, clock, read_only=request.read_only) as store:
            value = execute(request, endpoint, store, _deadline(request, env))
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


if __name__ == "__main__":
    sys.exit(main(sys.argv, install_handlers=True))
