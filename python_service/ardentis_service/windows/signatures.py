"""Authenticode signatures as the system checks them (Get-AuthenticodeSignature), and the
names Windows shows for a certificate's subject and issuer."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional

from .powershell import PowerShellError
from .scripts import AUTHENTICODE_SCRIPT


@dataclass(frozen=True)
class Signature:
    status: str
    # The signing certificate's subject and issuer common names and its SHA-1 thumbprint (as
    # Windows shows it: upper-case hex); empty when unsigned.
    signer: str
    issuer: str = ""
    thumbprint: str = ""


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
