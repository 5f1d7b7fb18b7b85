"""Process-wide settings, read from the environment once at import.

Add a field to ``Settings`` and read it in ``from_environ`` to extend them.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass, field


def _working_directory() -> tuple[str, ...]:
    """The working directory as a folder list; none when it was deleted (a process started in a removed folder)."""
    try:
        return (os.getcwd(),)
    except FileNotFoundError:
        return ()


def _flag(value: str | None, default: bool) -> bool:
    if value is None or value.strip() == "":
        return default
    return value.strip().lower() in ("1", "true", "yes", "on")


@dataclass
class Settings:
    RUN_ID: str | None = None
    KORVA_ENV: str = "local"
    # When set, the agent component loads models only from files inside this directory.
    KORVA_MODEL_ROOT: str | None = None
    # Direct prints on standard output stay visible during a training run.
    KORVA_PRINTS_ENABLED: bool = True
    KORVA_TELEMETRY_OPT_OUT: bool = False
    # Base URL of the platform's API (the job service appends its version path).
    URL_API: str = "http://localhost:8080/api"
    KORVA_HISTORIAN_MONIKER: str | None = None
    KORVA_HISTORIAN_TOPIC: str = "korva/historian"
    KORVA_HISTORIAN_ENABLED: bool = False
    # Teacher plug-ins load only from files under these folders (KORVA_PLUGIN_DIRS, os.pathsep-separated;
    # default: the working directory at start-up, none when it was deleted) ...
    KORVA_PLUGIN_DIRS: tuple[str, ...] = field(default_factory=_working_directory)
    # ... or over http(s) from these hosts (KORVA_PLUGIN_HOSTS, comma-separated; default: none).
    KORVA_PLUGIN_HOSTS: tuple[str, ...] = ()

    @classmethod
    def from_environ(cls, environ: Mapping[str, str] = os.environ) -> "Settings":
        return cls(
            RUN_ID=environ.get("KORVA_RUN_ID") or None,
            KORVA_ENV=environ.get("KORVA_ENV") or "local",
            KORVA_MODEL_ROOT=environ.get("KORVA_MODEL_ROOT") or None,
            KORVA_PRINTS_ENABLED=_flag(environ.get("KORVA_PRINTS_ENABLED"), True),
            KORVA_TELEMETRY_OPT_OUT=_flag(environ.get("KORVA_TELEMETRY_OPT_OUT"), False),
            URL_API=environ.get("KORVA_URL_API") or cls.URL_API,
            KORVA_HISTORIAN_MONIKER=environ.get("KORVA_HISTORIAN_MONIKER") or None,
            KORVA_HISTORIAN_TOPIC=environ.get("KORVA_HISTORIAN_TOPIC") or cls.KORVA_HISTORIAN_TOPIC,
            KORVA_HISTORIAN_ENABLED=_flag(environ.get("KORVA_HISTORIAN_ENABLED"), False),
            KORVA_PLUGIN_DIRS=tuple(d for d in environ.get("KORVA_PLUGIN_DIRS", "").split(os.pathsep) if d)
            or _working_directory(),
            KORVA_PLUGIN_HOSTS=tuple(
                h.strip().lower() for h in environ.get("KORVA_PLUGIN_HOSTS", "").split(",") if h.strip()
            ),
        )

    def _enable_historian(self) -> None:
        """Turn the telemetry historian on for this process (the trainer's historian step)."""
        self.KORVA_HISTORIAN_ENABLED = True


settings = Settings.from_environ()
