"""A signed Windows build, with a throwaway CA and code-signing certificate made here by openssl
(nothing of it is kept), checked with osslsigncode against that CA.

The signed build reuses the windows build's programs (ARDENTIS_PREBUILT_PROGRAMS) rather than
compile them again, and builds only what is signed: the MSI and the Intune scripts.

Read from the environment (set by tests/win/CMakeLists.txt):
  ARDENTIS_SOURCE, ARDENTIS_BUILD           the repository and the windows build
  ARDENTIS_CMAKE, ARDENTIS_CONFIGURE        cmake, and the windows build's own settings
  ARDENTIS_PROGRAMS                         the windows build's bin/
  ARDENTIS_MSI, ARDENTIS_STAGE              the windows build's (unsigned) package and programs
  ARDENTIS_INTUNE_DIR                       the windows build's (unsigned) Intune scripts
  ARDENTIS_WEBVIEW2_LOADER                  WebView2Loader.dll from Microsoft's SDK
  ARDENTIS_WINE_RUN, ARDENTIS_WINEPREFIX    cmake/wine-run.sh and the prefix it runs in
Run with Debian's /usr/bin/python3 (python3-pefile); msitools and osslsigncode installed.

What this cannot see: WinVerifyTrust on a Windows machine, an App Control signer rule and
Intune's signature check (README, "Signing a build").
"""

import http.server
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import pefile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "python_service", "tests"))
import test_msi  # noqa: E402
from pwsh import PWSH, SKIP_REASON  # noqa: E402

ENV = os.environ
SIGNER = "Ardentis Test Signer"
SCRIPTS = ("Detect-Ardentis.ps1", "Remediate-Ardentis.ps1")
PROGRAMS = ("ardentis.exe", "ardentis-cli.exe")
# The token stand-in and OpenSSL's PKCS#11 engine, as Debian installs them.
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PKCS11_ENGINE = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so"


def run(*args, **options):
    return subprocess.run(list(args), capture_output=True, stdin=subprocess.DEVNULL, **options)


def make_certificates(folder, password):
    """A CA, a code-signing certificate it issued, and both with the key in a PFX."""
    def openssl(*args):
        done = run("openssl", *args, cwd=folder)
        assert done.returncode == 0, done.stderr.decode()

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "2", "-subj", "/CN=Ardentis Test Root",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out",
            "signer.csr", "-subj", "/CN=%s/O=velto" % SIGNER)
    with open(os.path.join(folder, "signer.ext"), "w") as ext:
        ext.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=codeSigning\n")
    openssl("x509", "-req", "-in", "signer.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "signer.pem", "-days", "2", "-extfile", "signer.ext")
    openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-certfile",
            "ca.pem", "-out", "signer.pfx", "-passout", "env:ARDENTIS_TEST_PFX_PASSWORD")
    return os.path.join(folder, "ca.pem"), os.path.join(folder, "signer.pfx")


def make_timestamp_authority(folder):
    """A timestamping certificate issued by the test CA, and openssl's TSA settings for it."""
    def openssl(*args):
        done = run("openssl", *args, cwd=folder)
        assert done.returncode == 0, done.stderr.decode()

    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "tsa.key", "-out", "tsa.csr",
            "-subj", "/CN=Ardentis Test Timestamps")
    with open(os.path.join(folder, "tsa.ext"), "w") as ext:
        ext.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=critical,timeStamping\n")
    openssl("x509", "-req", "-in", "tsa.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "tsa.pem", "-days", "2", "-extfile", "tsa.ext")
    with open(os.path.join(folder, "tsa.cnf"), "w") as cnf:
        cnf.write("[tsa]\ndefault_tsa = test\n[test]\nserial = tsa.serial\n"
                  "signer_digest = sha256\ndefault_policy = 1.3.6.1.4.1.99999.1\n"
                  "digests = sha256, sha384, sha512, sha1\naccuracy = secs:1\n"
                  "ess_cert_id_alg = sha256\n")
    with open(os.path.join(folder, "tsa.serial"), "w") as serial:
        serial.write("01\n")


class TimestampServer:
    """An RFC 3161 timestamp server on the loopback address: each request answered by
    `openssl ts -reply` with the test authority's certificate."""

    def __init__(self, folder):
        lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with lock, tempfile.TemporaryDirectory(dir=folder) as work:
                    with open(os.path.join(work, "query"), "wb") as out:
                        out.write(query)
                    done = run("openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile",
                               os.path.join(work, "query"), "-signer", "tsa.pem", "-inkey",
                               "tsa.key", "-chain", "ca.pem", "-out",
                               os.path.join(work, "reply"), cwd=folder)
                    reply = b""
                    if done.returncode == 0:
                        with open(os.path.join(work, "reply"), "rb") as answer:
                            reply = answer.read()
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def verify(path, ca):
    """(verified, what osslsigncode said); the timestamp checked against the same CA."""
    done = run("osslsigncode", "verify", "-CAfile", ca, "-TSA-CAfile", ca, "-in", path)
    return done.returncode == 0, (done.stdout + done.stderr).decode("utf-8", "replace")


def has_certificate_table(path):
    pe = pefile.PE(path, fast_load=True)
    security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    return security.Size != 0


def msi_streams(msi):
    return run("msiinfo", "streams", msi, check=True).stdout.decode().split()


def configure(build, *settings, password=None):
    environ = dict(ENV)
    environ.pop("ARDENTIS_SIGNING_PASSWORD", None)
    return run(ENV["ARDENTIS_CMAKE"], "-S", ENV["ARDENTIS_SOURCE"], "-B", build, "-G", "Ninja",
               *ENV["ARDENTIS_CONFIGURE"].split("|"), "-DARDENTIS_TESTS=OFF",
               "-DARDENTIS_PREBUILT_PROGRAMS=" + ENV["ARDENTIS_PROGRAMS"], *settings,
               env=environ)


class SignedBuildTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = os.path.join(ENV["ARDENTIS_BUILD"], "tests", "signing")
        shutil.rmtree(cls.root, ignore_errors=True)
        os.makedirs(cls.root)
        cls.addClassCleanup(shutil.rmtree, cls.root, True)
        cls.password = "pw-" + secrets.token_hex(12)
        keys = os.path.join(cls.root, "keys")
        os.makedirs(keys)
        ENV["ARDENTIS_TEST_PFX_PASSWORD"] = cls.password
        try:
            cls.ca, pfx = make_certificates(keys, cls.password)
        finally:
            del ENV["ARDENTIS_TEST_PFX_PASSWORD"]
        make_timestamp_authority(keys)
        timestamps = TimestampServer(keys)
        cls.addClassCleanup(timestamps.stop)
        cls.build = os.path.join(cls.root, "build")
        done = configure(cls.build, "-DARDENTIS_SIGN=ON", "-DARDENTIS_SIGNING_CERT=" + pfx,
                         "-DARDENTIS_TIMESTAMP_URL=" + timestamps.url)
        cls.configured = (done.stdout + done.stderr).decode()
        assert done.returncode == 0, cls.configured
        environ = dict(ENV, ARDENTIS_SIGNING_PASSWORD=cls.password)
        # Verbose, so every command line the build runs is in the log looked at below.
        done = run(ENV["ARDENTIS_CMAKE"], "--build", cls.build, "-v", "--target", "msi",
                   "intune_scripts", env=environ)
        cls.log = (done.stdout + done.stderr).decode()
        assert done.returncode == 0, cls.log
        cls.stage = os.path.join(cls.build, "packaging", "windows", "stage")
        [cls.msi] = [os.path.join(cls.build, name) for name in os.listdir(cls.build)
                     if name.endswith("-x64.msi")]
        cls.scripts = [os.path.join(cls.build, "intune", name) for name in SCRIPTS]
        cls.signed = [os.path.join(cls.stage, name) for name in PROGRAMS] + [cls.msi] + cls.scripts

    def test_every_signed_file_verifies_against_the_ca(self):
        for path in self.signed:
            with self.subTest(os.path.basename(path)):
                verified, said = verify(path, self.ca)
                self.assertTrue(verified, said)
                self.assertIn("CN=" + SIGNER, said)
                # Countersigned by the timestamp server the build was given.
                self.assertIn("Timestamp Server Signature verification: ok", said)
        # Microsoft's loader goes in as the SDK ships it, with Microsoft's signature.
        with open(os.path.join(self.stage, "WebView2Loader.dll"), "rb") as staged, \
                open(ENV["ARDENTIS_WEBVIEW2_LOADER"], "rb") as shipped:
            self.assertEqual(staged.read(), shipped.read())

    def test_the_package_carries_the_signed_programs_and_is_signed_after_its_edits(self):
        unpacked = os.path.join(self.root, "unpacked")
        run("msiextract", "-C", unpacked, self.msi, check=True)
        for name in PROGRAMS:
            with self.subTest(name):
                [inside] = [os.path.join(top, name) for top, _, names in os.walk(unpacked)
                            if name in names]
                with open(inside, "rb") as packed, open(os.path.join(self.stage, name), "rb") as staged:
                    self.assertEqual(packed.read(), staged.read())
                self.assertTrue(verify(inside, self.ca)[0])
        self.assertIn("\x05DigitalSignature", msi_streams(self.msi))
        # The completed package is the one signed: every edit of the default build's package
        # (access lists, upgrade row) is in it.
        for name in ("MsiLockPermissionsEx", "Upgrade"):
            with self.subTest(name):
                rows = test_msi.table(self.msi, name)
                self.assertTrue(rows)
                self.assertEqual(rows, test_msi.table(ENV["ARDENTIS_MSI"], name))

    def test_any_change_after_signing_fails_verification(self):
        def flip(path, offset):
            with open(path, "r+b") as target:
                target.seek(offset)
                byte = target.read(1)
                target.seek(offset)
                target.write(bytes([byte[0] ^ 0x01]))

        def in_code(path):
            pe = pefile.PE(path, fast_load=True)
            return pe.sections[0].PointerToRawData + pe.sections[0].SizeOfRawData // 2

        def edited_package(path):
            run("msibuild", path, "-q",
                "UPDATE `Property` SET `Value` = 'x' WHERE `Property` = 'ARPNOMODIFY'",
                check=True)

        changes = [(name, lambda path: flip(path, in_code(path))) for name in PROGRAMS]
        # A script's one changed character, in its help text.
        changes += [(name, lambda path: flip(path, 200)) for name in SCRIPTS]
        changes += [("package byte", lambda path: flip(path, os.path.getsize(path) // 2)),
                    ("package edit", edited_package)]
        sources = {os.path.basename(path): path for path in self.signed}
        for name, change in changes:
            with self.subTest(name):
                source = sources.get(name, self.msi)
                copy = os.path.join(self.root, "changed-" + os.path.basename(source))
                shutil.copyfile(source, copy)
                self.assertTrue(verify(copy, self.ca)[0])
                change(copy)
                verified, said = verify(copy, self.ca)
                self.assertFalse(verified, said)

    def test_the_signed_package_installs_and_uninstalls_under_wine(self):
        for key in test_msi.uninstall_entries():
            test_msi.msiexec("/x", key.rsplit("\\", 1)[-1])
        installed = test_msi.prefix_path(test_msi.INSTALL_DIR)
        data = test_msi.prefix_path(r"C:\ProgramData\Ardentis")
        self.addCleanup(shutil.rmtree, data, True)
        self.assertEqual(test_msi.msiexec("/i", test_msi.windows_path(self.msi)), 0)
        try:
            self.assertEqual(len(test_msi.installed_product_codes()), 1)
            for name in PROGRAMS:
                self.assertTrue(verify(os.path.join(installed, name), self.ca)[0], name)
        finally:
            self.assertEqual(test_msi.msiexec("/x", test_msi.windows_path(self.msi)), 0)
        self.assertEqual(test_msi.installed_product_codes(), [])
        self.assertFalse(os.path.exists(os.path.join(installed, "ardentis-cli.exe")))

    @unittest.skipUnless(PWSH, SKIP_REASON)
    def test_the_signed_scripts_still_run_in_both_language_modes(self):
        environ = dict(ENV, ARDENTIS_INTUNE_SCRIPTS=os.path.dirname(self.scripts[0]),
                       ARDENTIS_INTUNE_SIGNED="1")
        done = run(sys.executable, "-B", os.path.join(ENV["ARDENTIS_SOURCE"], "tests",
                                                       "deployment", "test_intune_scripts.py"),
                   env=environ, timeout=900)
        said = (done.stdout + done.stderr).decode()
        self.assertEqual(done.returncode, 0, said)

    def test_the_password_is_nowhere_in_the_build(self):
        # The log holds every command the build ran, the signing ones among them.
        self.assertIn("tools/sign.py", self.log)
        self.assertNotIn(self.password, self.log)
        self.assertNotIn(self.password, self.configured)
        needle = self.password.encode()
        for top, _, names in os.walk(self.build):
            for name in names:
                path = os.path.join(top, name)
                if os.path.islink(path):
                    continue
                with open(path, "rb") as built:
                    self.assertNotIn(needle, built.read(), path)

    def test_a_wrong_password_fails_and_leaves_the_file_as_it_was(self):
        copy = os.path.join(self.root, "unsigned.ps1")
        shutil.copyfile(os.path.join(ENV["ARDENTIS_INTUNE_DIR"], SCRIPTS[0]), copy)
        with open(copy, "rb") as before:
            text = before.read()
        wrong = "not-" + self.password
        pfx = os.path.join(self.root, "keys", "signer.pfx")
        done = run(sys.executable, os.path.join(ENV["ARDENTIS_SOURCE"], "tools", "sign.py"),
                   "--pkcs12", pfx, "--", copy, env=dict(ENV, ARDENTIS_SIGNING_PASSWORD=wrong))
        said = done.stderr.decode()
        self.assertEqual(done.returncode, 1)
        self.assertIn("unsigned.ps1 not signed", said)
        self.assertNotIn(wrong, said)
        with open(copy, "rb") as after:
            self.assertEqual(after.read(), text)
        self.assertEqual(sorted(os.listdir(self.root)).count(".signing-unsigned.ps1"), 0)

    @unittest.skipUnless(shutil.which("softhsm2-util") and os.path.exists(SOFTHSM_MODULE)
                         and os.path.exists(PKCS11_ENGINE),
                         "SoftHSM 2 or OpenSSL's PKCS#11 engine is not installed (tools/setup.sh "
                         "installs softhsm2 and libengine-pkcs11-openssl)")
    def test_a_key_held_in_a_token_signs_through_pkcs11(self):
        # SoftHSM stands in for the hardware token: the same PKCS#11 interface, keys in files.
        tokens = os.path.join(self.root, "tokens")
        os.makedirs(tokens)
        config = os.path.join(self.root, "softhsm2.conf")
        with open(config, "w") as out:
            out.write("directories.tokendir = %s\nobjectstore.backend = file\n" % tokens)
        environ = dict(ENV, SOFTHSM2_CONF=config)
        pin = secrets.token_hex(4)
        for args in (["--init-token", "--free", "--label", "ArdentisTest", "--pin", pin,
                      "--so-pin", secrets.token_hex(4)],
                     ["--import", os.path.join(self.root, "keys", "signer.key"), "--token",
                      "ArdentisTest", "--label", "codesign", "--id", "01", "--pin", pin]):
            done = run("softhsm2-util", *args, env=environ)
            self.assertEqual(done.returncode, 0, done.stderr.decode())
        key = "pkcs11:token=ArdentisTest;object=codesign;type=private"
        copies = []
        for source in (os.path.join(ENV["ARDENTIS_STAGE"], "ardentis-cli.exe"),
                       os.path.join(ENV["ARDENTIS_INTUNE_DIR"], SCRIPTS[0])):
            copies.append(os.path.join(self.root, "token-" + os.path.basename(source)))
            shutil.copyfile(source, copies[-1])
        sign = [sys.executable, os.path.join(ENV["ARDENTIS_SOURCE"], "tools", "sign.py"),
                "--pkcs11-module", SOFTHSM_MODULE, "--key", key,
                "--cert", os.path.join(self.root, "keys", "signer.pem"), "--"]
        done = run(*sign, copies[0], env=dict(environ, ARDENTIS_SIGNING_PASSWORD="0" + pin))
        self.assertEqual(done.returncode, 1, "a wrong PIN signs nothing")
        self.assertFalse(has_certificate_table(copies[0]))
        done = run(*sign, *copies, env=dict(environ, ARDENTIS_SIGNING_PASSWORD=pin))
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        for copy in copies:
            verified, said = verify(copy, self.ca)
            self.assertTrue(verified, said)
            self.assertIn("CN=" + SIGNER, said)

class SettingsTest(unittest.TestCase):
    def test_signing_asked_for_without_a_certificate_fails(self):
        cases = [
            ("no certificate", ["-DARDENTIS_SIGN=ON"], "no signing certificate is named"),
            ("certificate missing", ["-DARDENTIS_SIGNING_CERT=/nonexistent/org.pfx"],
             "/nonexistent/org.pfx does not exist"),
            ("password given to cmake", ["-DARDENTIS_SIGNING_PASSWORD=secret"],
             "read from the environment variable"),
        ]
        with tempfile.TemporaryDirectory(dir=os.path.join(ENV["ARDENTIS_BUILD"], "tests")) as work:
            for name, settings, text in cases:
                with self.subTest(name):
                    build = os.path.join(work, name.replace(" ", "-"))
                    done = configure(build, *settings)
                    said = re.sub(r"\s+", " ", (done.stdout + done.stderr).decode())
                    self.assertNotEqual(done.returncode, 0, said)
                    self.assertIn(text, said)
                    cache = os.path.join(build, "CMakeCache.txt")
                    if os.path.exists(cache):
                        with open(cache) as kept:
                            self.assertNotIn("secret", kept.read())

    def test_the_default_build_is_unsigned(self):
        for name in PROGRAMS:
            self.assertFalse(has_certificate_table(os.path.join(ENV["ARDENTIS_STAGE"], name)), name)
        self.assertNotIn("\x05DigitalSignature", msi_streams(ENV["ARDENTIS_MSI"]))
        for name in SCRIPTS:
            with open(os.path.join(ENV["ARDENTIS_INTUNE_DIR"], name), "rb") as script:
                self.assertNotIn(b"# SIG # Begin signature block", script.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
