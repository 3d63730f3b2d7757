"""The desktop program's window and its start-up outcomes, on a private X display.

    ARDENTIS_PROGRAM=build/dev/bin/ardentis python3 test_window.py
"""

import os
import subprocess
import sys

from desktop import (DesktopCase, on_screen, quiet_environment, run_each_case_in_own_process,
                     wait_until)


class WindowTest(DesktopCase):
    def test_main_window_has_title_size_minimum_and_icon(self):
        self.start_program()
        window = self.wait_for_window()
        self.assertEqual(self.x("xdotool", "getwindowname", window).strip(), "Ardentis")
        self.assertEqual(self.inner_size(window), (1440, 960))
        hints = self.x("xprop", "-id", window, "WM_NORMAL_HINTS")
        self.assertIn("program specified minimum size: 1200 by 760", hints)
        self.assertNotIn("maximum size", hints)
        self.assertIn("Icon (16 x 14)", self.x("xprop", "-id", window, "_NET_WM_ICON"))
        # The installed desktop entry finds its window by this class.
        self.assertIn('"com.velto.sentrel"', self.x("xprop", "-id", window, "WM_CLASS"))

    @on_screen("1366x768x24")
    def test_on_a_smaller_screen_it_opens_maximised_within_it(self):
        self.start_program()
        window = self.wait_for_window()
        self.assertTrue(
            wait_until(lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in
                       self.x("xprop", "-id", window, "_NET_WM_STATE"), 10),
            self.x("xprop", "-id", window, "_NET_WM_STATE"))
        width, height = self.inner_size(window)
        # Within the screen's width; the height cannot go below the page's minimum of 760.
        self.assertLessEqual(width, 1366)
        self.assertLess(height, 960)

    def test_window_manager_keeps_minimum_and_allows_growth(self):
        self.start_program()
        window = self.wait_for_window()
        self.x("xdotool", "windowsize", "--sync", window, "800", "500", check=False)
        width, height = self.inner_size(window)
        self.assertGreaterEqual(width, 1200)
        self.assertGreaterEqual(height, 760)
        self.x("xdotool", "windowsize", "--sync", window, "1700", "1100")
        self.assertEqual(wait_until(lambda: self.inner_size(window) == (1700, 1100) and
                                    self.inner_size(window), 5), (1700, 1100))

    def test_closing_the_window_ends_the_process_with_status_0(self):
        program = self.start_program()
        window = self.wait_for_window()
        self.close_by_window_manager(window)
        self.assertEqual(program.wait(30), 0, self.stderr_of(program))

    def test_two_starts_give_two_windows_in_two_processes(self):
        first = self.start_program()
        second = self.start_program()
        windows = wait_until(lambda: len(self.main_windows()) == 2 and self.main_windows(), 60)
        self.assertTrue(windows, "expected two main windows")
        pids = {self.x("xdotool", "getwindowpid", w).strip() for w in windows}
        self.assertEqual(pids, {str(first.pid), str(second.pid)})

    def test_without_a_display_start_up_fails_with_status_101(self):
        env = quiet_environment(self.home)
        env.pop("DISPLAY", None)
        result = subprocess.run([self.program], env=env, capture_output=True, timeout=60)
        stderr = result.stderr.decode("utf-8", errors="replace")
        self.assertEqual(result.returncode, 101, stderr)
        prefix = "运行 GTK 应用失败: "
        lines = [line for line in stderr.splitlines() if line.startswith(prefix)]
        self.assertEqual(len(lines), 1, stderr)
        self.assertGreater(len(lines[0]), len(prefix))


if __name__ == "__main__":
    if not DesktopCase.program or not os.access(DesktopCase.program, os.X_OK):
        sys.exit("set ARDENTIS_PROGRAM to the desktop program")
    sys.exit(run_each_case_in_own_process("test_window", WindowTest))
