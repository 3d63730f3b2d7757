"""The exported report: where it goes, what it says, and that no value can turn into markup
or a spreadsheet formula."""

from __future__ import annotations

import csv
import errno
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest
from datetime import timedelta, timezone
from html.parser import HTMLParser
from typing import Any, Dict, List, Optional

from ardentis_service import report, service, verify
from ardentis_service.clock import Clock
from ardentis_service.errors import ServiceError
from ardentis_service.simulated import SimulatedEndpoint
from ardentis_service.store import Store, logchain

SERVICE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MAIN = os.path.join(SERVICE_DIR, "main.py")

# 2026-12-15T01:30:00.000Z: 09:30 in Shanghai.
FIXED_NS = 1_797_298_200_000 * 1_000_000
SHANGHAI = timezone(timedelta(hours=8))

HOSTILE = (
    "<script>alert(1)</script>",
    'say "hi" & <b>bold</b>',
    "=cmd|'/c calc'!A1",
    "+1",
    "-1",
    "@SUM(A1:A2)",
    "\tTAB",
    "\rCR",
    "第一行\n第二行, 逗号",
    "正常\u202eevil",
    "空\x00字符",
    "\x1b[2J\x1b[31m红色",
    "  =1+2",
    "\u00a0\u3000-1",
    "\ufeff@SUM(A1)",
    "\u200b\u2060+1",
    "\n=HYPERLINK(\"x\")",
)

# How the reports show the invisible controls among them.
SHOWN_CONTROLS = {"\u202e": "[U+202E]", "\x00": "[U+0000]", "\x1b": "[U+001B]"}


class FixedClock(Clock):
    """Stands still, so two exports fall in the same second."""

    def __init__(self) -> None:
        super().__init__(lambda: FIXED_NS)


class ReportPage(HTMLParser):
    """What a reader of the report sees, gathered by element: facts, table rows per section,
    and anything that could run or fetch."""

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.facts: Dict[str, str] = {}
        self.rows: Dict[str, List[List[str]]] = {}
        self.row_classes: Dict[str, List[Optional[str]]] = {}
        self.tags: List[str] = []
        self.attributes: List[tuple] = []
        self.style = ""
        self.verdict_intact: Optional[str] = None
        self.lang: Optional[str] = None
        self.charset: Optional[str] = None
        self._section: Optional[str] = None
        self._fact: Optional[str] = None
        self._cell: Optional[List[str]] = None
        self._row: Optional[List[str]] = None
        self._in_body = False
        self._in_style = False

    def handle_starttag(self, tag: str, attrs: List[tuple]) -> None:
        named = dict(attrs)
        self.tags.append(tag)
        self.attributes.extend(attrs)
        if tag == "html":
            self.lang = named.get("lang")
        elif tag == "meta" and "charset" in named:
            self.charset = named["charset"]
        elif tag == "style":
            self._in_style = True
        elif tag == "section":
            self._section = named.get("id")
        elif tag in ("dd", "code") and "data-fact" in named:
            self._fact, self._fact_tag = named["data-fact"], tag
            self.facts[self._fact] = ""
        elif tag == "p" and "data-intact" in named:
            self.verdict_intact = named["data-intact"]
        elif tag == "tbody":
            self._in_body = True
        elif tag == "tr" and self._in_body and self._section:
            self._row = []
            self.row_classes.setdefault(self._section, []).append(named.get("class"))
        elif tag == "td" and self._row is not None:
            self._cell = []

    def handle_endtag(self, tag: str) -> None:
        if tag == "style":
            self._in_style = False
        elif tag == getattr(self, "_fact_tag", None):
            self._fact = self._fact_tag = None
        elif tag == "tbody":
            self._in_body = False
        elif tag == "td" and self._cell is not None and self._row is not None:
            self._row.append("".join(self._cell))
            self._cell = None
        elif tag == "tr" and self._row is not None and self._section:
            self.rows.setdefault(self._section, []).append(self._row)
            self._row = None
        elif tag == "section":
            self._section = None

    def handle_data(self, data: str) -> None:
        if self._in_style:
            self.style += data
        if self._fact is not None:
            self.facts[self._fact] += data
        if self._cell is not None:
            self._cell.append(data)


def as_shown(text: str) -> str:
    """A value as a reader of the HTML gets it: HTML reads a CR as a line end, and the report
    shows bidirectional and other invisible controls as their code points."""
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    for control, shown in SHOWN_CONTROLS.items():
        text = text.replace(control, shown)
    return text


def parse_html(path: str) -> ReportPage:
    with open(path, encoding="utf-8") as source:
        page = ReportPage()
        page.feed(source.read())
        page.close()
    return page


def read_csv(path: str) -> List[List[str]]:
    with open(path, "rb") as source:
        raw = source.read()
    if not raw.startswith(b"\xef\xbb\xbf"):
        raise AssertionError("no byte-order mark")
    with open(path, encoding="utf-8-sig", newline="") as source:
        return list(csv.reader(source))


class StoreFixture(unittest.TestCase):
    """A simulated endpoint with two remediations done and the hostile messages logged."""

    def setUp(self) -> None:
        self._dir = tempfile.TemporaryDirectory()
        self.addCleanup(self._dir.cleanup)
        self.docs = os.path.join(self._dir.name, "文档")
        self.clock = FixedClock()
        self.endpoint = SimulatedEndpoint(self.clock)
        self.store = Store.open(os.path.join(self._dir.name, "data"), self.clock)
        self.addCleanup(self.store.close)
        for name in ("fix_remote_port", "enable_firewall"):
            service.execute(service.parse_request([name]), self.endpoint, self.store)
        with self.store.write() as tx:
            for text in HOSTILE:
                tx.append_log(text, "error", text)
            tx.append_log("自定义", "audit", "未知结果")

    def export(self, report_format: str, verify: Any = logchain.verify) -> str:
        answer = report.export_report(
            report_format,
            "1.2.3",
            self.endpoint,
            self.store,
            self.docs,
            clock=self.clock,
            tz=SHANGHAI,
            verify=verify,
        )
        self.assertEqual(list(answer), ["format", "path"])
        self.assertEqual(answer["format"], report_format)
        self.assertTrue(os.path.isabs(answer["path"]))
        return str(answer["path"])

    def logged(self) -> List[Dict[str, Any]]:
        with self.store.read() as tx:
            return list(tx.entries())


class HtmlReportTest(StoreFixture):
    def test_says_what_the_endpoint_and_its_log_hold(self) -> None:
        path = self.export("html")
        self.assertEqual(
            path, os.path.join(self.docs, "Ardentis 报表", "Ardentis-报表-20261215-093000.html")
        )
        page = parse_html(path)
        self.assertEqual((page.lang, page.charset), ("zh-CN", "utf-8"))
        with self.store.read() as tx:
            chain = logchain.verify(tx)
        self.assertTrue(chain["intact"])
        self.assertEqual(
            page.facts,
            {
                "terminal": "ARDENTIS-DEMO-PC",
                "generated": "2026-12-15 09:30:00",
                "version": "Ardentis 1.2.3",
                "last-scan": "2026-12-15 09:30:00",
                "entry-count": str(len(self.logged())),
                "head-hash": chain["headHash"],
                # The head once more, in plain sight at the top, with its entry.
                "head-id": self.logged()[-1]["id"],
                "head-value": chain["headHash"],
            },
        )
        self.assertEqual(page.verdict_intact, "true")

        # The items the dashboard and `check` count, each with the state's own verdict.
        baseline = {row[0]: row[1:] for row in page.rows["baseline"]}
        self.assertEqual(
            list(baseline), ["远程桌面端口", "Windows 防火墙", "高危端口", "火绒安全软件", "360 安全卫士"]
        )
        self.assertEqual(
            baseline["远程桌面端口"],
            ["端口 33899，入站放行规则已就绪", "端口 33899，入站放行规则已就绪", "达标"],
        )
        self.assertEqual(baseline["Windows 防火墙"], ["已开启", "已开启", "达标"])
        self.assertEqual(
            baseline["高危端口"],
            ["全部封禁", "已封禁 0 / 7，未封禁：445、139、135、23、1433、3306、3389", "未达标"],
        )
        self.assertEqual(baseline["火绒安全软件"], ["已安装", "未安装", "未达标"])
        # Each port with its risk behind the one item.
        ports = page.rows["ports"]
        self.assertEqual([row[0] for row in ports], ["445", "139", "135", "23", "1433", "3306", "3389"])
        self.assertTrue(all(row[1] and row[2] == "未封禁" for row in ports), ports)

        # The whole log, oldest first, every value as it was written.
        expected = [
            [str(n), report.local_time_text(e["timestamp"], SHANGHAI), e["category"]
             + report.status_text(e["status"]), e["message"], e["id"], e["closes"] or ""]
            for n, e in enumerate(self.logged(), 1)
        ]
        expected = [[as_shown(cell) for cell in row] for row in expected]
        self.assertEqual(page.rows["log"], expected)
        self.assertEqual(page.rows["log"][0][3], "系统已载入终端安全基线，等待执行检测与整改。")
        self.assertEqual(page.rows["log"][-1][2], "自定义audit")

    def test_counts_the_items_as_check_does(self) -> None:
        state = self.endpoint.snapshot(self.store)
        cases = (
            ("as_is", {}, [report.MET, report.MET, report.UNMET, report.UNMET, report.UNMET]),
            # Where remote desktop cannot be used the item does not apply, and counts as met.
            ("not_applicable", {"remoteDesktopNotApplicable": "远程桌面已关闭"},
             [report.NOT_APPLICABLE, report.MET, report.UNMET, report.UNMET, report.UNMET]),
        )
        for name, change, verdicts in cases:
            with self.subTest(name):
                changed = dict(state, **change)
                changed["compliance"] = verify.verdicts(changed)
                items = report.baseline_items(changed)
                self.assertEqual([item[3] for item in items], verdicts)
                if change:
                    self.assertEqual(items[0][2], "不适用：远程桌面已关闭")

    def test_nothing_in_it_runs_or_is_fetched(self) -> None:
        page = parse_html(self.export("html"))
        for tag in ("script", "link", "img", "iframe", "object", "embed", "base", "form"):
            self.assertNotIn(tag, page.tags)
        self.assertEqual(
            [(name, value) for name, value in page.attributes
             if name in ("src", "href", "action") or name.startswith("on")],
            [],
        )
        self.assertNotIn("url(", page.style)
        self.assertNotIn("@import", page.style)
        self.assertIn("@media print", page.style)
        # Each hostile text came back as text, exactly, in its row.
        messages = [row[3] for row in page.rows["log"]]
        for text in HOSTILE:
            self.assertIn(as_shown(text), messages)

    def test_a_log_edited_behind_its_back_is_reported_at_the_edited_entry(self) -> None:
        victim = self.logged()[3]["id"]
        raw = sqlite3.connect(self.store.path, isolation_level=None)
        try:
            raw.execute("DROP TRIGGER action_log_no_update")
            raw.execute("UPDATE action_log SET message = '已改动' WHERE id = ?", (victim,))
        finally:
            raw.close()
        page = parse_html(self.export("html"))
        self.assertEqual(page.verdict_intact, "false")
        flagged = [
            row[3:] for row, cls in zip(page.rows["log"], page.row_classes["log"])
            if cls == "mismatch"
        ]
        self.assertEqual(flagged, [["已改动", victim, ""]])

    def test_a_log_that_cannot_be_checked_is_still_reported_and_says_why(self) -> None:
        def unchecked(tx: Any) -> Any:
            raise ServiceError("操作日志尚未建立完整性链")

        page = parse_html(self.export("html", unchecked))
        self.assertEqual(page.verdict_intact, "unknown")
        self.assertEqual((page.facts["entry-count"], page.facts["head-hash"]), ("—", "—"))
        self.assertEqual(len(page.rows["log"]), len(self.logged()))

    def test_a_failed_reading_of_the_endpoint_leaves_no_file(self) -> None:
        class Failing(SimulatedEndpoint):
            def snapshot(self, store: Any, observation: Any = None) -> Any:
                raise ServiceError("读取防火墙状态失败: 拒绝访问")

        with self.assertRaises(ServiceError) as caught:
            report.export_report("html", None, Failing(self.clock), self.store, self.docs,
                                 clock=self.clock)
        self.assertEqual(caught.exception.reason, "读取防火墙状态失败: 拒绝访问")
        self.assertEqual(os.listdir(os.path.join(self.docs, "Ardentis 报表")), [])


class CsvReportTest(StoreFixture):
    def test_the_log_oldest_first_with_a_header_bom_and_crlf(self) -> None:
        path = self.export("csv")
        self.assertEqual(os.path.basename(path), "Ardentis-操作日志-20261215-093000.csv")
        rows = read_csv(path)
        self.assertEqual(rows[0], list(report.CSV_HEADER))
        entries = self.logged()
        self.assertEqual(len(rows), 1 + len(entries))
        first = rows[1]
        self.assertEqual(
            first,
            ["1", report.local_time_text(entries[0]["timestamp"], SHANGHAI),
             entries[0]["timestamp"], "系统初始化", "信息",
             "系统已载入终端安全基线，等待执行检测与整改。", "bootstrap-1", ""],
        )
        self.assertEqual([row[6] for row in rows[1:]], [e["id"] for e in entries])
        # Each outcome names the start it closes: here, the entry just before it.
        closing = [(rows[n - 1][6], row[7]) for n, row in enumerate(rows) if n > 1 and row[7]]
        self.assertEqual(len(closing), 2)
        self.assertTrue(all(start == closes for start, closes in closing), closing)
        self.assertEqual(rows[-1][4], "audit")  # a status it does not know, as it is
        with open(path, "rb") as source:
            raw = source.read()
        # Every record ends in CRLF; a bare LF is only ever inside a quoted message.
        self.assertTrue(raw.endswith(b"\r\n"))
        self.assertEqual(raw.count(b"\r\n"), len(rows))

    def test_hostile_values_stay_text(self) -> None:
        rows = read_csv(self.export("csv"))
        by_id = {row[6]: row for row in rows[1:]}
        for entry in self.logged():
            text = entry["message"]
            if text not in HOSTILE:
                continue
            shown = text
            for control, code in SHOWN_CONTROLS.items():
                shown = shown.replace(control, code)
            first_seen = shown.lstrip(" \u00a0\u3000\ufeff\u200b\u2060\n")[0]
            if first_seen in "=+-@" or shown[0] in "\t\r":
                shown = "'" + shown
            with self.subTest(text=text):
                row = by_id[entry["id"]]
                self.assertEqual((row[3], row[5]), (shown, shown))

    def test_cell_neutralising(self) -> None:
        for value, expected in (
            ("=1+2", "'=1+2"),
            ("+86 10", "'+86 10"),
            ("-5", "'-5"),
            ("@x", "'@x"),
            ("\t=1", "'\t=1"),
            ("\r=1", "'\r=1"),
            ("a=1", "a=1"),
            ("", ""),
            ("'already", "'already"),
            ("\u2066=1", "[U+2066]=1"),
            # What comes before the first visible character does not hide a formula.
            (" =1", "' =1"),
            ("\u00a0+1", "'\u00a0+1"),
            ("\u2003\u3000-1", "'\u2003\u3000-1"),
            ("\ufeff=1", "'\ufeff=1"),
            ("\u200b@x", "'\u200b@x"),
            ("\u200c\u200d\u2060=1", "'\u200c\u200d\u2060=1"),
            ("\n=1", "'\n=1"),
            (" \n\ufeff \u200b=1", "' \n\ufeff \u200b=1"),
            ("  a=1", "  a=1"),
            ("   ", "   "),
            # Controls that show nothing are shown as their code points.
            ("a\x00b", "a[U+0000]b"),
            ("\x1b[31m", "[U+001B][31m"),
            ("\x7f\x08", "[U+007F][U+0008]"),
            ("行一\n行二\t列", "行一\n行二\t列"),
        ):
            with self.subTest(value=value):
                self.assertEqual(report.csv_cell(value), expected)


class LocalTimeTest(unittest.TestCase):
    def test_stored_times_in_the_local_zone_and_anything_else_as_it_is(self) -> None:
        for stamp, shown in (
            ("2026-12-15T01:30:00.123Z", "2026-12-15 09:30:00"),
            ("2026-12-31T16:00:00.000Z", "2027-01-01 00:00:00"),
            ("2026-13-01T00:00:00.000Z", "2026-13-01T00:00:00.000Z"),
            ("2026-12-15 01:30:00", "2026-12-15 01:30:00"),
            ("", ""),
        ):
            with self.subTest(stamp=stamp):
                self.assertEqual(report.local_time_text(stamp, SHANGHAI), shown)


class NoOverwriteTest(StoreFixture):
    def test_exports_in_the_same_second_get_their_own_files(self) -> None:
        first, second, third = (self.export("html") for _ in range(3))
        self.assertEqual(os.path.basename(second), "Ardentis-报表-20261215-093000-2.html")
        self.assertEqual(os.path.basename(third), "Ardentis-报表-20261215-093000-3.html")
        for path in (first, second, third):
            self.assertEqual(parse_html(path).facts["terminal"], "ARDENTIS-DEMO-PC")

    def test_a_file_already_there_is_left_alone(self) -> None:
        folder = os.path.join(self.docs, "Ardentis 报表")
        os.makedirs(folder)
        taken = os.path.join(folder, "Ardentis-操作日志-20261215-093000.csv")
        with open(taken, "w", encoding="utf-8") as planted:
            planted.write("mine")
        path = self.export("csv")
        self.assertNotEqual(path, taken)
        with open(taken, encoding="utf-8") as planted:
            self.assertEqual(planted.read(), "mine")

    @unittest.skipUnless(hasattr(os, "symlink") and os.name != "nt", "POSIX links")
    def test_a_planted_link_is_not_followed(self) -> None:
        folder = os.path.join(self.docs, "Ardentis 报表")
        os.makedirs(folder)
        target = os.path.join(self._dir.name, "elsewhere.txt")
        with open(target, "w", encoding="utf-8") as victim:
            victim.write("keep")
        os.symlink(target, os.path.join(folder, "Ardentis-报表-20261215-093000.html"))
        path = self.export("html")
        self.assertTrue(path.endswith("-2.html"))
        with open(target, encoding="utf-8") as victim:
            self.assertEqual(victim.read(), "keep")


class WriteFailureTest(unittest.TestCase):
    def setUp(self) -> None:
        self._dir = tempfile.TemporaryDirectory()
        self.addCleanup(self._dir.cleanup)

    def test_a_file_that_cannot_be_completed_is_removed_with_a_clear_reason(self) -> None:
        def fails(code: int) -> Any:
            def write(out: Any) -> None:
                out.write("部分内容")
                raise OSError(code, os.strerror(code))

            return write

        for code, reason in (
            (errno.ENOSPC, "磁盘空间不足，无法保存报表 "),
            (errno.EIO, "无法写入报表文件 "),
        ):
            with self.subTest(code=code):
                with self.assertRaises(ServiceError) as caught:
                    report._write_new_file(self._dir.name, "r", ".csv", fails(code))
                self.assertTrue(caught.exception.reason.startswith(reason), caught.exception)
                self.assertEqual(os.listdir(self._dir.name), [])

    def test_a_folder_that_cannot_be_made_or_named(self) -> None:
        docs = os.path.join(self._dir.name, "docs")
        os.makedirs(docs)
        with open(os.path.join(docs, "Ardentis 报表"), "w", encoding="utf-8"):
            pass  # a file where the folder belongs
        # A name that is not UTF-8 could only be answered as a path that does not exist.
        odd = os.fsdecode(os.fsencode(self._dir.name) + b"/docs-\xff")
        os.makedirs(odd)
        shown = os.fsencode(self._dir.name).decode("utf-8") + "/docs-\\xff"
        clock = FixedClock()
        cases = (
            (docs, "无法创建报表文件夹 %s: " % os.path.join(docs, "Ardentis 报表")),
            (odd, "“文档”文件夹 %s 的名称不是有效的 UTF-8 文本" % shown),
        )
        with Store.open(os.path.join(self._dir.name, "data"), clock) as store:
            for folder, reason in cases:
                with self.subTest(reason), self.assertRaises(ServiceError) as caught:
                    report.export_report("csv", None, SimulatedEndpoint(clock), store, folder,
                                         clock=clock)
                self.assertTrue(caught.exception.reason.startswith(reason),
                                caught.exception.reason)
        self.assertEqual(os.listdir(odd), [], "nothing written there")


class DocumentsFolderTest(unittest.TestCase):
    def setUp(self) -> None:
        self._dir = tempfile.TemporaryDirectory()
        self.addCleanup(self._dir.cleanup)
        self.home = os.path.join(self._dir.name, "home")
        os.makedirs(os.path.join(self.home, ".config"))

    def user_dirs(self, text: Optional[str], config: Optional[str] = None) -> None:
        path = os.path.join(config or os.path.join(self.home, ".config"), "user-dirs.dirs")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if text is not None:
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)

    def test_linux_lookup(self) -> None:
        home = lambda *parts: os.path.join(self.home, *parts)  # noqa: E731
        config = os.path.join(self._dir.name, "config")
        cases = (
            ("variable absolute", {"XDG_DOCUMENTS_DIR": "/srv/文档"}, None, None, "/srv/文档"),
            ("variable relative ignored", {"XDG_DOCUMENTS_DIR": "docs"}, None, None,
             home("Documents")),
            ("file under $HOME", {}, 'XDG_DOCUMENTS_DIR="$HOME/文档"\n', None, home("文档")),
            ("file absolute, last one wins", {},
             '# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR="/a"\n'
             'XDG_DOWNLOAD_DIR="/d"\nXDG_DOCUMENTS_DIR="/data/my docs"\n', None, "/data/my docs"),
            ("file escapes", {}, 'XDG_DOCUMENTS_DIR="$HOME/say \\"x\\" \\$y"\n', None,
             home('say "x" $y')),
            ("file disabled entry is home", {}, 'XDG_DOCUMENTS_DIR="$HOME/"\n', None, self.home),
            ("file unquoted ignored", {}, "XDG_DOCUMENTS_DIR=$HOME/x\n", None, home("Documents")),
            ("file relative ignored", {}, 'XDG_DOCUMENTS_DIR="docs"\n', None, home("Documents")),
            ("variable wins over file", {"XDG_DOCUMENTS_DIR": "/v"}, 'XDG_DOCUMENTS_DIR="/f"\n',
             None, "/v"),
            ("config home followed", {"XDG_CONFIG_HOME": config}, 'XDG_DOCUMENTS_DIR="/c"\n',
             config, "/c"),
            ("relative config home ignored", {"XDG_CONFIG_HOME": "cfg"},
             'XDG_DOCUMENTS_DIR="/h"\n', None, "/h"),
            ("no file", {}, None, None, home("Documents")),
        )
        for name, env, text, where, expected in cases:
            with self.subTest(name):
                for folder in (os.path.join(self.home, ".config"), config):
                    try:
                        os.remove(os.path.join(folder, "user-dirs.dirs"))
                    except FileNotFoundError:
                        pass
                self.user_dirs(text, where)
                self.assertEqual(report.documents_folder(env, False, home=self.home), expected)

    def test_windows_asks_the_system(self) -> None:
        env = {"XDG_DOCUMENTS_DIR": "/not/this", "USERPROFILE": r"C:\planted"}
        self.assertEqual(
            report.documents_folder(env, True, windows_documents=lambda: r"D:\Users\甲\Documents"),
            r"D:\Users\甲\Documents",
        )

        def failing() -> str:
            raise ServiceError("无法确定系统文件夹 {FDD39AD0-238F-46AF-ADB4-6C85480369C7}（错误 0x80070002）")

        with self.assertRaises(ServiceError) as caught:
            report.documents_folder({}, True, windows_documents=failing)
        self.assertTrue(caught.exception.reason.startswith("无法确定“文档”文件夹: "))


class ExportCommandTest(unittest.TestCase):
    """main.py export_report as the desktop program runs it."""

    def setUp(self) -> None:
        self._dir = tempfile.TemporaryDirectory()
        self.addCleanup(self._dir.cleanup)
        self.docs = os.path.join(self._dir.name, "docs")
        self.env = dict(
            os.environ,
            ARDENTIS_DATA_DIR=os.path.join(self._dir.name, "data"),
            XDG_DOCUMENTS_DIR=self.docs,
        )

    def run_main(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run(
            [sys.executable, "-I", MAIN, *args],
            cwd=os.path.dirname(SERVICE_DIR),
            env=self.env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=120,
        )

    def test_answers_format_and_path_of_a_new_file(self) -> None:
        done = self.run_main("export_report", '{"format": "csv", "version": "0.1.0"}')
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        answer = json.loads(done.stdout)
        self.assertEqual(list(answer), ["format", "path"])
        self.assertEqual(answer["format"], "csv")
        self.assertEqual(os.path.dirname(answer["path"]), os.path.join(self.docs, "Ardentis 报表"))
        self.assertEqual(read_csv(answer["path"])[1][6], "bootstrap-1")
        # Exporting is no action on the endpoint: the log does not grow.
        logs = json.loads(self.run_main("list_logs").stdout)
        self.assertEqual([entry["id"] for entry in logs], ["bootstrap-1"])

    def test_the_report_carries_the_head_that_verify_log_answers(self) -> None:
        done = self.run_main("export_report", '{"format": "html", "version": "0.1.0"}')
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        page = parse_html(json.loads(done.stdout)["path"])
        verification = json.loads(self.run_main("verify_log").stdout)
        self.assertEqual(page.facts["head-hash"], verification["headHash"])
        self.assertEqual(page.facts["entry-count"], str(verification["entryCount"]))
        # The command the report gives for a later check takes that head as its anchor.
        anchor = {"id": page.facts["head-id"], "value": page.facts["head-value"]}
        self.run_main("enable_firewall")
        later = json.loads(self.run_main("verify_log", json.dumps({"anchor": anchor})).stdout)
        self.assertEqual(later["anchor"], dict(anchor, found=True, holds=True))
        self.assertEqual(page.facts["version"], "Ardentis 0.1.0")

    def test_refuses_a_missing_or_unknown_format_before_anything_is_written(self) -> None:
        for args in (
            [],
            ["{}"],
            ['{"format": "pdf"}'],
            ['{"format": "HTML"}'],
            ["html"],
            ['{"format": "csv"}', "extra"],
            ['{"format": "csv", "version": 1}'],
            ['{"format": "csv", "version": "1\\n2"}'],
            ['{"format": "pdf", "format": "csv"}'],
            ['{"format": "csv", "version": "0.1.0", "version": "9.9.9"}'],
        ):
            with self.subTest(args=args):
                done = self.run_main("export_report", *args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stdout, b"")
                self.assertIn("export_report", done.stderr.decode("utf-8"))
        self.assertFalse(os.path.exists(self.docs))

    def test_reads_do_not_load_the_report_machinery(self) -> None:
        probe = (
            "import io, sys; sys.path.insert(0, %r); import main\n"
            "for command in ('inspect_state', 'list_logs'):\n"
            "    assert main.main(['main.py', command], stdout=io.BytesIO()) == 0\n"
            "print(sorted(m for m in ('ardentis_service.report', 'csv', 'html')\n"
            "             if m in sys.modules))"
        ) % SERVICE_DIR
        done = subprocess.run(
            [sys.executable, "-I", "-c", probe], env=self.env, capture_output=True, timeout=120
        )
        self.assertEqual((done.returncode, done.stderr, done.stdout.strip()), (0, b"", b"[]"))


if __name__ == "__main__":
    unittest.main()
