"""Time and peak memory of `export_report` as the log grows.

    python3 bench/report_export.py [--python /usr/bin/python3] [--sizes 1000,100000,1000000]

For each size, a fresh store gets that many entries in one statement (they bypass the chain,
so the report calls the log broken, but every entry is hashed just the same), then the service
script exports the HTML report, the CSV and the XCCDF results, each started as the desktop
program starts it.
The report is written as the log is read, so peak memory should stay flat as the log grows.
"""

import argparse
import json
import os
import sqlite3
import subprocess
import sys
import tempfile

from service_start import runner_flags

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "python_service", "main.py")

# Runs one command in a child and prints its wall time and the child's peak resident size.
MEASURE = """
import resource, subprocess, sys, time
started = time.perf_counter()
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
elapsed = time.perf_counter() - started
print(elapsed, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
"""


def measure(python, env, *args, script=SCRIPT, processors=None):
    """Wall seconds and the child's peak resident MiB of `main.py` with `args`; with
    `processors` ("0,1"), the script may run on those alone (taskset)."""
    pinned = ["taskset", "-c", processors] if processors else []
    out = subprocess.run(
        [python, "-c", MEASURE, *pinned, python, *runner_flags(), script, *args],
        env=env, capture_output=True, text=True, check=True,
    ).stdout.split()
    return float(out[0]), int(out[1]) / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--sizes", default="1000,100000,1000000")
    options = parser.parse_args()
    print("%10s  %22s  %22s  %22s  %s" % ("entries", "HTML s / peak MiB", "CSV s / peak MiB",
                                           "XCCDF s / peak MiB", "HTML size"))
    for size in (int(text) for text in options.sizes.split(",")):
        with tempfile.TemporaryDirectory() as home:
            env = dict(os.environ, ARDENTIS_DATA_DIR=os.path.join(home, "data"),
                       XDG_DOCUMENTS_DIR=os.path.join(home, "docs"))
            subprocess.run([options.python, "-I", SCRIPT, "inspect_state"], env=env,
                           stdout=subprocess.DEVNULL, check=True)
            raw = sqlite3.connect(os.path.join(home, "data", "ardentis.db"))
            raw.execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
                " INSERT INTO action_log (id, timestamp, category, status, message)"
                " SELECT 'bulk-' || i, '2026-01-01T00:00:00.000Z', '防火墙治理', 'success',"
                " '批量写入的第 ' || i || ' 条记录，用于测量导出。' FROM n", (size,))
            raw.commit()
            raw.close()
            html = measure(options.python, env, "export_report", json.dumps({"format": "html"}))
            csv = measure(options.python, env, "export_report", json.dumps({"format": "csv"}))
            xccdf = measure(options.python, env, "export_report", json.dumps({"format": "xccdf"}))
            folder = os.path.join(home, "docs", "Ardentis 报表")
            html_bytes = sum(os.path.getsize(os.path.join(folder, name))
                             for name in os.listdir(folder) if name.endswith(".html"))
            print("%10d  %10.2f / %9.1f  %10.2f / %9.1f  %10.2f / %9.1f  %.1f MiB"
                  % (size, html[0], html[1], csv[0], csv[1], xccdf[0], xccdf[1],
                     html_bytes / 1048576), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
