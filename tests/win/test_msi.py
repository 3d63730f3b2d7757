"""The Windows installer: its tables, and installing, upgrading and removing it under Wine.

Usage: test_msi.py tables|lifecycle

Read from the environment (set by tests/win/CMakeLists.txt):
  ARDENTIS_MSI, ARDENTIS_VERSION            the package and its version
  ARDENTIS_NEXT_MSI, ARDENTIS_NEXT_VERSION  the same package one version higher
  ARDENTIS_REBUILT_MSI                      the same package built again, same version
  ARDENTIS_STAGE                            the programs the packages were built from
  ARDENTIS_SOURCE                           the repository (for the files to expect)
  ARDENTIS_WINE_RUN, ARDENTIS_WINEPREFIX    cmake/wine-run.sh and the prefix it runs in
  ARDENTIS_STANDIN                          the python.exe stand-in
  ARDENTIS_WEBVIEW2_LOADER                  WebView2Loader.dll from Microsoft's SDK
Run with Debian's /usr/bin/python3 (python3-pefile); msiinfo comes from msitools.
"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import pefile

UPGRADE_CODE = "{E12988DD-8B03-4102-8495-17C06BC333FC}"
EVENT_SOURCE_KEY = r"SYSTEM\CurrentControlSet\Services\EventLog\Application\Ardentis"
# Upgrade table attributes.
MIGRATE_FEATURES, ONLY_DETECT, VERSION_MAX_INCLUSIVE = 0x1, 0x2, 0x200
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
PRODUCTS_KEY = r"HKLM\Software\Classes\Installer\Products"
INSTALL_DIR = r"C:\Program Files\Ardentis"
# Where the deployment scripts look the install folder up.
INSTALL_RECORD = r"HKLM\SOFTWARE\velto\Ardentis"
EVIDENCE_SDDL = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
# What only tests use: stand-ins, test programs, test scripts.
TEST_ONLY = re.compile(r"(^|/)(tests?/|test_|python\.exe$|[^/]*(webdriver|native|standin))",
                       re.IGNORECASE)

ENV = os.environ


def expected_files():
    """Paths under INSTALLDIR that the package must install, '/'-separated."""
    files = {"ardentis.exe", "WebView2Loader.dll", "ardentis-cli.exe"}
    service = os.path.join(ENV["ARDENTIS_SOURCE"], "python_service")
    for top, dirs, names in os.walk(service):
        dirs[:] = [d for d in dirs if d not in ("tests", "__pycache__")]
        for name in names:
            relative = os.path.relpath(os.path.join(top, name), service)
            if (name == "CMakeLists.txt" and top == service) or name.endswith((".pyc", ".pyo")):
                continue
            files.add("python_service/" + relative.replace(os.sep, "/"))
    return files


def table(msi, name):
    """Rows of one table as dicts, from `msiinfo export`."""
    text = subprocess.run(["msiinfo", "export", msi, name], check=True, capture_output=True,
                          text=True).stdout
    lines = text.replace("\r", "").split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def properties(msi):
    return {row["Property"]: row["Value"] for row in table(msi, "Property")}


def installed_paths(msi):
    """Each file's path under INSTALLDIR, resolved through its component's directory."""
    directories = {row["Directory"]: row for row in table(msi, "Directory")}
    components = {row["Component"]: row for row in table(msi, "Component")}

    def path_of(directory):
        if directory == "INSTALLDIR":
            return ""
        row = directories[directory]
        # DefaultDir may be "short|long"; the long name is the one seen.
        name = row["DefaultDir"].split("|")[-1]
        parent = path_of(row["Directory_Parent"])
        return parent + name + "/"

    return {path_of(components[row["Component_"]]["Directory_"]) + row["FileName"].split("|")[-1]
            for row in table(msi, "File")}


class TablesTest(unittest.TestCase):
    def test_identity_scope_and_upgrade_code(self):
        for msi, version in ((ENV["ARDENTIS_MSI"], ENV["ARDENTIS_VERSION"]),
                             (ENV["ARDENTIS_NEXT_MSI"], ENV["ARDENTIS_NEXT_VERSION"])):
            with self.subTest(msi=os.path.basename(msi)):
                found = properties(msi)
                self.assertEqual(
                    {key: found.get(key) for key in (
                        "ProductName", "ProductVersion", "Manufacturer", "UpgradeCode",
                        "ALLUSERS", "ARPPRODUCTICON")},
                    {"ProductName": "Ardentis", "ProductVersion": version,
                     "Manufacturer": "velto", "UpgradeCode": UPGRADE_CODE, "ALLUSERS": "1",
                     "ARPPRODUCTICON": "ArdentisIcon.ico"})
                self.assertEqual([row["Name"] for row in table(msi, "Icon")],
                                 ["ArdentisIcon.ico"])
        # Every build is a product of its own, so the newer one is an upgrade, not a repair.
        self.assertNotEqual(properties(ENV["ARDENTIS_MSI"])["ProductCode"],
                            properties(ENV["ARDENTIS_NEXT_MSI"])["ProductCode"])
        summary = subprocess.run(["msiinfo", "suminfo", ENV["ARDENTIS_MSI"]], check=True,
                                 capture_output=True, text=True).stdout
        self.assertRegex(summary, r"(?m)^Template: x64;")

    def test_installs_exactly_the_programs_and_the_service_script_into_program_files(self):
        msi = ENV["ARDENTIS_MSI"]
        directories = {row["Directory"]: row for row in table(msi, "Directory")}
        self.assertEqual((directories["INSTALLDIR"]["Directory_Parent"],
                          directories["INSTALLDIR"]["DefaultDir"]),
                         ("ProgramFiles64Folder", "Ardentis"))
        files = installed_paths(msi)
        self.assertEqual(files, expected_files())
        self.assertEqual([path for path in files if TEST_ONLY.search(path)], [])
        # 64-bit components: installed in the 64-bit Program Files and registry view.
        for row in table(msi, "Component"):
            self.assertTrue(int(row["Attributes"]) & 0x100, row["Component"])
        # The runtime's loader is the SDK's own, not the tests' stand-in of the same name.
        [loader] = [row for row in table(msi, "File") if row["FileName"] == "WebView2Loader.dll"]
        self.assertEqual(int(loader["FileSize"]),
                         os.path.getsize(ENV["ARDENTIS_WEBVIEW2_LOADER"]))

    def test_registry_install_folder_record_and_event_source(self):
        rows = sorted((row["Root"], row["Key"], row["Name"], row["Value"], row["Component_"])
                      for row in table(ENV["ARDENTIS_MSI"], "Registry"))
        self.assertEqual(rows, sorted([
            # The install folder, for the deployment scripts.
            ("2", r"SOFTWARE\velto\Ardentis", "InstallDir", "[INSTALLDIR]",
             "InstallFolderRecord"),
            # The event source, whose message table is in the program: expandable text (#%),
            # and the error, warning and information types (#7 is a DWORD).
            ("2", EVENT_SOURCE_KEY, "EventMessageFile", "#%[#ArdentisExe]", "EventSource"),
            ("2", EVENT_SOURCE_KEY, "TypesSupported", "#7", "EventSource"),
        ]))
        components = {row["Component"]: row for row in table(ENV["ARDENTIS_MSI"], "Component")}
        self.assertEqual(components["EventSource"]["Directory_"], "INSTALLDIR")

    def test_programs_carry_their_versions(self):
        def version_of(path):
            info = pefile.PE(path).VS_FIXEDFILEINFO[0]
            return "%d.%d.%d.%d" % (info.FileVersionMS >> 16, info.FileVersionMS & 0xFFFF,
                                    info.FileVersionLS >> 16, info.FileVersionLS & 0xFFFF)

        files = {row["FileName"].split("|")[-1]: row for row in table(ENV["ARDENTIS_MSI"], "File")}
        ours = ENV["ARDENTIS_VERSION"] + ".0"
        cases = [
            ("ardentis.exe", ours, "0"),
            ("ardentis-cli.exe", ours, "0"),
            ("WebView2Loader.dll", version_of(ENV["ARDENTIS_WEBVIEW2_LOADER"]), None),
        ]
        for name, version, language in cases:
            with self.subTest(name=name):
                self.assertEqual(files[name]["Version"], version)
                if language is not None:
                    self.assertEqual(files[name]["Language"], language)
                self.assertEqual(version_of(os.path.join(ENV["ARDENTIS_STAGE"], name)), version)
        # The service script's files stay unversioned, compared by their hashes.
        self.assertEqual(files["main.py"]["Version"], "")
        hashed = {row["File_"] for row in table(ENV["ARDENTIS_MSI"], "MsiFileHash")}
        self.assertFalse(hashed & {files[name]["File"] for name, _, _ in cases})

    def test_creates_the_evidence_folder_with_its_access_list_and_keeps_it(self):
        msi = ENV["ARDENTIS_MSI"]
        directories = {row["Directory"]: row for row in table(msi, "Directory")}
        components = {row["Component"]: row for row in table(msi, "Component")}
        [(folder, component)] = [(row["Directory_"], row["Component_"])
                                 for row in table(msi, "CreateFolder")
                                 if row["Directory_"] != "INSTALLDIR"]
        self.assertEqual((directories[folder]["Directory_Parent"],
                          directories[folder]["DefaultDir"]),
                         ("CommonAppDataFolder", "Ardentis"))
        self.assertEqual(components[component]["Directory_"], folder)
        # Permanent (16): uninstalling leaves the folder, and the evidence in it.
        self.assertEqual(int(components[component]["Attributes"]) & 0x10, 0x10)
        for name, row in components.items():
            if name != component:
                self.assertFalse(int(row["Attributes"]) & 0x10, name)
        self.assertIn(component, [row["Component_"]
                                  for row in table(msi, "FeatureComponents")])
        # Owner Administrators; SYSTEM and Administrators full control; Users read and
        # execute; protected. The text windows/folders.py's EVIDENCE_SDDL holds.
        self.assertEqual(
            sorted((row["LockObject"], row["Table"], row["SDDLText"], row["Condition"])
                   for row in table(msi, "MsiLockPermissionsEx")),
            sorted([(folder, "CreateFolder", EVIDENCE_SDDL, ""),
                    ("INSTALLDIR", "CreateFolder", EVIDENCE_SDDL, "")]))
        with open(os.path.join(ENV["ARDENTIS_SOURCE"], "python_service", "ardentis_service",
                               "windows", "folders.py"), encoding="utf-8") as driver:
            source = driver.read()
        self.assertIn('_OWNED = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"', source)
        self.assertIn('EVIDENCE_SDDL = _OWNED + "(A;OICI;0x1200a9;;;BU)"', source)
        # Windows Installer 5.0 is the first to read MsiLockPermissionsEx.
        summary = subprocess.run(["msiinfo", "suminfo", msi], check=True, capture_output=True,
                                 text=True).stdout
        self.assertRegex(summary, r"(?m)^Version: 500 ")
        sequence = {row["Action"] for row in table(msi, "InstallExecuteSequence")}
        self.assertIn("CreateFolders", sequence)

    def test_locks_the_install_folder_wherever_it_is(self):
        # What is installed runs as SYSTEM; a folder chosen with INSTALLDIR=C:\Ardentis would
        # inherit "Authenticated Users: Modify" from the drive. The evidence folder's access
        # list, on the folder itself (its files inherit it), and no condition on where it is.
        msi = ENV["ARDENTIS_MSI"]
        components = {row["Component"]: row for row in table(msi, "Component")}
        [component] = [row["Component_"] for row in table(msi, "CreateFolder")
                       if row["Directory_"] == "INSTALLDIR"]
        self.assertEqual(components[component]["Directory_"], "INSTALLDIR")
        self.assertFalse(int(components[component]["Attributes"]) & 0x10)
        self.assertIn(component, [row["Component_"]
                                  for row in table(msi, "FeatureComponents")])
        locks = {row["LockObject"]: row for row in table(msi, "MsiLockPermissionsEx")}
        self.assertEqual((locks["INSTALLDIR"]["Table"], locks["INSTALLDIR"]["SDDLText"],
                          locks["INSTALLDIR"]["Condition"]),
                         ("CreateFolder", EVIDENCE_SDDL, ""))

    def test_start_menu_shortcut_starts_the_program_with_its_icon(self):
        shortcuts = [(row["Directory_"], row["Name"], row["Component_"], row["Target"],
                      row["Icon_"], row["WkDir"])
                     for row in table(ENV["ARDENTIS_MSI"], "Shortcut")]
        self.assertEqual(shortcuts, [("ProgramMenuFolder", "Ardentis", "DesktopProgram",
                                      "[#ArdentisExe]", "ArdentisIcon.ico", "INSTALLDIR")])
        files = {row["File"]: row for row in table(ENV["ARDENTIS_MSI"], "File")}
        self.assertEqual(files["ArdentisExe"]["FileName"], "ardentis.exe")

    def test_newer_package_replaces_and_older_one_is_refused(self):
        msi = ENV["ARDENTIS_MSI"]
        version = ENV["ARDENTIS_VERSION"]
        upgrade = sorted((row["VersionMin"], row["VersionMax"], row["Attributes"],
                          row["ActionProperty"])
                         for row in table(msi, "Upgrade") if row["UpgradeCode"] == UPGRADE_CODE)
        # Older versions and a rebuild of the same version are found and removed (migrate
        # features, maximum inclusive); newer ones only detected, which the launch condition
        # turns into a refusal.
        self.assertEqual(upgrade, [
            ("", version, str(MIGRATE_FEATURES | VERSION_MAX_INCLUSIVE), "WIX_UPGRADE_DETECTED"),
            (version, "", str(ONLY_DETECT), "WIX_DOWNGRADE_DETECTED")])
        # Each package is a product of its own, the rebuild too.
        codes = {properties(ENV[name])["ProductCode"]
                 for name in ("ARDENTIS_MSI", "ARDENTIS_REBUILT_MSI", "ARDENTIS_NEXT_MSI")}
        self.assertEqual(len(codes), 3)
        self.assertIn("NOT WIX_DOWNGRADE_DETECTED",
                      [row["Condition"] for row in table(msi, "LaunchCondition")])
        sequence = {row["Action"]: int(row["Sequence"])
                    for row in table(msi, "InstallExecuteSequence")}
        # The old product goes whole before anything of the new one is installed.
        self.assertLess(sequence["InstallValidate"], sequence["RemoveExistingProducts"])
        self.assertLess(sequence["RemoveExistingProducts"], sequence["InstallInitialize"])
        self.assertLess(sequence["FindRelatedProducts"], sequence["LaunchConditions"])


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def prefix_path(windows):
    """The Unix path of a C: path inside the Wine prefix."""
    assert windows[:3].upper() == "C:\\"
    return os.path.join(ENV["ARDENTIS_WINEPREFIX"], "drive_c", *windows[3:].split("\\"))


def wine(*args, env=None):
    return subprocess.run([ENV["ARDENTIS_WINE_RUN"], ENV["ARDENTIS_WINEPREFIX"], *args],
                          capture_output=True, env=env, timeout=300, stdin=subprocess.DEVNULL)


def msiexec(*args):
    return wine("msiexec", *args, "/qn").returncode


def registry_entries(key):
    """{subkey: {value: data}} of the entries under `key` whose ProductName or DisplayName
    is Ardentis."""
    done = wine("reg", "query", key, "/s")
    text = done.stdout.decode("utf-8", "replace").replace("\r", "")
    entries = {}
    current = None
    for line in text.split("\n"):
        if line.startswith("HKEY_"):
            current = entries.setdefault(line.strip(), {})
        elif current is not None and line.startswith("    "):
            parts = re.split(r"\s{4}", line.strip(), maxsplit=2)
            if len(parts) == 3:
                current[parts[0]] = parts[2]
    return {key: values for key, values in entries.items()
            if "Ardentis" in (values.get("DisplayName"), values.get("ProductName"))}


def event_source():
    """(type, data) of the event source's EventMessageFile in the 64-bit view, or None."""
    done = wine("reg", "query", "HKLM\\" + EVENT_SOURCE_KEY, "/v", "EventMessageFile",
                "/reg:64")
    if done.returncode != 0:
        return None
    for line in done.stdout.decode("utf-8", "replace").replace("\r", "").split("\n"):
        parts = re.split(r"\s{4}", line.strip(), maxsplit=2)
        if len(parts) == 3 and parts[0] == "EventMessageFile":
            return parts[1], parts[2]
    return None


def install_record():
    """The InstallDir value the package writes in the 64-bit view, or None."""
    done = wine("reg", "query", INSTALL_RECORD, "/v", "InstallDir", "/reg:64")
    if done.returncode != 0:
        return None
    for line in done.stdout.decode("utf-8", "replace").replace("\r", "").split("\n"):
        parts = re.split(r"\s{4}", line.strip(), maxsplit=2)
        if len(parts) == 3 and parts[0] == "InstallDir":
            return parts[2]
    return None


def installed_product_codes():
    """The product codes of the Ardentis entries in Add/Remove Programs."""
    return sorted(key.rsplit("\\", 1)[-1] for key in uninstall_entries())


def uninstall_entries():
    """The Add/Remove Programs entries of Ardentis."""
    return registry_entries(UNINSTALL_KEY)


def start_menu_shortcuts():
    """Ardentis.lnk in any Start menu's Programs folder of the prefix (all users' on Windows;
    Wine puts it in the user's)."""
    found = []
    for root in (r"C:\ProgramData", r"C:\users"):
        for top, _, names in os.walk(prefix_path(root)):
            if top.replace(os.sep, "/").endswith("Start Menu/Programs"):
                found += [os.path.join(top, name) for name in names if name == "Ardentis.lnk"]
    return found


def files_under(directory):
    return {os.path.relpath(os.path.join(top, name), directory).replace(os.sep, "/")
            for top, _, names in os.walk(directory) for name in names}


class LifecycleTest(unittest.TestCase):
    """One install, upgrade, refused downgrade and removal, in this order."""

    def setUp(self):
        # A run that stopped half-way may have left a product behind.
        for key in uninstall_entries():
            msiexec("/x", key.rsplit("\\", 1)[-1])
        self.program_files = prefix_path(INSTALL_DIR)
        shutil.rmtree(self.program_files, ignore_errors=True)
        self.data = prefix_path(r"C:\ProgramData\Ardentis")
        shutil.rmtree(self.data, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.data, True)
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        self.work = work.name

    def check_installed(self, version):
        entries = uninstall_entries()
        self.assertEqual(len(entries), 1, entries)
        [entry] = entries.values()
        self.assertEqual((entry.get("Publisher"), entry.get("DisplayVersion")),
                         ("velto", version))
        self.assertEqual(files_under(self.program_files), expected_files())
        # Add/Remove Programs shows the product's icon, which Windows Installer keeps for it.
        [product] = registry_entries(PRODUCTS_KEY).values()
        with open(prefix_path(product["ProductIcon"]), "rb") as shown, \
                open(os.path.join(ENV["ARDENTIS_SOURCE"], "icons", "icon.ico"), "rb") as ours:
            self.assertEqual(shown.read(), ours.read())
        with open(os.path.join(self.program_files, "WebView2Loader.dll"), "rb") as installed, \
                open(ENV["ARDENTIS_WEBVIEW2_LOADER"], "rb") as genuine:
            self.assertEqual(installed.read(), genuine.read())
        self.assertEqual(len(start_menu_shortcuts()), 1)
        self.assertEqual(install_record(), INSTALL_DIR + "\\")
        self.assertEqual(event_source(), ("REG_EXPAND_SZ", INSTALL_DIR + r"\ardentis.exe"))

    def run_installed_cli(self):
        """The installed tool answers through the stand-in beside it, which is found first."""
        beside = os.path.join(self.program_files, "python.exe")
        shutil.copyfile(ENV["ARDENTIS_STANDIN"], beside)
        self.addCleanup(lambda: os.path.exists(beside) and os.remove(beside))
        state = {"terminalName": "INSTALLED-PC", "remoteDesktopPort": 3389,
                 "targetRemoteDesktopPort": 33899, "remoteDesktopRuleReady": False,
                 "firewallEnabled": True, "dangerousPorts": [], "softwares": [], "logs": [],
                 "lastScanAt": "2026-01-01T00:00:00.000Z"}
        answers = os.path.join(self.work, "answers.json")
        with open(answers, "w", encoding="utf-8") as out:
            json.dump({"inspect_state": {"stdout": json.dumps(state)}}, out)
        started = os.path.join(self.work, "started.json")
        env = dict(ENV, ARDENTIS_STANDIN_ANSWERS=windows_path(answers),
                   ARDENTIS_STANDIN_STARTED=windows_path(started))
        done = wine(INSTALL_DIR + r"\ardentis-cli.exe", "inspect_state", env=env)
        self.assertEqual(done.returncode, 0, done.stderr.decode("utf-8", "replace"))
        self.assertEqual(json.loads(done.stdout)["terminalName"], "INSTALLED-PC")
        with open(started, encoding="utf-8") as how:
            run = json.load(how)
        # No byte-code folder: Wine keeps no access list for the folder the package made, so it
        # reads as owned by the user and is not trusted with code (on Windows it is).
        self.assertEqual(run, {"args": [INSTALL_DIR + r"\python_service\main.py",
                                        "inspect_state"],
                               "cwd": INSTALL_DIR,
                               "flags": ["-I", "-S", "-X", "utf8"],
                               "interpreter": INSTALL_DIR + r"\python.exe"})
        os.remove(beside)

    def test_install_upgrade_refused_downgrade_and_uninstall(self):
        # The package makes the evidence folder, and leaves it behind even while it is empty.
        self.assertEqual(msiexec("/i", windows_path(ENV["ARDENTIS_MSI"])), 0)
        self.assertEqual(os.listdir(self.data), [])
        self.assertEqual(msiexec("/x", windows_path(ENV["ARDENTIS_MSI"])), 0)
        self.assertEqual(uninstall_entries(), {})
        self.assertTrue(os.path.isdir(self.data))

        self.assertEqual(msiexec("/i", windows_path(ENV["ARDENTIS_MSI"])), 0)
        self.check_installed(ENV["ARDENTIS_VERSION"])
        self.run_installed_cli()

        # Evidence the service wrote; no installer may touch it.
        evidence = os.path.join(self.data, "operations.db")
        with open(evidence, "wb") as out:
            out.write(b"operation log")

        # A rebuild of the same version replaces it: one product remains, the rebuild.
        self.assertEqual(msiexec("/i", windows_path(ENV["ARDENTIS_REBUILT_MSI"])), 0)
        self.check_installed(ENV["ARDENTIS_VERSION"])
        self.assertEqual(installed_product_codes(),
                         [properties(ENV["ARDENTIS_REBUILT_MSI"])["ProductCode"]])

        self.assertEqual(msiexec("/i", windows_path(ENV["ARDENTIS_NEXT_MSI"])), 0)
        self.check_installed(ENV["ARDENTIS_NEXT_VERSION"])

        self.assertNotEqual(msiexec("/i", windows_path(ENV["ARDENTIS_MSI"])), 0)
        self.check_installed(ENV["ARDENTIS_NEXT_VERSION"])

        self.assertEqual(msiexec("/x", windows_path(ENV["ARDENTIS_NEXT_MSI"])), 0)
        self.assertEqual(uninstall_entries(), {})
        self.assertFalse(os.path.exists(self.program_files))
        self.assertEqual(start_menu_shortcuts(), [])
        self.assertIsNone(install_record())
        self.assertIsNone(event_source())
        with open(evidence, "rb") as kept:
            self.assertEqual(kept.read(), b"operation log")


def main(argv):
    cases = {"tables": TablesTest, "lifecycle": LifecycleTest}
    if len(argv) != 2 or argv[1] not in cases:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(cases[argv[1]])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
