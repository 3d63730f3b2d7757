"""Downloads through the system's own download service (BITS)."""

from __future__ import annotations

import os
import sys
from typing import Any, Callable, Optional
from urllib.parse import urlsplit

from ..errors import ServiceError
from .scripts import DOWNLOAD_SCRIPT
from .system import session_account, token_account

MAX_INSTALLER_BYTES = 2 * 1024 * 1024 * 1024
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
        ours, sid = token_account()
        if sid == SYSTEM_SID:
            return None
        session = session_account()
    except OSError:
        return None
    if not session or not ours or session.casefold() == ours.casefold():
        return None
    return ours, session
