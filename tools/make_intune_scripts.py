"""Writes the Intune Remediations pair from its one source.

Usage: make_intune_scripts.py SOURCE_DIR OUTPUT_DIR

Intune takes each script as one self-contained file, yet the two share their whole lookup and
output code. That part is written once, in SOURCE_DIR/Shared.ps1; each script's own source
there holds the line "#include Shared.ps1" where it goes. The scripts are written UTF-8 with a
byte-order mark: without it Windows PowerShell 5.1 reads them in the ANSI code page and their
Chinese text comes out garbled.
"""

from __future__ import annotations

import os
import sys

SCRIPTS = ("Detect-Ardentis.ps1", "Remediate-Ardentis.ps1")
SHARED = "Shared.ps1"
INCLUDE = "#include " + SHARED
BOM = b"\xef\xbb\xbf"


def _read(path: str) -> str:
    with open(path, encoding="utf-8") as source:
        text = source.read()
    if text.startswith("\ufeff"):
        raise SystemExit("make_intune_scripts: %s starts with a byte-order mark; the build adds "
                         "it" % path)
    return text


def generate(source_dir: str, name: str) -> bytes:
    """The whole file of one script, as Intune is given it."""
    shared = _read(os.path.join(source_dir, SHARED))
    if INCLUDE in shared.split("\n"):
        raise SystemExit("make_intune_scripts: %s includes itself" % SHARED)
    lines = _read(os.path.join(source_dir, name)).split("\n")
    if lines.count(INCLUDE) != 1:
        raise SystemExit("make_intune_scripts: %s must hold the line %r exactly once"
                         % (name, INCLUDE))
    at = lines.index(INCLUDE)
    text = "\n".join(lines[:at]) + "\n" + shared + "\n".join(lines[at + 1:])
    return BOM + text.encode("utf-8")


def main(argv: list) -> int:
    if len(argv) != 3:
        print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
        return 2
    source_dir, output_dir = argv[1], argv[2]
    os.makedirs(output_dir, exist_ok=True)
    for name in SCRIPTS:
        target = os.path.join(output_dir, name)
        with open(target + ".tmp", "wb") as out:
            out.write(generate(source_dir, name))
        os.replace(target + ".tmp", target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
