"""The exported report: the endpoint against its baseline and the whole operation log.

Two forms: one printable HTML page that a person hands to an auditor, and the log alone as
CSV for a spreadsheet. Both go into the user's documents folder under a name of their own
and never over an earlier report. Nothing here runs for the other commands: the service
imports this module only to export.
"""

from __future__ import annotations

import csv
import errno
import html
import io
import os
import re
from datetime import datetime, timedelta, timezone
from functools import lru_cache

from .clock import Clock
from .errors import ServiceError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, TextIO, Tuple

    from .endpoint import Endpoint
    from .records import Json
    from .store import Store, Transaction

FORMATS = ("html", "csv", "xccdf")
# The file name's ending by format.
_SUFFIXES = {"html": ".html", "csv": ".csv", "xccdf": ".xml"}
FOLDER_NAME = "Ardentis 报表"
# A report name taken by every suffix up to this is someone's doing, not a busy second.
_MAX_SUFFIX = 999
_UNKNOWN_VERSION = "未知"

STATUS_TEXTS = {"success": "成功", "error": "失败", "warning": "警告", "info": "信息"}
_TONES = ("success", "error", "warning", "info")

# The last column names, for an outcome, the start entry it closes.
CSV_HEADER = ("序号", "本地时间", "UTC 时间", "类别", "结果", "内容", "条目编号", "对应开始条目")

# A spreadsheet takes a cell that starts with one of these for a formula (or, for tab and
# CR, strips them and looks again); a leading apostrophe makes it plain text.
_FORMULA_STARTS = ("=", "+", "-", "@", "\t", "\r")
_FORMULA_SIGNS = ("=", "+", "-", "@")
# What a spreadsheet skips, or a reader does not see, before a cell's first visible character:
# blanks of every kind (spaces, no-break spaces, line ends) and the zero-width characters,
# the byte-order mark among them.
_INVISIBLE_START = re.compile("[\\s\u200b\u200c\u200d\u2060\ufeff\u180e]*")

# Embedding, override and isolate controls make text read differently from what it holds; the
# page drops them, the report shows them as what they are instead, since it is evidence. The
# C0 controls other than tab and the line ends, and DEL, show nothing (a NUL is read as a
# replacement character, an ESC starts a terminal sequence where the file is shown as text).
_SHOWN_CONTROLS = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\u202a-\u202e\u2066-\u2069]")
_STAMP = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")


def _visible_controls(text: str) -> str:
    if _SHOWN_CONTROLS.search(text) is None:
        return text
    return _SHOWN_CONTROLS.sub(lambda match: "[U+%04X]" % ord(match.group()), text)


# --- where reports go ------------------------------------------------------------------------


def documents_folder(
    environ: Mapping[str, str],
    windows: bool,
    home: Optional[str] = None,
    windows_documents: Optional[Callable[[], str]] = None,
) -> str:
    """The user's documents folder: on Windows the Documents known folder; elsewhere
    XDG_DOCUMENTS_DIR when it is absolute, else the one in user-dirs.dirs, else ~/Documents."""
    if windows:
        if windows_documents is None:
            from .knownfolders import documents_directory as windows_documents
        try:
            return windows_documents()
        except ServiceError as error:
            raise ServiceError("无法确定“文档”文件夹: %s" % error.reason)
    home = home if home is not None else os.path.expanduser("~")
    variable = environ.get("XDG_DOCUMENTS_DIR", "")
    # A relative one is invalid by the base-directory rules, as for the data directory.
    if variable and os.path.isabs(variable):
        return variable
    config_home = environ.get("XDG_CONFIG_HOME", "")
    if not config_home or not os.path.isabs(config_home):
        config_home = os.path.join(home, ".config")
    configured = _user_dirs_documents(os.path.join(config_home, "user-dirs.dirs"), home)
    return configured if configured is not None else os.path.join(home, "Documents")


def _user_dirs_documents(path: str, home: str) -> Optional[str]:
    """XDG_DOCUMENTS_DIR from xdg-user-dirs' file: shell syntax, but only ever of the form
    XDG_DOCUMENTS_DIR="$HOME/path" or XDG_DOCUMENTS_DIR="/path"."""
    try:
        with open(path, encoding="utf-8", errors="replace") as source:
            lines = source.read().splitlines()
    except OSError:
        return None
    found = None
    for line in lines:
        name, sep, value = line.strip().partition("=")
        if name != "XDG_DOCUMENTS_DIR" or not sep:
            continue
        if len(value) < 2 or value[0] != '"' or value[-1] != '"':
            continue
        text = _unescape_shell(value[1:-1])
        if text == "$HOME" or text.startswith("$HOME/"):
            text = os.path.join(home, text[len("$HOME/"):])
        elif not text.startswith("/"):
            continue  # not a form the file may hold
        found = os.path.normpath(text)  # the last assignment wins, as in the shell
    return found


def _unescape_shell(text: str) -> str:
    out: List[str] = []
    index = 0
    while index < len(text):
        char = text[index]
        if char == "\\" and index + 1 < len(text):
            index += 1
            char = text[index]
        out.append(char)
        index += 1
    return "".join(out)


# --- the export ------------------------------------------------------------------------------


def export_report(
    report_format: str,
    version: Optional[str],
    endpoint: Endpoint,
    store: Store,
    folder: str,
    clock: Optional[Clock] = None,
    tz: Optional[timezone] = None,
    verify: Optional[Callable[[Transaction], Dict[str, Any]]] = None,
) -> Json:
    """Writes one report into `folder`/Ardentis 报表 and answers its format and full path."""
    if report_format not in FORMATS:
        raise ServiceError("不支持的报表格式“%s”，可用格式: %s。" % (report_format, "、".join(FORMATS)))
    try:
        folder.encode("utf-8")
    except UnicodeEncodeError:
        # The answer names the file in UTF-8 text: a name of other bytes would come back as a
        # path that does not exist.
        shown = os.fsencode(folder).decode("utf-8", "backslashreplace")
        raise ServiceError(
            "“文档”文件夹 %s 的名称不是有效的 UTF-8 文本，无法如实给出报表的路径，未导出；"
            "请为该文件夹改名，或以 XDG_DOCUMENTS_DIR 指定另一个文件夹。" % shown
        ) from None
    clock = clock if clock is not None else Clock()
    now = _local(clock.now_ms(), tz)
    target = os.path.join(folder, FOLDER_NAME)
    try:
        os.makedirs(target, exist_ok=True)
    except OSError as error:
        raise ServiceError("无法创建报表文件夹 %s: %s" % (target, _reason(error)))

    if report_format == "csv":
        stem = "Ardentis-操作日志-%s" % now.strftime("%Y%m%d-%H%M%S")

        def write(out: TextIO) -> None:
            with store.read() as tx:
                write_csv(out, tx.entries(), tz)

    elif report_format == "xccdf":
        # The machine is read first, as for the report: a failed reading leaves no file.
        from .xccdf import write_xccdf

        started = now
        from .waivers import added_at
        from .waivers import snapshot as judged_snapshot

        xccdf_state = judged_snapshot(endpoint, store)
        stem = "Ardentis-XCCDF-%s" % now.strftime("%Y%m%d-%H%M%S")
        if verify is None:
            from .store.logchain import verify
        xccdf_check = verify

        def write(out: TextIO) -> None:
            with store.read() as tx:
                verification = _verified(store, tx, xccdf_check)
                waived_at = {}
                for waiver in xccdf_state.get("waivers") or ():
                    added = added_at(tx, waiver["id"])
                    if added is not None:
                        waived_at[waiver["id"]] = _local(added, tz)
            ended = _local(clock.now_ms(), tz)
            write_xccdf(out, xccdf_state, verification, version or _UNKNOWN_VERSION, started,
                        max(started, ended), waived_at)

    else:
        # The machine is read before the file exists: a failed reading leaves no file behind.
        # A damaged state in the store does not stop the report of the log: it says so.
        from .store import StateDamagedError

        state: Optional[Json] = None
        state_problem: Optional[str] = None
        try:
            from .waivers import snapshot

            state = snapshot(endpoint, store)
        except StateDamagedError as error:
            state_problem = error.reason
        stem = "Ardentis-报表-%s" % now.strftime("%Y%m%d-%H%M%S")
        if verify is None:
            from .store.logchain import verify
        check = verify

        def write(out: TextIO) -> None:
            # One snapshot of the log: the hash printed is the hash of the entries printed.
            with store.read() as tx:
                verification = _verified(store, tx, check)
                write_html(out, state, tx.entries(), verification, version, now, tz,
                           state_problem)

    path = _write_new_file(target, stem, _SUFFIXES[report_format], write)
    return {"format": report_format, "path": path}


def _verified(store: Store, tx: Transaction,
              check: Callable[[Transaction], Dict[str, Any]]) -> Mapping[str, Any]:
    """The chain's verdict over the snapshot `tx` as verify_log gives it (SQLite's own check,
    then the chain), with the newest entry's id; {"unverified": why} for a log that cannot be
    checked (an old one not chained yet, on a store this user may only read), which is still
    reported, and says so."""
    try:
        with store.reasons():
            store.check_integrity()
            verification = check(tx)
        from .store.logchain import newest_id

        return dict(verification, headId=newest_id(tx.connection))
    except ServiceError as error:
        return {"unverified": error.reason}


def _write_new_file(folder: str, stem: str, suffix: str, write: Callable[[TextIO], None]) -> str:
    """Creates a file no one else has (exclusively, never following a planted link) and
    fills it; a file that could not be completed is removed again."""
    for number in range(1, _MAX_SUFFIX + 1):
        name = stem + ("" if number == 1 else "-%d" % number) + suffix
        path = os.path.join(folder, name)
        try:
            raw = open(path, "xb")
        except FileExistsError:
            continue
        except OSError as error:
            raise ServiceError("无法创建报表文件 %s: %s" % (path, _reason(error)))
        out = io.TextIOWrapper(raw, encoding="utf-8", newline="")  # line ends are the writers'
        try:
            with out:
                write(out)
                out.flush()
                # A report that says it was saved must survive a power cut right after.
                os.fsync(out.fileno())
        except BaseException as error:
            try:
                os.remove(path)
            except OSError:
                pass
            if isinstance(error, OSError):
                if _disk_full(error):
                    raise ServiceError("磁盘空间不足，无法保存报表 %s" % path)
                raise ServiceError("无法写入报表文件 %s: %s" % (path, _reason(error)))
            raise
        return path
    raise ServiceError("报表文件夹 %s 中同名报表过多，无法生成新的文件名" % folder)


def _disk_full(error: OSError) -> bool:
    # ERROR_HANDLE_DISK_FULL and ERROR_DISK_FULL where Windows reports its own code.
    return error.errno == errno.ENOSPC or getattr(error, "winerror", None) in (39, 112)


def _reason(error: OSError) -> str:
    return error.strerror or str(error)


# --- times -----------------------------------------------------------------------------------


def _local(epoch_ms: int, tz: Optional[timezone]) -> datetime:
    moment = datetime(1970, 1, 1, tzinfo=timezone.utc) + timedelta(milliseconds=epoch_ms)
    return moment.astimezone(tz)


def local_time_text(stamp: str, tz: Optional[timezone] = None) -> str:
    """A stored time as local date and time; a time that does not read as one stays as it is
    (a damaged row's, say), so nothing is hidden."""
    if _STAMP.fullmatch(stamp) is None:
        return stamp
    # Milliseconds are not shown: entries of the same second share one conversion.
    return _local_second(stamp[:19], tz) or stamp


@lru_cache(maxsize=1024)
def _local_second(second: str, tz: Optional[timezone]) -> Optional[str]:
    try:
        moment = datetime.strptime(second, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc)
    except ValueError:  # the right shape, but no such time (month 13, say)
        return None
    return moment.astimezone(tz).strftime("%Y-%m-%d %H:%M:%S")


def _offset_text(moment: datetime) -> str:
    offset = moment.utcoffset() or timedelta(0)
    minutes = int(offset.total_seconds()) // 60
    sign = "+" if minutes >= 0 else "-"
    return "UTC%s%02d:%02d" % (sign, abs(minutes) // 60, abs(minutes) % 60)


# --- CSV ---------------------------------------------------------------------------------------


def csv_cell(value: str) -> str:
    """A cell as plain text in a spreadsheet: formula starts neutralised, bidirectional and
    other invisible controls made visible."""
    value = _visible_controls(value)
    if value.startswith(_FORMULA_STARTS):
        return "'" + value
    # " =1", "\u00a0=1" or "\ufeff=1" is still a formula to some spreadsheets, and reads as one.
    visible = _INVISIBLE_START.match(value)
    if value.startswith(_FORMULA_SIGNS, visible.end() if visible else 0):
        return "'" + value
    return value


def write_csv(out: TextIO, entries: Iterable[Json], tz: Optional[timezone] = None) -> None:
    """The log, oldest first: UTF-8 with a byte-order mark (spreadsheet programs take a file
    without one for the local code page), a header row, CRLF, RFC 4180 quoting."""
    out.write("\ufeff")
    writer = csv.writer(out, lineterminator="\r\n", quoting=csv.QUOTE_MINIMAL)
    writer.writerow(CSV_HEADER)
    for number, entry in enumerate(entries, 1):
        writer.writerow(
            [
                csv_cell(text)
                for text in (
                    str(number),
                    local_time_text(entry["timestamp"], tz),
                    entry["timestamp"],
                    entry["category"],
                    status_text(entry["status"]),
                    entry["message"],
                    entry["id"],
                    entry.get("closes") or "",
                )
            ]
        )


def status_text(status: str) -> str:
    return STATUS_TEXTS.get(status, status)


# --- HTML --------------------------------------------------------------------------------------


def _e(value: Any) -> str:
    return _visible_controls(html.escape(str(value), quote=True))


MET, UNMET, NOT_APPLICABLE, WAIVED = "达标", "未达标", "不适用", "已豁免"


def _waiver_text(waiver: Json) -> str:
    return "豁免 %s：%s；批准人 %s；有效期至 %s" % (
        waiver["id"], waiver["reason"], waiver["approver"], waiver["expires"]
    )


def _judged(verdict: Json, current: str) -> Tuple[str, str]:
    """What the endpoint has and the verdict, for an item a waiver may accept as it is: then
    it is accepted with its waiver, never counted as met."""
    waiver = verdict.get("waived")
    if waiver is not None:
        return "%s（%s）" % (current, _waiver_text(waiver)), WAIVED
    return current, MET if verdict["met"] else UNMET


def baseline_items(state: Json) -> List[Tuple[str, str, str, str]]:
    """The baseline's items as the dashboard and `check` count them, in their order (remote
    desktop, firewall, high-risk ports, each product): its name, what the baseline asks, what
    the endpoint has, and the state's own verdict (MET, UNMET, NOT_APPLICABLE or WAIVED; the
    last two count as met, as `check` counts them)."""
    verdicts = state["compliance"]
    target = state["targetRemoteDesktopPort"]
    rule = "已就绪" if state["remoteDesktopRuleReady"] else "未配置"
    remote = verdicts["remote"]
    if remote.get("notApplicable"):
        current = "不适用：%s" % (state.get("remoteDesktopNotApplicable") or "远程桌面不可用")
        remote_verdict = NOT_APPLICABLE
    else:
        current, remote_verdict = _judged(
            remote, "端口 %d，入站放行规则%s" % (state["remoteDesktopPort"], rule)
        )
    ports = state["dangerousPorts"]
    open_ports = [entry["port"] for entry in ports if not entry["blocked"]]
    blocked = "已封禁 %d / %d" % (len(ports) - len(open_ports), len(ports))
    if open_ports:
        blocked += "，未封禁：%s" % "、".join("%d" % port for port in open_ports)
    waived_ports = verdicts["ports"].get("waivedPorts", {})
    ports_verdict = MET if verdicts["ports"]["met"] else UNMET
    if waived_ports:
        blocked += "；%s" % "；".join(
            "%s %s" % (port, _waiver_text(waiver)) for port, waiver in waived_ports.items()
        )
        if verdicts["ports"]["met"]:
            ports_verdict = WAIVED
    firewall_current, firewall_verdict = _judged(
        verdicts["firewall"], "已开启" if state["firewallEnabled"] else "未开启"
    )
    items = [
        ("远程桌面端口", "端口 %d，入站放行规则已就绪" % target, current, remote_verdict),
        ("Windows 防火墙", "已开启", firewall_current, firewall_verdict),
        ("高危端口", "全部封禁", blocked, ports_verdict),
    ]
    for entry in state["softwares"]:
        current, verdict = _judged(
            verdicts["software"][entry["name"]], "已安装" if entry["installed"] else "未安装"
        )
        items.append((entry["label"], "已安装", current, verdict))
    return items


def write_html(
    out: TextIO,
    state: Optional[Json],
    entries: Iterable[Json],
    verification: Mapping[str, Any],
    version: Optional[str],
    generated: datetime,
    tz: Optional[timezone] = None,
    state_problem: Optional[str] = None,
) -> None:
    """The report page. `entries` is read as it is written; `verification` is the chain's
    verdict over those same entries. Without a `state` (it is damaged), `state_problem`
    stands in the baseline's place."""
    name = state["terminalName"] if state is not None else "—"
    title = "Ardentis 终端安全基线报表 · %s" % name
    out.write(_HEAD % {"title": _e(title), "style": _STYLE})
    _write_facts(out, state, version or _UNKNOWN_VERSION, generated, tz)
    _write_head(out, verification)
    if state is not None:
        _write_baseline(out, baseline_items(state))
        _write_ports(out, state["dangerousPorts"], state["compliance"]["ports"])
        _write_waivers(out, state.get("waivers") or [])
    else:
        out.write(
            '<section class="panel" id="baseline">\n<div class="panel-header"><h2>基线符合情况'
            '</h2></div>\n<p class="verdict"><span class="badge error">无法读取</span> %s</p>\n'
            "</section>\n" % _e(state_problem or "终端状态无法读取。")
        )
    _write_integrity(out, verification)
    _write_log(out, entries, verification.get("firstMismatchId"), tz)
    out.write(
        '<footer class="report-footer">由 Ardentis %s 生成于 %s</footer>\n</body>\n</html>\n'
        % (_e(version or _UNKNOWN_VERSION), _e(generated.strftime("%Y-%m-%d %H:%M:%S")))
    )


def _write_facts(
    out: TextIO,
    state: Optional[Json],
    version: str,
    generated: datetime,
    tz: Optional[timezone],
) -> None:
    out.write(
        '<header class="report-header">\n<p class="eyebrow">Windows 终端安全治理</p>\n'
        '<h1>终端安全基线报表</h1>\n<dl class="facts">\n'
    )
    facts = (
        ("terminal", "终端名称", state["terminalName"] if state is not None else "—"),
        ("generated", "报表时间", generated.strftime("%Y-%m-%d %H:%M:%S")),
        ("version", "产品版本", "Ardentis %s" % version),
        (
            "last-scan",
            "最近检测时间",
            (local_time_text(state["lastScanAt"], tz) or "未执行") if state is not None else "—",
        ),
    )
    for key, label, value in facts:
        out.write('<div><dt>%s</dt><dd data-fact="%s">%s</dd></div>\n' % (label, key, _e(value)))
    out.write(
        '</dl>\n<p class="note">本报表中的时间均为本机时区（%s）。</p>\n</header>\n'
        % _offset_text(generated)
    )


def _write_head(out: TextIO, verification: Mapping[str, Any]) -> None:
    """The log's head at export, in plain sight: kept apart from the machine, it is what a
    later `verify_log` is checked against (its anchor), even after the whole file is
    rewritten."""
    head, head_id = verification.get("headHash"), verification.get("headId")
    if not head or not head_id:
        return
    anchor = '{"anchor":{"id":"%s","value":"%s"}}' % (head_id, head)
    out.write(
        '<section class="panel head" id="head">\n'
        '<div class="panel-header"><h2>日志链头（外部锚点）</h2>'
        '<p>导出时日志最新条目及其校验值</p></div>\n'
        '<p class="head-value"><span>条目 <code data-fact="head-id">%s</code></span>'
        '<code data-fact="head-value">%s</code></p>\n'
        '<p class="note">请将此值保存在本终端以外。之后在终端上运行'
        " <code>ardentis-cli verify_log '%s'</code>，"
        "若日志此后被截短或整体改写，结果为不完整。</p>\n</section>\n"
        % (_e(head_id), _e(head), _e(anchor))
    )


_VERDICT_TONES = {MET: "success", UNMET: "warning", NOT_APPLICABLE: "info", WAIVED: "info"}


def _write_baseline(out: TextIO, items: List[Tuple[str, str, str, str]]) -> None:
    met = sum(1 for item in items if item[3] != UNMET)
    # An accepted item counts as `check` counts it, and is named apart: never as met.
    waived = sum(1 for item in items if item[3] == WAIVED)
    summary = "%d / %d 项达标" % (met, len(items))
    if waived:
        summary += "（其中 %d 项已豁免）" % waived
    out.write(
        '<section class="panel" id="baseline">\n'
        '<div class="panel-header"><h2>基线符合情况</h2><p class="summary %s">%s</p>'
        '</div>\n<table class="baseline">\n<thead><tr><th class="item">检查项</th>'
        '<th>基线要求</th><th>当前状态</th><th class="verdict">结论</th></tr></thead>\n<tbody>\n'
        % ("good" if met == len(items) else "warn", summary)
    )
    for name, wanted, current, verdict in items:
        out.write(
            '<tr><td class="item">%s</td><td>%s</td><td>%s</td><td class="verdict">'
            '<span class="badge %s">%s</span></td></tr>\n'
            % (_e(name), _e(wanted), _e(current), _VERDICT_TONES[verdict], verdict)
        )
    out.write("</tbody>\n</table>\n</section>\n")


def _write_ports(out: TextIO, ports: List[Json], verdict: Json) -> None:
    """Each high-risk port with its risk, behind the one item the baseline counts for them; a
    port a waiver keeps open says so, with its waiver."""
    waived = verdict.get("waivedPorts", {})
    out.write(
        '<section class="panel" id="ports">\n<div class="panel-header"><h2>高危端口明细</h2>'
        "</div>\n<table>\n<thead><tr><th class=\"number\">端口</th><th>风险说明</th>"
        '<th class="verdict">当前状态</th></tr></thead>\n<tbody>\n'
    )
    for entry in ports:
        out.write(
            '<tr><td class="number">%d</td><td>%s</td><td class="verdict">%s</td></tr>\n'
            % (
                entry["port"],
                _e(entry["risk"]),
                '<span class="badge success">已封禁</span>'
                if entry["blocked"]
                else '<span class="badge info">已豁免</span> %s'
                % _e(_waiver_text(waived[str(entry["port"])]))
                if str(entry["port"]) in waived
                else '<span class="badge warning">未封禁</span>',
            )
        )
    out.write("</tbody>\n</table>\n</section>\n")


def _write_waivers(out: TextIO, waivers: List[Json]) -> None:
    """Each waiver in force and the baseline item it covers."""
    if not waivers:
        return
    from .waivers import subject

    out.write(
        '<section class="panel" id="waivers">\n<div class="panel-header"><h2>基线豁免</h2>'
        "</div>\n<table>\n<thead><tr><th>豁免编号</th><th>豁免项目</th><th>理由</th>"
        "<th>批准人</th><th>有效期至</th></tr></thead>\n<tbody>\n"
    )
    for waiver in waivers:
        out.write(
            "<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>\n"
            % tuple(_e(v) for v in (waiver["id"], subject(waiver), waiver["reason"],
                                    waiver["approver"], waiver["expires"]))
        )
    out.write("</tbody>\n</table>\n</section>\n")


def _write_integrity(out: TextIO, verification: Mapping[str, Any]) -> None:
    unverified = verification.get("unverified")
    intact = unverified is None and verification.get("intact") is True
    if unverified is not None:
        verdict = '<span class="badge warning">未校验</span> %s' % _e(unverified)
    elif intact:
        verdict = '<span class="badge success">完整</span> 操作日志的完整性链校验通过，未发现改动。'
    else:
        mismatch = verification.get("firstMismatchId") or "（未知）"
        verdict = (
            '<span class="badge error">不完整</span> 操作日志自条目 <code>%s</code> '
            "起内容或顺序与完整性链不符，日志可能已被改动。" % _e(mismatch)
        )
    out.write(
        '<section class="panel" id="integrity">\n'
        '<div class="panel-header"><h2>日志完整性校验</h2></div>\n'
        '<p class="verdict" data-intact="%s">%s</p>\n<dl class="facts">\n'
        '<div><dt>日志条目数</dt><dd data-fact="entry-count">%s</dd></div>\n'
        '<div class="wide"><dt>导出时日志的 SHA-256</dt>'
        '<dd data-fact="head-hash"><code>%s</code></dd></div>\n</dl>\n'
        '<p class="note">可在本终端上运行 ardentis-cli verify_log，将其 headHash 与上面的值比对：'
        "相同即说明导出后日志未被改动。本报表文件本身不防篡改，以终端上的日志为准。</p>\n"
        "</section>\n"
        % (
            "unknown" if unverified is not None else "true" if intact else "false",
            verdict,
            _e(verification.get("entryCount", "—")),
            _e(verification.get("headHash", "—")),
        )
    )


def _write_log(
    out: TextIO, entries: Iterable[Json], mismatch: Optional[str], tz: Optional[timezone]
) -> None:
    out.write(
        '<section class="panel" id="log">\n<div class="panel-header"><h2>操作日志</h2>'
        "<p>全部条目，按记录先后排列（最早的在前）。</p></div>\n"
        '<table>\n<thead><tr><th class="number">序号</th><th class="time">时间</th>'
        '<th class="category">类别</th><th>内容</th><th class="id">条目编号</th>'
        '<th class="id">对应开始条目</th></tr></thead>\n'
        "<tbody>\n"
    )
    for number, entry in enumerate(entries, 1):
        status = entry["status"]
        flagged = mismatch is not None and entry["id"] == mismatch
        out.write(
            '<tr%s><td class="number">%d</td><td class="time">%s</td><td class="category">'
            '<span class="badge %s">%s</span><span class="status">%s</span></td>'
            '<td class="message">%s</td><td class="id"><code>%s</code></td>'
            '<td class="id closes">%s</td></tr>\n'
            % (
                ' class="mismatch"' if flagged else "",
                number,
                _e(local_time_text(entry["timestamp"], tz)),
                status if status in _TONES else "neutral",
                _e(entry["category"]),
                _e(status_text(status)),
                _e(entry["message"]),
                _e(entry["id"]),
                "<code>%s</code>" % _e(entry["closes"]) if entry.get("closes") else "",
            )
        )
    out.write("</tbody>\n</table>\n</section>\n")


# No script may run and nothing may be fetched, even were a value to slip past the escaping.
_HEAD = """<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>%(title)s</title>
<style>%(style)s</style>
</head>
<body>
"""

_STYLE = """
:root {
  --bg-app: #f3f4f6; --bg-surface: #ffffff; --border-color: #e5e7eb;
  --text-primary: #111827; --text-secondary: #4b5563; --text-muted: #6b7280;
  --brand-primary: #2563eb; --color-success: #16a34a; --color-warning: #d97706;
  --color-danger: #dc2626; --color-info: #0284c7; --bg-success: #dcfce7;
  --bg-warning: #fef3c7; --bg-danger: #fee2e2; --bg-info: #e0f2fe;
  --shadow-sm: 0 1px 2px 0 rgba(0, 0, 0, 0.05);
}
*, *::before, *::after { box-sizing: border-box; }
body {
  margin: 0 auto; max-width: 1080px; padding: 32px 40px;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial,
    "Microsoft YaHei", "Noto Sans CJK SC", sans-serif;
  font-size: 14px; line-height: 1.5; color: var(--text-primary); background: var(--bg-app);
}
.report-header, .panel {
  margin-bottom: 24px; padding: 28px; background: var(--bg-surface);
  border: 1px solid var(--border-color); border-radius: 12px; box-shadow: var(--shadow-sm);
}
.eyebrow {
  margin: 0; font-size: 12px; font-weight: 600; color: var(--brand-primary);
  letter-spacing: 0.05em; text-transform: uppercase;
}
h1 { margin: 8px 0 20px; font-size: 26px; font-weight: 600; line-height: 1.3; }
h2 { margin: 0; font-size: 18px; font-weight: 600; }
.panel-header {
  display: flex; justify-content: space-between; align-items: baseline; gap: 16px;
  margin-bottom: 16px;
}
.panel-header p { margin: 0; color: var(--text-secondary); }
.head { border-left: 6px solid var(--brand-primary); }
.head-value { display: flex; flex-direction: column; gap: 6px; margin: 0 0 8px; }
.head-value > code {
  font-size: 17px; font-weight: 600; letter-spacing: 0.02em; overflow-wrap: anywhere;
}
.summary { font-weight: 600; }
.summary.good { color: var(--color-success); }
.summary.warn { color: var(--color-warning); }
.facts { display: grid; grid-template-columns: repeat(4, minmax(0, 1fr)); gap: 16px; margin: 0; }
.facts > div {
  padding: 16px 20px; background: #f9fafb; border: 1px solid var(--border-color);
  border-radius: 8px;
}
.facts > div.wide { grid-column: span 3; }
dt { font-size: 13px; font-weight: 500; color: var(--text-secondary); }
dd { margin: 6px 0 0; font-size: 16px; font-weight: 600; overflow-wrap: anywhere; }
code {
  font-family: ui-monospace, "Cascadia Mono", Consolas, "DejaVu Sans Mono", monospace;
  font-size: 12px; overflow-wrap: anywhere;
}
dd code { font-size: 13px; }
.verdict { margin: 0 0 16px; }
.note { margin: 16px 0 0; font-size: 13px; color: var(--text-muted); }
table {
  width: 100%; border-collapse: separate; border-spacing: 0; border: 1px solid var(--border-color);
  border-radius: 8px; overflow: hidden;
}
th, td {
  padding: 12px 16px; text-align: left; vertical-align: top;
  border-bottom: 1px solid var(--border-color);
}
tbody tr:last-child td { border-bottom: none; }
th { font-size: 13px; font-weight: 600; color: var(--text-secondary); background: #f9fafb; }
td.number, th.number { width: 64px; white-space: nowrap; color: var(--text-muted); }
td.time, th.time { width: 168px; white-space: nowrap; color: var(--text-muted); }
td.category { width: 170px; }
td.category .status { display: block; margin-top: 4px; font-size: 12px; color: var(--text-muted); }
td.message { white-space: pre-wrap; overflow-wrap: anywhere; font-weight: 500; }
td.id, th.id { width: 150px; color: var(--text-muted); }
tr.mismatch td { background: var(--bg-danger); }
.badge {
  display: inline-block; padding: 2px 10px; border-radius: 6px; font-size: 12px;
  font-weight: 500; overflow-wrap: anywhere; background: #f3f4f6; color: var(--text-secondary);
}
.badge.success { background: var(--bg-success); color: var(--color-success); }
.badge.warning { background: var(--bg-warning); color: var(--color-warning); }
.badge.error { background: var(--bg-danger); color: var(--color-danger); }
.badge.info { background: var(--bg-info); color: var(--color-info); }
.report-footer { padding: 8px 0 0; font-size: 13px; color: var(--text-muted); text-align: center; }
@media print {
  @page { size: A4 portrait; margin: 14mm 12mm; }
  body { max-width: none; padding: 0; background: #ffffff; font-size: 10pt; }
  .report-header, .panel {
    margin-bottom: 18pt; padding: 0; border: none; border-radius: 0; box-shadow: none;
  }
  .panel { break-inside: auto; }
  .panel-header, h1, h2 { break-after: avoid; }
  .facts { grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 8pt; }
  .facts > div { padding: 8pt 10pt; break-inside: avoid; }
  .facts > div.wide { grid-column: span 2; }
  /* A page is narrow: the columns take shares of it, the text its own share. */
  table { table-layout: fixed; border-radius: 0; overflow: visible; }
  th, td { padding: 5pt 6pt; }
  thead { display: table-header-group; }
  tr { break-inside: avoid; }
  th.item { width: 24%; }
  th.verdict { width: 14%; }
  th.number { width: 8%; }
  /* The log: the message gets the room; a time breaks between date and clock, an id anywhere. */
  #log th.number { width: 8%; }
  #log th.time { width: 13%; }
  #log th.category { width: 14%; }
  #log th.id { width: 13%; }
  #log td.time { white-space: normal; }
  #log td.id code { font-size: 7.5pt; word-break: break-all; }
  * { -webkit-print-color-adjust: exact; print-color-adjust: exact; }
}
"""
