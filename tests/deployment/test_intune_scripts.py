"""The Intune Remediations pair as the build writes it from packaging/windows/intune, run by a
real PowerShell (7, `pwsh`) against a stand-in ardentis-cli.exe that answers with a given exit
status and streams.

The scripts are taken from the folder ARDENTIS_INTUNE_SCRIPTS names (the build's, signed in a
signed build); without it they are written afresh from their source into a temporary folder.

Each script is dot-sourced, which defines its functions without running it; the registry
read is then replaced by a table (Linux has no registry) and the script's entry function
runs as Intune would start it, in full and in Constrained Language Mode (as under App Control
or AppLocker). Without `pwsh` the cases are skipped with a message.

Windows PowerShell 5.1, the registry's 64-bit view from a 32-bit PowerShell and what Intune
shows of the output are for a real machine to confirm.
"""

from __future__ import annotations

import atexit
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from typing import Any, Dict, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "python_service", "tests"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import make_intune_scripts  # noqa: E402
from pwsh import PWSH, SKIP_REASON  # noqa: E402

SOURCE = os.path.join(ROOT, "packaging", "windows", "intune")


def _scripts_folder() -> str:
    given = os.environ.get("ARDENTIS_INTUNE_SCRIPTS")
    if given:
        return given
    folder = tempfile.mkdtemp(prefix="ardentis-intune-")
    atexit.register(shutil.rmtree, folder, True)
    make_intune_scripts.main(["make_intune_scripts.py", SOURCE, folder])
    return folder


SCRIPTS = _scripts_folder()
# Set by a signed build's test, whose scripts must carry a signature.
SIGNED = os.environ.get("ARDENTIS_INTUNE_SIGNED") == "1"
DETECT = os.path.join(SCRIPTS, "Detect-Ardentis.ps1")
REMEDIATE = os.path.join(SCRIPTS, "Remediate-Ardentis.ps1")
# An Authenticode signature of a script: a comment block at its end.
SIGNATURE_BLOCK = re.compile(rb"\r\n# SIG # Begin signature block\r\n(# [A-Za-z0-9+/=]+\r\n)+"
                             rb"# SIG # End signature block\r\n\Z")

RECORD = "SOFTWARE\\velto\\Ardentis|InstallDir"
PROGRAM_FILES = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion|ProgramW6432Dir"
PROGRAM_FILES_OWN_VIEW = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion|ProgramFilesDir"

SUMMARY = '{"terminalName":"PC-01","compliant":false,"items":[]}'

# Answers as its plan says and notes how it was started. It reads its standard input to the
# end first: pwsh on Linux copies the script's input file into the child through a pipe, which a
# child that has already ended breaks ("Broken pipe"); on Windows the child gets the file itself.
STANDIN = """#!%s
import json, os, sys
sys.stdin.buffer.read()
with open(os.environ["ARDENTIS_STANDIN_CALLS"], "a", encoding="utf-8") as calls:
    calls.write(json.dumps({"args": sys.argv[1:], "cwd": os.getcwd()}) + "\\n")
plan = json.loads(os.environ["ARDENTIS_STANDIN_PLAN"])
sys.stderr.buffer.write(plan.get("stderr", "").encode("utf-8"))
sys.stderr.flush()
sys.stdout.buffer.write(plan.get("stdout", "").encode("utf-8"))
sys.exit(plan.get("exit", 0))
""" % sys.executable

# The registry read replaced by $global:Registry, a table of "PATH|NAME" to value.
STANDIN_REGISTRY = """
function Read-MachineValue([string]$Path, [string]$Name) {
    $key = $Path + '|' + $Name
    if ($global:Registry.ContainsKey($key)) { return $global:Registry[$key] }
    return $null
}
$global:Registry = @{}
$table = $env:ARDENTIS_TEST_REGISTRY | ConvertFrom-Json
foreach ($entry in $table.PSObject.Properties) { $global:Registry[$entry.Name] = $entry.Value }
"""


def quoted(path: str) -> str:
    return "'" + path.replace("'", "''") + "'"


def prelude(mode: str, code_page: Optional[int]) -> str:
    """Set before the script is loaded: the console's code page, then the language mode."""
    text = ""
    if code_page is not None:
        text += "[Console]::OutputEncoding = [System.Text.Encoding]::GetEncoding(%d)\n" % code_page
    if mode != "FullLanguage":
        text += "$ExecutionContext.SessionState.LanguageMode = '%s'\n" % mode
    return text


class Run:
    def __init__(self, done: subprocess.CompletedProcess, calls: List[Dict[str, Any]],
                 encoding: str = "utf-8") -> None:
        self.status = done.returncode
        self.lines = [line for line in done.stdout.decode(encoding).splitlines() if line]
        self.errors = done.stderr.decode("utf-8")
        self.calls = calls


class ScriptsTest(unittest.TestCase):
    def test_files_carry_a_byte_order_mark(self) -> None:
        # Without it Windows PowerShell 5.1 reads the file in the ANSI code page and every
        # Chinese message comes out garbled.
        for script in (DETECT, REMEDIATE):
            with open(script, "rb") as source:
                self.assertEqual(source.read(3), b"\xef\xbb\xbf", script)

    def test_generated_files_are_their_source(self) -> None:
        # Each is the whole source with the shared part in place, and nothing else but a
        # signature at its end.
        for script in (DETECT, REMEDIATE):
            with open(script, "rb") as built:
                text = built.read()
            expected = make_intune_scripts.generate(SOURCE, os.path.basename(script))
            self.assertEqual(SIGNATURE_BLOCK.sub(b"", text), expected, script)
            self.assertEqual(SIGNATURE_BLOCK.search(text) is not None, SIGNED, script)

    def test_the_shared_part_is_written_once(self) -> None:
        def functions(name: str) -> List[str]:
            with open(os.path.join(SOURCE, name), encoding="utf-8") as source:
                return re.findall(r"(?m)^function ([\w-]+)", source.read())

        shared = functions("Shared.ps1")
        self.assertIn("Find-ArdentisCli", shared)
        for name in make_intune_scripts.SCRIPTS:
            with self.subTest(name):
                own = functions(name)
                self.assertTrue(own)
                self.assertEqual(set(own) & set(shared), set())


class IntuneScriptsBase(unittest.TestCase):
    """Each case runs in both language modes (the subclasses below)."""

    LANGUAGE_MODE = "FullLanguage"
    home = ""

    @classmethod
    def setUpClass(cls) -> None:
        home = tempfile.TemporaryDirectory()
        cls.addClassCleanup(home.cleanup)
        # One home for every start, so PowerShell builds its caches once.
        cls.home = home.name

    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.root = temp.name
        self.install = os.path.join(self.root, "Program Files", "Ardentis")
        self.cli = self.plant(self.install)
        self.calls = os.path.join(self.root, "calls.jsonl")
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.work)

    def plant(self, folder: str) -> str:
        os.makedirs(folder, exist_ok=True)
        cli = os.path.join(folder, "ardentis-cli.exe")
        with open(cli, "w", encoding="utf-8") as out:
            out.write(STANDIN)
        os.chmod(cli, 0o755)
        return cli

    def run_script(self, script: str, entry: str, plan: Dict[str, Any],
                   registry: Optional[Dict[str, Any]] = None,
                   extra_env: Optional[Dict[str, str]] = None,
                   code_page: Optional[int] = None, after_load: str = "") -> Run:
        if registry is None:
            registry = {RECORD: self.install + os.sep}
        open(self.calls, "w").close()
        assert PWSH is not None
        environ = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "POWERSHELL_TELEMETRY_OPTOUT": "1",
            "POWERSHELL_UPDATECHECK": "Off",
            "DOTNET_CLI_TELEMETRY_OPTOUT": "1",
            "ARDENTIS_STANDIN_CALLS": self.calls,
            "ARDENTIS_STANDIN_PLAN": json.dumps(plan),
            "ARDENTIS_TEST_REGISTRY": json.dumps(registry),
            **(extra_env or {}),
        }
        command = "%s. %s\n%s\n%s\n%s" % (prelude(self.LANGUAGE_MODE, code_page), quoted(script),
                                          STANDIN_REGISTRY, after_load, entry)
        done = subprocess.run(
            [PWSH, "-NoProfile", "-NonInteractive", "-Command", command],
            capture_output=True, env=environ, cwd=self.work, timeout=300,
            stdin=subprocess.DEVNULL)
        with open(self.calls, encoding="utf-8") as recorded:
            calls = [json.loads(line) for line in recorded]
        return Run(done, calls, "cp%d" % code_page if code_page else "utf-8")

    def test_detection_maps_the_check_to_intunes_two_answers(self) -> None:
        cases = [
            ("compliant", {"stdout": SUMMARY + "\n", "exit": 0}, 0, [SUMMARY]),
            ("not_compliant", {"stdout": SUMMARY + "\n", "exit": 3}, 1, [SUMMARY]),
            ("failed", {"stderr": "需要管理员权限\r\n", "exit": 1}, 1, ["需要管理员权限"]),
            ("failed_silently", {"exit": 7}, 1,
             ["ardentis-cli.exe check 以退出码 7 结束。"]),
        ]
        for name, plan, status, lines in cases:
            with self.subTest(name):
                run = self.run_script(DETECT, "Invoke-Detection", plan)
                self.assertEqual((run.status, run.lines), (status, lines), run.errors)
                self.assertEqual(run.errors, "")
                self.assertEqual(run.calls, [{"args": ["check"], "cwd": self.install}])

    def test_remediation_shows_progress_then_the_summary_or_the_reason(self) -> None:
        progress = "正在执行：远程端口整改\n已完成：远程端口整改\n"
        failure = "正在执行：启用 Windows 防火墙\n启用 Windows 防火墙失败: 拒绝访问\n"
        cases = [
            ("remediated", {"stderr": progress, "stdout": SUMMARY + "\n", "exit": 0}, 0,
             ["正在执行：远程端口整改", "已完成：远程端口整改", SUMMARY]),
            # Intune shows the last line: the reason, after the summary of what is left.
            ("step_failed", {"stderr": progress + failure, "stdout": SUMMARY + "\n", "exit": 1},
             1,
             ["正在执行：远程端口整改", "已完成：远程端口整改", "正在执行：启用 Windows 防火墙",
              "启用 Windows 防火墙失败: 拒绝访问", SUMMARY, "启用 Windows 防火墙失败: 拒绝访问"]),
            ("still_not_compliant", {"stderr": progress, "stdout": SUMMARY + "\n", "exit": 3}, 1,
             ["正在执行：远程端口整改", "已完成：远程端口整改", SUMMARY]),
        ]
        for name, plan, status, lines in cases:
            with self.subTest(name):
                run = self.run_script(REMEDIATE, "Invoke-Remediation", plan)
                self.assertEqual((run.status, run.lines), (status, lines), run.errors)
                # Anything on standard error makes Intune count the remediation as failed.
                self.assertEqual(run.errors, "")
                self.assertEqual(run.calls, [{"args": ["remediate-all"], "cwd": self.install}])

    def test_without_an_installed_tool_both_say_so(self) -> None:
        # A tool in the working directory or on PATH is never a substitute.
        self.plant(self.work)
        for script, entry in ((DETECT, "Invoke-Detection"), (REMEDIATE, "Invoke-Remediation")):
            with self.subTest(os.path.basename(script)):
                run = self.run_script(script, entry, {"exit": 0}, registry={})
                self.assertEqual(run.status, 1, run.errors)
                self.assertEqual(run.lines,
                                 ["未找到 ardentis-cli.exe：本机未安装 Ardentis，或安装已损坏。"])
                self.assertEqual(run.calls, [])

    def test_lookup_takes_the_recorded_folder_then_program_files(self) -> None:
        elsewhere = os.path.join(self.root, "Tools", "Ardentis")
        elsewhere_cli = self.plant(elsewhere)
        program_files = os.path.join(self.root, "Program Files")
        self.plant(os.path.join(self.work, "Ardentis"))
        cases = [
            ("recorded", {RECORD: elsewhere, PROGRAM_FILES: program_files}, elsewhere_cli),
            ("recorded_but_gone",
             {RECORD: os.path.join(self.root, "gone"), PROGRAM_FILES: program_files}, self.cli),
            ("nothing_recorded", {PROGRAM_FILES: program_files}, self.cli),
            # 32-bit view, where the 64-bit Program Files is under its own name.
            ("program_files_first",
             {PROGRAM_FILES: program_files, PROGRAM_FILES_OWN_VIEW: self.work}, self.cli),
            ("own_view_only", {PROGRAM_FILES_OWN_VIEW: program_files}, self.cli),
            # A relative folder would be looked up in the working directory.
            ("recorded_relative", {RECORD: "Ardentis"}, None),
            ("not_text", {RECORD: 5}, None),
            ("nothing", {}, None),
        ]
        # One PowerShell for all cases: each start costs seconds.
        entry = """
$found = @()
foreach ($case in ($env:ARDENTIS_TEST_CASES | ConvertFrom-Json)) {
    $global:Registry = @{}
    foreach ($entry in $case.PSObject.Properties) { $global:Registry[$entry.Name] = $entry.Value }
    $found += ,(Find-ArdentisCli)
}
ConvertTo-Json -Compress -InputObject $found
"""
        tables = json.dumps([registry for _, registry, _ in cases])
        for script in (DETECT, REMEDIATE):
            with self.subTest(os.path.basename(script)):
                run = self.run_script(script, entry, {},
                                      extra_env={"ARDENTIS_TEST_CASES": tables})
                self.assertEqual(run.errors, "")
                self.assertEqual(json.loads(run.lines[-1]), [c[2] for c in cases])


    def test_the_last_line_survives_a_legacy_code_page(self) -> None:
        summary = json.dumps({"terminalName": "PC-01", "compliant": False,
                              "items": [{"item": "remote", "label": "远程桌面端口"}]},
                             ensure_ascii=False, separators=(",", ":"))
        cases = [
            (DETECT, "Invoke-Detection", {"stdout": summary + "\n", "exit": 3}, 1, summary),
            (DETECT, "Invoke-Detection", {"stderr": "需要管理员权限\r\n", "exit": 1}, 1,
             "需要管理员权限"),
            (REMEDIATE, "Invoke-Remediation",
             {"stderr": "正在执行：启用防火墙\n启用防火墙失败: 拒绝访问\n",
              "stdout": summary + "\n", "exit": 1}, 1, "启用防火墙失败: 拒绝访问"),
            (REMEDIATE, "Invoke-Remediation", {"stdout": summary + "\n", "exit": 0}, 0, summary),
        ]
        for script, entry, plan, status, last in cases:
            with self.subTest(os.path.basename(script), last=last):
                run = self.run_script(script, entry, plan, code_page=1252)
                self.assertEqual((run.status, run.errors), (status, ""))
                self.assertTrue(run.lines[-1].isascii(), run.lines[-1])
                if last.startswith("{"):
                    self.assertEqual(json.loads(run.lines[-1]), json.loads(last))
                else:
                    self.assertEqual(json.loads('"%s"' % run.lines[-1]), last)
        # Where the code page holds Chinese, it stays as it is.
        run = self.run_script(DETECT, "Invoke-Detection", cases[1][2], code_page=936)
        self.assertEqual(run.lines, ["需要管理员权限"])

    def test_any_failure_inside_is_a_reason_on_standard_output(self) -> None:
        broken = "function Read-MachineValue { throw 'Requested registry access is not allowed.' }"
        for script, entry, what in ((DETECT, "Invoke-Detection", "检测脚本出错"),
                                    (REMEDIATE, "Invoke-Remediation", "整改脚本出错")):
            with self.subTest(os.path.basename(script)):
                run = self.run_script(script, entry, {"exit": 0}, after_load=broken)
                self.assertEqual((run.status, run.errors), (1, ""))
                self.assertEqual(run.lines, ["%s（PowerShell 语言模式: %s）: Requested registry "
                                             "access is not allowed." % (what, self.LANGUAGE_MODE)])
                self.assertEqual(run.calls, [])

    def test_a_constrained_32_bit_powershell_says_what_to_change(self) -> None:
        run = self.run_script(DETECT, "Invoke-Detection", {"exit": 0}, registry={},
                              extra_env={"PROCESSOR_ARCHITEW6432": "AMD64"})
        [line] = run.lines
        self.assertTrue(line.startswith("未找到 ardentis-cli.exe"), line)
        if self.LANGUAGE_MODE == "FullLanguage":
            self.assertNotIn("64 位", line)
        else:
            self.assertIn("32 位 PowerShell 在 ConstrainedLanguage 语言模式下读不到", line)


@unittest.skipUnless(PWSH, SKIP_REASON)
class FullLanguageTest(IntuneScriptsBase):
    LANGUAGE_MODE = "FullLanguage"


@unittest.skipUnless(PWSH, SKIP_REASON)
class ConstrainedLanguageTest(IntuneScriptsBase):
    LANGUAGE_MODE = "ConstrainedLanguage"


del IntuneScriptsBase


if __name__ == "__main__":
    unittest.main()
