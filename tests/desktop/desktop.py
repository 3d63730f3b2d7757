"""Helpers for driving the desktop program on a private X display.

Every case gets its own Xvfb, window manager, home directory and program process, and each is
torn down by process id when the case ends, whatever happened.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CASE_TIMEOUT_SECONDS = 120
# Seen: about 370 for the loading screen, 2,100 to 2,600 for the overview and the views.
PAINTED_COLOURS = 1000


def quiet_environment(home: str) -> dict:
    env = dict(os.environ)
    env.update(
        {
            # No session bus and no accessibility bus: nothing outlives the case.
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "NO_AT_BRIDGE": "1",
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, "config"),
            "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
            # Leaks inside system libraries (fontconfig, JavaScriptCore) are not ours.
            "LSAN_OPTIONS": "suppressions=" + os.path.join(HERE, "lsan_suppressions.txt"),
        }
    )
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def wait_until(predicate, timeout: float, interval: float = 0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def stop_process(process):
    """Ends a child politely, then firmly if it does not go within five seconds."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def on_screen(size: str):
    """Runs the decorated case on a virtual display of `size` ("WIDTHxHEIGHTxDEPTH")."""
    def mark(case):
        case.screen = size
        return case
    return mark


class DesktopCase(unittest.TestCase):
    """A test case with a virtual display (1920 x 1200 unless the case is marked `on_screen`)
    and openbox running on it."""

    program = os.environ.get("ARDENTIS_PROGRAM", "")

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="ardentis-desktop-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.env = quiet_environment(self.home)
        self.processes = []
        read_end, write_end = os.pipe()
        xvfb = self.spawn(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
             getattr(getattr(self, self._testMethodName), "screen", "1920x1200x24"),
             "-nolisten", "tcp"],
            pass_fds=(write_end,),
        )
        os.close(write_end)
        with os.fdopen(read_end) as display_number:
            number = display_number.readline().strip()
        if not number:
            self.fail(f"Xvfb did not start (exit {xvfb.poll()})")
        self.env["DISPLAY"] = ":" + number
        self.spawn(["openbox", "--sm-disable"])
        self.assertTrue(
            wait_until(lambda: self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK", check=False)
                       .find("window id") >= 0, 30),
            # Generous: on a machine busy with builds openbox has taken over ten seconds.
            "openbox did not start",
        )

    def spawn(self, argv, **kwargs):
        # Output goes to files, never to pipes nobody drains: a chatty child (the web processes
        # inherit the program's streams) would block once a pipe is full.
        index = len(self.processes)
        name = os.path.basename(argv[0])
        out = open(os.path.join(self.home, f"{index}-{name}.out"), "wb")
        err_path = os.path.join(self.home, f"{index}-{name}.err")
        err = open(err_path, "wb")
        try:
            process = subprocess.Popen(argv, env=self.env, stdout=out, stderr=err, **kwargs)
        finally:
            out.close()
            err.close()
        process.stderr_path = err_path
        self.processes.append(process)
        self.addCleanup(stop_process, process)
        return process

    @staticmethod
    def stderr_of(process) -> str:
        with open(process.stderr_path, "rb") as err:
            return err.read().decode("utf-8", errors="replace")

    def x(self, *argv, check=True) -> str:
        result = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=20)
        if check and result.returncode != 0:
            self.fail(f"{' '.join(argv)} failed: {result.stderr}")
        return result.stdout

    def start_program(self, program=None):
        return self.spawn([program or self.program])

    def main_windows(self) -> list:
        out = self.x("xdotool", "search", "--onlyvisible", "--name", "^Ardentis$", check=False)
        return out.split()

    def wait_for_window(self, count=1) -> str:
        windows = wait_until(lambda: len(self.main_windows()) >= count and self.main_windows(), 60)
        self.assertTrue(windows, "the main window did not appear")
        return windows[0]

    def inner_size(self, window: str) -> tuple:
        info = self.x("xwininfo", "-id", window)
        width = int(re.search(r"Width: (\d+)", info).group(1))
        height = int(re.search(r"Height: (\d+)", info).group(1))
        return width, height

    def close_by_window_manager(self, window: str):
        # Alt+F4 is openbox's "Close": the window gets WM_DELETE_WINDOW, as from its close button.
        # On a busy machine a key press can reach openbox before the focus it goes with, and is
        # lost; it is sent again while the window is still there, so that what a test measures
        # is the program's answer to closing, not the key's delivery.
        for _ in range(3):
            self.x("xdotool", "windowactivate", "--sync", window, check=False)
            self.x("xdotool", "key", "--clearmodifiers", "alt+F4")
            if wait_until(lambda: window not in self.main_windows(), 10):
                return

    def screenshot(self, path: str, window: str = "root"):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.x("import", "-window", window, path)

    def colours(self, path: str) -> int:
        return int(self.x("convert", path, "-format", "%k", "info:").strip())

    def painted(self, path: str) -> bool:
        """The page itself is painted, not only the loading screen: that one's spinner and line
        of text, antialiased, come to a few hundred colours; a view of the dashboard, with its
        cards and its Chinese text, to a couple of thousand."""
        return self.colours(path) > PAINTED_COLOURS

    def screenshot_when(self, path: str, window: str, condition, timeout: float = 30) -> bool:
        """Takes screenshots into `path` until `condition(path)` holds: the web view paints some
        time after its document is ready, later still in a sanitizer build."""
        def taken():
            self.screenshot(path, window)
            return condition(path)

        return bool(wait_until(taken, timeout, 0.3))

    def brightness(self, path: str) -> float:
        return float(self.x("convert", path, "-colorspace", "Gray", "-format", "%[fx:mean]",
                            "info:").strip())

    def differs(self, first: str, second: str) -> bool:
        result = subprocess.run(["compare", "-metric", "AE", first, second, "null:"],
                                capture_output=True, text=True, timeout=30)
        return float(result.stderr.split()[0]) > 0


def run_each_case_in_own_process(module_name: str, case_class,
                                 case_timeout: float = CASE_TIMEOUT_SECONDS) -> int:
    """Runs every test of `case_class` in a fresh interpreter with a time limit."""
    names = unittest.TestLoader().getTestCaseNames(case_class)
    failed = []
    for name in names:
        target = f"{module_name}.{case_class.__name__}.{name}"
        started = time.monotonic()
        try:
            result = subprocess.run(
                [sys.executable, "-m", "unittest", "-v", target],
                cwd=HERE,
                timeout=case_timeout,
            )
            ok = result.returncode == 0
        except subprocess.TimeoutExpired:
            print(f"{target}: timed out after {case_timeout} s", file=sys.stderr)
            ok = False
        elapsed = time.monotonic() - started
        print(f"{'ok  ' if ok else 'FAIL'} {name} ({elapsed:.1f} s)", flush=True)
        if not ok:
            failed.append(name)
    if failed:
        print("failed: " + ", ".join(failed), file=sys.stderr)
    return 1 if failed else 0
