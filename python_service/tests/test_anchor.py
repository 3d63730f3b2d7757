"""verify_log against a head kept outside the machine: the log still holds that entry with that
value in its place, or it was cut back or rewritten since, which fails like a broken chain."""

from __future__ import annotations

import sqlite3
import tempfile
import unittest
from typing import Any, Callable

from ardentis_service import events
from ardentis_service.clock import Clock
from ardentis_service.errors import UsageError
from ardentis_service.service import execute, parse_request
from ardentis_service.simulated import SimulatedEndpoint
from ardentis_service.store import Store, logchain

from .test_events import Recorder
from .test_logchain import Attacker


def _cut_back(attacker: Attacker, newest: int) -> None:
    for table in ("action_log", "log_chain"):
        attacker.execute(
            "DELETE FROM %s WHERE seq IN (SELECT seq FROM %s ORDER BY seq DESC LIMIT ?)"
            % (table, table), newest)


def _rewritten(attacker: Attacker) -> None:
    # The first entry edited and every chain value computed afresh: the log agrees with itself.
    attacker.execute("UPDATE action_log SET message = '改写' WHERE seq = "
                     "(SELECT min(seq) FROM action_log)")
    attacker.execute("DELETE FROM log_chain")
    logchain.establish(attacker.db)
    for trigger in ("log_chain_no_update", "log_chain_no_delete"):  # made again by establish
        attacker.execute("DROP TRIGGER %s" % trigger)


class AnchorTest(unittest.TestCase):
    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.sink = Recorder()
        events.use_sink(self.sink)
        self.addCleanup(events.use_sink, None)
        self.store = Store.open(temp.name, Clock())
        self.addCleanup(self.store.close)
        for command in ("enable_firewall", "block_dangerous_ports"):
            self.run_command(command)
        # What a collector kept: the head of the last verify_log's event.
        del self.sink.events[:]
        self.run_command("verify_log")
        texts = self.sink.events[-1][2]
        self.kept = {"id": texts[0], "value": texts[5]}
        self.run_command("fix_remote_port")  # the log goes on after the anchor

    def run_command(self, *args: str) -> Any:
        return execute(parse_request(list(args)), SimulatedEndpoint(Clock()), self.store)

    def verify(self, anchor: Any) -> Any:
        import json

        del self.sink.events[:]
        return self.run_command("verify_log", json.dumps({"anchor": anchor}))

    def tamper(self, change: Callable[[Attacker], None]) -> None:
        if not hasattr(self, "attacker"):
            self.attacker = Attacker(self.store.path)
            self.addCleanup(self.attacker.close)
        change(self.attacker)

    def test_an_anchor_holds_while_the_log_only_grows(self) -> None:
        verdict = self.verify(self.kept)
        self.assertEqual(verdict["anchor"], dict(self.kept, found=True, holds=True))
        self.assertTrue(verdict["intact"])
        self.assertEqual(self.sink.events[0][0], 301)
        self.assertEqual(list(self.run_command("verify_log")), [
            "intact", "entryCount", "firstMismatchId", "headHash"])

    def test_an_anchor_the_log_no_longer_holds_fails_like_a_broken_chain(self) -> None:
        # In this order: each change stays for the cases after it.
        cases = [
            ("unknown entry", None, dict(self.kept, id="1718000000000-0000000000000000"), False),
            ("another value", None, dict(self.kept, value="0" * 64), True),
            ("rewritten", _rewritten, self.kept, True),
            ("cut back", lambda a: _cut_back(a, 3), self.kept, False),
        ]
        for name, change, anchor, found in cases:
            with self.subTest(name):
                if change is not None:
                    self.tamper(change)
                    # The log agrees with itself: only the anchor shows what happened.
                    self.assertTrue(self.run_command("verify_log")["intact"])
                verdict = self.verify(anchor)
                self.assertEqual(verdict["anchor"], dict(anchor, found=found, holds=False))
                self.assertFalse(verdict["intact"])
                self.assertEqual(verdict["firstMismatchId"], anchor["id"])
                [(event_id, kind, texts)] = self.sink.events
                self.assertEqual((event_id, kind, texts[7]), (302, "error", anchor["id"]))
                self.assertIn("锚点（条目 %s）" % anchor["id"], texts[3])

    def test_an_anchor_after_a_broken_entry_does_not_hold(self) -> None:
        self.tamper(lambda a: a.execute("UPDATE action_log SET message = 'x' WHERE seq = "
                                        "(SELECT min(seq) FROM action_log)"))
        verdict = self.verify(self.kept)
        self.assertFalse(verdict["anchor"]["holds"])
        self.assertTrue(verdict["anchor"]["found"])
        self.assertNotEqual(verdict["firstMismatchId"], self.kept["id"])

    def test_a_malformed_anchor_is_refused_before_anything_is_read(self) -> None:
        for text in ('[]', '{"anchor": {"id": "", "value": "%s"}}' % ("a" * 64),
                     '{"anchor": {"id": "x", "value": "zz"}}', '{"anchor": "x"}'):
            with self.subTest(text=text):
                with self.assertRaises(UsageError):
                    parse_request(["verify_log", text])
        self.assertIsNone(parse_request(["verify_log", "{}"]).anchor)


if __name__ == "__main__":
    unittest.main()
