"""The Windows facilities the real endpoint driver works through.

Each is a small object the driver receives, so its logic can be exercised with fakes.
Only these classes touch winreg, ctypes or child processes; nothing here is imported
on other systems except for its tests, which replace the process runner.
"""

from __future__ import annotations

import json
import os
import ssl
import subprocess
import sys
import urllib.error
import urllib.request
from dataclasses import dataclass
from typing import Any, Callable, List, Mapping, Optional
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


PARAMS_VARIABLE = "ARDENTIS_PS_PARAMS"

# Values never enter the script text: they travel as JSON in an environment variable,
# so nothing a value holds can change what the script does. The result comes back as
# JSON with every non-ASCII character escaped, which keeps it independent of the console
# code page, on a line of its own behind a marker, since cmdlets may print warnings
# or other text to standard output as well. The script text itself holds no double
# quotes, which Windows PowerShell's command-line handling would strip.
# Windows PowerShell writes some arrays as {"value": [...], "Count": n} unless the extra
# type data for arrays is removed first.
RESULT_MARKER = "ARDENTIS-RESULT:"
_WRAPPER = r"""$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$WarningPreference = 'SilentlyContinue'
Remove-TypeData -TypeName System.Array -ErrorAction SilentlyContinue
function Write-AsciiJson($value) {
    $json = ConvertTo-Json -InputObject $value -Depth 8 -Compress
    $escape = { param($m) '\u{0:x4}' -f [int][char]$m.Value }
    $ascii = [regex]::Replace($json, '[^\x00-\x7e]', $escape)
    [Console]::Out.WriteLine('@MARKER@' + $ascii)
}
try {
    $params = [Environment]::GetEnvironmentVariable('@VARIABLE@') | ConvertFrom-Json
    $result = & {
@BODY@
    }
    if ($null -ne $result) { Write-AsciiJson $result }
} catch {
    Write-AsciiJson ([pscustomobject]@{ ardentisError = $_.Exception.Message })
    exit 1
}
"""


def wrap_script(body: str) -> str:
    return (
        _WRAPPER.replace("@MARKER@", RESULT_MARKER)
        .replace("@VARIABLE@", PARAMS_VARIABLE)
        .replace("@BODY@", body)
    )


def system_powershell() -> str:
    """The system's own Windows PowerShell, never one found through PATH or the
    current directory (which holds the program's own files)."""
    system_dir = ""
    if sys.platform == "win32":
        import ctypes

        buffer = ctypes.create_unicode_buffer(260)
        length = ctypes.windll.kernel32.GetSystemDirectoryW(buffer, len(buffer))
        if 0 < length < len(buffer):
            system_dir = buffer.value
    if not system_dir:
        system_dir = os.path.join(os.environ.get("SystemRoot", r"C:\Windows"), "System32")
    return os.path.join(system_dir, "WindowsPowerShell", "v1.0", "powershell.exe")


class PowerShell:
    """Runs one PowerShell script with named parameters and returns its JSON result."""

    def __init__(
        self,
        executable: str,
        run: Callable[..., "subprocess.CompletedProcess[bytes]"] = subprocess.run,
        environ: Optional[Mapping[str, str]] = None,
        timeout: float = 600.0,
    ) -> None:
        self._executable = executable
        self._run = run
        self._environ = environ
        self._timeout = timeout

    def __call__(self, body: str, params: Optional[Mapping[str, Any]] = None) -> Any:
        env = dict(self._environ if self._environ is not None else os.environ)
        env[PARAMS_VARIABLE] = json.dumps(dict(params or {}), ensure_ascii=True)
        argv = [
            self._executable,
            "-NoProfile",
            "-NonInteractive",
            "-Command",
            wrap_script(body),
        ]
        try:
            done = self._run(
                argv,
                stdin=subprocess.DEVNULL,
                capture_output=True,
                env=env,
                timeout=self._timeout,
                creationflags=_no_window(),
            )
        except subprocess.TimeoutExpired:
            raise PowerShellError("PowerShell 在 %d 秒内未完成" % self._timeout)
        except OSError as error:
            raise PowerShellError("无法启动 PowerShell: %s" % (error.strerror or error))
        text = done.stdout.decode("utf-8", "replace")
        results = [
            line.strip()[len(RESULT_MARKER):]
            for line in text.splitlines()
            if line.strip().startswith(RESULT_MARKER)
        ]
        value: Any = None
        if results:
            try:
                value = json.loads(results[-1])
            except ValueError:
                raise PowerShellError("PowerShell 输出无法解析: %s" % results[-1][:200])
        if done.returncode != 0:
            if isinstance(value, dict) and isinstance(value.get("ardentisError"), str):
                raise PowerShellError(value["ardentisError"].strip())
            detail = done.stderr.decode(_console_encoding(), "replace").strip() or text.strip()
            raise PowerShellError("PowerShell 退出码 %d: %s" % (done.returncode, detail[:500]))
        return value


def _console_encoding() -> str:
    return "mbcs" if sys.platform == "win32" else "utf-8"


@dataclass(frozen=True)
class Signature:
    status: str
    # The signing certificate's subject common name; empty when unsigned.
    signer: str


AUTHENTICODE_SCRIPT = r"""$signature = Get-AuthenticodeSignature -LiteralPath $params.path
$certificate = $signature.SignerCertificate
$signer = ''
if ($null -ne $certificate) {
    $simpleName = [System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName
    $signer = $certificate.GetNameInfo($simpleName, $false)
}
[pscustomobject]@{ status = [string]$signature.Status; signer = [string]$signer }
"""


class AuthenticodeCheck:
    """Authenticode verification by the system (Get-AuthenticodeSignature)."""

    def __init__(self, powershell: Callable[..., Any]) -> None:
        self._powershell = powershell

    def __call__(self, path: str) -> Signature:
        result = self._powershell(AUTHENTICODE_SCRIPT, {"path": path})
        if not isinstance(result, dict):
            raise PowerShellError("签名校验没有返回结果")
        return Signature(str(result.get("status") or ""), str(result.get("signer") or ""))


MAX_INSTALLER_BYTES = 2 * 1024 * 1024 * 1024


class _HttpsOnlyRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(  # type: ignore[no-untyped-def]
        self, req, fp, code, msg, headers, newurl
    ):
        if urlsplit(newurl).scheme.lower() != "https":
            raise urllib.error.URLError("下载地址被重定向到非 HTTPS 地址 %s，已拒绝" % newurl)
        return super().redirect_request(req, fp, code, msg, headers, newurl)


def download_https(url: str, destination: str, timeout: float = 60.0) -> None:
    """Fetches `url` into a new file; certificates are verified and every hop is HTTPS."""
    if urlsplit(url).scheme.lower() != "https":
        raise ServiceError("只允许通过 HTTPS 下载安装包: %s" % url)
    opener = urllib.request.build_opener(
        _HttpsOnlyRedirects(), urllib.request.HTTPSHandler(context=ssl.create_default_context())
    )
    request = urllib.request.Request(url, headers={"User-Agent": "Ardentis"})
    try:
        with opener.open(request, timeout=timeout) as response, open(destination, "xb") as out:
            received = 0
            while True:
                chunk = response.read(1024 * 1024)
                if not chunk:
                    break
                received += len(chunk)
                if received > MAX_INSTALLER_BYTES:
                    raise ServiceError("安装包超过 %d 字节，已停止下载" % MAX_INSTALLER_BYTES)
                out.write(chunk)
    except urllib.error.URLError as error:
        raise ServiceError("下载失败: %s" % (error.reason,))
    except (OSError, ssl.SSLError) as error:
        raise ServiceError("下载失败: %s" % (error,))


def run_installer(path: str, run: Callable[..., Any] = subprocess.run) -> int:
    """Runs the installer and waits for the user to finish it; returns its exit code.

    Its output must not reach ours: our standard output carries the JSON reply."""
    done = run(
        [path],
        cwd=os.path.dirname(path),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    return done.returncode


def is_admin() -> bool:
    import ctypes

    try:
        return bool(ctypes.windll.shell32.IsUserAnAdmin())  # type: ignore[attr-defined]
    except (AttributeError, OSError):
        return False
