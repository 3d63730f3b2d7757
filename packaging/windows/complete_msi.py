"""Completes a package wixl has built, with what wixl 0.101 cannot write.

Usage: complete_msi.py MSI STAGE_DIR

- Upgrade: the row that finds older products to replace also finds a product of the same
  version (msidbUpgradeAttributesVersionMaxInclusive), so a rebuild without a new version
  replaces the installed product instead of adding a second one (wixl drops MajorUpgrade's
  AllowSameVersionUpgrades).
- Registry: an event source's EventMessageFile becomes the expandable string it is declared as.
- File: each executable and DLL gets the version of its version resource and that resource's
  language, so Windows Installer compares versions when it replaces a file instead of treating
  every binary as unversioned. Versioned files carry no MsiFileHash row.

The programs are read from STAGE_DIR, where the package took them from. Run with Debian's
/usr/bin/python3 (python3-pefile); msiinfo and msibuild come from msitools.
"""

import os
import subprocess
import sys

import pefile

MIGRATE_FEATURES = 0x1
ONLY_DETECT = 0x2
VERSION_MAX_INCLUSIVE = 0x200


def table(msi, name):
    """Rows of one table as dicts, from `msiinfo export`; none when the table is absent."""
    done = subprocess.run(["msiinfo", "export", msi, name], capture_output=True, text=True)
    if done.returncode != 0:
        return []
    lines = done.stdout.replace("\r", "").split("\n")
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:] if line]


def quoted(text):
    if "'" in text:
        raise SystemExit(f"complete_msi: unexpected quote in {text!r}")
    return "'" + text + "'"


def file_version(path):
    """('major.minor.build.revision', language) of a PE file's version resource, or None."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    fixed = getattr(pe, "VS_FIXEDFILEINFO", None)
    if not fixed:
        return None
    info = fixed[0]
    version = "%d.%d.%d.%d" % (info.FileVersionMS >> 16, info.FileVersionMS & 0xFFFF,
                               info.FileVersionLS >> 16, info.FileVersionLS & 0xFFFF)
    language = 0
    for entry in getattr(pe, "FileInfo", [[]])[0]:
        for var in getattr(entry, "Var", []):
            translation = var.entry.get(b"Translation")
            if translation:
                language = int(translation.split()[0], 16)
    return version, str(language)


def queries(msi, stage):
    found = []
    product_version = {row["Property"]: row["Value"]
                       for row in table(msi, "Property")}.get("ProductVersion")
    for row in table(msi, "Upgrade"):
        attributes = int(row["Attributes"] or 0)
        if attributes & ONLY_DETECT or row["VersionMax"] != product_version:
            continue
        # Attributes is part of the table's key, which no UPDATE may change: the row is
        # written again.
        found.append("DELETE FROM `Upgrade` WHERE `UpgradeCode` = %s AND `ActionProperty` = %s"
                     % (quoted(row["UpgradeCode"]), quoted(row["ActionProperty"])))
        values = dict(row, Attributes=None)
        columns = [name for name, value in values.items() if value]
        found.append("INSERT INTO `Upgrade` (%s, `Attributes`) VALUES (%s, %d)" % (
            ", ".join("`%s`" % name for name in columns),
            ", ".join(quoted(values[name]) for name in columns),
            attributes | VERSION_MAX_INCLUSIVE))
    # wixl writes Type="expandable" as plain text; an event source's message file is an
    # expandable string (REG_EXPAND_SZ, "#%" in the Registry table).
    for row in table(msi, "Registry"):
        if row["Name"] == "EventMessageFile" and not row["Value"].startswith("#%"):
            found.append("UPDATE `Registry` SET `Value` = %s WHERE `Registry` = %s"
                         % (quoted("#%" + row["Value"]), quoted(row["Registry"])))
    hashed = {row["File_"] for row in table(msi, "MsiFileHash")}
    for row in table(msi, "File"):
        name = row["FileName"].split("|")[-1]
        path = os.path.join(stage, name)
        if not name.lower().endswith((".exe", ".dll")) or not os.path.isfile(path):
            continue
        version = file_version(path)
        if version is None:
            continue
        found.append("UPDATE `File` SET `Version` = %s, `Language` = %s WHERE `File` = %s"
                     % (quoted(version[0]), quoted(version[1]), quoted(row["File"])))
        if row["File"] in hashed:
            found.append("DELETE FROM `MsiFileHash` WHERE `File_` = %s" % quoted(row["File"]))
    return found


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    msi, stage = argv[1], argv[2]
    for query in queries(msi, stage):
        subprocess.run(["msibuild", msi, "-q", query], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
