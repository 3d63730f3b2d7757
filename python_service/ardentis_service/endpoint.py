"""What every endpoint driver offers the service."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Callable, Optional, Sequence

    from .catalog import Product
    from .deadline import Deadline
    from .records import Json
    from .store import Store, Transaction
    from .undo import Undo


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


class _CriticalStep:
    def __init__(self, endpoint: Endpoint) -> None:
        self._endpoint = endpoint

    def __enter__(self) -> None:
        self._endpoint._critical_depth += 1

    def __exit__(self, *exc: object) -> None:
        self._endpoint._critical_depth -= 1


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
    # How deep the driver is in steps a cancel must not cut short (see `critical_step`).
    _critical_depth = 0

    def prepare(self, store: Store) -> None:
        """Called once per command before anything else."""

    def recover(self, store: Store) -> None:
        """Called by every command that may write, before it does anything else: puts right
        what a remediation killed half way left behind on the machine."""

    def critical_step(self) -> _CriticalStep:
        """`with endpoint.critical_step():` a short step that must not be cut off half way (a
        service stopped but not yet started again): a cancel asked for meanwhile is honoured
        once it has ended."""
        return _CriticalStep(self)

    def in_critical_step(self) -> bool:
        return self._critical_depth > 0

    def snapshot(self, store: Store, observation: Optional[Any] = None) -> Json:
        raise NotImplementedError

    def fix_remote_port(self) -> Outcome:
        raise NotImplementedError

    def enable_firewall(self) -> Outcome:
        raise NotImplementedError

    def block_dangerous_ports(self, left_open: Sequence[int] = ()) -> Outcome:
        """Blocks every high-risk port but those in `left_open` (kept open by a waiver), which
        it leaves exactly as they are."""
        raise NotImplementedError

    def install_security_software(self, product: Product) -> Outcome:
        raise NotImplementedError

    def change_record(self, store: Store, command: str, request: Any) -> Json:
        """What the remediation `command` is about to change and the values now, in the forms
        of `undo` (remote_change, firewall_change, ports_change, install_change); read before
        its intent is logged. `request` carries the product and the ports a waiver keeps."""
        raise NotImplementedError

    def undo_remediation(self, undo: Undo) -> Outcome:
        """Puts back what `undo.change` records, exactly that, and only while the machine is as
        the remediation left it; otherwise raises RemediationError with the reason, having
        changed nothing. Reads the machine again to confirm."""
        raise NotImplementedError
