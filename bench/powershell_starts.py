"""How many times each command starts PowerShell on Windows, counted with the driver's fakes.

    python3 bench/powershell_starts.py [--service DIR]

Each start of Windows PowerShell costs about a second on a real endpoint, more on a busy one,
so the count is most of what a dashboard refresh and a remediation spend. The commands run
through the service against the fake machine of python_service/tests/test_windows.py: remote
desktop on 3389, one firewall profile off, 360 installed and Huorong not. `--service` counts another
version's python_service folder (a checkout of an earlier commit, say) for a before and after.

`count_starts(service_dir)` returns {command: starts} for other benchmarks to use.
"""

import argparse
import importlib
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVICE = os.path.join(ROOT, "python_service")

# In the order remediate-all takes them, on one machine.
COMMANDS = (
    ("inspect_state",),
    ("fix_remote_port",),
    ("enable_firewall",),
    ("block_dangerous_ports",),
    ("install_security_software", "huorong"),
)


def _load(service_dir):
    loaded = ("ardentis_service", "tests.")
    for name in [n for n in sys.modules if n == "tests" or n.startswith(loaded)]:
        del sys.modules[name]
    sys.path.insert(0, service_dir)
    try:
        return (
            importlib.import_module("tests.test_windows"),
            importlib.import_module("ardentis_service.service"),
            importlib.import_module("ardentis_service.store"),
            _facilities(),
        )
    finally:
        sys.path.remove(service_dir)


def _facilities():
    # The Windows facilities: winsys.py in versions before the windows package, else the package.
    try:
        return importlib.import_module("ardentis_service.winsys")
    except ModuleNotFoundError:
        return importlib.import_module("ardentis_service.windows")


def count_starts(service_dir=SERVICE):
    """{command: PowerShell starts} for one run of each command, in remediate-all's order."""
    fakes, service, store_module, facilities = _load(service_dir)
    machine = fakes.FakeMachine()
    machine.install(fakes.catalog.find_product("360"))
    product = fakes.catalog.find_product("huorong")
    installer = fakes.FakeInstaller(machine, fakes.vendor_signature(product), registers=product)
    if hasattr(fakes, "session_endpoint"):
        return _count_sessions(fakes, service, store_module, machine, installer)
    endpoint = fakes.make_endpoint(machine, installer)[0]
    # A download is a start of its own where it goes through PowerShell.
    download_starts = 1 if hasattr(facilities, "SystemDownload") else 0

    def starts():
        scripts = [op for op in machine.operations if op[0] != "set_dword"]
        # The signature check skips PowerShell when there is no file to check.
        checks = [e for e in installer.events if e[0] == "check" and len(e) > 1]
        downloads = [e for e in installer.events if e[0] == "download"]
        return len(scripts) + len(checks) + download_starts * len(downloads)

    counts = {}
    with tempfile.TemporaryDirectory(prefix="ardentis-bench-") as data_dir:
        store = store_module.Store.open(data_dir, fakes.TICKING_CLOCK)
        try:
            for command in COMMANDS:
                before = starts()
                service.execute(service.parse_request(list(command)), endpoint, store)
                counts[" ".join(command)] = starts() - before
        finally:
            store.close()
    return counts


def _count_sessions(fakes, service, store_module, machine, installer):
    # Every script of a command, the download's and the signature checks' too, goes through one
    # runner, as on a real machine; each command is a process of its own with a runner of its
    # own, and the count is the PowerShell processes that runner started.
    counts = {}
    with tempfile.TemporaryDirectory(prefix="ardentis-bench-") as data_dir:
        store = store_module.Store.open(data_dir, fakes.TICKING_CLOCK)
        try:
            for command in COMMANDS:
                endpoint, runner = fakes.session_endpoint(machine, installer)
                try:
                    service.execute(service.parse_request(list(command)), endpoint, store)
                finally:
                    runner.close()
                counts[" ".join(command)] = runner.starts
        finally:
            store.close()
    return counts


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--service", default=SERVICE, help="python_service folder to count")
    args = parser.parse_args(argv)
    counts = count_starts(os.path.abspath(args.service))
    width = max(len(name) for name in counts)
    print("PowerShell starts per command (%s)" % os.path.relpath(args.service, os.getcwd()))
    for name, count in counts.items():
        print("  %-*s  %d" % (width, name, count))
    print("  %-*s  %d" % (width, "all of remediate-all's steps", sum(counts.values())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
