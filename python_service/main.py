"""Ardentis service script: `python main.py COMMAND [KEY]`.

Prints one JSON value on standard output and exits 0, or prints a Chinese reason on
standard error and exits non-zero. The work is done in `ardentis_service.entry`.
"""

import time

# The runner's time limit counts from the process's start; this is as close as it gets.
_STARTED = time.monotonic()

try:
    import gc  # noqa: E402
    import os  # noqa: E402
    import sys  # noqa: E402

    if __name__ == "__main__":
        # Starting up allocates many objects and nothing cyclic worth collecting; a read is over
        # long before a collection would free anything. A remediation turns collection back on.
        gc.disable()

    # The desktop program starts us from the directory above this one, isolated (-I): neither
    # PYTHONPATH nor this file's directory is on the path, so the package beside this file is put
    # there by hand.
    _HERE = os.path.dirname(os.path.abspath(__file__))
    if sys.path[:1] != [_HERE]:
        sys.path.insert(0, _HERE)
    # This directory belongs to the installer, which removes exactly what it put there: cached
    # byte-code written by an elevated run would outlive an uninstall. The Windows program names a
    # byte-code folder of its own (-X pycache_prefix) that only administrators write; there it is
    # kept.
    if sys.pycache_prefix is None:
        sys.dont_write_bytecode = True

    from ardentis_service.entry import encode_json, exit_now, main  # noqa: E402, F401
except KeyboardInterrupt:
    if __name__ != "__main__":
        raise
    # Ctrl-C (on Windows, to every process on the console) while the script still starts,
    # before its own handling: nothing has been done, and it says so as any cancel does.
    import os

    os.write(2, "已取消\n".encode("utf-8"))
    os._exit(130)

if __name__ == "__main__":
    exit_now(main(sys.argv, install_handlers=True, started=_STARTED))
