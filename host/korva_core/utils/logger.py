"""The package's logger factory."""

from __future__ import annotations

import logging


def get_logger(name: str) -> logging.Logger:
    """The standard-library logger of that name; handlers and levels are the application's to configure."""
    return logging.getLogger(name)
