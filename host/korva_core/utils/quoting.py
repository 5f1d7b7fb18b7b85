"""Values that arrive in requests, quoted in error texts and log lines.

A request may carry megabytes, which its error reply and log line must not copy: every such value goes
through ``quoted`` (a value) or ``clipped`` (a text already made), bounded whatever the value's size.
"""

from __future__ import annotations

import reprlib
from typing import Any

import numpy as np

# A few items and characters of each value.
_QUOTE = reprlib.Repr()
_QUOTE.maxlist = _QUOTE.maxtuple = _QUOTE.maxdict = _QUOTE.maxset = 6
_QUOTE.maxstring = _QUOTE.maxother = 60
_QUOTE.maxlevel = 3


def quoted(value: Any) -> str:
    """A bounded piece of ``value``'s repr for an error text, with the size of a long sequence or text: a request
    may carry megabytes, which its error reply and log line must not copy."""
    shown = clipped(_QUOTE.repr(value))
    size = None
    if isinstance(value, (list, tuple, dict, str, bytes)):
        size = len(value)
    elif isinstance(value, np.ndarray):
        size = value.size
    if size is not None and size > 6:
        unit = "characters" if isinstance(value, str) else "items"
        shown += f" ({type(value).__name__} of {size} {unit})"
    return shown


def clipped(text: str, limit: int = 200) -> str:
    return text if len(text) <= limit else text[:limit] + "..."


def excerpt(text: str, limit: int) -> str:
    """``text`` whole when it has at most ``limit`` characters, else its first ``limit`` and its whole length: for
    a log line, which must not copy a text of any length (costs O(limit), whatever the text's length)."""
    if len(text) <= limit:
        return text
    return f"{text[:limit]}... [{limit} of {len(text)} characters]"
