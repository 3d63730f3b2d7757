"""Ardentis service: reads and remediates the security baseline of this endpoint."""
