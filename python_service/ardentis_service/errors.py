"""Failures the service expects and reports to its caller as a Chinese reason."""

from __future__ import annotations


class ServiceError(Exception):
    """An expected failure; its text is shown to the user as it is."""

    def __init__(self, reason: str) -> None:
        super().__init__(reason)
        self.reason = reason


class UsageError(ServiceError):
    """The command line names no valid command or product; nothing was touched."""


class RemediationError(ServiceError):
    """A remediation did not reach its goal; it is logged with status error."""
