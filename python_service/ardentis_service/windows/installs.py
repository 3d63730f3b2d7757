"""The security products on this machine, and installing one.

A product counts when it is registered for the whole machine and its main program is on disk,
signed by its vendor. An install downloads the vendor's installer into a folder of its own,
checks its signature while nobody can change the file, runs it in a job and waits, within the
command's bound, until the product has registered itself.
"""

from __future__ import annotations

import os
import shutil
from typing import TYPE_CHECKING, Any, Callable, ContextManager, Dict, List, Optional, Tuple

if TYPE_CHECKING:
    from ..deadline import Deadline

from .. import catalog
from ..catalog import Product
from ..clock import Clock
from ..errors import RemediationError, ServiceError
from .registry import HKLM, VIEW_32, VIEW_64
from .signatures import Signature

UNINSTALL_KEY = r"SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall"
# 64-bit programs and 32-bit programs on 64-bit Windows. Per-user registrations (HKCU) are
# not counted: any user can write them, and a security product is installed per machine.
UNINSTALL_LOCATIONS: Tuple[Tuple[str, Optional[str]], ...] = (
    (HKLM, VIEW_64),
    (HKLM, VIEW_32),
)

LAST_INSTALL_KEY = "last_install_at:"

INSTALL_POLL_SECONDS = 5.0
# The longest an install may take, from download to the product's registration, when no
# command time limit is known (an administrator running the script by hand).
INSTALL_LIMIT_SECONDS = 14 * 60.0
# Kept back from the command's own deadline: ending the installer, reading the machine again
# and logging the outcome must all fit before the program's bound ends the script.
INSTALL_MARGIN_SECONDS = 45.0
# Installers' answers for done (3010 and 1641: done, a restart is wanted) and for a user's
# cancel (ERROR_CANCELLED, ERROR_INSTALL_USEREXIT).
INSTALLER_DONE_CODES = (0, 3010, 1641)
INSTALLER_CANCEL_CODES = (1223, 1602)

NO_DESKTOP = (
    "安全软件安装需要在已登录用户的桌面上进行：本次整改运行在没有桌面的系统会话中"
    "（会话 0，如 Intune、计划任务），%s 的安装程序窗口无人可见、无人可操作，已拒绝运行。"
    "请登录该计算机，以管理员身份在 Ardentis 窗口中执行安装。"
)


class Installs:
    """The products' registration and programs, read through the registry and the signature
    check, and the install itself; `work_root` answers the folder beside the operation log
    that downloads go into (None: not known yet)."""

    def __init__(
        self,
        *,
        clock: Clock,
        registry: Any,
        folders: Any,
        file_exists: Callable[[str], bool],
        check_signatures: Callable[[List[str]], List[Signature]],
        download: Callable[[str, str, float], None],
        lock_file: Callable[[str], ContextManager[Any]],
        start_installer: Callable[[str, str], Any],
        make_private_dir: Callable[[str], Any],
        sleep: Callable[[float], None],
        monotonic: Callable[[], float],
        work_root: Callable[[], Optional[str]],
    ) -> None:
        self._clock = clock
        self._registry = registry
        self._folders = folders
        self._file_exists = file_exists
        self._check_signatures = check_signatures
        self._download = download
        self._lock_file = lock_file
        self._start_installer = start_installer
        self._make_private_dir = make_private_dir
        self._sleep = sleep
        self._monotonic = monotonic
        self._work_root = work_root

    def programs(self) -> List[Tuple[Product, str]]:
        """The main program of each product registered for the machine, where it is on disk."""
        names: List[str] = []
        for hive, view in UNINSTALL_LOCATIONS:
            try:
                values = self._registry.subkey_values(hive, UNINSTALL_KEY, "DisplayName", view)
            except OSError as error:
                raise ServiceError("读取已安装软件列表失败: %s" % (error.strerror or error))
            names.extend(v.casefold() for v in values if isinstance(v, str))
        programs: List[Tuple[Product, str]] = []
        for product in catalog.PRODUCTS:
            if any(marker.casefold() in name for name in names for marker in product.display_names):
                for folder, inside in product.executables:
                    path = os.path.join(getattr(self._folders, folder), inside)
                    if self._file_exists(path):
                        programs.append((product, path))
        return programs

    @staticmethod
    def judge(
        programs: List[Tuple[Product, str]], signatures: List[Signature]
    ) -> Dict[str, bool]:
        return {
            product.key: any(
                owner is product and product.trusts(signature)
                for (owner, _), signature in zip(programs, signatures)
            )
            for product in catalog.PRODUCTS
        }

    def installed(self) -> Dict[str, bool]:
        """A product counts when it is registered for the whole machine and its main program
        is on disk, signed by its vendor."""
        programs = self.programs()
        try:
            signatures = self._check_signatures([path for _, path in programs])
        except ServiceError as error:
            raise ServiceError("校验已安装软件的程序签名失败: %s" % error.reason)
        return self.judge(programs, signatures)

    def bound(self, deadline: Optional[Deadline]) -> float:
        """How long an install may take, kept within the command's own bound."""
        bound = INSTALL_LIMIT_SECONDS
        if deadline is not None:
            bound = min(bound, deadline.remaining() - INSTALL_MARGIN_SECONDS)
        if bound <= 0:
            raise RemediationError("剩余时间不足以完成安装，未下载安装包。请稍后重试。")
        return bound

    def run(self, product: Product, until: float, bound: float) -> None:
        # A folder only SYSTEM and Administrators can enter, made for this one download, so
        # nobody can replace the installer or plant a DLL beside it. It stays until the wait
        # is over: a second stage of the installer may still read from it.
        work_root = self._work_root()
        if work_root is None:
            raise RemediationError("无法确定安装包的下载位置。")
        workdir = os.path.join(work_root, "install-" + os.urandom(8).hex())
        try:
            self._make_private_dir(workdir)
        except ServiceError as error:
            raise RemediationError("无法创建安装目录: %s" % error.reason)
        except OSError as error:
            raise RemediationError("无法创建安装目录 %s: %s" % (workdir, error.strerror or error))
        try:
            path = os.path.join(workdir, product.installer_name)
            try:
                self._download(product.installer_url, path, until - self._monotonic())
            except ServiceError as error:
                raise RemediationError("下载 %s 安装包失败: %s" % (product.label, error.reason))
            try:
                locked = self._lock_file(path)
            except OSError as error:
                raise RemediationError(
                    "无法锁定 %s 安装包: %s" % (product.label, error.strerror or error)
                )
            # From the check until the process exists, nobody may write or replace the file.
            with locked:
                process = self._check_and_start(product, path, workdir)
            self._await_install(product, process, until, bound)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    def _wait_until_installed(self, product: Product, until: float) -> bool:
        # Online installers often hand over to a second process and exit at once, so the
        # product may register itself a while after the program we ran has ended.
        while not self.installed().get(product.key):
            left = until - self._monotonic()
            if left <= 0:
                return False
            self._sleep(min(INSTALL_POLL_SECONDS, left))
        return True

    def _await_install(self, product: Product, process: Any, until: float, bound: float) -> None:
        ended_at_bound = (
            "%s 安装程序在 %s内未结束，已将其及其启动的进程全部终止。系统可能已安装部分组件，"
            "请重新检测后再决定是否重试。" % (product.label, _minutes(bound))
        )
        try:
            exit_code = process.wait(until - self._monotonic())
            if exit_code is None:
                process.kill()
                raise RemediationError(ended_at_bound)
            exit_code = int(exit_code)
            if exit_code in INSTALLER_CANCEL_CODES:
                raise RemediationError(
                    "%s 安装已被取消（安装程序退出码 %d），未安装。" % (product.label, exit_code)
                )
            if exit_code not in INSTALLER_DONE_CODES:
                # A failure is not waited out; the product may still have registered itself.
                if self.installed().get(product.key):
                    return
                raise RemediationError(
                    "%s 安装程序以退出码 %d 结束，未检测到该软件已安装。" % (product.label, exit_code)
                )
            if not self._wait_until_installed(product, until):
                # A second stage may still be running: it goes with the rest of the tree.
                process.kill()
                raise RemediationError(
                    "%s 安装程序已结束（退出码 %d），但在 %s内未检测到该软件已安装，"
                    "其余安装进程已终止。" % (product.label, exit_code, _minutes(bound))
                )
        finally:
            process.close()

    def _check_and_start(self, product: Product, path: str, workdir: str) -> Any:
        try:
            [signature] = self._check_signatures([path])
        except ServiceError as error:
            raise RemediationError("校验 %s 安装包签名失败: %s" % (product.label, error.reason))
        if signature.status != "Valid":
            raise RemediationError(
                "%s 安装包的数字签名无效（状态: %s），已拒绝运行。"
                % (product.label, signature.status or "未知")
            )
        if not product.trusts(signature):
            raise RemediationError(
                "%s 安装包的签名证书（签名者“%s”，颁发者“%s”，指纹 %s）不是其官方发行方的证书，已拒绝运行。"
                % (
                    product.label,
                    signature.signer,
                    signature.issuer or "未知",
                    signature.thumbprint or "未知",
                )
            )
        try:
            return self._start_installer(path, workdir)
        except OSError as error:
            raise RemediationError(
                "无法启动 %s 安装程序: %s" % (product.label, error.strerror or error)
            )

    def stamp(self, product: Product) -> Callable[[Any], None]:
        def apply(tx: Any) -> None:
            tx.put(LAST_INSTALL_KEY + product.key, self._clock.now_iso())

        return apply


def _minutes(seconds: float) -> str:
    if seconds >= 60:
        return " %d 分钟" % round(seconds / 60)
    return " %d 秒" % max(1, round(seconds))
