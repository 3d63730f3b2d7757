"""The commands: one table of them, argument checking, logging of remediations, the reply value.

Each row of `COMMANDS` holds what its command takes and what runs it: the contract's
commands in its order (commands.json), then the command-line tool's own. A command that
changes the machine is a row made from its contract row alone: its driver's method of the
command's name, its check in `verify`, its texts in baseline.json.
"""

from __future__ import annotations

import os

from . import catalog, events, jsontext, undo, verify, waivers
from .errors import RemediationError, ServiceError, UsageError
from .store import PAGE_SIZE, OutcomeUnrecordedError

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

    from .cancel import Cancellation
    from .clock import Clock
    from .deadline import Deadline
    from .endpoint import Endpoint, Outcome
    from .records import Json
    from .store import Store


MESSAGE_STARTED = "开始执行，结果待确认。"
MESSAGE_CANCELLED = "执行中断：操作被取消，结果未确认，请重新检测。"
MESSAGE_CANCELLED_UNSTARTED = "执行中断：操作在开始前被取消，未做任何改动。"
CHECK_CATEGORY = "基线检查"
MESSAGE_INTERRUPTED = "执行中断：上次操作在完成前被终止，结果未确认，请重新检测。"
# Why the log that a state shows may not be trusted (the page shows it under its banner).
LOG_DAMAGE_TEXT = "条目 %s 与日志完整性链不符：日志在写入后被改动。请运行日志完整性校验查看详情。"
# The outcome of a run that ended while the disk was full, set aside then and logged now.
MESSAGE_RECORDED_LATE = "补记：该操作当时已结束，但磁盘空间不足，结果未能及时写入操作日志。当时的结果：%s"

# The events of a remediation's outcome (success, failure).
_REMEDIATION_FACTS = (events.REMEDIATION_SUCCEEDED, events.REMEDIATION_FAILED)


class Command:
    """One row of the command table; test_contract holds it to commands.json.

    A read answers with `read`; a command that needs no store at all (`alone`) is run by the
    entry point before one is opened; a command that writes (`category`, its log category)
    runs `run`, between the entry of its intent and that of its outcome.
    """

    __slots__ = (
        "name", "takes_product", "category", "run", "unmet", "takes", "parse", "read",
        "alone", "complete", "intent", "records_change", "facts",
    )

    def __init__(
        self,
        name: str,
        *,
        takes_product: bool = False,
        # None for the read-only commands.
        category: Optional[str] = None,
        run: Optional[Callable[[Endpoint, Request], Outcome]] = None,
        # The check in `verify` that says what is still outside the baseline after the
        # remediation (None when all is well).
        unmet: Optional[Callable[[Json, Optional[catalog.Product]], Optional[str]]] = None,
        # A command that takes one JSON object argument: reads it into the request's
        # `argument`, raising UsageError for misuse.
        takes: Optional[Callable[[Any], Any]] = None,
        # Reads the command line after the command's name into its request; by default as
        # `takes` and `takes_product` say.
        parse: Optional[Callable[[Command, List[str]], Request]] = None,
        # A read's answer, the JSON value to print.
        read: Optional[Callable[[Request, Endpoint, Store], Any]] = None,
        # A command that opens no store: its answer from the environment, the clock and the
        # process's start.
        alone: Optional[Callable[[Mapping[str, str], Clock, float], Any]] = None,
        # What a command that writes takes from the store before its intent is logged (with
        # the waivers in force and today's date); raises UsageError for misuse.
        complete: Optional[Callable[[Request, Store, List[Json], str], None]] = None,
        # The text of its intent, where it is not a remediation's.
        intent: Optional[Callable[[Request], str]] = None,
        # Whether what it is about to change goes on record with its intent, to be undone.
        records_change: bool = False,
        # The events of its outcome (success, failure).
        facts: Tuple[str, str] = _REMEDIATION_FACTS,
    ) -> None:
        self.name = name
        self.takes_product = takes_product
        self.category = category
        self.run = run
        self.unmet = unmet
        self.takes = takes
        if parse is None:
            parse = (
                _object_request if takes is not None
                else _product_request if takes_product
                else _bare_request
            )
        self.parse = parse
        self.read = read
        self.alone = alone
        self.complete = complete
        self.intent = intent
        self.records_change = records_change
        self.facts = facts

    def __repr__(self) -> str:
        return "Command(%r)" % self.name


REPORT_ARGUMENT_TEXT = (
    "命令 export_report 需要一个 JSON 对象参数，如 {\"format\": \"html\"}，"
    "format 为 html（报表）、csv（操作日志）或 xccdf（XCCDF 1.2 检测结果）。"
)


class Request:
    __slots__ = (
        "command", "product", "before", "limit", "report_format", "version", "anchor",
        "argument", "left_open", "refused", "run",
    )

    def __init__(
        self,
        command: Command,
        product: Optional[catalog.Product],
        # list_logs only: the page of the log asked for.
        before: Optional[str] = None,
        limit: int = PAGE_SIZE,
        # export_report only: "html" or "csv", and the program's version for the report.
        report_format: Optional[str] = None,
        version: Optional[str] = None,
    ) -> None:
        self.command = command
        self.product = product
        self.before = before
        self.limit = limit
        self.report_format = report_format
        self.version = version
        # verify_log only: an entry id and its chain value as a collector kept them.
        self.anchor: Optional[Tuple[str, str]] = None
        # The commands that take one JSON object: what it asks for (see Command.takes), made
        # whole against the store before the command's intent is logged.
        self.argument: Any = None
        # A remediation of the high-risk ports: the ports a waiver keeps open.
        self.left_open: Sequence[int] = ()
        # undo_remediation: why it cannot be done, whatever the machine says.
        self.refused: Optional[str] = None
        # The id of the command's start entry, once logged.
        self.run: Optional[str] = None

    @property
    def read_only(self) -> bool:
        return self.command.category is None


def parse_request(args: Sequence[str]) -> Request:
    """Checks the command line (without the program name) before anything is touched."""
    if not args:
        raise UsageError("缺少命令。" + USAGE)
    name, rest = args[0], list(args[1:])
    command = _BY_NAME.get(name)
    if command is None:
        raise UsageError("未知命令“%s”。%s" % (name, USAGE))
    return command.parse(command, rest)


def _bare_request(command: Command, rest: List[str]) -> Request:
    if rest:
        raise UsageError("命令 %s 不接受参数。%s" % (command.name, USAGE))
    return Request(command, None)


def _product_request(command: Command, rest: List[str]) -> Request:
    if len(rest) != 1:
        raise UsageError(
            "命令 %s 需要且只需要一个安全软件标识（%s）。"
            % (command.name, catalog.product_keys_text())
        )
    product = catalog.find_product(rest[0])
    if product is None:
        raise UsageError(
            "未知的安全软件标识“%s”，可用标识: %s。" % (rest[0], catalog.product_keys_text())
        )
    return Request(command, product)


def _json_object(text: str) -> Optional[Dict[str, Any]]:
    """A command's JSON argument when it is an object, else None."""
    try:
        # {"format": "csv", "format": "html"} is no choice at all.
        value = jsontext.loads_unique(text)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


def _object_request(command: Command, rest: List[str]) -> Request:
    """A command whose one argument is a JSON object (waivers, undo)."""
    value = _json_object(rest[0]) if len(rest) == 1 else None
    if value is None:
        raise waivers.fault("命令 %s 需要一个 JSON 对象参数。" % command.name)
    request = Request(command, None)
    assert command.takes is not None
    request.argument = command.takes(value)
    return request


def _log_page(command: Command, rest: List[str]) -> Request:
    """`list_logs '{"before": ID, "limit": N}'`, both keys optional."""
    if len(rest) != 1:
        return _bare_request(command, rest)
    page = _json_object(rest[0])
    if page is None:
        raise UsageError(
            "命令 list_logs 的参数须为 JSON 对象，如 {\"before\": \"编号\", \"limit\": 100}。"
        )
    before = page.get("before")
    limit = page.get("limit", PAGE_SIZE)
    if before is not None and not isinstance(before, str):
        raise UsageError("list_logs 的 before 须为条目编号（文本）。")
    if isinstance(limit, bool) or not isinstance(limit, int) or not 1 <= limit <= PAGE_SIZE:
        raise UsageError("list_logs 的 limit 须为 1 到 %d 的整数。" % PAGE_SIZE)
    return Request(command, None, before, limit)


ANCHOR_ARGUMENT_TEXT = (
    "命令 verify_log 的参数须为 JSON 对象，如 {\"anchor\": {\"id\": \"条目编号\", "
    "\"value\": \"64 位十六进制校验值\"}}。"
)


def _anchored(command: Command, rest: List[str]) -> Request:
    """`verify_log '{"anchor": {"id": ID, "value": HEX}}'`; without `anchor`, as bare."""
    if len(rest) != 1:
        return _bare_request(command, rest)
    options = _json_object(rest[0])
    if options is None:
        raise UsageError(ANCHOR_ARGUMENT_TEXT)
    request = Request(command, None)
    anchor = options.get("anchor")
    if anchor is None:
        return request
    entry_id = anchor.get("id") if isinstance(anchor, dict) else None
    value = anchor.get("value") if isinstance(anchor, dict) else None
    if not isinstance(entry_id, str) or not entry_id or len(entry_id) > 200:
        raise UsageError("verify_log 的 anchor.id 须为条目编号（文本）。" + ANCHOR_ARGUMENT_TEXT)
    if not (isinstance(value, str) and len(value) == 64
            and all(c in "0123456789abcdefABCDEF" for c in value)):
        raise UsageError("verify_log 的 anchor.value 须为 64 位十六进制校验值。")
    request.anchor = (entry_id, value.lower())
    return request


def _report_request(command: Command, rest: List[str]) -> Request:
    """`export_report '{"format": "html"|"csv", "version": TEXT}'`; the desktop program adds
    its version, which the report prints."""
    options = _json_object(rest[0]) if len(rest) == 1 else None
    if options is None or options.get("format") not in ("html", "csv", "xccdf"):
        raise UsageError(REPORT_ARGUMENT_TEXT)
    version = options.get("version")
    if version is not None and not (
        isinstance(version, str) and 0 < len(version) <= 64 and version.isprintable()
    ):
        raise UsageError("export_report 的 version 须为不超过 64 个字符的版本文本。")
    return Request(command, None, report_format=options["format"], version=version)


def execute(
    request: Request,
    endpoint: Endpoint,
    store: Store,
    deadline: Optional[Deadline] = None,
    cancellation: Optional[Cancellation] = None,
) -> Any:
    """Runs one command and returns the JSON value to print; a remediation still running
    at `deadline` is given up and logged as failed, one cancelled through `cancellation` is
    logged as cancelled (KeyboardInterrupt)."""
    endpoint.deadline = deadline
    command = request.command
    if command.category is not None:
        # Misuse is found before anything is written, so it logs nothing.
        _complete(request, store)
    endpoint.prepare(store)
    # A remediation whose process was killed left its "started" entry alone: the next
    # command that may write says so (a read writes nothing, and may not be able to).
    store.close_interrupted_runs(MESSAGE_INTERRUPTED, MESSAGE_RECORDED_LATE)
    if not store.read_only:
        endpoint.recover(store)
    # So does a waiver whose day has passed: from then on it counts for nothing.
    waivers.log_expired(store, store.clock)
    if command.read is not None:
        return command.read(request, endpoint, store)
    outcome = _remediate(command, request, endpoint, store, deadline, cancellation)
    try:
        return _with_log_facts(waivers.snapshot(endpoint, store, outcome.observation), store)
    except ServiceError as error:
        # The change and its entry are committed: the caller must not read this as a failure
        # of the remediation itself.
        raise ServiceError("%s（操作已完成并已记入操作日志）" % error.reason)


def _complete(request: Request, store: Store) -> None:
    """What a command takes from the store before its intent is logged (see
    Command.complete): the waivers in force today are read for every one."""
    on = waivers.today(store.clock)
    with store.read() as tx:
        active = waivers.active(tx, on)
    if request.command.complete is not None:
        request.command.complete(request, store, active, on)


# --- the reads ---------------------------------------------------------------------------------


def _state(request: Request, endpoint: Endpoint, store: Store) -> Any:
    return _with_log_facts(waivers.snapshot(endpoint, store), store)


def _check_state(request: Request, endpoint: Endpoint, store: Store) -> Any:
    state = _state(request, endpoint, store)
    _announce_check(store, state)
    return state


def _list_logs(request: Request, endpoint: Endpoint, store: Store) -> Any:
    with store.read() as tx:
        logs: List[Any] = tx.logs(request.limit, request.before)
    return logs


def _verify_log(request: Request, endpoint: Endpoint, store: Store) -> Any:
    # SQLite's own check as well: the chain cannot see a damaged index or page.
    verdict = store.checked_beside(store.chain_verdict)
    if request.anchor is not None:
        from .store import logchain

        with store.read() as tx:
            anchor = logchain.anchor_holds(tx, verdict, *request.anchor)
        verdict["anchor"] = anchor
        if not anchor["holds"] and verdict["intact"]:
            # The log agrees with itself but not with what was kept outside: rewritten
            # or cut back since. That fails as a broken chain does, at the anchor.
            verdict["intact"] = False
            verdict["firstMismatchId"] = anchor["id"]
    _announce_verdict(store, verdict)
    return verdict


def _export(request: Request, endpoint: Endpoint, store: Store) -> Any:
    # Not logged: an export changes nothing on the endpoint, and it must work for a user who
    # may read the log but not write it.
    import os
    import sys

    from . import report

    assert request.report_format is not None
    folder = report.documents_folder(os.environ, sys.platform == "win32")
    return report.export_report(request.report_format, request.version, endpoint, store, folder)


def _announce_verdict(store: Store, verdict: Any) -> None:
    """`verify_log`'s verdict as an event, with the head a collector keeps as an anchor."""
    from . import events
    from .store import logchain
    from .clock import Clock

    head_id = ""
    try:
        with store.read() as tx:
            head_id = logchain.newest_id(tx.connection)
    except ServiceError:
        pass  # the event still carries the verdict and the head value
    count, mismatch = verdict["entryCount"], verdict["firstMismatchId"]
    if verdict["intact"]:
        kind = events.CHAIN_INTACT
        message = "操作日志完整性校验通过：共 %d 条记录，链头校验值与内容一致。" % count
    else:
        kind = events.CHAIN_BROKEN
        message = "操作日志完整性校验未通过：共 %d 条记录，首个不符条目 %s。" % (count, mismatch)
    anchor = verdict.get("anchor")
    if anchor is not None and not anchor["holds"]:
        message += "外部保存的锚点（条目 %s）%s。" % (
            anchor["id"], "与本地日志不符" if anchor["found"] else "在本地日志中已不存在")
    names = mismatch or ""
    events.write([
        events.verdict_event(
            kind, logchain.CATEGORY, "success" if kind == events.CHAIN_INTACT else "error",
            message, head_id, verdict["headHash"], Clock().stamp()[1], names or "",
        )
    ], os.path.dirname(store.path))


def _announce_check(store: Store, state: Any) -> None:
    """A check's compliance verdict as an event, with the log's head as the store keeps it."""
    from . import events
    from .store import logchain

    verdicts = state["compliance"]
    unmet = [
        name for name, met in (
            ("远程桌面端口", verdicts["remote"]["met"]),
            ("Windows 防火墙", verdicts["firewall"]["met"]),
            ("高危端口封禁", verdicts["ports"]["met"]),
        ) if not met
    ] + [
        entry["label"] for entry in state["softwares"]
        if not verdicts["software"][entry["name"]]["met"]
    ]
    head_id, head_value = "", ""
    try:
        with store.read() as tx:
            head_id, head_value = logchain.stored_head(tx.connection)
    except ServiceError:
        pass
    if unmet:
        kind, status = events.CHECK_NOT_COMPLIANT, "warning"
        message = "基线检查：终端 %s 不符合基线，未达标项目：%s。" % (
            state["terminalName"], "、".join(unmet))
    else:
        kind, status = events.CHECK_COMPLIANT, "success"
        message = "基线检查：终端 %s 所有项目均符合基线。" % state["terminalName"]
    events.write([
        events.verdict_event(kind, CHECK_CATEGORY, status, message, head_id, head_value,
                             state["lastScanAt"])
    ], os.path.dirname(store.path))


def _with_log_facts(state: Any, store: Store) -> Any:
    """The state carries the newest page of the log; the page says how many more there are,
    and whether its entries still match the chain."""
    from .store import logchain
    from .store import DamagedError

    if len(state["logs"]) >= PAGE_SIZE:  # a page that is not full holds the whole log
        with store.read() as tx:
            older = tx.older_count(len(state["logs"]))
        if older:
            state["olderLogCount"] = older
    if not state["logs"]:
        return state
    # The page's own entries, checked against the chain at the cost of a page: an entry
    # changed behind the store's back is not shown as if it were evidence.
    try:
        with store.read() as tx:
            mismatch = logchain.page_mismatch(tx, len(state["logs"]))
    except DamagedError as error:
        state["logDamage"] = error.reason  # the chain itself cannot be read
        return state
    if mismatch is not None:
        state["logDamage"] = LOG_DAMAGE_TEXT % mismatch
    return state



def _doctor(env: Mapping[str, str], clock: Clock, started: float) -> Any:
    # Reads everything itself, opens nothing for writing and reports what it could not read
    # as a check of its own.
    from .doctor import run_doctor

    return run_doctor(env, clock, started)


# --- the administrator's commands: waivers and the undo --------------------------------------


def _add_waiver(endpoint: Endpoint, request: Request) -> Outcome:
    waiver = request.argument
    from .endpoint import Outcome

    def apply(tx: Any) -> None:
        tx.put(waivers.STORE_KEY, waivers.stored(tx) + [waiver])

    return Outcome(waivers.added_message(waiver), apply)


def _complete_added(request: Request, store: Store, active: List[Json], on: str) -> None:
    # The waiver asked for, checked against today.
    waiver = waivers.parse_added(request.argument, on)
    waiver["id"] = waivers.new_id(active)
    request.argument = waivers.public(waiver)


def _revoke_waiver(endpoint: Endpoint, request: Request) -> Outcome:
    waiver = request.argument
    from .endpoint import Outcome

    def apply(tx: Any) -> None:
        kept = [w for w in waivers.stored(tx) if w["id"] != waiver["id"]]
        tx.put(waivers.STORE_KEY, kept)

    return Outcome(waivers.revoked_message(waiver), apply)


def _complete_revoked(request: Request, store: Store, active: List[Json], on: str) -> None:
    found = next((w for w in active if w["id"] == request.argument), None)
    if found is None:
        raise waivers.fault("没有编号为 %s 的有效豁免。" % request.argument)
    request.argument = found


def _undo(endpoint: Endpoint, request: Request) -> Outcome:
    if request.refused is not None:
        raise RemediationError(request.refused)
    outcome = endpoint.undo_remediation(request.argument)
    applied = outcome.apply
    entry_id = request.argument.entry["id"]

    def apply(tx: Any) -> None:
        applied(tx)
        undo.mark_undone(tx, entry_id, request.run or "", _newest_time(tx))

    outcome.apply = apply
    return outcome


def _newest_time(tx: Any) -> str:
    # The outcome entry was appended just before: its time is the undo's.
    return tx.connection.execute(
        "SELECT timestamp FROM action_log ORDER BY seq DESC LIMIT 1"
    ).fetchone()[0]


def _complete_undo(request: Request, store: Store, active: List[Json], on: str) -> None:
    with store.read() as tx:
        request.argument = undo.prepare(tx, request.argument)
        request.refused = undo.refusal(tx, request.argument)


def _undo_intent(request: Request) -> str:
    taken_back = request.argument.entry
    return MESSAGE_STARTED + "撤销整改条目 %s（%s）。" % (taken_back["id"], taken_back["category"])


# --- the remediations --------------------------------------------------------------------------


def _remediation(row: Json) -> Command:
    """The row of a command that changes the machine, from its contract row: the driver's
    method of the command's name carries it out (given the product, for a command that takes
    one; the ports a waiver keeps open, for the high-risk ports), its check in `verify` says
    whether it held, its log texts are baseline.json's."""
    name = row["command"]
    found = catalog.remediation(name)
    takes_product = row["argument"] == "name"
    # A waiver of the ports item keeps some ports open: what it keeps, the remediation leaves.
    keeps_waived = found.item == "ports"

    def run(endpoint: Endpoint, request: Request) -> Outcome:
        carry_out = getattr(endpoint, name)
        if takes_product:
            return carry_out(request.product)
        if keeps_waived:
            return carry_out(request.left_open)
        return carry_out()

    return Command(
        name,
        takes_product=takes_product,
        category=found.category,
        run=run,
        unmet=getattr(verify, found.check),
        complete=_leave_waived_open if keeps_waived else None,
        records_change=True,
    )


def _leave_waived_open(request: Request, store: Store, active: List[Json], on: str) -> None:
    request.left_open = sorted(
        {port for w in active if w["item"] == "ports" for port in w["ports"]}
    )


def _remediate(
    command: Command,
    request: Request,
    endpoint: Endpoint,
    store: Store,
    deadline: Optional[Deadline],
    cancellation: Optional[Cancellation] = None,
) -> Outcome:
    from .deadline import run_within
    from .endpoint import describe_change

    assert command.category is not None and command.run is not None
    carry_out = command.run
    requested: Optional[Callable[[], bool]] = None
    if cancellation is not None:
        # From here to the answer a cancel interrupts nothing by itself: an intent half
        # recorded, an outcome unwritten or a success answered as a cancel would each make
        # the log and the caller disagree. It is acted on below, where that cannot happen.
        cancellation.defer()

        def requested() -> bool:
            # A step the driver must finish (a service restart) is let finish first.
            return cancellation.requested() and not endpoint.in_critical_step()

    # What a remediation is about to change, and the values before, go on record with its
    # intent, so it can be undone; a machine that cannot be read says why in the log.
    change: Optional[Json] = None
    unread: Optional[str] = None
    if command.records_change:
        try:
            change = endpoint.change_record(store, command.name, request)
        except ServiceError as error:
            unread = error.reason
    if command.intent is not None:
        message = command.intent(request)
    else:
        message = MESSAGE_STARTED if change is None else MESSAGE_STARTED + describe_change(change)

    def record(tx: Any, run_id: str) -> None:
        if change is not None:
            undo.keep(tx, run_id, change)

    # The intent is on record before the machine is touched: a kill, a full disk or a locked
    # store after the change can no longer leave a changed machine without an entry.
    try:
        run = store.begin_run(command.category, message, record)
    except ServiceError:
        if requested is not None and requested():
            raise KeyboardInterrupt  # nothing was done, and the caller asked to stop
        raise
    request.run = run
    succeeded, failed = command.facts
    if unread is not None:
        _log_failure(store, run, command.category, unread, failed)
        raise ServiceError(unread)
    # From here on the machine may change: a busy store is waited for, not reported.
    store.wait_when_busy(None if deadline is None else deadline.at)
    if requested is not None and requested():
        _log_failure(
            store, run, command.category, MESSAGE_CANCELLED_UNSTARTED, "remediation_cancelled"
        )
        raise KeyboardInterrupt
    try:
        outcome = run_within(deadline, lambda: carry_out(endpoint, request), requested)
        _check(command, request.product, endpoint, store, outcome)
    except ServiceError as error:
        _log_failure(store, run, command.category, error.reason, failed)
        raise
    except KeyboardInterrupt:
        _log_failure(store, run, command.category, MESSAGE_CANCELLED, "remediation_cancelled")
        raise
    except Exception as error:
        # A fault of the script itself still leaves its trace in the log.
        _log_failure(
            store, run, command.category, "内部错误: %s: %s" % (type(error).__name__, error),
            failed,
        )
        raise
    try:
        store.record_outcome(
            run, command.category, "success", outcome.message, outcome.apply, succeeded,
        )
    except OutcomeUnrecordedError as error:
        # The change is made: the caller must not take this for a remediation that failed.
        raise ServiceError(
            "操作已完成，但结果未能记入操作日志：%s。%s" % (
                error.reason,
                "结果已暂存，释放磁盘空间后，下一次整改会将其补记入操作日志。"
                if error.set_aside
                else "请释放磁盘空间后重新检测。",
            )
        )
    return outcome


def _check(
    command: Command,
    product: Optional[catalog.Product],
    endpoint: Endpoint,
    store: Store,
    outcome: Outcome,
) -> None:
    """Reads the endpoint again: a success entry is written only for a change that holds."""
    if outcome.change is not None:
        with store.write() as tx:
            outcome.change(tx)
    if command.unmet is None:
        return
    problem = command.unmet(waivers.snapshot(endpoint, store, outcome.observation), product)
    if problem is not None:
        raise RemediationError(verify.FAILED_PREFIX + problem)


def _log_failure(
    store: Store, run: str, category: str, reason: str, fact: str = "remediation_failed"
) -> None:
    try:
        store.record_outcome(run, category, "error", reason, fact=fact)
    except ServiceError as log_error:
        # The user must still learn why the remediation failed, not only why the
        # log could not say so.
        raise ServiceError("%s（另外，写入操作日志失败: %s）" % (reason, log_error.reason))


# --- the table ---------------------------------------------------------------------------------

# The service's own commands: the reads, the waivers, the undo, and (after the contract's)
# the command-line tool's. The contract's commands that change the machine need no row here.
_OWN: Sequence[Command] = (
    Command("inspect_state", read=_state),
    Command("list_logs", read=_list_logs, parse=_log_page),
    Command("verify_log", read=_verify_log, parse=_anchored),
    Command("export_report", read=_export, parse=_report_request),
    Command(
        "add_waiver",
        category=waivers.CATEGORY_ADDED,
        run=_add_waiver,
        takes=lambda value: value,
        complete=_complete_added,
        facts=(events.WAIVER_ADDED, events.REMEDIATION_FAILED),
    ),
    Command(
        "revoke_waiver",
        category=waivers.CATEGORY_REVOKED,
        run=_revoke_waiver,
        takes=waivers.parse_revoked,
        complete=_complete_revoked,
        facts=(events.WAIVER_REVOKED, events.REMEDIATION_FAILED),
    ),
    Command(
        "undo_remediation",
        category=undo.CATEGORY,
        run=_undo,
        takes=undo.parse,
        complete=_complete_undo,
        intent=_undo_intent,
        facts=(events.UNDO_SUCCEEDED, events.UNDO_FAILED),
    ),
    # `ardentis-cli doctor`: the real machine's checklist.
    Command("doctor", alone=_doctor),
    # `ardentis-cli check`'s reading: the state as inspect_state answers it, and the verdict
    # as an event, so a scheduled check leaves a compliance time series with the collectors.
    Command("check", read=_check_state),
)


def _table(own: Sequence[Command]) -> Tuple[Command, ...]:
    by_name = {command.name: command for command in own}
    rows = [
        _remediation(row) if "remediation" in row else by_name.pop(row["command"])
        for row in catalog.CONTRACT_COMMANDS
    ]
    return tuple(rows) + tuple(by_name.values())


COMMANDS: Sequence[Command] = _table(_OWN)
_BY_NAME = {command.name: command for command in COMMANDS}

USAGE = "用法: python main.py <命令> [安全软件标识]。可用命令: %s；安全软件标识: %s。" % (
    "、".join(command.name for command in COMMANDS),
    catalog.product_keys_text(),
)
