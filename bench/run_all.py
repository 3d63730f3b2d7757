"""Every figure of the benchmarks that need no special build, each beside its floor, in one
table: figure, ours, floor, ratio, target.

    python3 bench/run_all.py [--build build/release] [--python /usr/bin/python3]
        [--sizes 100000,1000000] [--quick]

`cmake --build --preset release --target bench` runs it on the release build. Each part runs
the existing benchmark of this folder, alternating ours with its floor where there is one, so
a busy machine slows both alike; medians throughout. A part whose program is missing, or that
fails, shows "n/a" with the reason and the rest goes on: this prints figures and never fails on
them. Progress goes to standard error, the table to standard output. The machine's load at the
start and the end is printed with the table, since every figure depends on it.

  - start → dashboard in place, and summed PSS: ardentis against the bare WebKitGTK window
    (startup_bench.py);
  - the service script's start (inspect_state) against a bare interpreter (service_start.py);
  - what ardentis-cli adds over running a trivial script beside it directly (ardentis-bench);
  - verify_log, export_report (HTML and CSV) and inspect_state on logs of each size, the last
    against inspect_state on a log of one page, which every state carries (log_chain.py,
    report_export.py); verify_log as it runs here (a long log in parts, one per processor) and
    held to two processors, and the chain's recomputation alone in one process; the checks a
    command that may write makes before its first change (the chain among them), against the
    same on a log of one page;
  - PowerShell starts per command against the fake machine (powershell_starts.py, where
    present);
  - what the command channel adds to a clicked task, where the build has the WebDriver twin of
    the program (command_latency.py).
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCRIPT = os.path.join(ROOT, "python_service", "main.py")
sys.path.insert(0, HERE)

import log_chain  # noqa: E402 (it puts the service's package on the path)
from ardentis_service import store as store_module  # noqa: E402
from ardentis_service.store import chainparts  # noqa: E402
import report_export  # noqa: E402
import service_start  # noqa: E402
import startup_bench  # noqa: E402

NA = None


class Table:
    def __init__(self):
        self.rows = []

    def add(self, figure, ours, floor=NA, unit="", target="", ratio=None):
        if ratio is None and isinstance(ours, (int, float)) and isinstance(floor, (int, float)):
            ratio = ours / floor if floor else None
        self.rows.append((figure, ours, floor, unit, ratio, target))

    def missing(self, figure, why):
        self.rows.append((figure, "n/a", NA, "", None, why))

    def print(self):
        def shown(value, unit):
            if value is NA:
                return "—"
            if isinstance(value, str):
                return value
            digits = 0 if abs(value) >= 100 else 1 if abs(value) >= 10 else 2
            return f"{value:.{digits}f}{unit}"

        cells = [(figure, shown(ours, unit), shown(floor, unit),
                  "—" if ratio is None else f"{ratio:.2f}×", target)
                 for figure, ours, floor, unit, ratio, target in self.rows]
        header = ("figure", "ours", "floor", "ratio", "target")
        widths = [max(len(row[i]) for row in cells + [header]) for i in range(4)]
        for row in [header] + cells:
            print("  ".join(cell.ljust(widths[i]) if i < 4 else cell
                            for i, cell in enumerate(row)).rstrip())


def progress(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def load():
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


def desktop(table, args):
    program = os.path.join(args.build, "bin", "ardentis")
    bare = os.path.join(args.build, "bench", "ardentis_bare_window")
    dist = os.path.join(args.build, "ui", "dist-demo")
    if not all(os.path.exists(p) for p in (program, bare, dist)):
        table.missing("start → dashboard in place", "build ardentis, ardentis_bare_window, "
                      "ardentis_ui_demo")
        return
    runs = 3 if args.quick else 5
    progress(f"desktop: {runs} runs of each program, alternating")
    figures = startup_bench.summary(
        startup_bench.measure(program, bare, dist, runs, python=args.python))
    ours, floor = figures["ardentis"], figures["bare window"]
    table.add("start → first content (bare window as floor)", ours["content"], floor["content"],
              " ms")
    table.add("start → dashboard in place", ours["dashboard"], floor["dashboard"], " ms",
              "≤ 1.1×")
    table.add("summed PSS, dashboard in place", ours["pss"], floor["pss"], " MiB", "≤ 1.05×")


def script_start(table, args):
    rounds = 20 if args.quick else 40
    progress(f"service script's start: {rounds} rounds each, alternating")
    floor, inspect = service_start.measure(args.python, rounds, SCRIPT)
    flags = " ".join(service_start.runner_flags())
    for kind, index in (("wall", 0), ("CPU", 1)):
        table.add(f"script start, {flags} inspect_state vs python -c pass ({kind})",
                  statistics.median(s[index] for s in inspect) * 1000,
                  statistics.median(s[index] for s in floor) * 1000, " ms", "≤ 1.25×")


def cli(table, args):
    spine = os.path.join(args.build, "bench", "ardentis-bench")
    if not os.path.exists(spine):
        table.missing("ardentis-cli over the script", "build ardentis-bench")
        return
    progress("ardentis-cli against its script run directly, alternating")
    text = subprocess.run([spine, os.path.join(args.build, "bin", "ardentis-cli")],
                          capture_output=True, text=True, timeout=600).stdout
    cli_ms = re.search(r"ardentis-cli inspect_state\s+median\s+([\d.]+)", text)
    direct_ms = re.search(r"interpreter running the same script\s+median\s+([\d.]+)", text)
    if not cli_ms or not direct_ms:
        table.missing("ardentis-cli over the script", "no figures: " + text.strip()[-200:])
        return
    ours, floor = float(cli_ms.group(1)), float(direct_ms.group(1))
    table.add("ardentis-cli inspect_state, trivial script (wall)", ours, floor, " ms",
              f"adds ≤ 2 ms (adds {ours - floor:.2f})")


def command_ms(python, env, *command, rounds=1, processors=None):
    """Median wall ms and the largest peak MiB of the script run as the program runs it."""
    runs = [report_export.measure(python, env, *command, script=SCRIPT, processors=processors)
            for _ in range(rounds)]
    return statistics.median(r[0] for r in runs) * 1000, max(r[1] for r in runs)


def recompute_ms(python, data_dir):
    # In a child of its own, as the commands are: no state carried over from this process.
    code = ("import sys; sys.path.insert(0, %r); import log_chain;"
            " print(log_chain.recompute_seconds(%r))" % (HERE, data_dir))
    out = subprocess.run([python, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.split()[-1]) * 1000


def write_checks_ms(python, data_dir, processors=None):
    # In a child of its own, as a remediation opens the store.
    code = ("import sys; sys.path.insert(0, %r); import log_chain;"
            " print(log_chain.write_checks_seconds(%r))" % (HERE, data_dir))
    held = ["taskset", "-c", processors] if processors else []
    out = subprocess.run(held + [python, "-c", code], capture_output=True, text=True,
                         check=True)
    return float(out.stdout.split()[-1]) * 1000


def log_sizes(table, args):
    rounds = 1 if args.quick else 3
    for size in (int(text) for text in args.sizes.split(",")):
        with tempfile.TemporaryDirectory(prefix="ardentis-bench-") as home:
            progress(f"log of {size:,} entries: building and chaining it")
            data_dir = os.path.join(home, "data")
            # The floor is a log of one full page: every state carries the newest page, so
            # what a longer log adds beyond that is what the figure is about.
            page_dir = os.path.join(home, "page")
            log_chain.chained_store(data_dir, size)
            env = dict(os.environ, ARDENTIS_DATA_DIR=data_dir,
                       XDG_DOCUMENTS_DIR=os.path.join(home, "docs"))
            page_env = dict(env, ARDENTIS_DATA_DIR=page_dir)
            log_chain.chained_store(page_dir, store_module.PAGE_SIZE)
            label = f"{size:,}"
            progress(f"log of {size:,} entries: verify_log, {rounds} rounds")
            verify, _ = command_ms(args.python, env, "verify_log", rounds=rounds)
            recompute = statistics.median(recompute_ms(args.python, data_dir)
                                          for _ in range(rounds))
            target = "≤ 3 s at 1,000,000" if size >= 1_000_000 else ""
            parts = chainparts.part_count(size + 1)
            table.add(f"verify_log, {label} entries ({parts} part{'s' * (parts > 1)})",
                      verify / 1000, NA, " s", target)
            if parts > 2 and shutil.which("taskset"):
                # Two processors, as the smallest machine it runs on has: two parts.
                two, _ = command_ms(args.python, env, "verify_log", rounds=rounds,
                                    processors="0,1")
                table.add("  the same on two processors", two / 1000, NA, " s", target)
            table.add("  the chain's recomputation alone, in one process", recompute / 1000,
                      NA, " s")
            progress(f"log of {size:,} entries: the checks before a write, against a log of"
                     " one page, alternating")
            ours, floor = [], []
            for _ in range(rounds):
                floor.append(write_checks_ms(args.python, page_dir))
                ours.append(write_checks_ms(args.python, data_dir))
            table.add(f"checks before a write (chain beside SQLite's), {label} entries"
                      " (one page as floor)", statistics.median(ours),
                      statistics.median(floor), " ms")
            if parts > 2 and shutil.which("taskset"):
                two = statistics.median(write_checks_ms(args.python, data_dir, "0,1")
                                        for _ in range(rounds))
                table.add("  the same on two processors", two, NA, " ms")
            for form in ("html", "csv"):
                progress(f"log of {size:,} entries: export_report {form}")
                spent, peak = command_ms(args.python, env, "export_report",
                                         json.dumps({"format": form}))
                table.add(f"export_report {form.upper()}, {label} entries", spent / 1000, NA,
                          f" s, peak {peak:.0f} MiB")
                shutil.rmtree(os.path.join(home, "docs"), ignore_errors=True)
            progress(f"log of {size:,} entries: inspect_state against a log of one page,"
                     " alternating")
            ours, floor = [], []
            for _ in range(5 if args.quick else 10):
                floor.append(command_ms(args.python, page_env, "inspect_state")[0])
                ours.append(command_ms(args.python, env, "inspect_state")[0])
            table.add(f"inspect_state, {label} entries (one page of the log as floor)",
                      statistics.median(ours), statistics.median(floor), " ms", "≈ 1×")


def powershell(table, args):
    if not os.path.exists(os.path.join(HERE, "powershell_starts.py")):
        table.missing("PowerShell starts per command", "bench/powershell_starts.py not here yet")
        return
    progress("PowerShell starts per command, against the fake machine")
    code = ("import json, sys; sys.path.insert(0, %r); import powershell_starts;"
            " print(json.dumps(powershell_starts.count_starts()))" % HERE)
    done = subprocess.run([args.python, "-c", code], capture_output=True, text=True)
    if done.returncode != 0:
        table.missing("PowerShell starts per command", done.stderr.strip()[-200:])
        return
    for command, count in json.loads(done.stdout.splitlines()[-1]).items():
        table.add(f"PowerShell starts: {command}", count, NA, "")
    # What a start costs, with pwsh here standing in for Windows PowerShell on an endpoint,
    # against a further script in the running session.
    code = ("import json, sys; sys.path.insert(0, %r); import powershell_session;"
            " print(json.dumps(powershell_session.measure(3)))" % HERE)
    done = subprocess.run([args.python, "-c", code], capture_output=True, text=True)
    figures = json.loads(done.stdout.splitlines()[-1]) if done.returncode == 0 else None
    if not figures:
        table.missing("PowerShell start (pwsh)", (done.stderr.strip() or "no pwsh")[-200:])
        return
    table.add("PowerShell start (pwsh), a further script in the session as floor",
              figures["start"] * 1e3, figures["further"] * 1e3, " ms", "")


def channel(table, args):
    program = os.path.join(args.build, "bin", "ardentis-webdriver")
    timer = os.path.join(args.build, "bench", "ardentis_timed_exec")
    if not (os.path.exists(program) and os.path.exists(timer)):
        table.missing("channel's share of a clicked task",
                      "no WebDriver build here (-DARDENTIS_WEBDRIVER=ON)")
        return
    import command_latency

    rounds = 5 if args.quick else 10
    progress(f"what the channel adds to a clicked task: {rounds} rounds")
    rows = command_latency.run(program, timer, args.python, rounds)
    table.add("clicked task: click → answer", statistics.median(r[1] for r in rows),
              statistics.median(r[2] for r in rows), " ms",
              "floor: the script's own run; added "
              f"{statistics.median(r[1] - r[2] for r in rows):.1f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                        help="build folder with the programs (an optimised one)")
    parser.add_argument("--python", default="/usr/bin/python3",
                        help="interpreter for the service script (Debian's: no start-up hooks)")
    parser.add_argument("--sizes", default="100000,1000000")
    parser.add_argument("--quick", action="store_true", help="fewer rounds, for a first look")
    parser.add_argument("--only", help="comma-separated parts: desktop, start, cli, logs, "
                        "powershell, channel")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)

    parts = {"desktop": desktop, "start": script_start, "cli": cli, "logs": log_sizes,
             "powershell": powershell, "channel": channel}
    chosen = args.only.split(",") if args.only else list(parts)
    table = Table()
    load_before, started = load(), time.monotonic()
    for name in chosen:
        try:
            parts[name](table, args)
        except Exception as error:  # a figure missing is reported, never fatal
            table.missing(name, f"failed: {type(error).__name__}: {error}")
    print(f"load average before: {load_before}; after: {load()}; "
          f"{time.monotonic() - started:.0f} s; {chainparts.processors()} processors;"
          f" interpreter {args.python}; build {args.build}")
    table.print()
    return 0


if __name__ == "__main__":
    sys.exit(main())
