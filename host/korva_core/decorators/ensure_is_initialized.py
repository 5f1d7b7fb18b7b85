"""Initialisation guard for node classes."""

from __future__ import annotations

from typing import TypeVar

_C = TypeVar("_C", bound=type)


def ensure_cls_is_initialized(cls: _C) -> _C:
    """Return ``cls`` unchanged.

    The stream nodes gate their message handling on their own ``_is_initialized`` flag, so this decorator
    adds nothing; it exists so that a node module binds its class through it, as the node modules do.
    """
    return cls
