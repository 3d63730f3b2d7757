"""Checks the resources a built Windows executable carries.

Usage: test_resources.py EXE ICO MANIFEST SUBSYSTEM

EXE must carry the icon group 32512 made from ICO (the committed icon
file), the version record and the manifest MANIFEST, and be linked for
SUBSYSTEM ("console" or "gui"). Run with Debian's /usr/bin/python3, which
has python3-pefile.
"""

import os
import re
import struct
import sys
import unittest
import xml.etree.ElementTree as ElementTree

import pefile

RT_ICON = pefile.RESOURCE_TYPE["RT_ICON"]
RT_GROUP_ICON = pefile.RESOURCE_TYPE["RT_GROUP_ICON"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]
RT_MESSAGETABLE = pefile.RESOURCE_TYPE["RT_MESSAGETABLE"]
ICON_GROUP_ID = 32512
SIZES = [(16, 14), (24, 21), (32, 28), (48, 43), (64, 57), (128, 114),
         (256, 227)]
SUBSYSTEMS = {"console": 3, "gui": 2}
ASM = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
WS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
WS_2005 = "{http://schemas.microsoft.com/SMI/2005/WindowsSettings}"
ASM3 = ASM_V3

EXE = ICO = MANIFEST = SUBSYSTEM = None


def project_version():
    """(major, minor, patch) from project(VERSION) in the top-level CMakeLists.txt,
    the one place the version is written."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                       "CMakeLists.txt")
    with open(top, encoding="utf-8") as cmake:
        found = re.search(r"^project\(ardentis VERSION (\d+)\.(\d+)\.(\d+)\b",
                          cmake.read(), re.MULTILINE)
    return tuple(int(part) for part in found.groups())


def readme_event_ids():
    """The IDs of the README's table of events (its rows: | ID | type | fact |)."""
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                          "README.md")
    with open(readme, encoding="utf-8") as text:
        return [int(number) for number in re.findall(
            r"^\| (\d+) \| (?:information|warning|error|by status) \|", text.read(),
            re.MULTILINE)]


def resources(pe, kind):
    """{id: bytes} of one resource type, each id's first language."""
    found = {}
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id != kind:
            continue
        for named in entry.directory.entries:
            data = named.directory.entries[0].data.struct
            found[named.id] = pe.get_data(data.OffsetToData, data.Size)
    return found


def ico_images(ico):
    count = struct.unpack_from("<HHH", ico)[2]
    images = []
    for i in range(count):
        entry = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        images.append(ico[entry[7]:entry[7] + entry[6]])
    return images


class ResourcesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pe = pefile.PE(EXE)

    def test_subsystem(self):
        self.assertEqual(self.pe.OPTIONAL_HEADER.Subsystem,
                         SUBSYSTEMS[SUBSYSTEM])

    def test_web_view_loader_is_not_linked(self):
        # The loader is loaded at run time from the program's own folder, by full path; an import
        # would have the system look for it along the DLL search path.
        imported = [entry.dll.decode().lower()
                    for entry in getattr(self.pe, "DIRECTORY_ENTRY_IMPORT", [])]
        self.assertTrue(imported)
        self.assertNotIn("webview2loader.dll", imported)

    def test_icon_group(self):
        groups = resources(self.pe, RT_GROUP_ICON)
        self.assertEqual(list(groups), [ICON_GROUP_ID])
        group = groups[ICON_GROUP_ID]
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((reserved, kind, count), (0, 1, len(SIZES)))

        icons = resources(self.pe, RT_ICON)
        expected_images = ico_images(ICO)
        for i, (width, height) in enumerate(SIZES):
            with self.subTest(size=f"{width}x{height}"):
                (w, h, colours, _, planes, bits, size,
                 icon_id) = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
                # A side of 256 is recorded as 0.
                self.assertEqual((w, h), (width % 256, height % 256))
                self.assertEqual((colours, planes, bits), (0, 1, 32))
                image = icons[icon_id]
                self.assertEqual(size, len(image))
                self.assertTrue(image.startswith(b"\x89PNG\r\n\x1a\n"))
                ihdr = struct.unpack_from(">IIBB", image, 16)
                self.assertEqual(ihdr, (width, height, 8, 6))  # 8-bit RGBA
                self.assertEqual(image, expected_images[i])

    def test_version_record(self):
        major, minor, patch = project_version()
        text = f"{major}.{minor}.{patch}".encode()
        fixed = self.pe.VS_FIXEDFILEINFO[0]
        self.assertEqual(
            (fixed.Signature, fixed.FileVersionMS, fixed.FileVersionLS,
             fixed.ProductVersionMS, fixed.ProductVersionLS),
            (0xFEEF04BD, major << 16 | minor, patch << 16,
             major << 16 | minor, patch << 16))
        self.assertEqual(
            (fixed.FileFlagsMask, fixed.FileFlags, fixed.FileOS,
             fixed.FileType, fixed.FileSubtype, fixed.FileDateMS,
             fixed.FileDateLS),
            (0x3F, 0, 0x40004, 1, 0, 0, 0))

        tables = {}
        translations = []
        for info in self.pe.FileInfo[0]:
            for table in getattr(info, "StringTable", []):
                tables[table.LangID] = table.entries
            for var in getattr(info, "Var", []):
                translations.append(var.entry)
        self.assertEqual(tables, {b"000004b0": {
            b"CompanyName": b"velto",
            b"FileDescription": b"Ardentis",
            b"FileVersion": text,
            b"ProductName": b"Ardentis",
            b"ProductVersion": text,
        }})
        self.assertEqual(translations, [{b"Translation": "0x0000 0x04b0"}])

    def test_manifest(self):
        manifests = resources(self.pe, RT_MANIFEST)
        self.assertEqual(list(manifests), [1])
        self.assertEqual(manifests[1], MANIFEST)

        root = ElementTree.fromstring(manifests[1])
        self.assertEqual(root.tag, ASM + "assembly")
        # The common controls dependency, the execution level, the supported systems and
        # the DPI settings, and nothing else (no identity of our own).
        self.assertEqual([child.tag for child in root],
                         [ASM + "dependency", ASM3 + "trustInfo",
                          COMPATIBILITY + "compatibility", ASM3 + "application"])
        # Started as invoked, never elevated: a remediation asks for consent
        # by itself.
        levels = root.findall(
            f"{ASM3}trustInfo/{ASM3}security/{ASM3}requestedPrivileges/"
            f"{ASM3}requestedExecutionLevel")
        self.assertEqual([level.attrib for level in levels],
                         [{"level": "asInvoker", "uiAccess": "false"}])
        identities = root.findall(
            f"{ASM}dependency/{ASM}dependentAssembly/{ASM}assemblyIdentity")
        self.assertEqual([identity.attrib for identity in identities], [{
            "type": "win32",
            "name": "Microsoft.Windows.Common-Controls",
            "version": "6.0.0.0",
            "processorArchitecture": "*",
            "publicKeyToken": "6595b64144ccf1df",
            "language": "*",
        }])
        # Windows 10 and 11, by their one id.
        self.assertEqual(
            [os_.get("Id") for os_ in root.iter(COMPATIBILITY + "supportedOS")],
            ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])
        # Per-monitor DPI awareness, V2 where the system knows it, and the form that
        # releases before Windows 10 1607 read.
        settings = root.findall(f"{ASM_V3}application/{ASM_V3}windowsSettings")
        self.assertEqual(len(settings), 1)
        self.assertEqual(
            [(child.tag, (child.text or "").strip()) for child in settings[0]],
            [(WS_2016 + "dpiAwareness", "PerMonitorV2, PerMonitor"),
             (WS_2005 + "dpiAware", "true/pm")])

    def test_event_message_table(self):
        # The Application log's "Ardentis" source names the program as its message file: event
        # 1 is its one argument, whole (%0 ends it without a line break).
        tables = {}
        for entry in self.pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if entry.id == RT_MESSAGETABLE:
                for named in entry.directory.entries:
                    for language in named.directory.entries:
                        data = language.data.struct
                        tables[(named.id, language.id)] = self.pe.get_data(
                            data.OffsetToData, data.Size)
        if SUBSYSTEM == "console":
            self.assertEqual(tables, {})
            return
        [table] = tables.values()
        blocks = struct.unpack_from("<I", table)[0]
        messages = {}
        for block in range(blocks):
            low, high, offset = struct.unpack_from("<III", table, 4 + 12 * block)
            for message in range(low, high + 1):
                length, flags = struct.unpack_from("<HH", table, offset)
                text = table[offset + 4:offset + length]
                messages[message] = (text.decode("utf-16-le") if flags & 1
                                     else text.decode("latin-1")).rstrip("\0")
                offset += length
        # Every ID of the README's table, each with its text; no other.
        self.assertEqual(sorted(messages), sorted(readme_event_ids()))
        self.assertTrue(messages[1].startswith("%1%0"), messages)
        for message, text in messages.items():
            if message != 1:
                self.assertTrue(text.startswith("Ardentis "), (message, text))
                self.assertIn("%8", text)

    def test_no_import_newer_than_windows_10_1607(self):
        # A program that imports a function its system lacks does not start at all; these came
        # with Windows 10 1607 or later and are looked up at run time instead.
        newer = {b"SetProcessDpiAwarenessContext", b"GetDpiForWindow",
                 b"AdjustWindowRectExForDpi", b"GetDpiForSystem",
                 b"SetThreadDpiAwarenessContext", b"GetSystemMetricsForDpi",
                 b"EnableNonClientDpiScaling", b"GetAwarenessFromDpiAwarenessContext",
                 b"SystemParametersInfoForDpi", b"GetDpiAwarenessContextForProcess"}
        imported = {entry.name for module in getattr(self.pe, "DIRECTORY_ENTRY_IMPORT", [])
                    for entry in module.imports if entry.name}
        self.assertTrue(imported)
        self.assertEqual(sorted(imported & newer), [])


def main(argv):
    global EXE, ICO, MANIFEST, SUBSYSTEM
    if len(argv) != 5 or argv[4] not in SUBSYSTEMS:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    EXE = argv[1]
    with open(argv[2], "rb") as ico, open(argv[3], "rb") as manifest:
        ICO = ico.read()
        MANIFEST = manifest.read()
    SUBSYSTEM = argv[4]
    program = unittest.main(argv=argv[:1], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
