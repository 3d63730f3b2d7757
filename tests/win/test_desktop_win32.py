"""ardentis.exe under Wine on a private X display.

Each case copies the program into a folder of its own beside a WebView2Loader.dll (the SDK's
genuine loader, or the stand-in runtime built for these tests), the python.exe stand-in and a
fixture python_service. The stand-in runtime plays the scenario the case gives it and records
what it saw, one JSON object a line. Paths come from the environment (see
tests/win/CMakeLists.txt).
"""

import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from desktop import stop_process, wait_until  # noqa: E402

ENV = os.environ
ORIGIN = "http://ardentis.localhost/"
PAGE_DIST = ENV.get("ARDENTIS_PAGE_DIST", "")
WINE = "/usr/lib/wine/wine64"

# The same fixed state as the fixture service script of the other desktop tests.
_FIXTURE = importlib.util.spec_from_file_location(
    "fixture_service",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "python_service",
                 "main.py"))
_fixture_service = importlib.util.module_from_spec(_FIXTURE)
_FIXTURE.loader.exec_module(_fixture_service)
STATE = _fixture_service.STATE
# What the python.exe stand-in answers for each command (see tests/win/python_standin.cpp).
SERVICE = {
    "inspect_state": {"stdout": json.dumps(STATE, ensure_ascii=False), "exit": 0},
    "enable_firewall": {"stdout": "", "stderr": "防火墙服务不可用", "exit": 1},
    # A remediation under way for a while, then done.
    "block_dangerous_ports": {"stdout": json.dumps(STATE, ensure_ascii=False), "exit": 0,
                              "sleepMs": 6000},
    # A read that takes a moment: long enough to be in flight when something happens.
    "list_logs": {"stdout": "[]", "exit": 0, "sleepMs": 1500},
}
PREFIX = "运行 WebView2 应用失败: "
NO_RUNTIME = PREFIX + "未找到 Microsoft Edge WebView2 Runtime"

DISPLAY = {}


def start_display(screen: str):
    """An X display of the given size with a window manager, as a desktop session would be."""
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen + "x24", "-nolisten",
         "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as display_number:
        number = display_number.readline().strip()
    DISPLAY["xvfb"] = xvfb
    if not number:
        raise RuntimeError(f"Xvfb did not start (exit {xvfb.poll()})")
    DISPLAY["env"] = dict(ENV, DISPLAY=":" + number)
    DISPLAY["openbox"] = subprocess.Popen(
        ["openbox", "--sm-disable"], env=DISPLAY["env"], stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    if not wait_until(lambda: "window id" in x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"),
                      30):
        raise RuntimeError("openbox did not start")


def stop_display():
    end_wine_session()
    for name in ("openbox", "xvfb"):
        if name in DISPLAY:
            stop_process(DISPLAY.pop(name))


def setUpModule():
    """One display for every case but those of a small screen, which bring their own."""
    start_display("1920x1200")
    subprocess.run([ENV["ARDENTIS_PREPARE_WINEPREFIX"], ENV["ARDENTIS_WINEPREFIX"]], check=True)
    end_wine_session()


def end_wine_session():
    """Waits for the prefix's Wine session, if one is running, to end by itself.

    Wine's desktop process belongs to the session and takes the display (and so the screen
    size, which bounds every window's size) of the program that started the session. A session
    left by the headless tests has no display at all, so each module starts and ends its own.
    """
    subprocess.run(["/usr/lib/wine/wineserver", "-w"], timeout=120,
                   env=dict(ENV, WINEPREFIX=ENV["ARDENTIS_WINEPREFIX"]))


def tearDownModule():
    stop_display()


def x(*argv) -> str:
    result = subprocess.run(argv, env=DISPLAY["env"], capture_output=True, text=True, timeout=20)
    return result.stdout


def wine_environment() -> dict:
    env = dict(DISPLAY["env"])
    env.update({
        "WINEPREFIX": ENV["ARDENTIS_WINEPREFIX"],
        "WINEDEBUG": "-all",
        "WINEDLLOVERRIDES": "mscoree,mshtml=",
    })
    return env


def windows_path(path: str) -> str:
    # Wine maps the Unix root to drive Z:.
    return "Z:" + path.replace("/", "\\")


class ProgramCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="ardentis-win32-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        shutil.copy(ENV["ARDENTIS_EXE"], os.path.join(self.folder, "ardentis.exe"))
        shutil.copy(ENV["ARDENTIS_PYTHON_STANDIN"], os.path.join(self.folder, "python.exe"))
        os.mkdir(os.path.join(self.folder, "python_service"))
        with open(os.path.join(self.folder, "python_service", "main.py"), "w",
                  encoding="utf-8") as script:
            json.dump(SERVICE, script, ensure_ascii=False)
        self.record = os.path.join(self.folder, "record.jsonl")

    def install_loader(self, loader: str):
        shutil.copy(loader, os.path.join(self.folder, "WebView2Loader.dll"))

    def start(self, steps=None, name="scenario", detached=False, environment=None, **options):
        """Starts the program with a scenario. `detached`: as from the Start menu, with no
        console and no standard handles (through the shell's `start`)."""
        scenario = os.path.join(self.folder, name + ".json")
        record = self.record if name == "scenario" else os.path.join(self.folder, name + ".jsonl")
        with open(scenario, "w", encoding="utf-8") as out:
            json.dump(dict(options, record=windows_path(record), steps=steps or []), out)
        env = wine_environment()
        env.update(environment or {})
        env["ARDENTIS_WEBVIEW2_SCENARIO"] = windows_path(scenario)
        self.stderr_path = os.path.join(self.folder, "stderr")
        program = os.path.join(self.folder, "ardentis.exe")
        argv = ([WINE, "start", "/wait", "/unix", program] if detached else [WINE, program])
        with open(self.stderr_path, "wb") as err:
            process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.DEVNULL, stderr=err, cwd=self.folder)
        self.addCleanup(stop_process, process)
        return process

    def stderr(self) -> str:
        with open(self.stderr_path, "rb") as err:
            return err.read().decode("utf-8", errors="replace")

    def events(self, kind=None, record=None) -> list:
        record = record or self.record
        if not os.path.exists(record):
            return []
        with open(record, encoding="utf-8") as lines:
            seen = [json.loads(line) for line in lines if line.strip()]
        return [event for event in seen if kind is None or event["event"] == kind]

    def wait_for_event(self, kind, timeout=60):
        found = wait_until(lambda: self.events(kind), timeout)
        self.assertTrue(found, f"no {kind} event; saw {self.events()}\n{self.stderr()}")
        return found

    def main_window(self) -> str:
        found = wait_until(lambda: x("xdotool", "search", "--onlyvisible", "--name",
                                     "^Ardentis$").split(), 60)
        self.assertTrue(found, "the main window did not appear")
        return found[0]

    def inner_size(self, window: str) -> tuple:
        info = x("xwininfo", "-id", window)
        return (int(re.search(r"Width: (\d+)", info).group(1)),
                int(re.search(r"Height: (\d+)", info).group(1)))


class GenuineLoaderTest(ProgramCase):
    def test_without_a_runtime_start_up_fails_with_status_101_and_one_line(self):
        self.install_loader(ENV["ARDENTIS_GENUINE_LOADER"])
        program = self.start()
        self.assertEqual(program.wait(120), 101, self.stderr())
        lines = self.stderr().splitlines()
        self.assertEqual(len(lines), 1, self.stderr())
        # Asked first, the loader says there is no runtime, and the line says so plainly.
        self.assertTrue(lines[0].startswith(NO_RUNTIME), lines[0])
        self.assertRegex(lines[0], r"\(0x[0-9A-F]{8}\)$")
        # A missing runtime is not mended by starting without elevation: no such hint.
        self.assertNotIn("以管理员身份运行", lines[0])
        self.assertFalse(x("xdotool", "search", "--name", "^Ardentis$").split(),
                         "a window was opened before the runtime was found")

    def test_without_a_loader_start_up_fails_with_status_101(self):
        program = self.start()
        self.assertEqual(program.wait(120), 101, self.stderr())
        lines = self.stderr().splitlines()
        self.assertEqual(len(lines), 1, self.stderr())
        prefix = "运行 WebView2 应用失败: 无法加载 WebView2Loader.dll: "
        self.assertTrue(lines[0].startswith(prefix), lines[0])


def page_files() -> dict:
    files = {}
    for folder, _, names in os.walk(PAGE_DIST):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as file:
                files["/" + os.path.relpath(path, PAGE_DIST).replace(os.sep, "/")] = file.read()
    return files


class StandinRuntimeTest(ProgramCase):
    def setUp(self):
        super().setUp()
        self.install_loader(ENV["ARDENTIS_STANDIN_LOADER"])

    def run_scenario(self, steps) -> list:
        program = self.start(steps + [{"close": True}])
        self.assertEqual(program.wait(120), 0, f"{self.stderr()}\n{self.events()}")
        self.assertTrue(self.events("steps done"), self.events())
        return self.events()

    def test_start_up_sets_the_web_view_up_and_opens_the_page(self):
        events = self.run_scenario([])
        created = self.events("CreateCoreWebView2EnvironmentWithOptions")[0]
        self.assertTrue(created["userDataFolder"].endswith("\\com.velto.sentrel"), created)
        self.assertIn("\\AppData\\Local\\", created["userDataFolder"])
        controller = self.events("CreateCoreWebView2Controller")[0]
        self.assertEqual(controller["title"], "Ardentis")
        self.assertTrue(controller["apartment"], "COM is not single-threaded on the UI thread")
        self.assertEqual(
            (controller["clientWidth"], controller["clientHeight"], controller["dpi"]),
            (1440, 960, 96))
        settings = {e["name"]: e["value"] for e in self.events("setting")}
        self.assertEqual(settings.get("IsZoomControlEnabled"), False)
        self.assertNotIn("AreDevToolsEnabled", settings)
        self.assertEqual(self.events("AddWebResourceRequestedFilter")[0]["uri"], ORIGIN + "*")
        script = self.events("AddScriptToExecuteOnDocumentCreated")[0]["script"]
        self.assertIn("window.chrome.webview.postMessage", script)
        self.assertEqual([e["uri"] for e in self.events("Navigate")], [ORIGIN + "index.html"])
        bounds = self.events("put_Bounds")
        self.assertTrue(bounds and (bounds[-1]["width"], bounds[-1]["height"]) == (1440, 960),
                        bounds)
        self.assertTrue(self.events("Controller.Close"))
        self.assertIn({"event": "NavigationStarting", "uri": ORIGIN + "index.html",
                       "cancelled": False}, events)

    def test_an_elevated_window_drops_the_webview2_variables_before_the_runtime_reads_them(self):
        # Wine runs every program elevated, as "以管理员身份运行" would.
        program = self.start([{"close": True}], environment={
            "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS": "--remote-debugging-port=9222",
            "webview2_browser_executable_folder": r"C:\planted",
            "WEBVIEW2_USER_DATA_FOLDER": r"C:\planted\data",
        })
        self.assertEqual(program.wait(120), 0, f"{self.stderr()}\n{self.events()}")
        created = self.events("CreateCoreWebView2EnvironmentWithOptions")
        self.assertEqual([event["webview2Variables"] for event in created], [[]], created)

    def test_an_elevated_window_that_cannot_make_its_web_view_says_to_start_it_plainly(self):
        # E_ACCESSDENIED, as when the runtime cannot use the profile of the account elevated to.
        program = self.start(environmentResult=-2147024891)
        self.assertEqual(program.wait(120), 101, self.stderr())
        lines = self.stderr().splitlines()
        self.assertEqual(len(lines), 1, self.stderr())
        self.assertTrue(lines[0].startswith("运行 WebView2 应用失败: "), lines[0])
        self.assertIn("请不要使用“以管理员身份运行”，直接启动 Ardentis", lines[0])
        self.assertTrue(lines[0].endswith("(0x80070005)"), lines[0])

    def test_the_origin_answers_from_the_embedded_page(self):
        files = page_files()
        script_key = next(key for key in files if key.endswith(".js"))
        style_key = next(key for key in files if key.endswith(".css"))
        html = files["/index.html"]
        cases = [
            # (request, served file, media type)
            (ORIGIN, html, "text/html"),
            (ORIGIN + "index.html", html, "text/html"),
            (ORIGIN + "index", html, "text/html"),
            (ORIGIN + "index%2Ehtml", html, "text/html"),
            (ORIGIN + script_key[1:], files[script_key], "text/javascript"),
            (ORIGIN + script_key[1:] + "/", files[script_key], "text/javascript"),
            (ORIGIN + script_key[1:] + "?v=1", files[script_key], "text/javascript"),
            (ORIGIN + style_key[1:], files[style_key], "text/css"),
            (ORIGIN + script_key[1:].upper(), html, "text/html"),
            (ORIGIN + "assets", html, "text/html"),
            (ORIGIN + "missing.png", html, "text/html"),
        ]
        self.run_scenario([{"request": request} for request, _, _ in cases] +
                          [{"request": "http://example.com/"}])
        answered = {e["uri"]: e for e in self.events("request")}
        for request, body, media_type in cases:
            with self.subTest(request=request):
                response = answered[request]["response"]
                self.assertEqual((response["status"], response["headers"]),
                                 (200, "Content-Type: " + media_type))
                self.assertEqual(bytes.fromhex(response["body"]), body)
        self.assertFalse(answered["http://example.com/"]["filtered"])

    def test_commands_reach_the_dispatcher_and_answer_as_json(self):
        calls = [
            {"id": 1, "name": "inspect_state", "args": {}},
            {"id": 2, "name": "nope", "args": {}},
            {"id": 3, "name": "install_security_software", "args": {}},
            {"id": 4, "name": "enable_firewall", "args": {}},
        ]
        self.run_scenario([{"message": json.dumps(call)} for call in calls] +
                          [{"waitPosted": len(calls)}, {"sleep": 300}])
        posted = [json.loads(e["json"]) for e in self.events("PostWebMessageAsJson")]
        self.assertEqual([p["id"] for p in posted], [1, 2, 3, 4], "answers out of order")
        state = posted[0]
        self.assertTrue(state["resolved"], state)
        self.assertEqual(json.loads(state["payload"])["terminalName"], STATE["terminalName"])
        self.assertEqual(posted[1], {"id": 2, "resolved": False,
                                     "payload": "Command nope not found"})
        self.assertFalse(posted[2]["resolved"])
        self.assertTrue(posted[2]["payload"].startswith(
            "invalid args `name` for command `install_security_software`: "), posted[2])
        self.assertFalse(posted[3]["resolved"])
        self.assertIn("防火墙服务不可用", posted[3]["payload"])

    def test_answers_for_a_reloaded_page_are_dropped(self):
        self.run_scenario([
            {"message": json.dumps({"id": 1, "name": "inspect_state", "args": {}})},
            {"navigate": ORIGIN + "index.html"},
            {"message": json.dumps({"id": 1, "name": "nope", "args": {}})},
            {"waitPosted": 1},
            {"sleep": 1500},
        ])
        posted = [json.loads(e["json"]) for e in self.events("PostWebMessageAsJson")]
        self.assertEqual(posted, [{"id": 1, "resolved": False,
                                   "payload": "Command nope not found"}])

    def test_only_the_application_origin_is_shown(self):
        self.run_scenario([
            {"navigate": "https://example.com/"},
            {"navigate": "file:///C:/Windows/win.ini"},
            {"newWindow": "https://example.com/"},
            {"navigate": ORIGIN + "index.html"},
            # A message from a page that is not ours is not a command.
            {"message": json.dumps({"id": 1, "name": "inspect_state"}),
             "source": "https://example.com/"},
            {"sleep": 1000},
        ])
        starts = {e["uri"]: e["cancelled"] for e in self.events("NavigationStarting")}
        self.assertEqual(starts, {ORIGIN + "index.html": False, "https://example.com/": True,
                                  "file:///C:/Windows/win.ini": True})
        refused = self.events("NewWindowRequested")[0]
        self.assertEqual((refused["handled"], refused["newWindow"]), (True, False))
        self.assertEqual(self.events("PostWebMessageAsJson"), [])


    def test_request_filter_takes_every_source_where_the_runtime_knows_them(self):
        cases = [
            # (the web view has ICoreWebView2_22, the call made)
            (True, {"event": "AddWebResourceRequestedFilterWithRequestSourceKinds",
                    "uri": ORIGIN + "*", "context": 0, "sourceKinds": 0xFFFFFFFF}),
            (False, {"event": "AddWebResourceRequestedFilter", "uri": ORIGIN + "*",
                     "context": 0}),
        ]
        for newer, call in cases:
            with self.subTest(webView22=newer):
                if os.path.exists(self.record):
                    os.remove(self.record)
                program = self.start([{"request": ORIGIN + "index.html"}, {"close": True}],
                                     webView22=newer)
                self.assertEqual(program.wait(120), 0, self.stderr())
                filters = [e for e in self.events() if e["event"].startswith("AddWebResource")]
                self.assertEqual(filters, [call])
                [request] = self.events("request")
                self.assertEqual(request["response"]["status"], 200)

    def test_a_missing_runtime_is_named_before_anything_is_made(self):
        program = self.start(runtime=False)
        self.assertEqual(program.wait(120), 101, self.stderr())
        lines = self.stderr().splitlines()
        self.assertEqual(len(lines), 1, self.stderr())
        self.assertTrue(lines[0].startswith(NO_RUNTIME), lines[0])
        self.assertTrue(lines[0].endswith("(0x80070002)"), lines[0])
        self.assertEqual([e["event"] for e in self.events()],
                         ["GetAvailableCoreWebView2BrowserVersionString"])
        self.assertIsNone(self.events()[0]["browserFolder"])

    def test_a_failed_process_of_the_web_view(self):
        slow = {"message": json.dumps({"id": 7, "name": "list_logs", "args": {}})}
        after = {"message": json.dumps({"id": 8, "name": "nope", "args": {}})}
        cases = [
            # (kind, the steps after the failure, what the program did)
            # The browser process exited: the controller closed, a new environment, controller
            # and page; the call in flight is dropped, a call of the new page is answered.
            (0, [{"waitNavigated": 2}],
             ["Controller.Close", "CreateCoreWebView2EnvironmentWithOptions",
              "CreateCoreWebView2Controller", "Navigate"]),
            # The renderer exited: the page is loaded again.
            (1, [], ["Reload"]),
            # The renderer hangs: the user is asked, and says reload.
            (2, [{"sleep": 500}, {"dialog": "yes"}], ["dialog", "Reload"]),
        ]
        for kind, answer, done in cases:
            with self.subTest(kind=kind):
                if os.path.exists(self.record):
                    os.remove(self.record)
                self.run_scenario([slow, {"sleep": 200}, {"processFailed": kind}] + answer +
                                  [{"sleep": 500}, after, {"waitPosted": 1}, {"sleep": 2500}])
                names = [e["event"] for e in self.events()]
                since = names[names.index("processFailed") + 1:]
                seen = [name for name in since if name in done]
                self.assertEqual(seen[:len(done)], done, names)
                posted = [json.loads(e["json"]) for e in self.events("PostWebMessageAsJson")]
                self.assertEqual([p["id"] for p in posted], [8], posted)
                if kind == 0:
                    # Answered on the new web view.
                    self.assertEqual(self.events("PostWebMessageAsJson")[0]["view"], 2)
                if kind == 2:
                    self.assertIn("没有响应", self.events("dialog")[0]["text"])

    def test_closing_while_a_remediation_runs_asks_and_then_closes_the_web_view_first(self):
        program = self.start([
            {"message": json.dumps({"id": 1, "name": "block_dangerous_ports", "args": {}})},
            {"sleep": 500},
            {"close": True}, {"sleep": 500}, {"dialog": "no"},
            {"sleep": 300},
            {"close": True}, {"sleep": 500}, {"dialog": "yes"},
        ])
        self.wait_for_event("Controller.Close", 60)
        dialogs = self.events("dialog")
        self.assertEqual([d["answer"] for d in dialogs], ["no", "yes"], self.events())
        self.assertIn("整改正在进行", dialogs[0]["text"])
        # The web view went with the window, while the remediation still runs; the program
        # ends once it is done.
        self.assertIsNone(program.poll())
        self.assertEqual(program.wait(60), 0, self.stderr())
        self.assertEqual(self.events("PostWebMessageAsJson"), [])

    def test_killing_the_program_ends_the_script_it_runs(self):
        with open(os.path.join(self.folder, "python_service", "main.py"), "w",
                  encoding="utf-8") as script:
            json.dump({"block_dangerous_ports": {"stdout": "{}", "sleepMs": 120000}}, script)
        pid_file = os.path.join(self.folder, "script.pid")
        program = self.start(
            [{"message": json.dumps({"id": 1, "name": "block_dangerous_ports", "args": {}})}],
            environment={"ARDENTIS_STANDIN_PIDFILE": windows_path(pid_file)})
        self.assertTrue(wait_until(lambda: os.path.exists(pid_file) and
                                   os.path.getsize(pid_file) > 0, 60), self.events())
        self.assertTrue(self.scripts_running(), "the script is not seen running")
        # As Task Manager's "End task" would.
        ours = str(self.events("CreateCoreWebView2EnvironmentWithOptions")[0]["pid"])
        subprocess.run([WINE, "taskkill", "/f", "/pid", ours], env=wine_environment(),
                       capture_output=True, timeout=60)
        program.wait(60)
        self.assertTrue(wait_until(lambda: not self.scripts_running(), 20),
                        "the script outlived the killed program")

    def scripts_running(self) -> list:
        """The Unix processes of the python.exe beside this case's program (Wine's tasklist
        lists nothing)."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    argv = cmdline.read().decode("utf-8", "replace")
            except OSError:
                continue
            if "python.exe" in argv and os.path.basename(self.folder) in argv:
                found.append(pid)
        return found

    def test_closing_with_only_a_read_running_asks_nothing(self):
        program = self.start([
            {"message": json.dumps({"id": 1, "name": "list_logs", "args": {}})},
            {"sleep": 300}, {"close": True}, {"sleep": 300}, {"dialog": "yes"}])
        self.assertEqual(program.wait(60), 0, self.stderr())
        self.assertEqual(self.events("dialog"), [])

    def test_a_second_start_shows_the_first_window(self):
        first = self.start([{"sleep": 60000}])
        window = self.main_window()
        x("xdotool", "windowminimize", "--sync", window)
        second = self.start(name="second")
        self.assertEqual(second.wait(60), 0, self.stderr())
        # The second made nothing of its own and brought the first back.
        self.assertEqual(self.events(record=os.path.join(self.folder, "second.jsonl")), [])
        self.assertTrue(wait_until(lambda: "IsViewable" in x("xwininfo", "-id", window), 10),
                        x("xwininfo", "-id", window))
        self.assertEqual(len(x("xdotool", "search", "--onlyvisible", "--name",
                               "^Ardentis$").split()), 1)
        self.assertIsNone(first.poll())


class WindowTest(ProgramCase):
    def setUp(self):
        super().setUp()
        self.install_loader(ENV["ARDENTIS_STANDIN_LOADER"])

    def test_window_title_size_minimum_growth_and_close(self):
        program = self.start()
        window = self.main_window()
        self.assertEqual(x("xdotool", "getwindowname", window).strip(), "Ardentis")
        self.assertEqual(self.inner_size(window), (1440, 960))
        # Wine hands the window's icon (the resources' icon group) on to X.
        self.assertIn("Icon (", x("xprop", "-id", window, "_NET_WM_ICON"))
        # Wine neither passes a window's minimum on to the window manager nor applies it to sizes
        # the window manager sets, so the minimum is checked where Windows takes it from: the
        # answer to WM_GETMINMAXINFO, which the stand-in asked for.
        minimum = self.wait_for_event("WM_GETMINMAXINFO")[0]
        self.assertEqual((minimum["minTrackWidth"], minimum["minTrackHeight"]),
                         (minimum["outerWidthFor1200x760"], minimum["outerHeightFor1200x760"]))
        self.assertGreater(minimum["outerWidthFor1200x760"], 1200)
        self.assertEqual((minimum["maxTrackWidth"], minimum["maxTrackHeight"]),
                         (minimum["systemMaxTrackWidth"], minimum["systemMaxTrackHeight"]))
        x("xdotool", "windowsize", "--sync", window, "1700", "1100")
        self.assertEqual(wait_until(lambda: self.inner_size(window) == (1700, 1100) and
                                    self.inner_size(window), 5), (1700, 1100))
        shots = ENV.get("ARDENTIS_SCREENSHOTS")
        if shots:
            os.makedirs(shots, exist_ok=True)
            x("import", "-window", "root", os.path.join(shots, "wine-window.png"))
        # Alt+F4 is openbox's "Close": the window gets WM_DELETE_WINDOW, as from its close button.
        x("xdotool", "windowactivate", "--sync", window)
        x("xdotool", "key", "--clearmodifiers", "alt+F4")
        self.assertEqual(program.wait(60), 0, self.stderr())

    def test_a_failed_start_shows_its_reason_where_nobody_reads_standard_error(self):
        # Started as from the Start menu: no console, no standard handles.
        program = self.start(runtime=False, detached=True)
        found = wait_until(lambda: x("xdotool", "search", "--onlyvisible", "--name",
                                     "^Ardentis$").split(), 60)
        self.assertTrue(found, "no message box")
        shots = ENV.get("ARDENTIS_SCREENSHOTS")
        if shots:
            os.makedirs(shots, exist_ok=True)
            x("import", "-window", "root", os.path.join(shots, "wine-no-runtime.png"))
        x("xdotool", "windowactivate", "--sync", found[0])
        x("xdotool", "key", "--clearmodifiers", "Return")
        self.assertEqual(program.wait(60), 101, self.stderr())

    def test_closing_the_window_before_the_web_view_is_ready_ends_with_status_0(self):
        program = self.start(controllerDelayMs=60000)
        window = self.main_window()
        x("xdotool", "windowactivate", "--sync", window)
        x("xdotool", "key", "--clearmodifiers", "alt+F4")
        self.assertEqual(program.wait(60), 0, self.stderr())
        self.assertEqual(self.stderr(), "")


class ConsentWindowTest(unittest.TestCase):
    """The window a consent prompt belongs to, chosen among real windows on the display (the
    test program's own case, which finds no windows without one)."""

    def test_the_prompt_belongs_to_the_programs_shown_top_level_window(self):
        done = subprocess.run([WINE, ENV["ARDENTIS_ELEVATION_TEST"],
                               "--gtest_filter=ConsentWindow.*"],
                              env=wine_environment(), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace", timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("[  PASSED  ] 1 test", done.stdout)
        self.assertNotIn("SKIPPED", done.stdout)


class SmallScreenTest(ProgramCase):
    """A laptop's screen, smaller than the window's configured size and minimum."""

    @classmethod
    def setUpClass(cls):
        cls.saved = dict(DISPLAY)
        end_wine_session()
        DISPLAY.clear()
        start_display("1024x640")

    @classmethod
    def tearDownClass(cls):
        stop_display()
        DISPLAY.update(cls.saved)

    def setUp(self):
        super().setUp()
        self.install_loader(ENV["ARDENTIS_STANDIN_LOADER"])

    def test_the_window_fits_the_work_area_and_opens_maximised(self):
        program = self.start()
        window = self.main_window()
        created = self.wait_for_event("CreateCoreWebView2Controller")[0]
        area = created["workArea"]
        self.assertTrue(created["maximized"], created)
        width, height = self.inner_size(window)
        self.assertLessEqual((width, height), (area["width"], area["height"]))
        self.assertLessEqual(height, area["height"])
        # The minimum the user can shrink it to fits the screen too.
        minimum = self.wait_for_event("WM_GETMINMAXINFO")[0]
        self.assertLessEqual(minimum["minTrackWidth"], area["width"])
        self.assertLessEqual(minimum["minTrackHeight"], area["height"])
        shots = ENV.get("ARDENTIS_SCREENSHOTS")
        if shots:
            os.makedirs(shots, exist_ok=True)
            x("import", "-window", "root", os.path.join(shots, "wine-small-screen.png"))
        x("xdotool", "windowactivate", "--sync", window)
        x("xdotool", "key", "--clearmodifiers", "alt+F4")
        self.assertEqual(program.wait(60), 0, self.stderr())


if __name__ == "__main__":
    unittest.main(verbosity=2)
