"""The README's first command on a clean tree: `bash tools/start.sh` builds and starts the
program, and the window shows the dashboard, not the failure screen.

    ARDENTIS_SOURCE_DIR=. ARDENTIS_START_WORK=build/dev python3 test_start.py

The tree is the repository's files as git lists them (committed or not, never ignored ones),
copied afresh; only the page's npm packages are linked in from this tree rather than fetched
again. The build takes a few minutes.
"""

import os
import shutil
import subprocess
import sys
import tempfile

from desktop import DesktopCase, run_each_case_in_own_process, wait_until

SOURCE = os.environ.get("ARDENTIS_SOURCE_DIR", "")
WORK = os.environ.get("ARDENTIS_START_WORK", tempfile.gettempdir())
SCREENSHOTS = os.environ.get("ARDENTIS_SCREENSHOTS", os.path.join(WORK, "screenshots"))
# The brand colour of the active navigation item's bar (styles.css, --brand-primary): only the
# dashboard's sidebar has it in the window's left 280 pixels.
ACTIVE_BAR = "#2563eb"
BUILD_SECONDS = 900


def clean_tree(source: str, destination: str):
    listed = subprocess.run(
        ["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        check=True, capture_output=True).stdout.decode("utf-8").split("\0")
    for relative in filter(None, listed):
        origin = os.path.join(source, relative)
        if not os.path.isfile(origin):
            continue  # removed in the working tree, not yet in the index
        target = os.path.join(destination, relative)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(origin, target, follow_symlinks=False)
    modules = os.path.join(source, "ui", "node_modules")
    if os.path.isdir(modules):
        # Hard links: the same packages npm ci would install from the same lock file.
        subprocess.run(["cp", "-al", modules, os.path.join(destination, "ui", "node_modules")],
                       check=True)


class StartTest(DesktopCase):
    def active_bar_pixels(self, path: str) -> int:
        out = self.x("convert", path, "-crop", "280x700+0+0", "+repage", "-fill", "black",
                     "+opaque", ACTIVE_BAR, "-fill", "white", "-opaque", ACTIVE_BAR,
                     "-format", "%[fx:round(mean*w*h)]", "info:")
        return int(out.strip())

    def test_start_builds_and_shows_the_dashboard(self):
        tree = tempfile.mkdtemp(prefix="ardentis-start-", dir=WORK)
        self.addCleanup(shutil.rmtree, tree, True)
        clean_tree(SOURCE, tree)
        data = os.path.join(self.home, "data-dir")
        self.env["ARDENTIS_DATA_DIR"] = data
        # A shared machine: the build takes a few cores, not all.
        self.env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        start = self.spawn(["bash", os.path.join(tree, "tools", "start.sh")], cwd=tree)

        windows = wait_until(lambda: start.poll() is not None or self.main_windows(),
                             BUILD_SECONDS, 1)
        with open(os.path.join(tree, "build", "start.log"), "rb") as log:
            details = log.read().decode("utf-8", "replace")
        self.assertTrue(windows and start.poll() is None,
                        f"no window (start.sh: {start.poll()})\n{self.stderr_of(start)}\n{details[-4000:]}")
        window = windows[0]
        # exec: the program is the process start.sh began as.
        self.assertEqual(self.x("xdotool", "getwindowpid", window).strip(), str(start.pid))

        path = os.path.join(SCREENSHOTS, "start-dashboard.png")
        self.assertTrue(self.screenshot_when(path, window, lambda p: self.active_bar_pixels(p) > 50,
                                             60),
                        f"the window shows no dashboard; see {path}")
        # The service script beside the program answered: the simulated endpoint has its store.
        self.assertTrue(os.listdir(data), "the service script did not run")

        # One line per step on the terminal; the rest in the log.
        with open(os.path.join(self.home, f"{self.processes.index(start)}-bash.out")) as out:
            lines = out.read().splitlines()
        self.assertTrue(all(line.startswith("start: ") for line in lines), lines)
        self.assertEqual(len(lines), 3, lines)
        # Only the Linux program's needs: nothing of the Windows build was fetched.
        self.assertFalse(os.path.exists(os.path.join(tree, "build", "deps")))
        for absent in ("dotnet", "apt-get source", "PowerShell"):
            self.assertNotIn(absent, details)


if __name__ == "__main__":
    if not SOURCE:
        sys.exit("set ARDENTIS_SOURCE_DIR to the repository")
    sys.exit(run_each_case_in_own_process("test_start", StartTest, BUILD_SECONDS + 120))
