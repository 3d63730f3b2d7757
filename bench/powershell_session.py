"""What a PowerShell start costs against a script in a running session, with `pwsh` here as a
stand-in for Windows PowerShell 5.1 on an endpoint.

    python3 bench/powershell_session.py [--runs N]

A command's scripts run in one session (python_service/ardentis_service/windows/powershell.py), so a
command pays for one start; before, each script was a start of its own. Printed: a start with
its first script answered, each further script in the same session, and a script run the old
way (a fresh `pwsh -Command` per script), as medians of N runs. On a real endpoint a start of
Windows PowerShell with the NetSecurity module costs about a second or more; `doctor` shows it.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python_service"))

from ardentis_service import windows  # noqa: E402
from tests.pwsh import PWSH, SKIP_REASON  # noqa: E402
from tests.test_powershell import pshome_modules  # noqa: E402

SCRIPT = "@{ answer = [string]$PSVersionTable.PSVersion }"


def measure(runs=5):
    """{"start", "further", "alone"}: medians in seconds; None without pwsh."""
    if PWSH is None:
        return None
    with tempfile.TemporaryDirectory(prefix="ardentis-bench-") as home:
        environ = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
                   "POWERSHELL_TELEMETRY_OPTOUT": "1", "POWERSHELL_UPDATECHECK": "Off",
                   windows.MODULES_VARIABLE: pshome_modules()}
        starts, further, alone = [], [], []
        for _ in range(runs):
            runner = windows.PowerShell(PWSH, environ, timeout=120)
            began = time.perf_counter()
            runner(SCRIPT)
            starts.append(time.perf_counter() - began)
            for _ in range(3):
                began = time.perf_counter()
                runner(SCRIPT)
                further.append(time.perf_counter() - began)
            runner.close()
            began = time.perf_counter()
            subprocess.run([PWSH, "-NoProfile", "-NonInteractive", "-Command",
                            windows.wrap_script(SCRIPT)], env=environ, capture_output=True,
                           check=True, timeout=120)
            alone.append(time.perf_counter() - began)
    return {"start": statistics.median(starts), "further": statistics.median(further),
            "alone": statistics.median(alone)}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args(argv)
    figures = measure(args.runs)
    if figures is None:
        print("skipped: " + SKIP_REASON)
        return 0
    print("PowerShell (%s), medians of %d runs" % (PWSH, args.runs))
    print("  a start, its first script answered   %6.0f ms" % (figures["start"] * 1e3))
    print("  a further script in the same session %6.0f ms" % (figures["further"] * 1e3))
    print("  a script in a start of its own       %6.0f ms" % (figures["alone"] * 1e3))
    return 0


if __name__ == "__main__":
    sys.exit(main())
