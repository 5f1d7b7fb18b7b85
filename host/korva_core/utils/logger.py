"""The package's logger factory, and the console logging of the commands that users start."""

from __future__ import annotations

import logging
import sys


def get_logger(name: str) -> logging.Logger:
    """The standard-library logger of that name; handlers and levels are the application's to configure."""
    return logging.getLogger(name)


def configure_console(level: int = logging.WARNING, *, tag: str | None = None) -> None:
    """Log lines on standard error, each with its time, level and logger name (and ``tag``, the process's part, in
    brackets), from ``level`` up; the warnings of the ``warnings`` module too. Replaces any earlier set-up."""
    tagged = f"[{tag}] " if tag else ""
    logging.basicConfig(level=level, stream=sys.stderr, force=True,
                        format=f"%(asctime)s %(levelname)s {tagged}%(name)s: %(message)s")
    logging.captureWarnings(True)
