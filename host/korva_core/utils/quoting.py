"""Values that arrive in requests, quoted in error texts and log lines.

A request may carry megabytes, which its error reply and log line must not copy: every such value goes
through ``quoted`` (a value) or ``clipped`` (a text already made), bounded whatever the value's size. The stream
nodes quote the values they show with the same limits and in the same shape ("... (str of 16777216 characters)").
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
    """A bounded piece of ``value``'s repr for an error text, with the size of a sequence or text cut short: a
    request may carry megabytes, which its error reply and log line must not copy."""
    shown = clipped(_QUOTE.repr(value))
    if isinstance(value, (str, bytes)):
        size, cut = len(value), len(value) > _QUOTE.maxstring
    elif isinstance(value, (list, tuple, dict)):
        size, cut = len(value), len(value) > _QUOTE.maxlist
    elif isinstance(value, np.ndarray):
        size, cut = value.size, value.size > _QUOTE.maxlist
    else:
        size, cut = None, False
    if cut:
        unit = "characters" if isinstance(value, str) else "items"
        shown += f" ({type(value).__name__} of {size} {unit})"
    return shown


def clipped(text: str, limit: int = 200) -> str:
    """``text`` unchanged up to ``limit`` characters, else its first ``limit``, "..." and its whole length."""
    return text if len(text) <= limit else f"{text[:limit]}... ({len(text)} characters)"
