"""`doctor`: each check as a table of readings, the Windows reading through fake seams, and the
command end to end against a real store (healthy, missing, damaged, tampered)."""

from __future__ import annotations

import json
import os
import sqlite3
import tempfile
import unittest
from types import SimpleNamespace
from typing import Any, Dict, List, Optional

from ardentis_service import catalog, doctor
from ardentis_service.doctor import FAIL, PASS, WARN, ChainReading, FolderReading, StoreReading
from ardentis_service.errors import ServiceError
from ardentis_service.store import schema
from ardentis_service.windows import REMOTE_OFF, FirewallProfile, FirewallRule, Signature
from ardentis_service.windows import FirewallReading as DriverReading
from ardentis_service.windows import doctor_reading
from ardentis_service.windows.doctor_reading import (
    FirewallReading, IntuneReading, OwnFilesReading, PowerShellReading, ProductReading,
    RemoteDesktopReading,
)
from ardentis_service.windows.folders import Ace, FolderSecurity

from .test_logchain import _make_v1_store
from .test_protocol import ServiceProcess

SYSTEM, ADMINS, USERS, SOMEONE = "S-1-5-18", "S-1-5-32-544", "S-1-5-32-545", "S-1-5-21-7-1001"
EXPECTED_ACL = (Ace(0, 3, 0x1F01FF, SYSTEM), Ace(0, 3, 0x1F01FF, ADMINS),
                Ace(0, 3, 0x1200A9, USERS))
LINUX_IDS = ["evidence_folder", "store", "log_chain", "event_writes"]
WINDOWS_IDS = (["powershell", "firewall_profiles", "firewall_local_rules", "blocked_ports",
                "remote_desktop"] + ["product_" + p.key for p in catalog.PRODUCTS]
               + ["intune_tool", "own_signatures"])
HUORONG = catalog.PRODUCTS[0]
TRUSTED = Signature("Valid", HUORONG.signers[0].subject, HUORONG.signers[0].issuer, "AA11")


class CheckTableTest(unittest.TestCase):
    """Each row: a reading, then the status and a piece of the found and of the fix texts."""

    def assert_rows(self, judge: Any, rows: List[Any]) -> None:
        for reading, status, found, fix in rows:
            with self.subTest(reading=reading):
                got = judge(reading)
                self.assertEqual(got[0], status, got[1])
                self.assertIn(found, got[1])
                self.assertIn(fix, got[2])
                if status != PASS:
                    self.assertTrue(got[2], "every warning and failure says what to do")

    def test_evidence_folder(self) -> None:
        def windows(security: Any) -> FolderReading:
            return FolderReading("C:\\ProgramData\\Ardentis", exists=True, windows=True,
                                 security=security)

        self.assert_rows(doctor.evidence_folder_check, [
            (FolderReading("/d"), WARN, "不存在", "自动创建"),
            (FolderReading("", error="ARDENTIS_DATA_DIR 必须是绝对路径"), WARN, "绝对路径",
             "ARDENTIS_DATA_DIR"),
            (FolderReading("/d", error="权限不够"), WARN, "无法查看目录 /d：权限不够", "上级目录"),
            (FolderReading("/d", exists=True, is_dir=False), FAIL, "不是文件夹", "移走"),
            (FolderReading("/d", exists=True, mode=0o40700), PASS, "0700", ""),
            (FolderReading("/d", exists=True, mode=0o40777), FAIL, "其他用户可写入", "chmod 700"),
            (FolderReading("/d", exists=True, owned_by_user=False), FAIL, "不属于当前用户", ""),
            (FolderReading("C:\\ProgramData\\Ardentis", windows=True), WARN, "不存在",
             "安装程序"),
            (windows(FolderSecurity(ADMINS, EXPECTED_ACL)), PASS, "均符合预期", ""),
            # Safe, but not as created: said, not failed.
            (windows(FolderSecurity(SYSTEM, EXPECTED_ACL)), PASS,
             "所有者为 SYSTEM（应为 Administrators）", ""),
            # A user who could have prepared the folder: what differs is named.
            (windows(FolderSecurity(SOMEONE, EXPECTED_ACL + (Ace(0, 3, 0x1F01FF, SOMEONE),))),
             FAIL, "多出项：允许 %s 0x1F01FF" % SOMEONE, "Users 读取和执行"),
            (windows(FolderSecurity(ADMINS, None)), FAIL, "没有访问控制列表", ""),
            (windows(FolderSecurity(ADMINS, EXPECTED_ACL[:2])), WARN,
             "缺少 Users 的权限 0x1200A9", "授予读取"),
            (FolderReading("C:\\ProgramData\\Ardentis", exists=True, windows=True,
                           security_error="拒绝访问。"), WARN, "拒绝访问", "管理员身份"),
        ])

    def test_store_and_chain(self) -> None:
        path = "/d/ardentis.db"
        self.assert_rows(doctor.store_check, [
            (StoreReading(path, version=3, entries=7), PASS, "架构版本 3（当前版本），共 7 条", ""),
            (StoreReading(path, version=2), PASS, "下次整改时自动升级到 3", ""),
            (StoreReading(path, exists=False), WARN, "尚未创建", "自动创建"),
            (StoreReading(path, problem=doctor.DAMAGED, reason="操作日志库已损坏：文件为空"), FAIL,
             "文件为空", "不会再写入"),
            (StoreReading(path, problem=doctor.RECOVERY, reason="有一次中断的写入尚待撤销"), WARN,
             "中断的写入", "管理员执行一次整改"),
            (StoreReading(path, problem=doctor.BUSY, reason="正被其他操作占用"), WARN, "占用",
             "稍后"),
            (StoreReading(path, problem=doctor.UNREADABLE, reason="无法读取操作日志库: 权限不够"),
             FAIL, "权限不够", "可读取"),
        ])
        intact = {"intact": True, "entryCount": 3, "firstMismatchId": None, "headHash": "ab" * 32}
        broken = dict(intact, intact=False, firstMismatchId="17-00ff")
        self.assert_rows(doctor.log_chain_check, [
            (ChainReading(verdict=intact), PASS, "3 条记录校验一致，链头校验值 " + "ab" * 32, ""),
            (ChainReading(verdict=broken), FAIL, "最早不一致的条目为 17-00ff", "保留该文件"),
            (ChainReading(established=False), WARN, "尚未建立", "管理员"),
            (ChainReading(not_checked="尚无操作日志"), WARN, "未校验：尚无操作日志", ""),
        ])

    def test_event_writes(self) -> None:
        older = {"count": 2, "lastEventId": 101, "lastReason": "OSError: 1717", "folder": "/a",
                 "lastAt": "2026-01-01T00:00:00.000Z"}
        newer = dict(older, count=1, lastEventId=301, lastReason="OSError: 5", folder="/b",
                     lastAt="2026-02-01T00:00:00.000Z")
        self.assert_rows(doctor.event_writes_check, [
            ([], PASS, "没有写入失败的事件", ""),
            ([older, newer], WARN, "3 个事件未能写入应用程序日志，最近一次 2026-02-01", "/b"),
            ([older], WARN, "（事件 101）：OSError: 1717", "Event Log 服务"),
        ])

    def test_powershell(self) -> None:
        ps = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"
        good = dict(path=ps, seconds=1.5, language_mode="ConstrainedLanguage", version="5.1")
        self.assert_rows(doctor.powershell_check, [
            (PowerShellReading(**good), PASS, "语言模式 ConstrainedLanguage，启动会话并读取用时 1.5 秒",
             ""),
            (PowerShellReading(**dict(good, seconds=40.0)), WARN, "偏慢", "扫描"),
            (PowerShellReading(**dict(good, net_security=False, net_security_error="找不到模块")),
             FAIL, "NetSecurity 模块无法加载：找不到模块", "mpssvc"),
            (PowerShellReading(ps, exists=False), FAIL, "未找到", "Windows 功能"),
            (PowerShellReading(ps, error="PowerShell 在 30 秒内未完成，已终止"), FAIL, "30 秒",
             "App Control"),
        ])

    def test_firewall(self) -> None:
        on = (("Domain", True, "NotConfigured"), ("Private", True, "True"),
              ("Public", True, "NotConfigured"))
        self.assert_rows(doctor.firewall_profiles_check, [
            (FirewallReading(on), PASS, "全部配置文件开启（域、专用、公用）", ""),
            (FirewallReading(on[:1] + (("Private", False, ""), ("Public", False, ""))), WARN,
             "未开启的配置文件：专用、公用", "开启防火墙"),
            (FirewallReading(), WARN, "没有返回", ""),
            (FirewallReading(error="服务未运行"), WARN, "服务未运行", ""),
        ])
        # What the driver's reading adds: a refused read, a profile that blocks every
        # incoming connection, each profile's default inbound action.
        def driver(**fields: Any) -> Any:
            profiles = tuple(FirewallProfile(name, True, local, name == "Public" and
                                             fields.pop("block_public", False), "Block")
                             for name, _, local in on)
            return DriverReading(profiles, (), **fields)

        self.assert_rows(doctor.firewall_profiles_check, [
            (FirewallReading(on, driver=driver()), PASS, "默认入站操作：域 Block", ""),
            (FirewallReading((), driver=driver(refused=("profiles",))), WARN,
             "需要管理员权限读取防火墙配置文件", "管理员身份"),
            (FirewallReading(on, driver=driver(block_public=True)), WARN,
             "公用配置文件设置了“阻止所有传入连接”", "取消"),
        ])
        self.assert_rows(doctor.firewall_local_rules_check, [
            (FirewallReading(on), PASS, "专用: True", ""),
            (FirewallReading(on[:2] + (("Public", True, "False"),)), WARN, "（公用）",
             "允许本地防火墙规则"),
        ])

    def test_blocked_ports(self) -> None:
        def block(name: str, ports: str, **narrowing: Any) -> FirewallRule:
            return FirewallRule(name, True, "block", True, True, (ports,), **narrowing)

        everything = block("all", "1-65535")
        self.assert_rows(doctor.blocked_ports_check, [
            (FirewallReading(rules=(everything,)), PASS, "已封禁：445（all）", ""),
            (FirewallReading(rules=()), WARN, "未封禁：445（没有阻止规则）", "封禁高危端口"),
            # Each way a rule that names the port fails to close it is named.
            (FirewallReading(rules=(block("lan", "445", all_remotes=False),)), WARN,
             "445（规则“lan”只针对部分远程地址）", ""),
            (FirewallReading(rules=(block("pub", "445", all_profiles=False),)), WARN,
             "部分网络配置文件", ""),
            (FirewallReading(rules=(block("prog", "445", narrowed_by=("program",)),)), WARN,
             "另有条件限制（program）", ""),
            (FirewallReading(rules=(FirewallRule("off", True, "block", False, True, ("445",)),)),
             WARN, "规则“off”未启用", ""),
            (FirewallReading(rules=(FirewallRule("out", False, "block", True, True, ("445",)),)),
             WARN, "规则“out”为出站规则", ""),
            (FirewallReading(rules=(everything, FirewallRule(
                "ipsec", True, "allow", True, True, ("Any",), overrides_blocks=True))), WARN,
             "被放行规则“ipsec”的“替代阻止规则”越过", "（ipsec）"),
            # A block rule does nothing where the firewall is off.
            (FirewallReading((("Domain", True, ""), ("Public", False, "")), (everything,)), WARN,
             "445（防火墙在公用配置文件上未开启", "开启防火墙"),
            # An unreadable rule is named; the shapes a real machine gave are counted.
            (FirewallReading(rules=(everything,), driver=DriverReading(
                (), (everything,), skipped=(("Vendor-X", "数据无效"),), blank_packages=1)), WARN,
             "已跳过无法读取的规则：Vendor-X（数据无效）", "第三方防火墙规则"),
            (FirewallReading(rules=(everything,), driver=DriverReading(
                (), (everything,), blank_packages=1, enum_numbers=2)), PASS,
             "程序包（Package）为空的 1 条按不限应用计，以数字给出的枚举值 2 个", ""),
            (FirewallReading(driver=DriverReading((), (), refused=("rules",))), WARN,
             "需要管理员权限读取防火墙规则", "管理员身份"),
            (FirewallReading(driver=DriverReading((), (), failed=(("ports", "超时"),))), WARN,
             "无法读取防火墙规则：超时", ""),
        ])

    def test_remote_desktop(self) -> None:
        self.assert_rows(doctor.remote_desktop_check, [
            (RemoteDesktopReading(33899, None, (33899,), rule_ready=True), PASS,
             "注册表端口 33899，TermService 正在监听 33899；33899 端口放行规则已就绪", ""),
            (RemoteDesktopReading(3389, None, (3389,), rule_ready=True), WARN, "注册表端口 3389",
             "远程端口整改"),
            (RemoteDesktopReading(33899, None, (33899,), rule_ready=False), WARN, "未就绪",
             "远程端口整改"),
            # Moved in the registry, but the service has not restarted since.
            (RemoteDesktopReading(33899, None, (3389,), rule_ready=True), WARN, "尚未生效",
             "重启远程桌面服务"),
            (RemoteDesktopReading(3389, None, (), REMOTE_OFF), PASS, "不适用", ""),
            (RemoteDesktopReading(None, "拒绝访问。", (3389,)), WARN, "拒绝访问", ""),
            (RemoteDesktopReading(3389, listener_error="WMI 超时"), WARN, "WMI 超时", ""),
        ])

    def test_products(self) -> None:
        exe = "C:\\Program Files\\Huorong\\Sysdiag\\bin\\HipsMain.exe"
        renewed = Signature("Valid", TRUSTED.signer, "Some New CA", "BB22")
        self.assert_rows(lambda reading: doctor.product_check(HUORONG, reading), [
            (ProductReading(), PASS, "未安装", ""),
            (ProductReading(True, None, (exe,), (exe,), (TRUSTED,)), PASS,
             "签名状态 Valid，签名者“%s”" % TRUSTED.signer, ""),
            (ProductReading(True, None, (exe,), ()), WARN, "未找到主程序（查找了 %s）" % exe,
             "重新安装"),
            # A renewed certificate: everything needed to pin it is shown.
            (ProductReading(True, None, (exe,), (exe,), (renewed,)), FAIL,
             "颁发者“Some New CA”，指纹 BB22", "指纹加入"),
            (ProductReading(True, None, (exe,), (exe,), (Signature("HashMismatch", ""),)), FAIL,
             "签名无效；%s：签名状态 HashMismatch" % exe, "官方渠道"),
            (ProductReading(True, None, (exe,), (exe,), None, "PowerShell 未完成"), WARN,
             "PowerShell 未完成", ""),
            (ProductReading(registry_error="拒绝访问。"), WARN, "拒绝访问", ""),
        ])

    def test_intune_tool(self) -> None:
        default = "C:\\Program Files\\Ardentis"
        elsewhere = "D:\\Apps\\Ardentis"
        self.assert_rows(doctor.intune_tool_check, [
            (IntuneReading(default, None, default, (default,), "FullLanguage"), PASS,
             default + "\\ardentis-cli.exe", ""),
            (IntuneReading(elsewhere, None, default, (elsewhere,), "FullLanguage"), PASS,
             "非默认位置", ""),
            (IntuneReading(elsewhere, None, default, (elsewhere,), "ConstrainedLanguage"), WARN,
             "ConstrainedLanguage", "64 位 PowerShell"),
            (IntuneReading(None, None, default, (default,)), WARN, "未登记；Intune 脚本将改用默认位置",
             "MSI"),
            (IntuneReading(elsewhere, None, default, ()), WARN, "将找不到 ardentis-cli.exe", "MSI"),
            (IntuneReading(registry_error="拒绝访问。"), WARN, "拒绝访问", ""),
        ])


    def test_own_signatures(self) -> None:
        cli = "C:\\Program Files\\Ardentis\\ardentis-cli.exe"
        exe = "C:\\Program Files\\Ardentis\\ardentis.exe"
        script = "C:\\Windows\\IMECache\\HealthScripts\\1a2b_3\\detect.ps1"
        ours = Signature("Valid", "velto IT", "velto Root CA", "C0FFEE")
        # Get-AuthenticodeSignature of an unsigned file: NotSigned, no certificate.
        unsigned = Signature("NotSigned", "")

        def reading(signatures: Any, files: Any = (exe, cli, script), scripts: Any = (script,),
                    **more: Any) -> OwnFilesReading:
            return OwnFilesReading("C:\\Program Files\\Ardentis", files, scripts,
                                   signatures=signatures, **more)

        # Four files as Windows names them (the agent's folders are a GUID and a version),
        # with full thumbprints: the line the tool shows whole (1024 bytes).
        cache = "C:\\Windows\\IMECache\\HealthScripts\\3f1c9a52-8d47-4b0e-9a61-2c5d7e8f9b10_4"
        full = Signature("Valid", "velto GmbH IT Operations Code Signing",
                         "velto GmbH Issuing CA 2", "9F" * 20)
        many = reading((full,) * 4, (exe, cli, cache + "\\detect.ps1", cache + "\\remediate.ps1"),
                       (cache + "\\detect.ps1", cache + "\\remediate.ps1"))
        status, found, _ = doctor.own_signatures_check(many)
        self.assertEqual(status, PASS)
        self.assertLessEqual(len(found.encode("utf-8")), 1024, found)

        self.assert_rows(doctor.own_signatures_check, [
            (reading((ours, ours, ours)), PASS,
             "1a2b_3\\detect.ps1：签名状态 Valid，签名者“velto IT”，颁发者“velto Root CA”，指纹 "
             "C0FFEE（程序目录 C:\\Program Files\\Ardentis；Intune 脚本缓存 "
             "C:\\Windows\\IMECache\\HealthScripts）", ""),
            (reading((ours, ours), (exe, cli), ()), PASS, "缓存中没有 Ardentis 的检测/整改脚本", ""),
            # The default build: unsigned, and what App Control and Intune do with that.
            (reading((unsigned, unsigned, ours)), WARN, "未签名: ardentis.exe、ardentis-cli.exe；",
             "App Control for Business（WDAC）与 AppLocker"),
            (reading((ours, unsigned), (exe, script)), WARN, "未签名: 1a2b_3\\detect.ps1；",
             "强制执行脚本签名检查"),
            (reading((ours, Signature("HashMismatch", "velto IT"), ours)), FAIL, "签名后被改动",
             "重新安装"),
            # Signed by a certificate this machine does not trust.
            (reading((Signature("NotTrusted", "velto IT"),) * 3), WARN, "签名状态 NotTrusted",
             "受信任的发布者"),
            (reading(None, signature_error="PowerShell 在 30 秒内未完成"), WARN, "30 秒", ""),
            (reading((), (), (), missing=(exe, cli)), WARN, "未找到 %s、%s" % (exe, cli), "MSI"),
            (reading((ours, ours), (exe, cli), (), scripts_error="拒绝访问。"), PASS,
             "无法查看 Intune 脚本缓存: 拒绝访问。", ""),
        ])


class FakeRegistry:
    def __init__(self, values: Optional[Dict[str, Any]] = None, names: Any = ()) -> None:
        self.values = values or {}
        self.names = names

    def read_value(self, hive: str, path: str, name: str, view: Any = None) -> Any:
        return self.values.get(name)

    def subkey_values(self, hive: str, path: str, name: str, view: Any = None) -> List[Any]:
        if isinstance(self.names, BaseException):
            raise self.names
        return list(self.names)


FOLDERS = SimpleNamespace(powershell="C:\\Windows\\powershell.exe", windows="C:\\Windows",
                          program_files="C:\\Program Files",
                          program_files_x86="C:\\Program Files (x86)")


class WindowsReadingTest(unittest.TestCase):
    def read(self, powershell: Any, registry: Any = None, exists: Any = lambda path: True,
             deadline: Any = None, **seams_options: Any) -> Dict[str, Dict[str, str]]:
        seams_options.setdefault("program_dir", "C:\\Program Files\\Ardentis")
        seams = doctor_reading.WindowsSeams(registry or FakeRegistry(), powershell, FOLDERS, exists,
                                    **seams_options)
        checks = doctor.windows_checks(doctor_reading.read_machine(deadline, seams))
        self.assertEqual([c["id"] for c in checks], WINDOWS_IDS)
        return {c["id"]: c for c in checks}

    def test_the_programs_are_looked_for_beside_the_service_folder(self) -> None:
        # Installed, python_service\ sits beside ardentis.exe and ardentis-cli.exe; the reading
        # counts its way up from its own file, which moves when the package does.
        seams = doctor_reading.WindowsSeams(FakeRegistry(), lambda *a, **k: None, FOLDERS)
        service = os.path.join(seams.program_dir, "python_service")
        self.assertTrue(os.path.isfile(os.path.join(service, "main.py")), seams.program_dir)

    def test_a_powershell_that_cannot_run_leaves_every_check_a_reason_and_starts_once(self) -> None:
        calls: List[Any] = []

        def failing(body: str, params: Any, timeout: float) -> Any:
            calls.append(timeout)
            raise ServiceError("PowerShell 在 30 秒内未完成，已终止")

        checks = self.read(failing, FakeRegistry(names=["火绒安全软件"]))
        self.assertEqual(len(calls), 1)
        self.assertEqual(checks["powershell"]["status"], FAIL)
        for check_id in ("firewall_profiles", "blocked_ports", "remote_desktop",
                         "product_huorong"):
            self.assertEqual(checks[check_id]["status"], WARN)
            self.assertIn("30 秒", checks[check_id]["found"])

    def test_no_powershell_is_not_started_and_the_bound_follows_the_deadline(self) -> None:
        def unused(*args: Any) -> Any:
            raise AssertionError("not started")

        checks = self.read(unused, exists=lambda path: not path.endswith("powershell.exe"))
        self.assertEqual(checks["powershell"]["status"], FAIL)
        timeouts: List[float] = []

        def answering(body: str, params: Any, timeout: float) -> Any:
            timeouts.append(timeout)
            return {"languageMode": "FullLanguage", "version": "5.1",
                    "netSecurity": {"loaded": True, "reason": ""},
                    "firewall": {"profiles": [], "rules": []}, "remoteDesktop": {"service": None},
                    "signatures": []}

        self.read(answering, deadline=SimpleNamespace(remaining=lambda: 7.0))
        self.read(answering)
        self.assertEqual(timeouts, [5.0, doctor_reading.POWERSHELL_SECONDS])

    def test_own_files_are_read_in_the_same_start_after_the_products(self) -> None:
        cache = "C:\\Windows\\IMECache\\HealthScripts"
        # Two packages: ours (its detection and remediation script) and another team's.
        texts = {
            cache + "\\aa_1\\detect.ps1": "<# ... #>\nfunction Find-ArdentisCli {\n",
            cache + "\\aa_1\\remediate.ps1": "function Find-ArdentisCli {\n",
            cache + "\\bb_2\\detect.ps1": "Get-Service Spooler\n",
        }

        def read_head(path: str) -> str:
            if path not in texts:
                raise FileNotFoundError(2, "No such file", path)
            return texts[path]

        asked: List[Any] = []

        def answering(body: str, params: Any, timeout: float) -> Any:
            asked.append(params["paths"])
            signed = {"status": "Valid", "subject": "CN=velto IT, O=velto",
                      "issuer": "CN=velto Root CA", "thumbprint": "c0ffee"}
            unsigned = {"status": "NotSigned", "subject": "", "issuer": "", "thumbprint": ""}
            return {"languageMode": "FullLanguage", "version": "5.1",
                    "netSecurity": {"loaded": True, "reason": ""},
                    "firewall": {"profiles": [], "rules": []}, "remoteDesktop": {"service": None},
                    "signatures": [unsigned if p.endswith("remediate.ps1") else signed
                                   for p in params["paths"]]}

        checks = self.read(answering, FakeRegistry(names=["火绒安全软件"]),
                           list_dir=lambda folder: ["bb_2", "aa_1"], read_head=read_head)
        install = "C:\\Program Files\\Ardentis\\"
        [paths] = asked
        self.assertEqual(paths[-4:], [install + "ardentis.exe", install + "ardentis-cli.exe",
                                      cache + "\\aa_1\\detect.ps1",
                                      cache + "\\aa_1\\remediate.ps1"])
        own = checks["own_signatures"]
        self.assertEqual(own["status"], WARN, own["found"])
        self.assertIn("未签名: aa_1\\remediate.ps1；", own["found"])
        self.assertIn("签名者“velto IT”，颁发者“velto Root CA”，指纹 C0FFEE", own["found"])
        self.assertIn("签名状态 Valid", checks["product_huorong"]["found"])
        # Without Intune there is no cache: the programs alone.
        asked.clear()
        checks = self.read(answering, list_dir=lambda folder: os.listdir("/nonexistent"))
        self.assertEqual(asked, [[install + "ardentis.exe", install + "ardentis-cli.exe"]])
        self.assertEqual(checks["own_signatures"]["status"], PASS)

    def test_an_unreadable_product_list_is_a_warning_per_product(self) -> None:
        checks = self.read(lambda *args: {}, FakeRegistry(names=PermissionError(5, "拒绝访问。")))
        for product in catalog.PRODUCTS:
            self.assertEqual(checks["product_" + product.key]["status"], WARN)
            self.assertIn("拒绝访问", checks["product_" + product.key]["found"])

    def test_a_machine_whose_folders_cannot_be_found_still_reports(self) -> None:
        checks = doctor.windows_checks(doctor_reading.unreadable_machine("无法确定系统目录"))
        self.assertEqual([c["id"] for c in checks], WINDOWS_IDS)
        self.assertTrue(all(c["status"] in (WARN, FAIL) and c["fix"] for c in checks))
        # A reading of a shape no judgement foresaw is one check's warning, not a crash.
        odd = doctor_reading.MachineReading(doctor_reading.PowerShellReading("p"),
                                    FirewallReading(rules=(None,)), RemoteDesktopReading())
        checks = {c["id"]: c for c in doctor.windows_checks(odd)}
        self.assertEqual(checks["blocked_ports"]["status"], WARN)
        self.assertIn("内部错误: AttributeError", checks["blocked_ports"]["found"])


def _files(folder: str) -> Dict[str, bytes]:
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            with open(os.path.join(root, name), "rb") as source:
                found[os.path.join(root, name)] = source.read()
    return found


class DoctorCommandTest(unittest.TestCase):
    """`python main.py doctor` on this system: the evidence checks only."""

    def setUp(self) -> None:
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.data = os.path.join(temp.name, "data")
        self.store = os.path.join(self.data, "ardentis.db")
        self.service = ServiceProcess(self.data)

    def doctor(self) -> Dict[str, Dict[str, str]]:
        before = _files(self.data) if os.path.isdir(self.data) else None
        code, out, err = self.service.run("doctor")
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out.count("\n"), 1)
        answer = json.loads(out)
        self.assertEqual(list(answer), ["checks"])
        self.assertEqual([c["id"] for c in answer["checks"]], LINUX_IDS)
        for item in answer["checks"]:
            self.assertEqual(list(item), ["id", "status", "name", "found", "fix"])
            self.assertEqual(item["fix"] == "", item["status"] == PASS)
        # Nothing written, created or repaired.
        if before is None:
            self.assertFalse(os.path.exists(self.data))
        else:
            self.assertEqual(_files(self.data), before)
        return {c["id"]: c for c in answer["checks"]}

    def statuses(self, checks: Dict[str, Dict[str, str]]) -> List[str]:
        return [checks[i]["status"] for i in LINUX_IDS[:3]]

    def test_a_healthy_store_passes_everything(self) -> None:
        self.service.ok("enable_firewall")
        checks = self.doctor()
        self.assertEqual(self.statuses(checks), [PASS, PASS, PASS])
        head = self.service.ok("verify_log")["headHash"]
        self.assertIn(head, checks["log_chain"]["found"])

    def test_no_store_at_all_warns_and_creates_nothing(self) -> None:
        checks = self.doctor()
        self.assertEqual(self.statuses(checks), [WARN, WARN, WARN])
        os.makedirs(self.data, mode=0o700)
        self.assertEqual(self.statuses(self.doctor()), [PASS, WARN, WARN])

    def test_a_damaged_store_fails_with_its_reason_and_stays_as_it_was(self) -> None:
        self.service.ok("inspect_state")
        size = os.path.getsize(self.store)
        with open(self.store, "r+b") as damaged:
            damaged.truncate(size - 100)
        checks = self.doctor()
        self.assertEqual(self.statuses(checks), [PASS, FAIL, WARN])
        self.assertIn("操作日志库已损坏", checks["store"]["found"])
        self.assertIn("不会再写入", checks["store"]["fix"])

    def test_damage_a_read_alone_would_not_look_for_still_fails(self) -> None:
        # A read opens the store without checking every state value; a writer would refuse.
        self.service.ok("inspect_state")
        raw = sqlite3.connect(self.store, isolation_level=None)
        raw.execute("INSERT INTO endpoint_state (key, value) VALUES ('pending_runs', '{oops')")
        raw.close()
        checks = self.doctor()
        self.assertEqual(self.statuses(checks), [PASS, FAIL, WARN])
        self.assertIn("pending_runs 不是有效的 JSON", checks["store"]["found"])

    def test_a_tampered_chain_fails_and_names_the_entry(self) -> None:
        self.service.ok("enable_firewall")
        raw = sqlite3.connect(self.store, isolation_level=None)
        raw.execute("DROP TRIGGER action_log_no_update")
        entry = raw.execute("SELECT id FROM action_log WHERE seq = 2").fetchone()[0]
        raw.execute("UPDATE action_log SET message = '已开启' WHERE seq = 2")
        # The guard put back as it was: only the chain can tell.
        raw.execute([s for s in schema.SCHEMA if "action_log_no_update" in s][0])
        raw.close()
        checks = self.doctor()
        self.assertEqual(self.statuses(checks), [PASS, PASS, FAIL])
        self.assertIn(entry, checks["log_chain"]["found"])
        self.assertIn("保留该文件", checks["log_chain"]["fix"])

    def test_a_store_from_before_the_chain_is_read_without_upgrading_it(self) -> None:
        _make_v1_store(self.data, 3)
        checks = self.doctor()
        self.assertEqual(self.statuses(checks), [PASS, PASS, WARN])
        self.assertIn("架构版本 1", checks["store"]["found"])
        self.assertIn("尚未建立", checks["log_chain"]["found"])


if __name__ == "__main__":
    unittest.main()
