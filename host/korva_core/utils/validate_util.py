"""Validation of an orchestration before training."""

from __future__ import annotations

from typing import Any


async def validate_orchestration(orchestration: Any) -> tuple[bool, list[str]]:
    """Whether the orchestration can be trained, and the reasons it cannot (one text per problem)."""
    errors = list(orchestration.validate())
    return (not errors, errors)
