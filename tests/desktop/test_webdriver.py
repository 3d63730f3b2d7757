"""The page in the real window, driven through WebKit's WebDriver.

    ARDENTIS_WEBDRIVER_PROGRAM=build/dev/bin/ardentis-webdriver python3 test_webdriver.py
"""

import os
import shutil
import sys

from desktop import DesktopCase, run_each_case_in_own_process, wait_until
from webdriver import Session, free_port

PROGRAM = os.environ.get("ARDENTIS_WEBDRIVER_PROGRAM", "")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
SCREENSHOTS = os.environ.get("ARDENTIS_SCREENSHOTS", os.path.join(os.getcwd(), "screenshots"))

# Settles with {ok, value} so a rejection's exact form (a plain string) can be checked.
INVOKE = """
const [name, args, done] = arguments;
window.__ARDENTIS__.invoke(name, args).then(
  (value) => done({ ok: true, value }),
  (error) => done({
    ok: false, type: typeof error, isError: error instanceof Error, value: error }));
"""


class PageTest(DesktopCase):
    def setUp(self):
        super().setUp()
        port = free_port()
        # The program looks for python_service/ only beside itself, so a copy of it (the page is
        # built in) is placed next to the fixture service.
        app = os.path.join(self.home, "app")
        os.makedirs(app)
        program = shutil.copy2(PROGRAM, app)
        shutil.copytree(os.path.join(FIXTURES, "python_service"),
                        os.path.join(app, "python_service"))
        self.spawn(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], cwd=self.home)
        self.session = Session(port, program)
        self.addCleanup(self.session.close)
        self.assertTrue(
            wait_until(lambda: self.session.execute(
                "return document.readyState === 'complete' && !!window.__ARDENTIS__"), 30),
            "the page did not load")

    def invoke(self, name, args=None):
        return self.session.execute_async(INVOKE, name, args if args is not None else {})

    def wait_for(self, css, timeout=20):
        found = wait_until(lambda: self.session.find_all(css), timeout)
        self.assertTrue(found, f"nothing matches {css}")
        return found

    def test_commands_reach_the_dispatcher_and_come_back(self):
        answer = self.invoke("inspect_state")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["terminalName"], "FIXTURE-PC")

        # Failures reach the page as plain strings, whichever side produced them.
        prefix = "invalid args `name` for command `install_security_software`: "
        rejected = [
            ("nope", {}, "Command nope not found"),
            ("Inspect_state", {}, "Command Inspect_state not found"),
            ("install_security_software", {},
             prefix + "command install_security_software missing required key name"),
            ("install_security_software", {"__bytes__": [1, 2]},
             prefix + "command install_security_software expected a value for key name"
                      " but the IPC call used a bytes payload"),
        ]
        for name, args, text in rejected:
            if "__bytes__" in args:
                answer = self.session.execute_async(
                    INVOKE.replace("invoke(name, args)", "invoke(name, new Uint8Array(args))"),
                    name, args["__bytes__"])
            else:
                answer = self.invoke(name, args)
            self.assertEqual(answer, {"ok": False, "type": "string", "isError": False,
                                      "value": text}, name)

    def test_calls_pending_across_a_reload_are_dropped_and_the_channel_still_works(self):
        # The slow call (id 1 of the first document) is still running when the page reloads.
        # The reloaded document's first call also gets id 1 and runs after it on the worker, so
        # an answer leaking across the reload would settle the wrong promise.
        # list_logs takes two seconds in the fixture service.
        self.session.execute("window.__ARDENTIS__.invoke('list_logs', {});")
        self.session.refresh()
        self.assertTrue(wait_until(lambda: self.session.execute(
            "return document.readyState === 'complete' && !!window.__ARDENTIS__"), 30))
        answer = self.invoke("inspect_state")
        self.assertTrue(answer["ok"], answer)
        self.assertEqual(answer["value"]["terminalName"], "FIXTURE-PC")

    def test_dashboard_renders_navigates_and_runs_a_task(self):
        cards = self.wait_for("article.metric-card")
        self.assertEqual(len(cards), 5)
        nav = self.session.find_all("nav.nav-list button.nav-item")
        labels = ["首页总览", "远程端口管理", "防火墙与端口管控", "安全软件安装",
                  "操作日志与报表"]
        self.assertTrue(wait_until(lambda: [self.session.text(b) for b in nav] == labels, 20),
                        [self.session.text(b) for b in nav])
        window = self.wait_for_window()
        dashboard = os.path.join(SCREENSHOTS, "dashboard.png")
        # An unpainted window is one flat colour; the dashboard has dozens.
        self.assertTrue(self.screenshot_when(dashboard, window, self.painted),
                        "the dashboard was never painted")
        self.session.click(nav[1])
        self.assertTrue(wait_until(
            lambda: "active" in self.session.attribute(nav[1], "class").split(), 5))
        self.assertNotIn("active", self.session.attribute(nav[0], "class").split())
        remote = os.path.join(SCREENSHOTS, "remote-view.png")
        self.assertTrue(self.screenshot_when(remote, window, lambda p: self.differs(p, dashboard)),
                        "the remote-port view was never painted")

        task = self.wait_for("button.primary-button")[0]
        self.session.click(task)
        overlay = self.wait_for(".action-modal-overlay", 5)
        self.assertEqual(self.session.attribute(overlay[0], "role"), "status")
        self.assertTrue(self.session.find_all(".action-modal-overlay .action-modal"))
        # The dialog's overlay dims the whole window. The screenshot is for people to look at;
        # on a heavily loaded machine the web view may not paint within the dialog's ten seconds,
        # so only the document's state above decides the case.
        dialog = os.path.join(SCREENSHOTS, "progress-dialog.png")
        before = self.brightness(remote)

        def dimmed(path):
            return self.brightness(path) < before - 0.05

        if not self.screenshot_when(dialog, window, dimmed, 9):
            print("note: the progress dialog was not painted in time for its screenshot",
                  file=sys.stderr)

if __name__ == "__main__":
    if not PROGRAM or not os.access(PROGRAM, os.X_OK):
        sys.exit("set ARDENTIS_WEBDRIVER_PROGRAM to the test build of the desktop program")
    sys.exit(run_each_case_in_own_process("test_webdriver", PageTest))
