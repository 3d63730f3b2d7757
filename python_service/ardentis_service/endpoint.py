"""What every endpoint driver offers the service."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Optional

from .catalog import Product
from .records import Json
from .store import Store, Transaction


def _no_change(tx: Transaction) -> None:
    del tx


@dataclass
class Outcome:
    """A remediation that reached its goal on the machine.

    `apply` records what the store must remember about it; it runs in the same
    transaction as the log entry, after the entry is appended. `observation` is the
    driver's own reading of the machine after the change, reused for the reply so the
    machine is not read twice.
    """

    message: str
    apply: Callable[[Transaction], None] = field(default=_no_change)
    observation: Optional[Any] = None


class Endpoint:
    """A driver: reads this endpoint's state and carries out the four remediations.

    A remediation either returns an `Outcome` or raises `ServiceError` with the reason;
    it must not raise before it has ruled out changing anything when it refuses.
    """

    def prepare(self, store: Store) -> None:
        """Called once per command before anything else."""

    def snapshot(self, store: Store, observation: Optional[Any] = None) -> Json:
        raise NotImplementedError

    def fix_remote_port(self) -> Outcome:
        raise NotImplementedError

    def enable_firewall(self) -> Outcome:
        raise NotImplementedError

    def block_dangerous_ports(self) -> Outcome:
        raise NotImplementedError

    def install_security_software(self, product: Product) -> Outcome:
        raise NotImplementedError
