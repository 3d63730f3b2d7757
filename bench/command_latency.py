"""What the command channel and the dispatcher add to a task: the time from a click on a task
button to its command's answer in the page, minus the service script's own run time.
Prints figures; never fails on them.

The test build of the program (ardentis-webdriver) runs the real service script with a fresh
data directory on a virtual display. The interpreter on its PATH is a small timer (timed_exec) that runs the real one and
records how long it ran, from its start to its exit, for every command.

Each round reloads the page, clicks one of the five task buttons and reads two page times: the
click (a capturing listener) and the answer (the page's performance entry of the command). The
round's figure is that span minus the script's recorded time. A second figure calls the same
command straight through the channel from a fresh page, without the progress dialog that the
click puts on screen, so the page's own drawing can be told apart from the channel.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
from desktop import stop_process  # noqa: E402
from webdriver import Session, free_port  # noqa: E402

# view, panel heading, command, extra argument
TASKS = [
    ("远程端口管理", "远程端口检测与整改", "fix_remote_port", None),
    ("防火墙与端口管控", "防火墙管理", "enable_firewall", None),
    ("防火墙与端口管控", "危险端口封禁", "block_dangerous_ports", None),
    ("安全软件安装", "火绒安全软件", "install_security_software", "huorong"),
    ("安全软件安装", "360 安全卫士", "install_security_software", "360"),
]

READY = "return !!document.querySelector('.metric-card');"

SHOW_AND_ARM = """
const [view, heading] = arguments;
[...document.querySelectorAll("nav.nav-list button")].find((b) => b.textContent === view).click();
window.__clickedAt = undefined;
document.addEventListener("click", () => {
  window.__clickedAt ??= performance.now();
}, { capture: true });
for (const panel of document.querySelectorAll("article.panel")) {
  if (panel.querySelector("h2")?.textContent === heading) {
    return panel.querySelector("button.primary-button");
  }
}
return null;
"""

# The click-to-answer span, and the click and the answer by the wall clock.
ANSWERED = """
const [name] = arguments;
const entry = performance.getEntriesByName("ardentis:" + name, "measure").at(-1);
if (!entry || window.__clickedAt === undefined) return null;
const answeredAt = entry.startTime + entry.duration;
return [answeredAt - window.__clickedAt, performance.timeOrigin + window.__clickedAt,
        performance.timeOrigin + answeredAt];
"""

INVOKE = """
const [name, args, done] = arguments;
const started = performance.now();
window.__ARDENTIS__.invoke(name, args).then(
  () => done(performance.now() - started), (error) => done("failed: " + error));
"""


def wait_for(predicate, timeout, interval=0.002):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value is not None and value is not False:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("gave up waiting")
        time.sleep(interval)


def measure(session, times_file, rounds):
    def script_run():
        """The last run's own time, start and end (wall clock), in milliseconds."""
        with open(times_file) as recorded:
            return [float(field) for field in recorded.read().splitlines()[-1].split()]

    def fresh_page():
        session.refresh()
        wait_for(lambda: session.execute(READY), 30, 0.05)

    rows = []
    for round_number in range(rounds + 1):
        view, heading, command, extra = TASKS[round_number % len(TASKS)]
        fresh_page()
        button = session.execute(SHOW_AND_ARM, view, heading)
        session.click(next(iter(button.values())))
        click_ms, clicked_at, answered_at = wait_for(lambda: session.execute(ANSWERED, command), 60)
        click_script_ms, script_start, script_end = script_run()

        fresh_page()
        invoke_ms = session.execute_async(INVOKE, command, {"name": extra} if extra else {})
        if isinstance(invoke_ms, str):
            raise RuntimeError(f"{command} {invoke_ms}")
        invoke_script_ms = script_run()[0]
        # The first round warms the interpreter's and the web process's caches.
        if round_number:
            rows.append((command, click_ms, click_script_ms, invoke_ms, invoke_script_ms,
                         script_start - clicked_at, answered_at - script_end))
    return rows


def report(rows):
    print(f"{'command':<27}{'click→answer':>13}{'script':>8}{'added':>7}"
          f"{'invoke→answer':>15}{'script':>8}{'added':>7}   (ms)")
    for command, click_ms, click_script_ms, invoke_ms, invoke_script_ms, *_ in rows:
        print(f"{command:<27}{click_ms:>13.1f}{click_script_ms:>8.1f}"
              f"{click_ms - click_script_ms:>7.1f}{invoke_ms:>15.1f}{invoke_script_ms:>8.1f}"
              f"{invoke_ms - invoke_script_ms:>7.1f}")
    median = statistics.median
    print(f"rounds: {len(rows)}")
    for label, total, script in (("click→answer", 1, 2), ("invoke→answer", 3, 4)):
        added = [r[total] - r[script] for r in rows]
        print(f"{label}: median {median(r[total] for r in rows):.1f} ms, script "
              f"{median(r[script] for r in rows):.1f} ms; added by channel and dispatcher: "
              f"median {median(added):.1f} ms (min {min(added):.1f}, max {max(added):.1f})")
    # Wall clocks of two processes: good to a millisecond or so.
    print(f"of the click's added time: click → script start median "
          f"{median(r[5] for r in rows):.1f} ms, script end → answer in the page median "
          f"{median(r[6] for r in rows):.1f} ms")

def run(program, timer, python, rounds):
    """One row per round: (command, click ms, its script ms, invoke ms, its script ms, click to
    script start ms, script end to answer ms)."""
    home = tempfile.mkdtemp(prefix="ardentis-latency-")
    processes = []
    try:
        times_file = os.path.join(home, "script-times")
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir)
        os.symlink(os.path.abspath(timer), os.path.join(bin_dir, "python"))
        env = dict(os.environ)
        env.update({
            "HOME": home,
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "NO_AT_BRIDGE": "1",
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
            "ARDENTIS_DATA_DIR": os.path.join(home, "data"),
            "ARDENTIS_BENCH_PYTHON": python,
            "ARDENTIS_BENCH_TIMES": times_file,
            "PATH": bin_dir + os.pathsep + os.environ.get("PATH", ""),
        })
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)

        read_end, write_end = os.pipe()
        processes.append(subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1920x1200x24",
             "-nolisten", "tcp"],
            env=env, pass_fds=(write_end,), stderr=subprocess.DEVNULL))
        os.close(write_end)
        with os.fdopen(read_end) as display:
            env["DISPLAY"] = ":" + display.readline().strip()
        port = free_port()
        # The program runs the python_service beside itself.
        processes.append(subprocess.Popen(
            ["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], env=env, cwd=home,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        session = Session(port, os.path.abspath(program))
        try:
            rows = measure(session, times_file, rounds)
        finally:
            session.close()
    finally:
        for process in reversed(processes):
            stop_process(process)
        shutil.rmtree(home, ignore_errors=True)
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True, help="test build of the desktop program (ardentis-webdriver)")
    parser.add_argument("--timer", required=True, help="the timed_exec benchmark helper")
    parser.add_argument("--python", default="/usr/bin/python3")
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()

    rows = run(args.program, args.timer, args.python, args.rounds)
    report(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
