"""The one judgement of whether each item of a state meets the baseline."""

from __future__ import annotations

import unittest

from ardentis_service.records import port_status, security_state, software_status

REMOTE_OFF = "本机未启用远程桌面（系统设置为不允许远程连接），远程端口整改不适用。"


def at_baseline(**changes):
    """An endpoint at the baseline it names itself, with `changes` to its parts."""
    parts = dict(
        terminal_name="PC-01",
        remote_desktop_port=33899,
        target_remote_desktop_port=33899,
        remote_desktop_rule_ready=True,
        firewall_enabled=True,
        dangerous_ports=[port_status(445, True, "a"), port_status(139, True, "b")],
        softwares=[
            software_status("huorong", "火绒安全软件", True, "s", "t"),
            software_status("360", "360 安全卫士", True, "s", "t"),
        ],
        logs=[],
        last_scan_at="2026-01-01T00:00:00.000Z",
    )
    parts.update(changes)
    return security_state(**parts)


def met(state) -> list:
    """remote, firewall, ports, then each product."""
    verdicts = state["compliance"]
    return [
        verdicts["remote"]["met"],
        verdicts["firewall"]["met"],
        verdicts["ports"]["met"],
        *(verdict["met"] for verdict in verdicts["software"].values()),
    ]


class VerdictTest(unittest.TestCase):
    def test_each_item_is_judged_against_the_states_own_target(self) -> None:
        open_port = [port_status(445, True, "a"), port_status(139, False, "b")]
        one_missing = [
            software_status("huorong", "火绒安全软件", True, "s", "t"),
            software_status("360", "360 安全卫士", False, "s", None),
        ]
        cases = [
            ("at_baseline", {}, [True] * 5),
            ("default_port", dict(remote_desktop_port=3389), [False, True, True, True, True]),
            # Moved, but nothing admits the new port: remote desktop is unreachable.
            ("rule_missing", dict(remote_desktop_rule_ready=False), [False] + [True] * 4),
            (
                "other_target",
                dict(remote_desktop_port=40000, target_remote_desktop_port=40000),
                [True] * 5,
            ),
            # No remote desktop host to move: nothing to bring to the baseline.
            (
                "remote_not_applicable",
                dict(
                    remote_desktop_port=3389,
                    remote_desktop_rule_ready=False,
                    remote_desktop_not_applicable=REMOTE_OFF,
                ),
                [True] * 5,
            ),
            # An empty reason is no reason.
            (
                "not_applicable_without_reason",
                dict(remote_desktop_port=3389, remote_desktop_not_applicable=""),
                [False] + [True] * 4,
            ),
            ("firewall_off", dict(firewall_enabled=False), [True, False, True, True, True]),
            ("one_port_open", dict(dangerous_ports=open_port), [True, True, False, True, True]),
            ("no_ports_listed", dict(dangerous_ports=[]), [True] * 5),
            ("product_missing", dict(softwares=one_missing), [True, True, True, True, False]),
            ("no_products_listed", dict(softwares=[]), [True] * 3),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                self.assertEqual(met(at_baseline(**changes)), expected)

    def test_remote_verdict_says_whether_the_port_alone_is_the_target(self) -> None:
        cases = [
            ({}, {"met": True, "portMet": True}),
            (dict(remote_desktop_rule_ready=False), {"met": False, "portMet": True}),
            (dict(remote_desktop_port=3389), {"met": False, "portMet": False}),
            (
                dict(remote_desktop_port=3389, remote_desktop_not_applicable=REMOTE_OFF),
                {"met": True, "portMet": False, "notApplicable": True},
            ),
        ]
        for changes, expected in cases:
            with self.subTest(changes=changes):
                self.assertEqual(at_baseline(**changes)["compliance"]["remote"], expected)

    def test_products_are_keyed_by_name(self) -> None:
        state = at_baseline()
        self.assertEqual(
            state["compliance"]["software"], {"huorong": {"met": True}, "360": {"met": True}}
        )


if __name__ == "__main__":
    unittest.main()
