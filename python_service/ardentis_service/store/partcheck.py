"""The process that checks one part of a long log's chain for `chainparts`: started as
`python -c` with the service's package on its path, it opens the store read-only, as the
command that started it, and prints what it found on its standard output."""

from __future__ import annotations

import sys

from ..clock import Clock
from ..errors import ServiceError
from . import logchain
from .store import Store

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import List


def part_main(argv: List[str]) -> int:
    """Checks the part of the store's log within its bounds and prints its count and newest
    chain value, or "-" for a part that does not confirm. Its arguments are the store's folder
    and the part's bounds."""
    data_dir, after, upto = argv[0], int(argv[1]), int(argv[2])
    try:
        # Read only, as the command that started it: nothing is created, set or rolled back.
        with Store.open(data_dir, Clock(), read_only=True, create=False, recover=False) as store:
            with store.read() as tx:
                count, last = logchain.check_part(tx, after, upto)
    except ServiceError:
        count, last = 0, None  # the command's own reading says what is wrong
    sys.stdout.write("%d %s\n" % (count, "-" if last is None else last.hex()))
    sys.stdout.flush()
    return 0
