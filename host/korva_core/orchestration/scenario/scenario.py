"""The scenario type: a named set of parameters a simulation is run with."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any


@dataclass
class Scenario:
    name: str = "default"
    parameters: dict[str, Any] = field(default_factory=dict)
