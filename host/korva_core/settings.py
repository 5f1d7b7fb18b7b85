"""Process-wide settings, read from the environment once at import.

Add a field to ``Settings`` and read it in ``from_environ`` to extend them.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass


@dataclass
class Settings:
    RUN_ID: str | None = None
    KORVA_ENV: str = "local"
    # When set, the agent component loads models only from files inside this directory.
    KORVA_MODEL_ROOT: str | None = None

    @classmethod
    def from_environ(cls, environ: Mapping[str, str] = os.environ) -> "Settings":
        return cls(
            RUN_ID=environ.get("KORVA_RUN_ID") or None,
            KORVA_ENV=environ.get("KORVA_ENV") or "local",
            KORVA_MODEL_ROOT=environ.get("KORVA_MODEL_ROOT") or None,
        )


settings = Settings.from_environ()
