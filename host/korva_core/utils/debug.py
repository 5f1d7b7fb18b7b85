"""Debug information and the version texts of the platform's packages, for the trainer's console and telemetry."""

from __future__ import annotations

import os
import platform
import sys
from importlib import metadata


def _version(distribution: str) -> str:
    try:
        return metadata.version(distribution)
    except metadata.PackageNotFoundError:
        return "not installed"


def get_korva_version() -> str:
    return _version("korva")


def get_korva_core_version() -> str:
    return _version("korva_core")


def get_korva_train_version() -> str:
    return _version("korva_train")


def get_korva_cli_version() -> str:
    return _version("korva_cli")


def get_debug_info() -> dict[str, str]:
    """Facts about this process and machine, in a fixed order; every value is text."""
    return {
        "Python": sys.version.split()[0],
        "Implementation": platform.python_implementation(),
        "Platform": platform.platform(),
        "Machine": platform.machine(),
        "CPUs": str(os.cpu_count() or 0),
        "korva_core": get_korva_core_version(),
    }
