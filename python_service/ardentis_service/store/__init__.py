"""The evidence store: the endpoint's state and the append-only operation log, in one SQLite
file, and the log's hash chain.

The log is evidence for acceptance: rows can be added but never changed or removed, and each
is chained to the one before it as it is written, so that a change made behind the store's
back shows.

Its modules, each of one job, from the ground up:
- `sqlerrors`: the store's failures, and SQLite's errors turned into them;
- `runlock`: a lock file held for as long as its process lives;
- `files`: where the file lives, whether it is one SQLite wrote, the connections to it;
- `reserve`: room kept for a remediation's outcome on a disk that fills up;
- `logchain`: the chain itself; `chainparts`: a long log's chain checked in parts;
- `transaction`: reads and writes inside one transaction;
- `schema`: the tables, their versions, their checks and upgrades;
- `create`: a new store built and moved into place whole;
- `store`: the `Store`, its transactions and each remediation's start paired with its outcome;
- `partcheck`: the process that checks one part of the chain.

Only what every command needs is loaded here: the lock, the reserve, creating a store and the
chain are loaded by the commands that use them.
"""

from __future__ import annotations

from .files import DATABASE_NAME, default_data_dir, store_present
from .schema import SCHEMA_VERSION
from .sqlerrors import (
    BUSY_TEXT, ChainBrokenError, DamagedError, DiskFullError, OutcomeUnrecordedError,
    RecoveryNeededError, StateDamagedError,
)
from .store import Store
from .transaction import (
    ANSWER_MESSAGE_LIMIT, CATEGORY_DAMAGED, MESSAGE_LIMIT, PAGE_SIZE, Transaction,
)

__all__ = [
    "ANSWER_MESSAGE_LIMIT", "BUSY_TEXT", "CATEGORY_DAMAGED", "DATABASE_NAME", "MESSAGE_LIMIT",
    "PAGE_SIZE", "SCHEMA_VERSION", "ChainBrokenError", "DamagedError", "DiskFullError",
    "OutcomeUnrecordedError", "RecoveryNeededError", "StateDamagedError", "Store", "Transaction",
    "default_data_dir", "store_present",
]
