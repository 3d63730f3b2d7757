"""Signs files in place with Authenticode, through osslsigncode.

Usage: sign.py [--osslsigncode PATH] [--description TEXT] [--timestamp URL]
               (--pkcs12 FILE | --pkcs11-module MODULE --key URI --cert FILE_OR_URI) -- FILE...

The PFX's password, or the PIN of a key held in hardware, comes from the environment variable
ARDENTIS_SIGNING_PASSWORD alone and reaches osslsigncode on its standard input: it is on no
command line, in no log and in no file. Each file is signed into a new file beside it, which
then takes its place, so a signing that fails leaves the file as it was; the first failure
ends the run. osslsigncode tells programs, packages and scripts apart by themselves (a script
by its extension, which the new file keeps).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from typing import List, Optional

PASSWORD_VARIABLE = "ARDENTIS_SIGNING_PASSWORD"


def parse(argv: List[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="sign.py")
    parser.add_argument("--osslsigncode", default="osslsigncode")
    parser.add_argument("--description", default="")
    parser.add_argument("--timestamp", default="")
    parser.add_argument("--pkcs12")
    parser.add_argument("--pkcs11-module")
    parser.add_argument("--key")
    parser.add_argument("--cert")
    parser.add_argument("files", nargs="+")
    options = parser.parse_args(argv)
    if bool(options.pkcs12) == bool(options.pkcs11_module):
        parser.error("name either --pkcs12 or --pkcs11-module")
    if options.pkcs11_module and not (options.key and options.cert):
        parser.error("--pkcs11-module needs --key and --cert")
    return options


def command(options: argparse.Namespace, source: str, target: str,
            with_password: bool) -> List[str]:
    found = [options.osslsigncode, "sign"]
    if options.pkcs12:
        found += ["-pkcs12", options.pkcs12]
    else:
        certificate = "-pkcs11cert" if options.cert.startswith("pkcs11:") else "-certs"
        found += ["-pkcs11module", options.pkcs11_module, certificate, options.cert,
                  "-key", options.key]
    if with_password:
        # Through a file osslsigncode opens: its own standard input.
        found += ["-readpass", "/dev/stdin"]
    found += ["-h", "sha256"]
    if options.description:
        found += ["-n", options.description]
    if options.timestamp:
        found += ["-ts", options.timestamp]
    return found + ["-in", source, "-out", target]


def sign(options: argparse.Namespace, path: str, password: Optional[str]) -> Optional[str]:
    """None when the file is signed, else why not."""
    folder, name = os.path.split(os.path.abspath(path))
    target = os.path.join(folder, ".signing-" + name)
    try:
        done = subprocess.run(command(options, path, target, password is not None),
                              input=(password or "").encode(), capture_output=True)
    except OSError as error:
        return "osslsigncode could not be started: %s" % (error.strerror or error)
    if done.returncode != 0 or not os.path.isfile(target):
        if os.path.exists(target):
            os.remove(target)
        said = (done.stderr or done.stdout).decode("utf-8", "replace").strip()
        if password is not None:
            said = said.replace(password, "***")
        why = "osslsigncode ended with status %d" % done.returncode
        if password is None:
            why += "; %s is not set" % PASSWORD_VARIABLE
        return why + (":\n" + said if said else "")
    os.chmod(target, os.stat(path).st_mode & 0o7777)
    os.replace(target, path)
    return None


def main(argv: List[str]) -> int:
    options = parse(argv[1:])
    password = os.environ.get(PASSWORD_VARIABLE)
    for path in options.files:
        why = sign(options, path, password)
        if why is not None:
            print("sign.py: %s not signed: %s" % (path, why), file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
