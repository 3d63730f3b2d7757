"""XCCDF 1.2 results as an auditor's SCAP tool reads them: each kind of machine validated and
rendered by OpenSCAP's scanner, every hostile text kept as text, a long log exported whole."""

from __future__ import annotations

import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from typing import Any, Dict, Optional

from ardentis_service import catalog, report, service
from ardentis_service.records import port_status, security_state, software_status
from ardentis_service.simulated import SimulatedEndpoint
from ardentis_service.store import Store, logchain

from .test_protocol import ServiceProcess
from .test_report import HOSTILE, SHANGHAI, FixedClock

NS = {"x": "http://checklists.nist.gov/xccdf/1.2"}
OSCAP = shutil.which("oscap")
RULES = ["remote", "firewall", "ports", "software-huorong", "software-360"]


def machine(remote: bool = False, firewall: bool = False, ports: bool = False,
            products: bool = False, not_applicable: Optional[str] = None,
            name: str = "PC-01") -> Dict[str, Any]:
    baseline = catalog.BASELINE
    return security_state(
        name,
        baseline["targetRemoteDesktopPort"] if remote else baseline["remoteDesktopPort"],
        baseline["targetRemoteDesktopPort"],
        remote,
        firewall,
        [port_status(p["port"], ports, p["risk"]) for p in baseline["dangerousPorts"]],
        [software_status(p["name"], p["label"], products, p["source"], None)
         for p in baseline["softwares"]],
        [],
        "2026-12-15T01:30:00.000Z",
        not_applicable,
    )


class Machine(SimulatedEndpoint):
    """A machine that reads as the state given."""

    def __init__(self, state: Dict[str, Any]) -> None:
        super().__init__(FixedClock())
        self.state = state

    def snapshot(self, store: Store, observation: Optional[Any] = None) -> Dict[str, Any]:
        return json.loads(json.dumps(self.state))


def oscap(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([OSCAP, "xccdf", *args], capture_output=True, text=True, timeout=120)


class XccdfCase(unittest.TestCase):
    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.dir = temp.name
        self.store = Store.open(os.path.join(self.dir, "data"), FixedClock())
        self.addCleanup(self.store.close)
        service.execute(service.parse_request(["enable_firewall"]),
                        SimulatedEndpoint(FixedClock()), self.store)

    def export(self, state: Dict[str, Any]) -> str:
        answer = report.export_report("xccdf", "1.2.3", Machine(state), self.store,
                                      os.path.join(self.dir, "文档"), clock=FixedClock(),
                                      tz=SHANGHAI)
        self.assertEqual(answer["format"], "xccdf")
        self.assertTrue(answer["path"].endswith(".xml"), answer["path"])
        return str(answer["path"])

    def assert_valid_and_rendered(self, path: str) -> str:
        if OSCAP is None:
            self.skipTest("oscap (openscap-scanner) is not installed: tools/setup.sh installs it")
        checked = oscap("validate", path)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        rendered = oscap("generate", "report", path)
        self.assertEqual(rendered.returncode, 0, rendered.stderr)
        return rendered.stdout


def results(path: str) -> Dict[str, str]:
    test_result = ElementTree.parse(path).getroot().find("x:TestResult", NS)
    assert test_result is not None
    return {
        rule.get("idref", "").rsplit("_", 1)[-1]: rule.findtext("x:result", "", NS)
        for rule in test_result.findall("x:rule-result", NS)
    }


FIREWALL_WAIVER = {"item": "firewall", "reason": "由边界设备代管", "approver": "张三",
                   "expires": "2027-06-30"}
# Accepts a product that is installed: it changes no result, and is still listed.
PRODUCT_WAIVER = {"item": "software", "name": "360", "reason": "由总部统一管理",
                  "approver": "李四", "expires": "2027-03-01"}

PORTS_WAIVER = {"item": "ports", "ports": [p["port"] for p in catalog.BASELINE["dangerousPorts"]],
                "reason": "实验室隔离网段", "approver": "王五", "expires": "2027-03-01"}


def messages(path: str) -> Dict[str, list]:
    test_result = ElementTree.parse(path).getroot().find("x:TestResult", NS)
    assert test_result is not None
    return {
        rule.get("idref", "").rsplit("_", 1)[-1]:
            [m.text or "" for m in rule.findall("x:message", NS)]
        for rule in test_result.findall("x:rule-result", NS)
    }


class MachinesTest(XccdfCase):
    def add_waiver(self, waiver: Dict[str, Any]) -> str:
        state = service.execute(
            service.parse_request(["add_waiver", json.dumps(waiver, ensure_ascii=False)]),
            SimulatedEndpoint(FixedClock()), self.store)
        return str(state["waivers"][-1]["id"])

    def test_each_kind_of_machine_validates_renders_and_says_its_results(self) -> None:
        cases = [
            ("compliant", machine(True, True, True, True), [], ["pass"] * 5, "100.00"),
            ("not compliant", machine(firewall=True), [],
             ["fail", "pass", "fail", "fail", "fail"], "20.00"),
            ("remote desktop does not apply",
             machine(firewall=True, ports=True, products=True, not_applicable="远程桌面已关闭"),
             [], ["notapplicable", "pass", "pass", "pass", "pass"], "100.00"),
            # A waiver changes no result: the firewall is off, and accepted by 张三.
            ("waived", machine(remote=True, products=True),
             [FIREWALL_WAIVER, PRODUCT_WAIVER, PORTS_WAIVER],
             ["pass", "fail", "fail", "pass", "pass"], "60.00"),
        ]
        for name, state, waivers, expected, score in cases:
            with self.subTest(name):
                ids = [self.add_waiver(waiver) for waiver in waivers]
                path = self.export(state)
                rendered = self.assert_valid_and_rendered(path)
                self.assertEqual(results(path), dict(zip(RULES, expected)))
                root = ElementTree.parse(path).getroot()
                self.assertEqual(root.findtext("x:TestResult/x:score", "", NS), score)
                self.assertEqual(root.findtext("x:TestResult/x:target", "", NS), "PC-01")
                self.assertIn("Ardentis 终端安全基线", rendered)
                self.assertIn("Windows 防火墙", rendered)
                remarks = [r.text or "" for r in root.findall("x:TestResult/x:remark", NS)]
                self.assertEqual(len(remarks), len(ids))
                for waiver_id, remark in zip(ids, remarks):
                    self.assertIn("豁免编号 %s；" % waiver_id, remark)
                # A waiver overrides nothing: see xccdf.py for why no override is written.
                self.assertIsNone(root.find(".//x:override", NS))
                if not waivers:
                    continue
                # Each waived item names its waiver: id, reason, approver, added, last day.
                found = messages(path)
                self.assertEqual(len(found["firewall"]), 2)
                for text in ("豁免编号 %s；" % ids[0], "由边界设备代管", "批准人：张三",
                             "有效期至 2027-06-30", "添加于 2026-12-15T09:30:00+08:00"):
                    self.assertIn(text, found["firewall"][1])
                self.assertIn("豁免编号 %s；" % ids[1], found["software-360"][1])
                # One waiver of seven ports is named once.
                self.assertEqual(len(found["ports"]), 2)
                self.assertIn("豁免编号 %s；" % ids[2], found["ports"][1])
                self.assertEqual(len(found["remote"]), 1)
                self.assertIn("由边界设备代管", rendered)
                for waiver_id in ids:
                    service.execute(
                        service.parse_request(["revoke_waiver",
                                               json.dumps({"waiver": waiver_id})]),
                        SimulatedEndpoint(FixedClock()), self.store)

    def test_the_benchmark_and_the_facts(self) -> None:
        path = self.export(machine())
        root = ElementTree.parse(path).getroot()
        benchmark = catalog.BASELINE["benchmark"]
        self.assertEqual((root.get("id"), root.findtext("x:version", "", NS),
                          root.findtext("x:title", "", NS)),
                         (benchmark["id"], benchmark["version"], benchmark["title"]))
        rules = root.findall("x:Rule", NS)
        self.assertEqual([r.findtext("x:title", "", NS) for r in rules][-2:],
                         ["已安装安全软件：火绒安全软件", "已安装安全软件：360 安全卫士"])
        self.assertTrue(all(r.findtext("x:description", "", NS) for r in rules))
        selected = [s.get("idref") for s in root.findall("x:Profile/x:select", NS)]
        self.assertEqual(selected, [r.get("id") for r in rules])
        facts = {f.get("name", "").rsplit(":", 1)[-1]: f.text
                 for f in root.findall("x:TestResult/x:target-facts/x:fact", NS)}
        with self.store.read() as tx:
            chain = logchain.verify(tx)
            newest = list(tx.entries())[-1]["id"]
        self.assertEqual(facts, {
            "host_name": "PC-01", "program_version": "1.2.3",
            "log_entry_count": str(chain["entryCount"]), "log_chain_intact": "true",
            "log_head_id": newest, "log_head_value": chain["headHash"],
        })
        result = root.find("x:TestResult", NS)
        assert result is not None
        self.assertEqual(result.get("start-time"), "2026-12-15T09:30:00+08:00")
        self.assertEqual(result.get("end-time"), "2026-12-15T09:30:00+08:00")

    def test_a_broken_chain_is_a_fact_of_the_result(self) -> None:
        raw = sqlite3.connect(self.store.path, isolation_level=None)
        raw.execute("DROP TRIGGER action_log_no_update")
        raw.execute("UPDATE action_log SET message = '改过' WHERE seq = 1")
        raw.close()
        path = self.export(machine())
        root = ElementTree.parse(path).getroot()
        facts = {f.get("name", "").rsplit(":", 1)[-1]: f.text
                 for f in root.findall("x:TestResult/x:target-facts/x:fact", NS)}
        self.assertEqual(facts["log_chain_intact"], "false")
        self.assertEqual(facts["log_first_mismatch_id"], "bootstrap-1")


class HostileTest(XccdfCase):
    def test_every_value_stays_text_and_the_document_stays_valid(self) -> None:
        hostile = HOSTILE + ("]]><x/>", "\ud800孤立代理", "\ufffe\uffff", "&amp;", "'\"")
        for text in hostile:
            with self.subTest(text=text):
                state = machine(name=text, not_applicable=text)
                state["softwares"][0]["label"] = text
                path = self.export(state)
                with open(path, "rb") as raw:
                    data = raw.read()
                data.decode("utf-8")  # well-formed UTF-8
                root = ElementTree.fromstring(data)
                shown = root.findtext("x:TestResult/x:target", "", NS)
                for control in ("\x00", "\x1b", "\u202e", "\ud800", "\ufffe", "\uffff"):
                    self.assertNotIn(control, shown)
                # What is not a control reads back as it was.
                self.assertEqual(
                    shown.replace("[U+0000]", "\x00").replace("[U+001B]", "\x1b")
                    .replace("[U+202E]", "\u202e").replace("[U+D800]", "\ud800")
                    .replace("[U+FFFE]", "\ufffe").replace("[U+FFFF]", "\uffff"),
                    text,
                )
                self.assert_valid_and_rendered(path)


class LongLogTest(unittest.TestCase):
    def test_a_million_entries_are_exported_through_the_command(self) -> None:
        # Memory while the log is read: bench/report_export.py prints it; here the command
        # must answer with a valid document naming every entry in its count.
        with tempfile.TemporaryDirectory() as home:
            data = os.path.join(home, "data")
            process = ServiceProcess(data)
            process.ok("inspect_state")
            raw = sqlite3.connect(os.path.join(data, "ardentis.db"))
            raw.execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)"
                " INSERT INTO action_log (id, timestamp, category, status, message)"
                " SELECT 'bulk-' || i, '2026-01-01T00:00:00.000Z', '防火墙治理', 'success',"
                " 'Windows 防火墙已成功开启。' FROM n")
            raw.commit()
            raw.close()
            process.env["XDG_DOCUMENTS_DIR"] = os.path.join(home, "docs")
            answer = process.ok("export_report", '{"format": "xccdf"}')
            root = ElementTree.parse(answer["path"]).getroot()
            facts = {f.get("name", "").rsplit(":", 1)[-1]: f.text
                     for f in root.findall("x:TestResult/x:target-facts/x:fact", NS)}
            self.assertEqual(facts["log_entry_count"], "1000001")
            # Entries written behind the chain's back: the verdict says so.
            self.assertEqual(facts["log_chain_intact"], "false")
            self.assertEqual(facts["log_first_mismatch_id"], "bulk-1")


if __name__ == "__main__":
    unittest.main()
