"""The PowerShell session that runs the driver's scripts, and the environment it starts with.

Only this module starts PowerShell; its tests replace the process it starts."""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

from ..errors import ServiceError
from .scripts import SESSION_LINE, SESSION_START, SESSION_WRAPPER
from .system import SystemFolders, no_window

class PowerShellError(ServiceError):
    pass


MODULES_VARIABLE = "ARDENTIS_PS_MODULES"

# Values never enter the script text as code: they travel as one quoted JSON text (ASCII, its
# quotes doubled) that the script reads with ConvertFrom-Json, so nothing a value holds can
# change what it does. The result comes back as JSON with every non-ASCII character escaped,
# which keeps it independent of the console code page, on a line of its own behind a marker,
# since cmdlets may print warnings or other text to standard output as well. The script text
# holds no double quotes, which Windows PowerShell's command-line handling would strip where a
# script is given on the command line (the Intune scripts' way).
# PowerShell may add the user's own module folder to PSModulePath while it starts, so the
# script sets it back to the system's modules before any cmdlet is loaded; the cmdlets are
# also called by their module-qualified names.
# Windows PowerShell writes some arrays as {"value": [...], "Count": n} unless the extra
# type data for arrays is removed first.
# Where App Control or AppLocker enforce scripts, command text runs in Constrained Language
# Mode: no .NET methods except on core types, no new objects, no [pscustomobject]. So the
# wrapper and every script keep to variables, hashtables, operators and cmdlets, and a
# failure names the language mode it ran in.
RESULT_MARKER = "ARDENTIS-RESULT:"


# What PowerShell may keep from our own environment: nothing that names a program, a module or
# a folder it loads code from. Everything else it needs is set from the system's own folders.
_KEPT_VARIABLES = (
    "TEMP",
    "TMP",
    "USERNAME",
    "USERDOMAIN",
    "USERPROFILE",
    "APPDATA",
    "LOCALAPPDATA",
    "COMPUTERNAME",
    "NUMBER_OF_PROCESSORS",
    "PROCESSOR_ARCHITECTURE",
    "OS",
)


def powershell_environment(folders: SystemFolders, environ: Mapping[str, str]) -> Dict[str, str]:
    """The whole environment a PowerShell child starts with.

    A standard user's own variables reach an elevated process too: a `PSModulePath` naming
    the user's Documents would let a planted module answer in place of the system's
    cmdlets, and `SystemRoot` or `PATH` would choose the programs that run."""
    wanted = {name.upper() for name in _KEPT_VARIABLES}
    env = {name: value for name, value in environ.items() if name.upper() in wanted}
    drive = os.path.splitdrive(folders.windows)[0]
    env.update(
        {
            "SystemRoot": folders.windows,
            "windir": folders.windows,
            "SystemDrive": drive,
            "ProgramData": folders.program_data,
            "ALLUSERSPROFILE": folders.program_data,
            "ProgramFiles": folders.program_files,
            "PATH": ";".join(
                (
                    folders.system,
                    folders.windows,
                    os.path.join(folders.system, "Wbem"),
                    os.path.join(folders.system, "WindowsPowerShell", "v1.0"),
                )
            ),
            "PATHEXT": ".COM;.EXE;.BAT;.CMD",
            "PSModulePath": folders.powershell_modules,
            MODULES_VARIABLE: folders.powershell_modules,
        }
    )
    return env


# One PowerShell serves a whole command: each start costs about a second on a real endpoint
# (more with the NetSecurity module), and a remediation runs several scripts. The session is
# started with "-Command -", reading its commands from standard input, and each script goes in
# as one line: the wrapped script with its parameters as a quoted JSON text, its line ends
# carried as a token that the line turns back before it runs it (Invoke-Expression, which
# runs in the session's own language mode: a constrained session stays constrained). Its own
# scope keeps one script's variables and functions from the next. After its result, a script
# writes an end marker with its number and status, so each answer is framed on a stream that
# cmdlets may write other text to. The preferences are the session's own (global), as they
# were for a script given on the command line: functions of script modules see no others.
END_MARKER = "ARDENTIS-END:"
_FAILED_MARKER = "ARDENTIS-FAILED:"
LINE_END_TOKEN = "~ARDENTIS-LF~"


def wrap_script(body: str, params: Optional[Mapping[str, Any]] = None, number: int = 0) -> str:
    """What the session runs for `body`: its settings, its parameters, its framed answer."""
    return (
        SESSION_WRAPPER.replace("@MARKER@", RESULT_MARKER)
        .replace("@MODULES@", MODULES_VARIABLE)
        .replace("@END@", "%s%d:" % (END_MARKER, number))
        .replace("@PARAMS@", json.dumps(dict(params or {}), ensure_ascii=True).replace("'", "''"))
        .replace("@BODY@", body)
    )


def session_line(body: str, params: Mapping[str, Any], number: int) -> str:
    """The one line of standard input that runs `body` with `params` in the session."""
    if not body.isascii():
        raise ValueError("PowerShell scripts are written in ASCII: values travel as parameters")
    quoted = wrap_script(body, params, number).replace("'", "''")
    quoted = quoted.replace("\r\n", "\n").replace("\n", LINE_END_TOKEN)
    # A line that cannot even start its script (a command not found, a parse error) is framed
    # too, rather than left for the bound to end.
    return SESSION_LINE % (quoted, LINE_END_TOKEN, END_MARKER, number)


# A reading is a handful of queries: a wedged WMI or firewall service must not hold a
# dashboard refresh for the command's whole time.
READ_SECONDS = 90.0
CHANGE_SECONDS = 120.0


class PowerShell:
    """Runs the PowerShell scripts of one command in one session, each with named parameters
    and a bound of its own, and returns each one's JSON result.

    A script that outlives its bound, or an answer cut off by the session's end, ends the
    session: the next script starts a new one."""

    def __init__(
        self,
        executable: str,
        environ: Mapping[str, str],
        popen: Callable[..., Any] = subprocess.Popen,
        timeout: float = 600.0,
        stderr_encoding: Optional[str] = None,
        prelude: Sequence[str] = (),
    ) -> None:
        self._executable = executable
        self._popen = popen
        self._environ = environ
        self._timeout = timeout
        self._stderr_encoding = stderr_encoding or _console_encoding()
        # Lines the session runs first (the tests' stand-in modules and language mode).
        self._prelude = tuple(prelude)
        self._session: Optional[_Session] = None
        self._number = 0
        self.starts = 0

    def __call__(
        self,
        body: str,
        params: Optional[Mapping[str, Any]] = None,
        timeout: Optional[float] = None,
    ) -> Any:
        """The script's result; `timeout` bounds this one script (the runner's own bound when
        None)."""
        limit = self._timeout if timeout is None else timeout
        self._number += 1
        line = session_line(body, params or {}, self._number)
        session = self._session or self._start()
        try:
            status, lines = session.run(line, "%s%d:" % (END_MARKER, self._number), limit)
        except subprocess.TimeoutExpired:
            self.close(grace=0.0)
            raise PowerShellError("PowerShell 在 %d 秒内未完成，已终止" % limit)
        except EOFError:
            # The session ended before the answer was whole.
            code = session.end()
            self._session = None
            text = "\n".join(session.lines)
            detail = session.errors(self._stderr_encoding).strip() or text.strip()
            raise PowerShellError("PowerShell 退出码 %s: %s" % (code, detail[:500]))
        results = [line.strip()[len(RESULT_MARKER):]
                   for line in lines if line.strip().startswith(RESULT_MARKER)]
        value: Any = None
        if results:
            try:
                value = json.loads(results[-1])
            except ValueError:
                raise PowerShellError("PowerShell 输出无法解析: %s" % results[-1][:200])
        if status != 0:
            if isinstance(value, dict) and isinstance(value.get("ardentisError"), str):
                reason = value["ardentisError"].strip()
                mode = value.get("languageMode")
                if _refused_by_language_mode(value.get("errorId")) and isinstance(mode, str):
                    reason += "（PowerShell 语言模式: %s）" % mode
                raise PowerShellError(reason)
            detail = session.errors(self._stderr_encoding).strip() or "\n".join(
                line.strip()[len(_FAILED_MARKER):]
                for line in lines
                if line.strip().startswith(_FAILED_MARKER)
            ).strip()
            raise PowerShellError("PowerShell 脚本失败: %s" % (detail[:500] or "原因未知"))
        return value

    def _start(self) -> "_Session":
        # Never our own environment: see powershell_environment.
        argv = [self._executable, "-NoProfile", "-NonInteractive", "-Command", "-"]
        # Elsewhere (the tests' pwsh, a launcher that starts the real one) the session leads a
        # process group of its own, which ends whole.
        group = {} if sys.platform == "win32" else {"start_new_session": True}
        try:
            process = self._popen(
                argv,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                env=dict(self._environ),
                creationflags=no_window(),
                **group,
            )
        except OSError as error:
            raise PowerShellError("无法启动 PowerShell: %s" % (error.strerror or error))
        self.starts += 1
        self._session = _Session(process)
        # PowerShell may have added the user's own module folder while it started: the system's
        # modules alone before the first cmdlet is loaded, as each script does again.
        self._session.send(SESSION_START % MODULES_VARIABLE)
        for line in self._prelude:
            self._session.send(line.rstrip("\n") + "\n")
        return self._session

    def close(self, grace: float = 5.0) -> None:
        """Ends the session (the next script starts a new one)."""
        if self._session is not None:
            self._session.kill(grace)
            self._session = None


_CONTROL_SEQUENCE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


class _Session:
    """A running PowerShell and the lines it has written, read as they come."""

    def __init__(self, process: Any) -> None:
        import queue
        import threading

        self._process = process
        self._lines: "queue.Queue[Optional[str]]" = queue.Queue()
        self._stderr: List[bytes] = []
        self.lines: List[str] = []
        self._readers = [
            threading.Thread(target=self._read_out, daemon=True),
            threading.Thread(target=self._read_err, daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    def _read_out(self) -> None:
        try:
            for raw in iter(self._process.stdout.readline, b""):
                # PowerShell 7 starts some lines with terminal control sequences.
                text = _CONTROL_SEQUENCE.sub("", raw.decode("utf-8", "replace"))
                self._lines.put(text.rstrip("\r\n"))
        except (OSError, ValueError):
            pass  # closed under it
        self._lines.put(None)

    def _read_err(self) -> None:
        try:
            for raw in iter(lambda: self._process.stderr.read1(4096), b""):
                self._stderr.append(raw)
        except (OSError, ValueError):
            pass

    def send(self, line: str) -> None:
        try:
            self._process.stdin.write(line.encode("ascii"))
            self._process.stdin.flush()
        except OSError:
            pass  # a session already gone shows as the end of its output

    def run(self, line: str, end: str, limit: float) -> Tuple[int, List[str]]:
        """The status and the lines of one script; TimeoutExpired past `limit`, EOFError when
        the session ends first."""
        import queue
        import time

        self._stderr.clear()
        self.lines = []
        self.send(line)
        until = time.monotonic() + limit
        while True:
            left = until - time.monotonic()
            if left <= 0:
                raise subprocess.TimeoutExpired("powershell", limit)
            try:
                got = self._lines.get(timeout=left)
            except queue.Empty:
                raise subprocess.TimeoutExpired("powershell", limit)
            if got is None:
                self._lines.put(None)
                raise EOFError
            # Only a line that is the marker ends the answer, never a value that holds it.
            if got.strip().startswith(end):
                status = got.strip()[len(end):]
                return (0 if status == "0" else 1), self.lines
            self.lines.append(got)

    def _kill_all(self) -> None:
        pid = getattr(self._process, "pid", None)
        if sys.platform != "win32" and isinstance(pid, int):
            import signal

            try:
                os.killpg(pid, signal.SIGKILL)
                return
            except OSError:
                pass
        self._process.kill()

    def errors(self, encoding: str, first: float = 2.0, settle: float = 0.1) -> str:
        """What the session wrote to standard error for this script. PowerShell writes it
        before the end marker, but on a pipe of its own, so its reader may lag behind: once the
        pipe has ended it is all there; otherwise the reader is given up to `first` seconds for
        the first bytes (this runs only on a failure) and then `settle` more, until nothing
        more comes."""
        import time

        reader = self._readers[1]
        start = time.monotonic()
        seen, stable_since = -1, start
        while reader.is_alive():
            now = time.monotonic()
            size = sum(len(chunk) for chunk in self._stderr)
            if size != seen:
                seen, stable_since = size, now
            elif size > 0 and now - stable_since >= settle:
                break
            if size == 0 and now - start >= first:
                break
            time.sleep(0.02)
        return b"".join(self._stderr).decode(encoding, "replace")

    def end(self) -> Any:
        code = self._process.poll()
        self.kill(grace=5.0)
        return self._process.returncode if code is None else code

    def kill(self, grace: float = 0.0) -> None:
        """Ends the session: at the end of its input it ends by itself, within `grace` seconds,
        else it is killed."""
        try:
            self._process.stdin.close()
        except OSError:
            pass
        try:
            self._process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            self._kill_all()
            try:
                self._process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                return
        for reader in self._readers:
            reader.join(timeout=5)
        for stream in (self._process.stdout, self._process.stderr):
            try:
                stream.close()
            except OSError:
                pass


# The error ids PowerShell gives what the language mode does not allow (method calls, new
# objects, conversions, new types).
_LANGUAGE_REFUSALS = ("Language", "CoreTypes", "CannotDefineNewType")


def _refused_by_language_mode(error_id: Any) -> bool:
    return isinstance(error_id, str) and any(word in error_id for word in _LANGUAGE_REFUSALS)


def _console_encoding() -> str:
    # A console program writes its standard error in the console's OEM code page (936 on a
    # Chinese machine, 437 or 850 on others), not in the ANSI one that "mbcs" names.
    return "oem" if sys.platform == "win32" else "utf-8"


# What a reading says of a part that this user may not read.
READ_REFUSED = "需要管理员权限读取%s"


def as_list(value: Any) -> List[Any]:
    # ConvertTo-Json writes a one-element collection as a bare value in some places, and
    # an array that PowerShell has wrapped as {"value": [...], "Count": n}.
    if value is None:
        return []
    if isinstance(value, dict) and isinstance(value.get("value"), list):
        return list(value["value"])
    return list(value) if isinstance(value, list) else [value]
