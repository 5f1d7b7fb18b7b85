"""The package's coroutine-function test."""

from __future__ import annotations

import inspect
from typing import Any

try:  # asyncio's marker for coroutine functions that are not Python functions (native modules set it)
    from asyncio.coroutines import _is_coroutine as _ASYNCIO_MARKER
except ImportError:  # pragma: no cover - removed in a later Python
    _ASYNCIO_MARKER = None


def is_coroutine(value: Any) -> bool:
    """Whether ``value`` is a coroutine function (or a method of one): a Python ``async def``, a function that
    ``inspect.markcoroutinefunction`` marked, or one that carries asyncio's coroutine marker."""
    if inspect.iscoroutinefunction(value):
        return True
    return _ASYNCIO_MARKER is not None and getattr(value, "_is_coroutine", None) is _ASYNCIO_MARKER
