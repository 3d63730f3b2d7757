"""The program's page in the real window: clicks go through the command channel to the service
script and back, driven through WebKit's WebDriver.

    ARDENTIS_WEBDRIVER_PROGRAM=build/dev/bin/ardentis-webdriver python3 test_native.py

The program runs the real python_service beside it (a simulated endpoint on Linux) with its
data in a fresh directory, or, copied beside it, the failing fixture service.
"""

import importlib.util
import json
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

from desktop import DesktopCase, run_each_case_in_own_process, wait_until
from webdriver import Session, free_port

PROGRAM = os.environ.get("ARDENTIS_WEBDRIVER_PROGRAM", "")
PYTHON = os.environ.get("ARDENTIS_TEST_PYTHON", "/usr/bin/python3")
SCREENSHOTS = os.environ.get("ARDENTIS_SCREENSHOTS", os.path.join(os.getcwd(), "screenshots"))
# project(VERSION), which the program passes on to the reports it exports.
VERSION = os.environ.get("ARDENTIS_PROJECT_VERSION", "")
HERE = os.path.dirname(os.path.abspath(__file__))
FAILING_SERVICE = os.path.join(HERE, "..", "fixtures", "failing_service")


def shot(name: str) -> str:
    return os.path.join(SCREENSHOTS, name)


def failing_reason() -> str:
    """The failing fixture's own text, read from it so the two cannot drift apart."""
    path = os.path.join(FAILING_SERVICE, "python_service", "main.py")
    module_spec = importlib.util.spec_from_file_location("failing_service", path)
    module = importlib.util.module_from_spec(module_spec)
    sys.dont_write_bytecode = True
    module_spec.loader.exec_module(module)
    return module.REASON


# The task runner keeps its dialog for ten seconds; the rest is the script and the channel.
TASK_SECONDS = 30

# Reads what the tests look at in one round trip.
DASHBOARD = """
const texts = (css) => [...document.querySelectorAll(css)].map((e) => e.textContent);
return {
  cards: texts(".metric-card strong"),
  tones: [...document.querySelectorAll(".metric-card")].map((e) => e.className),
  banner: document.querySelector(".banner.error")?.textContent ?? null,
  dialog: !!document.querySelector(".action-modal-overlay"),
  countdown: document.querySelector(".action-modal-countdown")?.textContent ?? null,
  demonstration: !!document.querySelector(".demo-badge, .demo-note"),
};
"""

FAILURE_SCREEN = """
const text = (css) => document.querySelector(css)?.textContent ?? null;
const shell = document.querySelector(".loading-shell.failed");
return {
  title: text(".loading-shell.failed .failure-title"),
  reason: text(".loading-shell.failed .failure-reason"),
  retry: text(".loading-shell.failed button"),
  animation: shell ? getComputedStyle(shell, "::before").animationName : null,
};
"""

VIEW_TEXTS = """
return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);
"""

# The task button of the panel with the given heading, on the current view.
TASK_BUTTON = """
const [heading] = arguments;
for (const panel of document.querySelectorAll("article.panel")) {
  if (panel.querySelector("h2")?.textContent === heading) {
    return panel.querySelector("button.primary-button");
  }
}
return null;
"""

LOG_ENTRIES = """
return [...document.querySelectorAll(".log-item")].map((item) => [
  item.querySelector(".badge").textContent,
  item.querySelector(".badge").className,
  item.querySelector("strong").textContent,
  item.querySelector("time").textContent,
]);
"""

# Fills the ports panel's waiver form as a person would: opens it, ticks the port, types the
# reason and the approver (input events, which the page listens to), and returns its button.
FILL_PORTS_WAIVER = """
const [port, reason, approver] = arguments;
const form = document.querySelector("article.panel.wide .waiver-form");
form.open = true;
const type = (label, value) => {
  const input = [...form.querySelectorAll("label")].find((l) => l.textContent.includes(label))
    .querySelector("input");
  input.value = value;
  input.dispatchEvent(new Event("input", { bubbles: true }));
};
const box = [...form.querySelectorAll(".waiver-ports label")].find((l) => l.textContent === port)
  .querySelector("input");
box.click();
type("豁免理由", reason);
type("批准人", approver);
return form.querySelector("button.primary-button");
"""

# The button with the given text, inside `arguments[1]` (a selector), or null.
BUTTON = """
const [text, within] = arguments;
return [...document.querySelectorAll(within + " button")].find((b) => b.textContent === text)
  ?? null;
"""

CARDS_AT_START = ["ARDENTIS-DEMO-PC", "3389", "未开启", "0/7", "0/2"]
INSTALL_STATES = "article.panel .detail-card:first-child strong"

# view, panel heading, category and message of its log entry, the cards afterwards, and what
# the view shows afterwards (selector, texts)
TASKS = [
    ("远程端口管理", "远程端口检测与整改", "远程端口整改",
     "已将远程桌面端口统一整改为 33899，并补齐放行规则。",
     ["ARDENTIS-DEMO-PC", "33899", "未开启", "0/7", "0/2"],
     (".detail-card strong", ["33899", "33899", "已就绪"])),
    ("防火墙与端口管控", "防火墙管理", "防火墙治理", "Windows 防火墙已成功开启。",
     ["ARDENTIS-DEMO-PC", "33899", "已开启", "0/7", "0/2"],
     (".detail-card.large strong", ["已开启"])),
    ("防火墙与端口管控", "危险端口封禁", "危险端口封禁",
     "已批量封禁高危端口 445、139、135、23、1433、3306、3389。",
     ["ARDENTIS-DEMO-PC", "33899", "已开启", "7/7", "0/2"],
     ("tbody .badge", ["已封禁"] * 7)),
    ("安全软件安装", "火绒安全软件", "安全软件安装", "火绒安全软件 安装流程已执行完成。",
     ["ARDENTIS-DEMO-PC", "33899", "已开启", "7/7", "1/2"],
     (INSTALL_STATES, ["已安装", "未安装"])),
    ("安全软件安装", "360 安全卫士", "安全软件安装", "360 安全卫士 安装流程已执行完成。",
     ["ARDENTIS-DEMO-PC", "33899", "已开启", "7/7", "2/2"],
     (INSTALL_STATES, ["已安装", "已安装"])),
]


def running(pid: int) -> bool:
    """Whether the process lives: one that has ended but is not yet reaped by its parent (the
    WebDriver service) counts as ended."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            # The state follows the parenthesised name, which may itself hold brackets.
            return stat.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except (OSError, IndexError):
        return False


class NativePageTest(DesktopCase):
    def setUp(self):
        super().setUp()
        self.data_dir = tempfile.mkdtemp(prefix="data-", dir=self.home)
        self.env["ARDENTIS_DATA_DIR"] = self.data_dir
        # The runner starts "python" from PATH: make that the interpreter the tests trust.
        bin_dir = os.path.join(self.home, "bin")
        os.makedirs(bin_dir)
        os.symlink(PYTHON, os.path.join(bin_dir, "python"))
        self.env["PATH"] = bin_dir + os.pathsep + self.env.get("PATH", "")
        self.session = None

    def open_window(self, program=PROGRAM, ready=None):
        """Starts `program` through a fresh WebDriver and waits for its page (by default, for
        the dashboard's cards)."""
        port = free_port()
        self.spawn(["WebKitWebDriver", f"--port={port}", "--host=127.0.0.1"], cwd=self.home)
        self.session = Session(port, program)
        self.addCleanup(self.session.close)
        self.assertTrue(
            wait_until(ready or (lambda: self.read()["cards"]), 30), "the page did not load")
        return self.session

    def read(self):
        return self.session.execute(DASHBOARD)

    def show(self, label):
        for button in self.session.find_all("nav.nav-list button.nav-item"):
            if self.session.text(button) == label:
                self.session.click(button)
                return
        self.fail(f"no navigation item {label}")

    def start_task(self, view, heading):
        self.show(view)
        button = self.session.execute(TASK_BUTTON, heading)
        self.assertIsNotNone(button, f"no task button in the panel {heading}")
        before = self.read()
        self.session.click(next(iter(button.values())))
        self.assertTrue(self.read()["dialog"], "the progress dialog did not show")
        # Until the dialog goes, the dashboard keeps the snapshot from before the task.
        self.assertEqual(self.read()["cards"], before["cards"])

    def finish_task(self, heading, seconds=TASK_SECONDS):
        self.assertTrue(wait_until(lambda: not self.read()["dialog"], seconds, 0.25),
                        f"the task of {heading} did not end")
        return self.read()

    def run_task(self, view, heading):
        self.start_task(view, heading)
        return self.finish_task(heading)

    def beside_copy(self, service):
        """A copy of the program (the page is built in) beside `service`'s python_service/:
        the program takes its script from beside itself only."""
        app = os.path.join(self.home, "app")
        os.makedirs(app)
        program = shutil.copy2(PROGRAM, app)
        shutil.copytree(os.path.join(service, "python_service"), os.path.join(app, "python_service"))
        return program

    def stored(self, command):
        """What the service script beside the program reads from the store, run by hand."""
        script = os.path.join(os.path.dirname(PROGRAM), "python_service", "main.py")
        run = subprocess.run([PYTHON, script, command], env=self.env, capture_output=True,
                             timeout=60, check=True)
        return json.loads(run.stdout)

    def log_entries(self):
        self.show("操作日志与报表")
        return self.session.execute(LOG_ENTRIES)

    def close_window(self):
        window = self.wait_for_window()
        pid = int(self.x("xdotool", "getwindowpid", window).strip())
        self.close_by_window_manager(window)
        self.assertNotIn(window, self.main_windows(), "the window did not close")
        self.assertTrue(wait_until(lambda: not running(pid), 30),
                        "the program did not end after its window was closed")
        self.session.close()

    def view_texts(self, css):
        return self.session.execute(VIEW_TEXTS, css)

    def test_each_task_acts_through_the_script_and_the_state_outlives_the_program(self):
        self.open_window()
        self.assertEqual(self.read()["cards"], CARDS_AT_START)
        # The program's page acts on the machine: it carries no demonstration mark.
        self.assertFalse(self.read()["demonstration"])
        self.assertEqual(self.log_entries()[0][:3],
                         ["系统初始化", "badge info", "系统已载入终端安全基线，等待执行检测与整改。"])

        for count, (view, heading, category, message, cards, (css, shown)) in enumerate(TASKS, 1):
            with self.subTest(task=heading):
                after = self.run_task(view, heading)
                self.assertIsNone(after["banner"])
                self.assertEqual(after["cards"], cards)
                self.assertEqual(self.view_texts(css), shown)
                entries = self.log_entries()
                # Each task: its intent, logged before the machine is touched, then its outcome.
                self.assertEqual(len(entries), 2 * count + 1)
                self.assertEqual(entries[0][:3], [category, "badge success", message])
                self.assertEqual(entries[1][:2], [category, "badge info"])
                self.assertTrue(entries[1][2].startswith("开始执行，结果待确认。变更前："))

        self.assertEqual(self.read()["tones"], ["metric-card identity"] + ["metric-card good"] * 4)
        logged = self.log_entries()
        # The store itself, read without the program, holds every change and every entry.
        state = self.stored("inspect_state")
        self.assertEqual(
            [state["remoteDesktopPort"], state["remoteDesktopRuleReady"], state["firewallEnabled"],
             all(p["blocked"] for p in state["dangerousPorts"]),
             [s["installed"] for s in state["softwares"]]],
            [33899, True, True, True, [True, True]])
        self.assertEqual([[e["category"], "badge " + e["status"], e["message"]]
                          for e in self.stored("list_logs")],
                         [entry[:3] for entry in logged])

        self.close_window()
        self.open_window()
        self.assertEqual(self.read()["cards"], TASKS[-1][4])
        self.assertEqual(self.log_entries(), logged)

    def click_button(self, text, within="body"):
        button = self.session.execute(BUTTON, text, within)
        self.assertIsNotNone(button, f"no button {text} in {within}")
        self.session.click(next(iter(button.values())))

    def test_a_waiver_keeps_its_port_open_and_an_undo_asks_first(self):
        self.open_window()
        window = self.wait_for_window()
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.show("防火墙与端口管控")
        button = self.session.execute(FILL_PORTS_WAIVER, "445", "部门文件共享", "张三")
        self.session.click(next(iter(button.values())))
        after = self.finish_task("添加豁免")
        self.assertIsNone(after["banner"])
        self.assertEqual(after["cards"][3], "0/7 · 已豁免")
        self.assertEqual(self.view_texts("tbody tr:first-child .badge"), ["已豁免"])
        after = self.run_task("防火墙与端口管控", "危险端口封禁")
        self.assertEqual(self.view_texts("tbody .badge"), ["已豁免"] + ["已封禁"] * 6)
        self.assertEqual(after["tones"][3], "metric-card good")
        self.screenshot_when(shot("waiver-ports-window.png"), window,
                             lambda p: self.shows_colour(p, "#e0f2fe"))
        # The store, read without the program, holds the waiver.
        self.assertEqual([w["ports"] for w in self.stored("inspect_state")["waivers"]], [[445]])

        self.log_entries()
        self.click_button("撤销", ".log-item:first-child")
        dialog = self.view_texts("[role='dialog']")
        self.assertEqual(len(dialog), 1)
        self.assertIn("将删除本次整改添加的端口封禁规则", dialog[0])
        # The dialog's overlay dims the page behind it.
        plain = self.brightness(shot("waiver-ports-window.png"))
        self.assertTrue(self.screenshot_when(shot("undo-confirmation-window.png"), window,
                                             lambda p: self.brightness(p) < plain - 0.05))
        self.click_button("确认撤销", "[role='dialog']")
        self.finish_task("撤销")
        newest = self.log_entries()[0]
        self.assertEqual(newest[:2], ["撤销整改", "badge success"])
        self.assertTrue(newest[2].startswith("已撤销整改（条目"))
        self.show("防火墙与端口管控")
        self.assertEqual(self.view_texts("tbody .badge"), ["已豁免"] + ["未封禁"] * 6)

    def test_a_failed_remediation_shows_its_reason_and_the_cards_read_again(self):
        # The fixture's remediation gets halfway (the firewall is on), logs its failure and
        # fails: the dashboard must show that state, not the one from before the task.
        self.open_window(self.beside_copy(FAILING_SERVICE))
        before = self.read()
        self.assertEqual(before["cards"], ["REFUSING-PC", "3389", "未开启", "0/1", "0/1"])

        after = self.run_task("防火墙与端口管控", "防火墙管理")
        self.assertEqual(after["banner"], failing_reason())
        self.assertEqual(after["cards"], ["REFUSING-PC", "3389", "已开启", "0/1", "0/1"])
        self.assertEqual(self.view_texts(".detail-card.large strong"), ["已开启"])
        entries = self.log_entries()
        self.assertEqual([entry[:3] for entry in entries][0],
                         ["防火墙治理", "badge error", failing_reason()])
        self.assertEqual(len(entries), 2)

    def test_the_log_check_reads_the_chain_and_names_an_entry_edited_in_the_file(self):
        self.open_window()
        window = self.wait_for_window()
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.log_entries()
        check = self.session.find_all(".log-check button")
        self.assertEqual([self.session.text(b) for b in check], ["校验日志完整性"])
        self.session.click(check[0])
        self.assertTrue(wait_until(lambda: self.view_texts(".log-check-result.success"), 30))
        head = self.stored("verify_log")["headHash"]
        self.assertEqual(self.view_texts(".log-check-result"),
                         [f"日志完整：1 条记录均与完整性链相符。链首校验值 {head[:12]}…{head[-8:]}"])
        # The web view paints late on a loaded machine: each picture waits for the result's
        # own background colour.
        self.screenshot_when(shot("log-check-intact.png"), window,
                             lambda p: self.shows_colour(p, "#dcfce7"))

        # Edited behind the program's back, as someone with write access to the file would.
        raw = sqlite3.connect(os.path.join(self.data_dir, "ardentis.db"))
        raw.execute("DROP TRIGGER action_log_no_update")
        raw.execute("UPDATE action_log SET message = '已完成全部整改。' WHERE id = 'bootstrap-1'")
        raw.commit()
        raw.close()
        self.session.click(check[0])
        self.assertTrue(wait_until(lambda: self.view_texts(".log-check-result.error"), 30))
        self.assertEqual(self.view_texts(".log-check-result code"), ["bootstrap-1"])
        self.screenshot_when(shot("log-check-broken.png"), window,
                             lambda p: self.shows_colour(p, "#fee2e2")
                             and not self.shows_colour(p, "#dcfce7"))

        # Started again, the log it shows stands under the damage it carries.
        self.close_window()
        self.open_window()
        window = self.wait_for_window()
        self.log_entries()
        self.assertEqual(self.view_texts(".log-damage strong"), ["操作日志库已损坏，以下内容可能不可信"])
        self.assertEqual(self.view_texts(".log-damage p"),
                         ["条目 bootstrap-1 与日志完整性链不符：日志在写入后被改动。请运行日志完整性校验查看详情。"])
        self.screenshot_when(shot("log-damage-banner.png"), window,
                             lambda p: self.shows_colour(p, "#fee2e2"))

    def test_a_damaged_store_is_named_on_the_failure_screen_with_a_retry(self):
        self.open_window()
        self.close_window()
        store = os.path.join(self.data_dir, "ardentis.db")
        with open(store, "rb") as sound:
            original = sound.read()
        # The file's header overwritten: SQLite no longer knows it for a database.
        with open(store, "r+b") as damaged:
            damaged.write(b"not an SQLite file")
        with open(store, "rb") as damaged:
            damaged_bytes = damaged.read()

        self.open_window(ready=lambda: self.failure_screen()["retry"])
        window = self.wait_for_window()
        os.makedirs(SCREENSHOTS, exist_ok=True)
        screen = self.failure_screen()
        self.assertEqual(screen["title"], "无法获取系统状态。")
        self.assertTrue(screen["reason"].startswith("操作日志库已损坏："), screen)
        self.assertIn(store, screen["reason"])
        self.assertEqual(screen["retry"], "重试")
        # The mark beside the text stands still: nothing is loading any more.
        self.assertEqual(screen["animation"], "none")
        self.screenshot_when(shot("damaged-store.png"), window,
                             lambda p: self.shows_colour(p, "#fee2e2"))
        # Said so, and left as it was.
        with open(store, "rb") as damaged:
            self.assertEqual(damaged.read(), damaged_bytes)

        # Put right (by an administrator, say), one click reads again; the program stayed up.
        with open(store, "wb") as repaired:
            repaired.write(original)
        self.session.click(self.session.find_all(".loading-shell button")[0])
        self.assertTrue(wait_until(lambda: self.read()["cards"], 30), self.failure_screen())
        self.assertEqual(self.read()["cards"], CARDS_AT_START)

    def failure_screen(self):
        return self.session.execute(FAILURE_SCREEN)

    def shows_colour(self, path, colour):
        """Whether any pixel of the picture has `colour`."""
        mean = self.x("convert", path, "-fill", "black", "+opaque", colour, "-format",
                      "%[fx:mean]", "info:")
        return float(mean.strip()) > 0

    def test_the_exports_save_new_files_in_the_documents_folder_and_say_where(self):
        documents = os.path.join(self.home, "文档")
        self.env["XDG_DOCUMENTS_DIR"] = documents
        self.open_window()
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.log_entries()
        buttons = self.session.find_all(".panel-actions button")
        self.assertEqual([self.session.text(b) for b in buttons],
                         ["导出报表", "导出 CSV", "导出 XCCDF"])
        saved = []
        for button, prefix in zip(buttons, ("报表已保存到：", "操作日志 CSV 表格已保存到：",
                                            "XCCDF 检测结果已保存到：")):
            self.session.click(button)
            self.assertTrue(wait_until(lambda: self.view_texts(".banner.success span"), 30))
            [notice] = self.view_texts(".banner.success span")
            self.assertTrue(notice.startswith(prefix), notice)
            saved.append(notice[len(prefix):])
            if len(saved) == 1:
                self.session.screenshot(shot("export-notice.png"))
            self.session.click(self.session.find_all(".banner-close")[0])
            self.assertTrue(wait_until(lambda: not self.view_texts(".banner.success span"), 10))
        folder = os.path.join(documents, "Ardentis 报表")
        self.assertEqual([os.path.dirname(path) for path in saved], [folder] * 3)
        self.assertEqual(sorted(os.listdir(folder)), sorted(os.path.basename(p) for p in saved))
        with open(saved[0], encoding="utf-8") as report:
            text = report.read()
        # The program's own version, and the log's head as the program's verify_log sees it.
        self.assertRegex(text, r"Ardentis %s\b" % (re.escape(VERSION) or r"\d+\.\d+\.\d+"))
        self.assertIn(self.stored("verify_log")["headHash"], text)
        with open(saved[1], "rb") as table:
            self.assertTrue(table.read().startswith(b"\xef\xbb\xbf"))
        # The results name the same head, as a fact of the test result.
        with open(saved[2], encoding="utf-8") as results:
            self.assertIn(self.stored("verify_log")["headHash"], results.read())

    def test_a_slow_script_that_fails_silently_is_waited_for_and_named(self):
        # Past the dialog's ten seconds the task is still running: the dialog says it waits.
        # Then the script ends with status 7 and not a word: the banner still says why.
        self.env["ARDENTIS_FIXTURE_SILENT_EXIT"] = "7"
        self.env["ARDENTIS_FIXTURE_DELAY"] = "20"
        self.open_window(self.beside_copy(FAILING_SERVICE))
        window = self.wait_for_window()
        os.makedirs(SCREENSHOTS, exist_ok=True)
        self.show("防火墙与端口管控")
        # The screenshots are for people to look at; the web view may paint late on a loaded
        # machine, so only the document decides the case, and each picture is taken once the
        # window has visibly changed (the dialog dims it, its end brightens it again).
        self.screenshot_when(shot("before-task.png"), window, self.painted)
        bright = self.brightness(shot("before-task.png"))
        before = self.read()
        self.start_task("防火墙与端口管控", "防火墙管理")
        waiting = wait_until(
            lambda: (self.read()["countdown"] or "").startswith("正在等待系统完成操作…"), 14, 0.25)
        self.assertTrue(waiting, self.read())
        self.assertRegex(self.read()["countdown"], r"^正在等待系统完成操作…已用时 1\d 秒$")
        # Pictures until the task ends; the last dimmed one is the latest the window painted.
        candidate, waiting_shot = shot("waiting-candidate.png"), shot("waiting-dialog.png")
        while self.read()["dialog"]:
            self.screenshot(candidate, window)
            if self.brightness(candidate) < bright - 0.05:
                shutil.copyfile(candidate, waiting_shot)
            time.sleep(0.5)
        if os.path.exists(candidate):
            os.remove(candidate)
        if not os.path.exists(waiting_shot):
            print("note: the waiting dialog was not painted in time for its screenshot",
                  file=sys.stderr)

        after = self.finish_task("防火墙管理")
        self.assertEqual(after["banner"], "Python 服务异常退出（退出码 7）")
        self.assertEqual(after["cards"], before["cards"])
        def banner_painted(path):
            # Bright again, and not the picture from before the task.
            return (self.brightness(path) > bright - 0.05
                    and self.differs(path, shot("before-task.png")))

        if not self.screenshot_when(shot("silent-failure-banner.png"), window, banner_painted, 20):
            print("note: the banner was not painted in time for its screenshot", file=sys.stderr)


if __name__ == "__main__":
    if not PROGRAM or not os.access(PROGRAM, os.X_OK):
        sys.exit("set ARDENTIS_WEBDRIVER_PROGRAM to the test build of the desktop program")
    # Five tasks of at least ten seconds each, two starts of the program: more than the usual
    # limit on a loaded machine.
    sys.exit(run_each_case_in_own_process("test_native", NativePageTest, case_timeout=360))
