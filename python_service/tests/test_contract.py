"""The service's commands against commands.json, the one list of the commands and their names."""

from __future__ import annotations

import json
import os
import unittest

from ardentis_service import records, service, verify
from ardentis_service.endpoint import Endpoint

from .test_baseline import DATA as BASELINE
from .test_baseline import REPOSITORY, SERVICE_DIR, sources_under

CONTRACT_FILE = os.path.join(SERVICE_DIR, "ardentis_service", "commands.json")

with open(CONTRACT_FILE, encoding="utf-8") as _source:
    CONTRACT = json.load(_source)

ROWS = CONTRACT["commands"]
REMEDIATIONS = [row for row in ROWS if "remediation" in row]


class ContractTest(unittest.TestCase):
    def test_the_service_runs_exactly_the_contracts_commands(self) -> None:
        # `doctor` and `check` are the command-line tool's own, run beside the others.
        names = [c.name for c in service.COMMANDS if c.name not in ("doctor", "check")]
        self.assertEqual(names, [row["command"] for row in ROWS])

    def test_each_command_takes_and_logs_what_its_row_says(self) -> None:
        commands = {command.name: command for command in service.COMMANDS}
        for row in ROWS:
            command = commands[row["command"]]
            with self.subTest(command=command.name):
                self.assertEqual(command.takes_product, row["argument"] == "name")
                remediation = row.get("remediation")
                if "administration" in row:
                    self.assertIsNotNone(command.category)
                    self.assertIsNotNone(command.takes)
                    self.assertIn(row["argument"], CONTRACT["arguments"])
                    continue
                if remediation is None:
                    self.assertIsNone(command.category)
                    self.assertIsNone(command.unmet)
                    continue
                self.assertEqual(
                    command.category, BASELINE["remediations"][row["method"]]["category"]
                )
                self.assertIs(command.unmet, getattr(verify, remediation["check"]))
                # Every driver carries the remediation out under the command's own name.
                self.assertTrue(callable(getattr(Endpoint, command.name, None)))

    def test_every_item_and_product_has_its_remediation_and_caption(self) -> None:
        items = [row["remediation"]["item"] for row in REMEDIATIONS]
        self.assertEqual(items, list(BASELINE["compliance"]))
        install = next(r for r in REMEDIATIONS if r["remediation"]["item"] == "software")
        self.assertEqual(
            list(install["remediation"]["captions"]), [e["name"] for e in BASELINE["softwares"]]
        )
        self.assertEqual(list(BASELINE["remediations"]), [r["method"] for r in REMEDIATIONS])

    def test_the_records_have_the_contracts_fields(self) -> None:
        shapes = CONTRACT["records"]
        port = records.port_status(445, False, "r")
        software = records.software_status("360", "l", False, "s", None)
        log = records.action_log("1", "t", "c", "info", "m")
        state = records.security_state(
            "PC", 3389, 33899, False, False, [port], [software], [log], "t", "不适用"
        )
        for name, value in (
            ("PortStatus", port),
            ("SoftwareStatus", software),
            ("ActionLog", log),
            ("SecurityState", state),
        ):
            with self.subTest(record=name):
                required = shapes[name]["fields"]
                self.assertEqual(list(value)[: len(required)], required)
                self.assertLessEqual(set(value) - set(required), set(shapes[name]["optional"]))

    def test_the_argument_fault_is_the_contracts(self) -> None:
        from ardentis_service import waivers

        self.assertEqual(waivers.ARGUMENT_FAULT, CONTRACT["argumentFault"])
        self.assertEqual(set(CONTRACT["arguments"]["waiver"]["keys"]), waivers._ADD_KEYS)

    def test_the_page_texts_live_only_in_the_contract(self) -> None:
        texts = []
        for row in REMEDIATIONS:
            remediation = row["remediation"]
            texts += [remediation["idle"], remediation["running"]]
            texts += list(remediation["captions"].values())
        files = sources_under(os.path.join(SERVICE_DIR, "ardentis_service"), (".py",))
        ui_sources = os.path.join(REPOSITORY, "ui", "src")
        if os.path.isdir(ui_sources):
            files += sources_under(ui_sources, (".ts", ".tsx"))
        copies = []
        for path in files:
            with open(path, encoding="utf-8") as source:
                text = source.read()
            copies += [(os.path.relpath(path, REPOSITORY), t) for t in texts if t in text]
        self.assertEqual(copies, [], "command texts kept outside commands.json")


if __name__ == "__main__":
    unittest.main()
