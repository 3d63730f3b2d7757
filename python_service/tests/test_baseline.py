"""One baseline for the page's simulation and the service: both read baseline.json."""

from __future__ import annotations

import json
import os
import unittest

from ardentis_service import catalog, jsontext
from ardentis_service.endpoint import install_message
from ardentis_service.simulated import baseline
from ardentis_service.verify import verdicts

SERVICE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPOSITORY = os.path.dirname(SERVICE_DIR)
BASELINE_FILE = os.path.join(SERVICE_DIR, "ardentis_service", "baseline.json")

with open(BASELINE_FILE, encoding="utf-8") as _source:
    DATA = json.load(_source)


def shared_texts() -> list:
    """Texts that must live only in baseline.json; a copy anywhere else can drift. Product
    names and categories are left out: other sentences name them ("请先执行远程端口整改")."""
    texts = [DATA["terminalName"], DATA["bootstrap"]["message"]]
    texts += [entry["risk"] for entry in DATA["dangerousPorts"]]
    texts += [entry["source"] for entry in DATA["softwares"]]
    texts += [r["message"] for r in DATA["remediations"].values() if "message" in r]
    # What the Windows driver says where it does not do what it was asked, which the page's
    # simulation says too.
    texts += [
        r[key] for r in DATA["remediations"].values()
        for key in ("unchanged", "refusedWhileRemoteListens") if key in r
    ]
    texts.append(DATA["remediations"]["installSecuritySoftware"]["messageSuffix"].strip())
    # The governed values themselves, where a sentence or a check could spell them.
    texts.append(str(DATA["targetRemoteDesktopPort"]))
    texts.append("、".join(str(entry["port"]) for entry in DATA["dangerousPorts"]))
    return texts


def sources_under(directory: str, suffixes: tuple) -> list:
    found = []
    for folder, _, names in os.walk(directory):
        for name in names:
            if name.endswith(suffixes) and ".test." not in name and not name.startswith("test_"):
                found.append(os.path.join(folder, name))
    return found


class SharedBaselineTest(unittest.TestCase):
    def test_the_service_shows_what_the_file_says(self) -> None:
        state = baseline("2026-01-01T00:00:00.000Z")
        self.assertEqual(state["terminalName"], DATA["terminalName"])
        self.assertEqual(state["remoteDesktopPort"], DATA["remoteDesktopPort"])
        self.assertEqual(state["targetRemoteDesktopPort"], DATA["targetRemoteDesktopPort"])
        self.assertEqual(
            state["dangerousPorts"],
            [dict(port=e["port"], blocked=False, risk=e["risk"]) for e in DATA["dangerousPorts"]],
        )
        self.assertEqual(
            state["softwares"],
            [
                dict(name=e["name"], label=e["label"], installed=False, source=e["source"],
                     lastActionAt=None)
                for e in DATA["softwares"]
            ],
        )
        remediations = DATA["remediations"]
        self.assertEqual(
            [
                (r.category, r.message)
                for r in map(catalog.remediation,
                             ("fix_remote_port", "enable_firewall", "block_dangerous_ports"))
            ],
            [(remediations[k]["category"], remediations[k]["message"])
             for k in ("fixRemotePort", "enableFirewall", "blockDangerousPorts")],
        )
        self.assertEqual(install_message(catalog.find_product("360")),
                         "360 安全卫士 安装流程已执行完成。")
        self.assertEqual(
            (catalog.BOOTSTRAP_ID, catalog.CATEGORY_BOOTSTRAP, catalog.MESSAGE_BOOTSTRAP),
            (DATA["bootstrap"]["id"], DATA["bootstrap"]["category"], DATA["bootstrap"]["message"]),
        )

    def test_the_starting_verdicts_are_the_services_own(self) -> None:
        # The page's simulation starts from the file's verdicts rather than judging itself.
        state = baseline("2026-01-01T00:00:00.000Z")
        self.assertEqual(DATA["compliance"], verdicts(state))

    def test_every_product_has_an_install_flow(self) -> None:
        # A product added to the file without one would fail at the first start, not here.
        self.assertEqual([p.key for p in catalog.PRODUCTS], [e["name"] for e in DATA["softwares"]])
        for product in catalog.PRODUCTS:
            self.assertTrue(product.installer_url.startswith("https://"), product)
            self.assertIn(product.label, product.display_names)

    def test_no_other_source_keeps_its_own_copy(self) -> None:
        files = sources_under(os.path.join(SERVICE_DIR, "ardentis_service"), (".py",))
        ui_sources = os.path.join(REPOSITORY, "ui", "src")
        if os.path.isdir(ui_sources):
            files += sources_under(ui_sources, (".ts", ".tsx"))
        self.assertTrue(files)
        copies = []
        for path in files:
            with open(path, encoding="utf-8") as source:
                text = source.read()
            copies += [(os.path.relpath(path, REPOSITORY), s) for s in shared_texts() if s in text]
        self.assertEqual(copies, [], "baseline texts kept outside baseline.json")


class JsonTextTest(unittest.TestCase):
    """The service's own JSON reading and writing agree with the json package."""

    VALUES = (
        {"terminalName": "终端 \"A\"\\", "port": 33899, "ok": True, "none": None, "no": False},
        ["\x00\x1f\x7f\u2028\ud7ff", "", "\t\n\r\b\f", -0.0, 2.5, 10 ** 20],
        [],
        {},
        "plain",
    )

    def test_writes_what_json_writes_and_reads_it_back(self) -> None:
        for value in self.VALUES:
            with self.subTest(value=value):
                text = jsontext.dumps(value)
                self.assertEqual(text, json.dumps(value, ensure_ascii=False, separators=(",", ":")))
                self.assertEqual(jsontext.loads(" \n" + text + "\r\n"), value)

    def test_refuses_what_is_not_one_json_value(self) -> None:
        for text in ("", "  ", "{", "[1] [2]", '{"a": 1,}', "NaN", "Infinity", "'a'"):
            with self.subTest(text=text), self.assertRaises(ValueError):
                jsontext.loads(text)
        for value in (float("nan"), {1: "a"}, object()):
            with self.subTest(value=value), self.assertRaises((TypeError, ValueError)):
                jsontext.dumps(value)


if __name__ == "__main__":
    unittest.main()
