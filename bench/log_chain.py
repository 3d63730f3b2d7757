"""What the log's hash chain costs: an append with its chain value, chaining an old log on
upgrade, and `verify_log`, on a log of the given size.

    python3 bench/log_chain.py [--entries 1000000]

`chained_store` and `recompute_seconds` serve bench/run_all.py as well.

Prints figures only; it never fails.
"""

import argparse
import io
import os
import sqlite3
import statistics
import sys
import tempfile
import time
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python_service"))
sys.dont_write_bytecode = True

import main as service_main  # noqa: E402
from ardentis_service import store as store_module  # noqa: E402
from ardentis_service.clock import Clock  # noqa: E402
from ardentis_service.store import Store, chainparts, logchain, schema  # noqa: E402


def fill(path, entries):
    raw = sqlite3.connect(path)
    raw.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
        " INSERT INTO action_log (id, timestamp, category, status, message)"
        " SELECT 'bulk-' || i, '2026-01-01T00:00:00.000Z', '防火墙治理', 'success',"
        " 'Windows 防火墙已成功开启。' FROM n",
        (entries,),
    )
    raw.commit()
    raw.close()


def old_store(data_dir, entries):
    """A log from before the chain: version 1, no chain table."""
    os.makedirs(data_dir)
    path = os.path.join(data_dir, store_module.DATABASE_NAME)
    raw = sqlite3.connect(path)
    # The log as that version made it (today's has one more column).
    raw.execute(
        "CREATE TABLE action_log (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,"
        " timestamp TEXT NOT NULL, category TEXT NOT NULL, status TEXT NOT NULL,"
        " message TEXT NOT NULL)"
    )
    # Its guards, which an upgrade checks are there.
    for statement in schema.SCHEMA:
        if statement.startswith("CREATE TRIGGER"):
            raw.execute(statement)
    raw.execute("CREATE TABLE endpoint_state (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
    raw.execute("PRAGMA user_version = 1")
    raw.commit()
    raw.close()
    fill(path, entries)


def chained_store(data_dir, entries):
    """A log of `entries` entries chained as an upgrade chains it; returns the upgrade's
    seconds."""
    old_store(data_dir, entries)
    return timed(lambda: Store.open(data_dir, Clock()).close())


def recompute_seconds(data_dir):
    """The chain's recomputation alone, as verify_log does it, without opening the store or
    writing the answer."""
    with Store.open(data_dir, Clock(), read_only=True) as store, store.read() as tx:
        return timed(lambda: logchain.verify(tx))


def write_checks_seconds(data_dir):
    """What a command that may write spends on opening the store, its checks (the chain and
    SQLite's own beside it, the guards, the state) included, before its first change."""
    return timed(lambda: Store.open(data_dir, Clock()).close())


def timed(action):
    started = time.perf_counter()
    action()
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--entries", type=int, default=1_000_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="ardentis-chain-") as temp:
        data_dir = os.path.join(temp, "old")
        upgrade = chained_store(data_dir, args.entries)
        print(f"chaining an old log of {args.entries:,} entries on upgrade: {upgrade:.2f} s")
        print(f"the chain's recomputation alone over {args.entries + 1:,} entries, in one"
              f" process: {recompute_seconds(data_dir):.2f} s")

        out = io.BytesIO()

        def verify():
            status = service_main.main(["main.py", "verify_log"], out, io.BytesIO(),
                                       {"ARDENTIS_DATA_DIR": data_dir})
            assert status == 0

        check = timed(verify)
        parts = chainparts.part_count(args.entries + 1)
        print(f"verify_log over {args.entries + 1:,} entries: {check:.2f} s, in {parts} part(s)"
              f" on {chainparts.processors()} processor(s)")

        # SQLite's own check, which verify_log runs before the chain and every command that
        # may write runs before its first change; quick_check for comparison.
        with Store.open(data_dir, Clock(), read_only=True) as store:
            full = timed(store.check_integrity)
            with store.read() as tx:
                quick = timed(lambda: tx.connection.execute("PRAGMA quick_check").fetchall())
        print(f"of which SQLite's integrity_check: {full:.2f} s (quick_check: {quick:.2f} s)")
        opening = write_checks_seconds(data_dir)
        print(f"opening it for a command that may write (the checks included): {opening:.2f} s")

        def appends():
            samples = []
            with Store.open(data_dir, Clock()) as store:
                for _ in range(200):
                    samples.append(timed(lambda: _append(store)))
            return statistics.median(samples) * 1000

        with_chain = appends()
        with mock.patch.object(logchain, "append"):
            without = appends()
        print(f"one append, its own FULL-synchronous commit (median of 200): {with_chain:.2f} ms"
              f" with its chain value, {without:.2f} ms without")


def _append(store):
    with store.write() as tx:
        tx.append_log("防火墙治理", "success", "Windows 防火墙已成功开启。")


if __name__ == "__main__":
    main()
