"""The Windows facilities the real endpoint driver works through.

Each is a small object the driver receives, so its logic can be exercised with fakes.
Only these classes touch winreg, ctypes or child processes; nothing here is imported
on other systems except for its tests, which replace the process runner.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple
from urllib.parse import urlsplit

from .errors import ServiceError

HKLM = "HKLM"
HKCU = "HKCU"
VIEW_64 = "64"
VIEW_32 = "32"

CREATE_NO_WINDOW = 0x08000000


def _no_window() -> int:
    # Our own process has no console; without this each child would open one.
    return CREATE_NO_WINDOW if sys.platform == "win32" else 0


class WindowsRegistry:
    """Registry access with an explicit 64- or 32-bit view where it matters."""

    def __init__(self, winreg_module: Any = None) -> None:
        if winreg_module is None:
            import winreg as winreg_module
        self._winreg = winreg_module

    def _root(self, hive: str) -> Any:
        return {HKLM: self._winreg.HKEY_LOCAL_MACHINE, HKCU: self._winreg.HKEY_CURRENT_USER}[hive]

    def _view(self, view: Optional[str]) -> int:
        if view == VIEW_64:
            return self._winreg.KEY_WOW64_64KEY
        if view == VIEW_32:
            return self._winreg.KEY_WOW64_32KEY
        return 0

    def read_value(self, hive: str, path: str, name: str, view: Optional[str] = None) -> Any:
        """The value's data, or None when the key or the value does not exist."""
        access = self._winreg.KEY_READ | self._view(view)
        try:
            with self._winreg.OpenKey(self._root(hive), path, 0, access) as key:
                return self._winreg.QueryValueEx(key, name)[0]
        except FileNotFoundError:
            return None

    def set_dword(self, hive: str, path: str, name: str, value: int) -> None:
        access = self._winreg.KEY_SET_VALUE | self._view(VIEW_64)
        with self._winreg.OpenKey(self._root(hive), path, 0, access) as key:
            self._winreg.SetValueEx(key, name, 0, self._winreg.REG_DWORD, value)

    def subkey_values(
        self, hive: str, path: str, name: str, view: Optional[str] = None
    ) -> List[Any]:
        """The named value of every direct subkey that has it."""
        access = self._winreg.KEY_READ | self._view(view)
        found: List[Any] = []
        try:
            parent = self._winreg.OpenKey(self._root(hive), path, 0, access)
        except FileNotFoundError:
            return found
        with parent:
            index = 0
            while True:
                try:
                    child_name = self._winreg.EnumKey(parent, index)
                except OSError:
                    break  # no more subkeys
                index += 1
                try:
                    with self._winreg.OpenKey(parent, child_name, 0, access) as child:
                        found.append(self._winreg.QueryValueEx(child, name)[0])
                except OSError:
                    continue  # no such value, or a key we may not read
        return found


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

# Known folders by their fixed ids; the shell resolves them from the machine's own settings.
FOLDERID_PROGRAM_DATA = "62AB5D82-FDC1-4DC3-A9DD-070D1D495D97"
FOLDERID_PROGRAM_FILES = "905E63B6-C1BF-494E-B29C-65B732D3D21A"
FOLDERID_PROGRAM_FILES_X86 = "7C5A40EF-A0FB-4BFC-874A-C0F2E0B9FA8E"
FOLDERID_DOCUMENTS = "FDD39AD0-238F-46AF-ADB4-6C85480369C7"
KF_FLAG_CREATE = 0x00008000


def _system_text(call: Callable[[Any, int], int], what: str) -> str:
    import ctypes

    buffer = ctypes.create_unicode_buffer(32768)
    length = call(buffer, len(buffer))
    if not 0 < length < len(buffer):
        raise ServiceError("无法确定%s" % what)
    return buffer.value


def system_directory() -> str:
    import ctypes

    return _system_text(ctypes.WinDLL("kernel32").GetSystemDirectoryW, "系统目录")


def windows_directory() -> str:
    import ctypes

    # The system's own folder even on a terminal server, where GetWindowsDirectory answers a
    # per-user one.
    return _system_text(ctypes.WinDLL("kernel32").GetSystemWindowsDirectoryW, "Windows 目录")


def known_folder(folder_id: str, flags: int = 0) -> str:
    import ctypes
    import uuid
    from ctypes import wintypes

    class Guid(ctypes.Structure):
        _fields_ = [("bytes", ctypes.c_ubyte * 16)]

    shell32 = ctypes.WinDLL("shell32")
    ole32 = ctypes.WinDLL("ole32")
    shell32.SHGetKnownFolderPath.argtypes = [
        ctypes.POINTER(Guid),
        wintypes.DWORD,
        wintypes.HANDLE,
        ctypes.POINTER(ctypes.c_void_p),
    ]
    shell32.SHGetKnownFolderPath.restype = ctypes.c_long
    ole32.CoTaskMemFree.argtypes = [ctypes.c_void_p]
    guid = Guid.from_buffer_copy(uuid.UUID(folder_id).bytes_le)
    raw = ctypes.c_void_p()
    # No token: the folder of the machine, not of whoever set a variable of the same name.
    result = shell32.SHGetKnownFolderPath(ctypes.byref(guid), flags, None, ctypes.byref(raw))
    try:
        if result != 0 or not raw.value:
            raise ServiceError("无法确定系统文件夹 {%s}（错误 0x%08X）" % (folder_id, result & 0xFFFFFFFF))
        return ctypes.wstring_at(raw.value)
    finally:
        ole32.CoTaskMemFree(raw)


def program_data_directory() -> str:
    return known_folder(FOLDERID_PROGRAM_DATA)


def documents_directory() -> str:
    # The user's own Documents, wherever it was redirected; created if the profile lacks it.
    return known_folder(FOLDERID_DOCUMENTS, KF_FLAG_CREATE)


@dataclass(frozen=True)
class SystemFolders:
    """Where the system keeps its programs and shared data, as the system itself says."""

    system: str
    windows: str
    program_data: str
    program_files: str
    program_files_x86: str

    @classmethod
    def of_this_machine(cls) -> "SystemFolders":
        return cls(
            system=system_directory(),
            windows=windows_directory(),
            program_data=program_data_directory(),
            program_files=known_folder(FOLDERID_PROGRAM_FILES),
            program_files_x86=known_folder(FOLDERID_PROGRAM_FILES_X86),
        )

    @property
    def powershell(self) -> str:
        return os.path.join(self.system, "WindowsPowerShell", "v1.0", "powershell.exe")

    @property
    def powershell_modules(self) -> str:
        return os.path.join(self.system, "WindowsPowerShell", "v1.0", "Modules")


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
_LINE_END_TOKEN = "~ARDENTIS-LF~"
_SESSION_WRAPPER = r"""& {
$global:ErrorActionPreference = 'Stop'
$global:ProgressPreference = 'SilentlyContinue'
$global:WarningPreference = 'SilentlyContinue'
$env:PSModulePath = $env:@MODULES@
Microsoft.PowerShell.Utility\Remove-TypeData -TypeName System.Array -ErrorAction SilentlyContinue
function Write-AsciiJson($value) {
    $json = Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $value -Depth 8 -Compress
    $parts = foreach ($part in ($json -split '([^\x00-\x7e])')) {
        if ($part.Length -eq 1 -and [int][char]$part -gt 126) { '\u{0:x4}' -f [int][char]$part }
        else { $part }
    }
    Microsoft.PowerShell.Utility\Write-Output ('@MARKER@' + (-join $parts))
}
$status = 0
try {
    $params = '@PARAMS@' | Microsoft.PowerShell.Utility\ConvertFrom-Json
    $result = & {
@BODY@
    }
    if ($null -ne $result) { Write-AsciiJson $result }
} catch {
    Write-AsciiJson @{
        ardentisError = [string]$_.Exception.Message
        errorId = [string]$_.FullyQualifiedErrorId
        languageMode = [string]$ExecutionContext.SessionState.LanguageMode
    }
    $status = 1
}
Microsoft.PowerShell.Utility\Write-Output ('@END@' + $status)
}
"""


def wrap_script(body: str, params: Optional[Mapping[str, Any]] = None, number: int = 0) -> str:
    """What the session runs for `body`: its settings, its parameters, its framed answer."""
    return (
        _SESSION_WRAPPER.replace("@MARKER@", RESULT_MARKER)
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
    quoted = quoted.replace("\r\n", "\n").replace("\n", _LINE_END_TOKEN)
    # A line that cannot even start its script (a command not found, a parse error) is framed
    # too, rather than left for the bound to end.
    return (
        "try { Microsoft.PowerShell.Utility\\Invoke-Expression ('%s' -replace '%s', [char]10) } "
        "catch { 'ARDENTIS-FAILED:' + [string]$_.Exception.Message; '%s%d:1' }\n"
        % (quoted, _LINE_END_TOKEN, END_MARKER, number)
    )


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
                creationflags=_no_window(),
                **group,
            )
        except OSError as error:
            raise PowerShellError("无法启动 PowerShell: %s" % (error.strerror or error))
        self.starts += 1
        self._session = _Session(process)
        # PowerShell may have added the user's own module folder while it started: the system's
        # modules alone before the first cmdlet is loaded, as each script does again.
        self._session.send("$env:PSModulePath = $env:%s\n" % MODULES_VARIABLE)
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


@dataclass(frozen=True)
class Signature:
    status: str
    # The signing certificate's subject and issuer common names and its SHA-1 thumbprint (as
    # Windows shows it: upper-case hex); empty when unsigned.
    signer: str
    issuer: str = ""
    thumbprint: str = ""


# Each file gets its own answer: one that cannot be read (a security product's
# self-protection) is "UnknownError" on its own, not a failure of the whole reading. The
# certificate's names are taken as its distinguished names (properties work in every language
# mode, GetNameInfo does not) and the simple names read from them here.
SIGNATURE_FUNCTION = r"""function Read-Signature($path) {
    try {
        $signature = Microsoft.PowerShell.Security\Get-AuthenticodeSignature -LiteralPath $path
        $certificate = $signature.SignerCertificate
        $answer = @{ status = [string]$signature.Status; subject = ''; issuer = ''; thumbprint = '' }
        if ($null -ne $certificate) {
            $answer.subject = [string]$certificate.Subject
            $answer.issuer = [string]$certificate.Issuer
            $answer.thumbprint = [string]$certificate.Thumbprint
        }
        $answer
    } catch {
        @{ status = 'UnknownError'; subject = ''; issuer = ''; thumbprint = ''; reason = [string]$_.Exception.Message }
    }
}
"""

# Get-AuthenticodeSignature opens each file itself, so the caller keeps the file open with
# writing and deleting denied while this runs.
AUTHENTICODE_SCRIPT = (
    SIGNATURE_FUNCTION
    + r"""@{ signatures = @(foreach ($path in @($params.paths)) { Read-Signature $path }) }
"""
)


def simple_name(distinguished: str) -> str:
    """The name Windows shows for a certificate's subject or issuer: its common name, else its
    organizational unit, organization or e-mail address (as GetNameInfo's simple name)."""
    found: Dict[str, str] = {}
    for part in _split_distinguished(distinguished):
        key, sep, value = part.partition("=")
        if not sep:
            continue
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] == '"':
            value = value[1:-1].replace('""', '"')
        found.setdefault(key.strip().upper(), value)
    for key in ("CN", "OU", "O", "E"):
        if found.get(key):
            return found[key]
    return distinguished.strip()


def _split_distinguished(text: str) -> List[str]:
    # Commas inside a quoted value belong to it ("CN=\"Vendor, Ltd.\", O=...").
    parts: List[str] = []
    current: List[str] = []
    quoted = False
    for char in text:
        if char == '"':
            quoted = not quoted
        if char in ",;" and not quoted:
            parts.append("".join(current))
            current = []
        else:
            current.append(char)
    parts.append("".join(current))
    return parts


def read_signatures(answer: Any, expected: int) -> Optional[List[Signature]]:
    """The signatures in a script's answer, one per file asked for; None when the count is
    off."""
    if isinstance(answer, dict) and isinstance(answer.get("value"), list):
        answer = answer["value"]
    if isinstance(answer, dict):
        answer = [answer]
    if answer is None:
        answer = []
    if not isinstance(answer, list) or len(answer) != expected:
        return None
    return [
        Signature(
            str(item.get("status") or ""),
            simple_name(str(item.get("subject") or "")) if item.get("subject") else "",
            simple_name(str(item.get("issuer") or "")) if item.get("issuer") else "",
            str(item.get("thumbprint") or "").upper(),
        )
        if isinstance(item, dict)
        else Signature("", "")
        for item in answer
    ]


class AuthenticodeCheck:
    """Authenticode verification by the system (Get-AuthenticodeSignature), for many files in
    one PowerShell start."""

    def __init__(self, powershell: Callable[..., Any]) -> None:
        self._powershell = powershell

    def __call__(self, paths: List[str]) -> List[Signature]:
        if not paths:
            return []
        result = self._powershell(AUTHENTICODE_SCRIPT, {"paths": list(paths)}, 90.0)
        signatures = read_signatures(
            result.get("signatures") if isinstance(result, dict) else None, len(paths)
        )
        if signatures is None:
            raise PowerShellError("签名校验没有返回结果")
        return signatures


MAX_INSTALLER_BYTES = 2 * 1024 * 1024 * 1024


# Through the system's own network stack (BITS), not Python's: it takes the machine's proxy
# (WPAD, PAC or the configured one, for SYSTEM too) and the system's certificate store, whose
# roots Windows fetches as they are needed. The job runs in the foreground, and is removed
# when it has not finished in time, so nothing is left queued behind us.
DOWNLOAD_SCRIPT = r"""$job = BitsTransfer\Start-BitsTransfer -Source $params.url -Destination $params.path -Asynchronous -Priority Foreground -ProxyUsage SystemDefault -TransferType Download -DisplayName 'Ardentis'
$until = (Microsoft.PowerShell.Utility\Get-Date).AddSeconds([int]$params.seconds)
while (@('Transferred', 'Error', 'Cancelled') -notcontains [string]$job.JobState) {
    if ((Microsoft.PowerShell.Utility\Get-Date) -ge $until) {
        BitsTransfer\Remove-BitsTransfer -BitsJob $job
        return @{ state = 'Timeout' }
    }
    Microsoft.PowerShell.Utility\Start-Sleep -Milliseconds 500
}
$state = [string]$job.JobState
if ($state -eq 'Transferred') {
    BitsTransfer\Complete-BitsTransfer -BitsJob $job
    return @{ state = $state }
}
$reason = [string]$job.ErrorDescription
BitsTransfer\Remove-BitsTransfer -BitsJob $job
@{ state = $state; reason = $reason }
"""

DOWNLOAD_LIMIT_SECONDS = 600.0


BITS_OWNER_ABSENT = (
    "系统下载服务（BITS）只在下载作业所属的用户登录时传输，"
    "而本次整改以管理员账户“%s”运行，登录桌面的是“%s”，下载不会开始。"
    "请让该管理员账户登录本机后在 Ardentis 中安装，或由已登录的用户以其自己的管理员身份执行。"
)


class SystemDownload:
    """Fetches an HTTPS address into a new file through the system's download service."""

    def __init__(
        self,
        powershell: Callable[..., Any],
        limit: float = DOWNLOAD_LIMIT_SECONDS,
        owner_absent: Optional[Callable[[], Optional[tuple]]] = None,
    ):
        self._powershell = powershell
        self._limit = limit
        self._owner_absent = owner_absent or bits_owner_absent

    def __call__(self, url: str, destination: str, seconds: Optional[float] = None) -> None:
        if urlsplit(url).scheme.lower() != "https":
            raise ServiceError("只允许通过 HTTPS 下载安装包: %s" % url)
        # A job runs only while its owner is logged on: an elevated tool whose administrator
        # typed a password on a standard user's desktop would wait out the whole bound.
        absent = self._owner_absent()
        if absent is not None:
            raise ServiceError(BITS_OWNER_ABSENT % absent)
        wait = int(max(1.0, min(self._limit if seconds is None else seconds, self._limit)))
        answer = self._powershell(
            DOWNLOAD_SCRIPT, {"url": url, "path": destination, "seconds": wait}, wait + 60.0
        )
        state = answer.get("state") if isinstance(answer, dict) else None
        if state == "Timeout":
            raise ServiceError("下载在 %d 秒内未完成，已取消" % wait)
        if state != "Transferred":
            reason = answer.get("reason") if isinstance(answer, dict) else None
            raise ServiceError(str(reason or state or "系统下载服务没有返回结果").strip())
        try:
            size = os.path.getsize(destination)
        except OSError as error:
            raise ServiceError("下载的文件不可读: %s" % (error.strerror or error))
        if size > MAX_INSTALLER_BYTES:
            os.remove(destination)
            raise ServiceError("安装包超过 %d 字节，已删除" % MAX_INSTALLER_BYTES)


SYSTEM_SID = "S-1-5-18"


def bits_owner_absent() -> Optional[tuple]:
    """(this process's account, the account logged on to its session) when they differ and a
    BITS job of ours would not run; None where it would (the same user, or SYSTEM, whose jobs
    always run). Unknown counts as None: the download then goes ahead as before."""
    if sys.platform != "win32":
        return None
    try:
        ours, sid = _token_account()
        if sid == SYSTEM_SID:
            return None
        session = _session_account()
    except OSError:
        return None
    if not session or not ours or session.casefold() == ours.casefold():
        return None
    return ours, session


def _token_account() -> tuple:
    """DOMAIN\\user and the SID of this process's token."""
    import ctypes
    from ctypes import wintypes

    advapi32 = ctypes.WinDLL("advapi32", use_last_error=True)
    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.GetCurrentProcess.restype = wintypes.HANDLE
    advapi32.OpenProcessToken.argtypes = [wintypes.HANDLE, wintypes.DWORD,
                                          ctypes.POINTER(wintypes.HANDLE)]
    advapi32.GetTokenInformation.argtypes = [wintypes.HANDLE, ctypes.c_int, ctypes.c_void_p,
                                             wintypes.DWORD, ctypes.POINTER(wintypes.DWORD)]
    advapi32.ConvertSidToStringSidW.argtypes = [ctypes.c_void_p,
                                                ctypes.POINTER(wintypes.LPWSTR)]
    advapi32.LookupAccountSidW.argtypes = [wintypes.LPCWSTR, ctypes.c_void_p, wintypes.LPWSTR,
                                           ctypes.POINTER(wintypes.DWORD), wintypes.LPWSTR,
                                           ctypes.POINTER(wintypes.DWORD),
                                           ctypes.POINTER(ctypes.c_int)]
    kernel32.LocalFree.argtypes = [ctypes.c_void_p]
    kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
    token = wintypes.HANDLE()
    if not advapi32.OpenProcessToken(kernel32.GetCurrentProcess(), 0x0008, ctypes.byref(token)):
        raise OSError(ctypes.get_last_error(), "OpenProcessToken")
    try:
        buffer = ctypes.create_string_buffer(256)
        size = wintypes.DWORD()
        # TokenUser (1): a TOKEN_USER, whose first member points at the SID.
        if not advapi32.GetTokenInformation(token, 1, buffer, len(buffer), ctypes.byref(size)):
            raise OSError(ctypes.get_last_error(), "GetTokenInformation")
        sid = ctypes.c_void_p.from_buffer(buffer).value
        text = wintypes.LPWSTR()
        if not advapi32.ConvertSidToStringSidW(sid, ctypes.byref(text)):
            raise OSError(ctypes.get_last_error(), "ConvertSidToStringSidW")
        sid_text = text.value or ""
        kernel32.LocalFree(text)
        name = ctypes.create_unicode_buffer(256)
        domain = ctypes.create_unicode_buffer(256)
        name_size, domain_size = wintypes.DWORD(256), wintypes.DWORD(256)
        use = ctypes.c_int()
        if not advapi32.LookupAccountSidW(None, sid, name, ctypes.byref(name_size), domain,
                                          ctypes.byref(domain_size), ctypes.byref(use)):
            raise OSError(ctypes.get_last_error(), "LookupAccountSidW")
        return "%s\\%s" % (domain.value, name.value), sid_text
    finally:
        kernel32.CloseHandle(token)


def _session_account() -> str:
    """DOMAIN\\user logged on to this process's session, "" where nobody is (session 0)."""
    import ctypes
    from ctypes import wintypes

    wtsapi32 = ctypes.WinDLL("wtsapi32", use_last_error=True)
    wtsapi32.WTSQuerySessionInformationW.argtypes = [
        wintypes.HANDLE, wintypes.DWORD, ctypes.c_int, ctypes.POINTER(wintypes.LPWSTR),
        ctypes.POINTER(wintypes.DWORD)]
    wtsapi32.WTSFreeMemory.argtypes = [ctypes.c_void_p]

    def query(info_class: int) -> str:
        text = wintypes.LPWSTR()
        size = wintypes.DWORD()
        # WTS_CURRENT_SERVER_HANDLE (0), WTS_CURRENT_SESSION (-1 as a DWORD).
        if not wtsapi32.WTSQuerySessionInformationW(None, 0xFFFFFFFF, info_class,
                                                    ctypes.byref(text), ctypes.byref(size)):
            raise OSError(ctypes.get_last_error(), "WTSQuerySessionInformationW")
        try:
            return text.value or ""
        finally:
            wtsapi32.WTSFreeMemory(text)

    user = query(5)  # WTSUserName
    if not user:
        return ""
    return "%s\\%s" % (query(7), user)  # WTSDomainName


class LockedFile:
    """A file held open with writing and deleting denied to everyone else, ourselves included,
    so what is checked while it is held is what runs: Windows still lets the file be opened
    for reading and executing, which is all a signature check and process creation need."""

    GENERIC_READ = 0x80000000
    FILE_SHARE_READ = 0x1
    OPEN_EXISTING = 3
    FILE_ATTRIBUTE_NORMAL = 0x80

    def __init__(self, path: str) -> None:
        import ctypes
        from ctypes import wintypes

        self._kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        self._kernel32.CreateFileW.argtypes = [
            wintypes.LPCWSTR,
            wintypes.DWORD,
            wintypes.DWORD,
            ctypes.c_void_p,
            wintypes.DWORD,
            wintypes.DWORD,
            wintypes.HANDLE,
        ]
        self._kernel32.CreateFileW.restype = wintypes.HANDLE
        self._kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
        handle = self._kernel32.CreateFileW(
            path,
            self.GENERIC_READ,
            self.FILE_SHARE_READ,
            None,
            self.OPEN_EXISTING,
            self.FILE_ATTRIBUTE_NORMAL,
            None,
        )
        if handle is None or handle == wintypes.HANDLE(-1).value:
            raise OSError(ctypes.get_last_error(), "无法锁定文件", path)
        self._handle = handle

    def __enter__(self) -> "LockedFile":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        if self._handle is not None:
            self._kernel32.CloseHandle(self._handle)
            self._handle = None


CREATE_SUSPENDED = 0x00000004


class InstallerProcess:
    """A started installer: waited for with a bound, ended with every process it started
    when the bound has passed."""

    def __init__(
        self,
        process: "subprocess.Popen[bytes]",
        end_tree: Optional[Callable[[], None]] = None,
        release: Optional[Callable[[], None]] = None,
    ) -> None:
        self._process = process
        self._end_tree = end_tree
        self._release = release

    def wait(self, timeout: float) -> Optional[int]:
        """The exit code, or None when it is still running after `timeout` seconds."""
        try:
            return self._process.wait(timeout=max(0.0, timeout))
        except subprocess.TimeoutExpired:
            return None

    def kill(self) -> None:
        # Online installers hand over to processes of their own; the direct child alone may
        # be long gone.
        if self._end_tree is not None:
            try:
                self._end_tree()
            except OSError:
                pass
        if self._process.poll() is None:
            self._process.kill()
        try:
            self._process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass

    def close(self) -> None:
        if self._release is not None:
            self._release()
            self._release = None


class JobObjects:
    """Windows job objects: every process an installer starts belongs to its job, so the job
    ends them all. No kill-on-close: a second stage that is still finishing when we are done
    waiting must not die with our handle."""

    def __init__(self) -> None:
        import ctypes
        from ctypes import wintypes

        self._kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        self._kernel32.CreateJobObjectW.argtypes = [ctypes.c_void_p, wintypes.LPCWSTR]
        self._kernel32.CreateJobObjectW.restype = wintypes.HANDLE
        self._kernel32.AssignProcessToJobObject.argtypes = [wintypes.HANDLE, wintypes.HANDLE]
        self._kernel32.AssignProcessToJobObject.restype = wintypes.BOOL
        self._kernel32.TerminateJobObject.argtypes = [wintypes.HANDLE, wintypes.UINT]
        self._kernel32.TerminateJobObject.restype = wintypes.BOOL
        self._kernel32.CloseHandle.argtypes = [wintypes.HANDLE]
        self._ntdll = ctypes.WinDLL("ntdll")
        self._ntdll.NtResumeProcess.argtypes = [wintypes.HANDLE]
        self._ntdll.NtResumeProcess.restype = ctypes.c_long
        self._get_last_error = ctypes.get_last_error

    def create(self) -> Any:
        job = self._kernel32.CreateJobObjectW(None, None)
        if not job:
            raise OSError(self._get_last_error(), "CreateJobObjectW")
        return job

    def assign(self, job: Any, process: Any) -> None:
        if not self._kernel32.AssignProcessToJobObject(job, int(process._handle)):
            raise OSError(self._get_last_error(), "AssignProcessToJobObject")

    def resume(self, process: Any) -> None:
        self._ntdll.NtResumeProcess(int(process._handle))

    def terminate(self, job: Any) -> None:
        if not self._kernel32.TerminateJobObject(job, 1):
            raise OSError(self._get_last_error(), "TerminateJobObject")

    def close(self, job: Any) -> None:
        self._kernel32.CloseHandle(job)


def start_installer(
    path: str,
    workdir: str,
    popen: Callable[..., Any] = subprocess.Popen,
    jobs: Optional[Any] = None,
) -> InstallerProcess:
    """Starts the installer without waiting for it.

    Its working directory holds nothing but the installer itself, so no DLL planted beside it
    can be loaded; its output must not reach ours, which carries the JSON reply. On Windows
    it starts suspended and runs only once it is in its job, so not even its first child
    escapes; elsewhere it leads a process group of its own."""
    options: Dict[str, Any] = dict(
        cwd=workdir,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    if jobs is None and sys.platform == "win32":
        jobs = JobObjects()
    if jobs is None:
        import signal

        process = popen([path], start_new_session=True, **options)

        def end_group() -> None:
            os.killpg(process.pid, getattr(signal, "SIGKILL", signal.SIGTERM))

        return InstallerProcess(process, end_group)
    process = popen([path], creationflags=CREATE_SUSPENDED, **options)
    job = None
    try:
        job = jobs.create()
        jobs.assign(job, process)
    except OSError:
        # Without a job (an old system that refuses nested jobs) only the installer itself
        # can be ended.
        if job is not None:
            jobs.close(job)
        job = None
    finally:
        jobs.resume(process)
    if job is None:
        return InstallerProcess(process)
    return InstallerProcess(
        process, lambda: jobs.terminate(job), lambda: jobs.close(job)
    )


def has_interactive_desktop() -> bool:
    """False in session 0, where services and SYSTEM tasks (Intune, Configuration Manager,
    the task scheduler) run with no desktop anyone sees."""
    import ctypes
    from ctypes import wintypes

    kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
    kernel32.ProcessIdToSessionId.argtypes = [wintypes.DWORD, ctypes.POINTER(wintypes.DWORD)]
    kernel32.ProcessIdToSessionId.restype = wintypes.BOOL
    session = wintypes.DWORD()
    if not kernel32.ProcessIdToSessionId(kernel32.GetCurrentProcessId(), ctypes.byref(session)):
        return True  # not known: the install goes on as it would in a user's window
    return session.value != 0


def is_admin() -> bool:
    import ctypes

    try:
        return bool(ctypes.windll.shell32.IsUserAnAdmin())  # type: ignore[attr-defined]
    except (AttributeError, OSError):
        return False
