"""The service script's own start: `inspect_state` against a bare interpreter, side by side.

    python3 bench/service_start.py [--python /usr/bin/python3] [--rounds 40] [--script main.py]

Both are started the way the desktop program starts them (no shell, output to a pipe) in
alternation, so a busy machine slows both alike; prints the medians and their ratio. The script
gets the interpreter options the runner gives it, read from src/runner/runner.hpp; the floor is
the interpreter as anyone starts it, with nothing but `-c pass`. The data directory is prepared
once before the rounds, and the script's byte code compiled first, as the Linux installation
does (the script itself never writes byte code into its own folder).
"""

import argparse
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "python_service", "main.py")
RUNNER_HEADER = os.path.join(ROOT, "src", "runner", "runner.hpp")


def runner_flags():
    """The options the runner starts the interpreter with, before the script's path."""
    with open(RUNNER_HEADER, encoding="utf-8") as header:
        found = re.search(r"kInterpreterOptions\s*=\s*\{([^}]*)\}", header.read())
    if found is None:
        raise SystemExit("no kInterpreterOptions in " + RUNNER_HEADER)
    return re.findall(r'"([^"]*)"', found.group(1))


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(command, env):
    """Wall time and the child's processor time (less swayed by other work on the machine)."""
    cpu, started = children_cpu(), time.perf_counter()
    subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return time.perf_counter() - started, children_cpu() - cpu


def measure(python, rounds=40, script=SCRIPT):
    """[(wall, cpu)] of `python -c pass` and of `main.py inspect_state`, in alternation."""
    with tempfile.TemporaryDirectory(prefix="ardentis-bench-") as data_dir:
        env = dict(os.environ, ARDENTIS_DATA_DIR=data_dir, ARDENTIS_TIME_LIMIT_MS="900000")
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        bare = [python, "-c", "pass"]
        service = [python, *runner_flags(), script, "inspect_state"]
        subprocess.run(
            [python, "-m", "compileall", "-q", os.path.dirname(os.path.abspath(script))],
            check=True)
        for _ in range(3):
            timed(service, env)
            timed(bare, env)
        floor, inspect = [], []
        for _ in range(rounds):
            floor.append(timed(bare, env))
            inspect.append(timed(service, env))
    return floor, inspect


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--script", default=SCRIPT, help="main.py to measure (another version, say)")
    args = parser.parse_args()
    floor, inspect = measure(args.python, args.rounds, args.script)

    def figures(samples):
        ms = sorted(s * 1000 for s in samples)
        return statistics.median(ms), ms[len(ms) // 10], ms[-1 - len(ms) // 10]

    print(f"interpreter: {args.python} ({args.rounds} rounds each, alternating)")
    print(f"floor:   {args.python} -c pass")
    print(f"service: {args.python} {' '.join(runner_flags())} {args.script} inspect_state")
    for kind, index in (("wall", 0), ("cpu", 1)):
        for name, samples in (("python -c pass", floor), ("main.py inspect_state", inspect)):
            median, low, high = figures([sample[index] for sample in samples])
            print(f"{kind:4} {name:24} median {median:7.1f} ms   (p10 {low:6.1f}, p90 {high:6.1f})")
        ratio = statistics.median(s[index] for s in inspect) / statistics.median(
            s[index] for s in floor)
        print(f"{kind:4} ratio inspect_state / bare: {ratio:.2f} (target at most 1.25)")


if __name__ == "__main__":
    main()
