"""XCCDF 1.2 results: the baseline as a Benchmark and this run as its TestResult, for the SCAP
tools an auditor already has (OpenSCAP's `oscap xccdf generate report`, a compliance server).

The Benchmark's id, version, title and rule texts come from baseline.json; one Rule per
baseline item (remote desktop, firewall, high-risk ports, each product), all selected by the
one Profile. The TestResult names the machine, its facts (the program's version, the log's
entry count, the chain's verdict and head), the run's start and end, and one rule-result per
item: `pass`, `fail`, or `notapplicable` where remote desktop cannot be used at all.

A waiver does not change what was found: a waived item keeps its real result, and its
rule-result names the waiver in a message of its own (id, reason, approver, when the log says
it was added, last day); the waivers in force are also the TestResult's remarks. There is no
`override`: the XCCDF 1.2 schematron that `oscap xccdf validate` runs rejects a TestResult in
which some rule-results carry one and others do not, and an override on every rule-result
would record decisions nobody took.

Every value is escaped, and characters XML cannot hold (most C0 controls, U+FFFE, U+FFFF, a
lone surrogate) appear as their code points, as in the other exports; the output is UTF-8.
"""

from __future__ import annotations

import re
from datetime import datetime

from . import catalog, verify, waivers

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Dict, List, Mapping, Optional, TextIO, Tuple

    from .records import Json

NAMESPACE = "http://checklists.nist.gov/xccdf/1.2"
# The reverse-DNS part of every id, as XCCDF 1.2 wants it: xccdf_<namespace>_<type>_<name>.
ID_NAMESPACE = "com.velto.ardentis"
FACT_PREFIX = "urn:xccdf:fact:ardentis:"
DUBLIN_CORE = "http://purl.org/dc/elements/1.1/"
# Windows, any version: the baseline is for Windows endpoints.
PLATFORM = "cpe:2.3:o:microsoft:windows:*:*:*:*:*:*:*:*"

# C0 controls but tab and the line ends, DEL, the bidirectional controls (as the other exports
# show them), and what XML 1.0 cannot hold at all.
_SHOWN = re.compile(
    "[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\u202a-\u202e\u2066-\u2069\ud800-\udfff\ufffe\uffff]"
)
_ESCAPES = {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&apos;",
            "\r": "&#13;", "\t": "&#9;", "\n": "&#10;"}
_ESCAPED = re.compile("[&<>\"'\r]")
_ESCAPED_IN_ATTRIBUTE = re.compile("[&<>\"'\r\t\n]")


def _x(value: Any, attribute: bool = False) -> str:
    text = str(value)
    if _SHOWN.search(text) is not None:
        text = _SHOWN.sub(lambda match: "[U+%04X]" % ord(match.group()), text)
    pattern = _ESCAPED_IN_ATTRIBUTE if attribute else _ESCAPED
    return pattern.sub(lambda match: _ESCAPES[match.group()], text)


def _id(kind: str, name: str) -> str:
    return "xccdf_%s_%s_%s" % (ID_NAMESPACE, kind, name)


def _time(moment: datetime) -> str:
    return moment.isoformat(timespec="seconds")


def rules(state: Json) -> List[Tuple[str, str, str, str, str]]:
    """Each baseline item as (rule name, title, description, result, message): the result as
    the machine has it, whatever a waiver accepts."""
    texts = catalog.BASELINE["benchmark"]["rules"]
    verdicts = verify.verdicts(dict(state, waivers=[]))
    remote = verdicts["remote"]
    target, port = state["targetRemoteDesktopPort"], state["remoteDesktopPort"]
    if remote.get("notApplicable"):
        remote_result = "notapplicable"
        remote_message = "不适用：%s" % state.get("remoteDesktopNotApplicable", "")
    else:
        remote_result = "pass" if remote["met"] else "fail"
        remote_message = "远程桌面端口 %d（应为 %d），%d 端口放行规则%s" % (
            port, target, target, "已就绪" if state["remoteDesktopRuleReady"] else "未就绪")
    unblocked = [str(entry["port"]) for entry in state["dangerousPorts"] if not entry["blocked"]]
    found = [
        ("remote", texts["remote"]["title"], texts["remote"]["description"], remote_result,
         remote_message),
        ("firewall", texts["firewall"]["title"], texts["firewall"]["description"],
         "pass" if verdicts["firewall"]["met"] else "fail",
         "Windows 防火墙%s" % ("已开启" if state["firewallEnabled"] else "未开启")),
        ("ports", texts["ports"]["title"], texts["ports"]["description"],
         "pass" if verdicts["ports"]["met"] else "fail",
         "未封禁：%s" % "、".join(unblocked) if unblocked else "全部已封禁"),
    ]
    for product in state["softwares"]:
        met = verdicts["software"].get(product["name"], {}).get("met", False)
        found.append((
            "software_%s" % product["name"],
            texts["software"]["title"] + product["label"],
            texts["software"]["description"],
            "pass" if met else "fail",
            "%s%s" % (product["label"], "已安装" if product["installed"] else "未安装"),
        ))
    return found


def write_xccdf(
    out: TextIO,
    state: Json,
    verification: Mapping[str, Any],
    version: str,
    started: datetime,
    ended: datetime,
    waived_at: Optional[Mapping[str, datetime]] = None,
) -> None:
    """The document. `verification` is the chain's verdict (or {"unverified": why});
    `waived_at` the time of each waiver's addition, by its id, as the log holds it."""
    benchmark = catalog.BASELINE["benchmark"]
    items = rules(state)
    # A rule name is a product key for the products: ids hold only what an NCName may.
    names = [(re.sub(r"[^A-Za-z0-9.-]", "-", name), name) for name, *_ in items]
    out.write(
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        '<Benchmark xmlns="%s" id="%s" resolved="true" xml:lang="zh-CN" style="SCAP_1.2">\n'
        '  <status date="%s">accepted</status>\n'
        "  <title>%s</title>\n  <description>%s</description>\n"
        '  <platform idref="%s"/>\n  <version>%s</version>\n'
        '  <metadata>\n    <dc:creator xmlns:dc="%s">Ardentis</dc:creator>\n'
        '    <dc:publisher xmlns:dc="%s">velto</dc:publisher>\n  </metadata>\n'
        '  <Profile id="%s">\n    <title>%s</title>\n'
        % (NAMESPACE, _x(benchmark["id"], True), ended.date().isoformat(), _x(benchmark["title"]),
           _x(benchmark["description"]), PLATFORM, _x(benchmark["version"]), DUBLIN_CORE,
           DUBLIN_CORE, _id("profile", "default"), _x(benchmark["profileTitle"]))
    )
    for safe, _ in names:
        out.write('    <select idref="%s" selected="true"/>\n' % _id("rule", safe))
    out.write("  </Profile>\n")
    for (safe, _), (_, title, description, _, _) in zip(names, items):
        out.write(
            '  <Rule id="%s" selected="true" severity="high">\n'
            "    <title>%s</title>\n    <description>%s</description>\n  </Rule>\n"
            % (_id("rule", safe), _x(title), _x(description))
        )
    _write_result(out, state, verification, version, started, ended, names, items,
                  _waived(state, waived_at or {}))
    out.write("</Benchmark>\n")


def _waived(state: Json, waived_at: Mapping[str, datetime]) -> Dict[str, List[str]]:
    """By rule name, each waiver that covers the item (or ports of it), in words."""
    verdicts = state["compliance"]
    by_id = {waiver["id"]: waiver for waiver in state.get("waivers") or ()}
    covering: Dict[str, List[Json]] = {}
    for name in ("remote", "firewall"):
        if "waived" in verdicts[name]:
            covering[name] = [verdicts[name]["waived"]]
    for product, verdict in verdicts["software"].items():
        if "waived" in verdict:
            covering["software_%s" % product] = [verdict["waived"]]
    ports: Dict[str, Json] = {}
    for waiver in verdicts["ports"].get("waivedPorts", {}).values():
        ports.setdefault(waiver["id"], waiver)
    if ports:
        covering["ports"] = list(ports.values())
    out: Dict[str, List[str]] = {}
    for name, chosen in covering.items():
        texts = []
        for waiver in chosen:
            added = waived_at.get(waiver["id"])
            texts.append("基线豁免：%s%s" % (
                _waiver_text(waiver, by_id),
                "；添加于 %s" % _time(added) if added is not None else ""))
        out[name] = texts
    return out


def _waiver_text(waiver: Json, by_id: Mapping[str, Json]) -> str:
    full = by_id.get(waiver["id"])
    if full is not None:
        return waivers.fields_text(full)
    return "豁免编号 %s；理由：%s；批准人：%s；有效期至 %s（含当日）" % (
        waiver["id"], waiver["reason"], waiver["approver"], waiver["expires"])


def _write_result(out: TextIO, state: Json, verification: Mapping[str, Any], version: str,
                  started: datetime, ended: datetime, names: List[Tuple[str, str]],
                  items: List[Tuple[str, str, str, str, str]],
                  waived: Dict[str, List[str]]) -> None:
    out.write(
        '  <TestResult id="%s" start-time="%s" end-time="%s" test-system="Ardentis %s">\n'
        "    <title>%s</title>\n"
        % (_id("testresult", "default"), _time(started), _time(ended), _x(version, True),
           _x("Ardentis 检测结果 · %s" % state["terminalName"]))
    )
    # The waivers in force, each as the log names it.
    for waiver in state.get("waivers") or ():
        out.write("    <remark>%s</remark>\n" % _x("基线豁免：" + waivers.fields_text(waiver)))
    out.write('    <profile idref="%s"/>\n    <target>%s</target>\n    <target-facts>\n'
              % (_id("profile", "default"), _x(state["terminalName"])))
    unverified = verification.get("unverified")
    facts = [
        ("urn:xccdf:fact:asset:identifier:host_name", "string", state["terminalName"]),
        (FACT_PREFIX + "program_version", "string", version),
        (FACT_PREFIX + "log_entry_count", "number", verification.get("entryCount", 0)),
        (FACT_PREFIX + "log_chain_intact", "boolean",
         "false" if unverified is not None or not verification.get("intact") else "true"),
        (FACT_PREFIX + "log_head_id", "string", verification.get("headId", "")),
        (FACT_PREFIX + "log_head_value", "string", verification.get("headHash", "")),
    ]
    if unverified is not None:
        facts.append((FACT_PREFIX + "log_chain_unverified", "string", unverified))
    elif verification.get("firstMismatchId"):
        facts.append((FACT_PREFIX + "log_first_mismatch_id", "string",
                      verification["firstMismatchId"]))
    for name, kind, value in facts:
        out.write('      <fact name="%s" type="%s">%s</fact>\n' % (name, kind, _x(value)))
    out.write("    </target-facts>\n")
    passed = failed = 0
    for (safe, name), (_, _, _, result, message) in zip(names, items):
        passed += result == "pass"
        failed += result == "fail"
        out.write('    <rule-result idref="%s" time="%s" severity="high">\n'
                  "      <result>%s</result>\n" % (_id("rule", safe), _time(ended), result))
        for text in [message] + waived.get(name, []):
            out.write('      <message severity="info">%s</message>\n' % _x(text))
        out.write("    </rule-result>\n")
    score = 100.0 * passed / (passed + failed) if passed + failed else 100.0
    out.write('    <score system="urn:xccdf:scoring:default" maximum="100">%.2f</score>\n'
              "  </TestResult>\n" % score)
