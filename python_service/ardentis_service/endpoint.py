"""What every endpoint driver offers the service."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Optional

    from .catalog import Product
    from .deadline import Deadline
    from .records import Json
    from .store import Store, Transaction


def _no_change(tx: Transaction) -> None:
    del tx


class Outcome:
    """A remediation that, by the driver's account, reached its goal on the machine.

    `change` carries out the change itself where the machine is the store (the simulated
    endpoint); it runs in a transaction of its own before the service checks the result.
    `apply` records what the store must remember about the remediation; it runs in the
    same transaction as the success entry, after the entry is appended. `observation` is
    the driver's own reading of the machine after the change, reused for the check and the
    reply so the machine is not read again.
    """

    __slots__ = ("message", "change", "apply", "observation")

    def __init__(
        self,
        message: str,
        apply: Callable[[Transaction], None] = _no_change,
        observation: Optional[Any] = None,
        change: Optional[Callable[[Transaction], None]] = None,
    ) -> None:
        self.message = message
        self.apply = apply
        self.observation = observation
        self.change = change


class Endpoint:
    """A driver: reads this endpoint's state and carries out the four remediations.

    A remediation either returns an `Outcome` or raises `ServiceError` with the reason;
    it must not raise before it has ruled out changing anything when it refuses. The
    service reads the state again after every remediation that reports success and fails
    the command when the item is still outside the baseline.
    """

    # The point by which a remediation must end (None: no bound known). A driver that waits
    # on something outside its control, such as an installer, ends that wait before it, so
    # the outcome can still be logged.
    deadline: Optional[Deadline] = None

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
