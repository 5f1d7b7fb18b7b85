"""Sensor definitions, as pushed to the agent relay in a set_sensors message."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, Field


class SensorSchema(BaseModel):
    """One sensor of a training run: its name, and optionally its kind and configuration.

    Further fields of a definition are kept (``extra="allow"``) so that a definition written by a newer
    platform round-trips through ``model_dump``.
    """

    model_config = ConfigDict(extra="allow")

    name: str = Field(min_length=1)
    type: str | None = None
    config: dict[str, Any] | None = None

    @classmethod
    def from_json(cls, obj: Any) -> "SensorSchema":
        """The definition that a JSON object describes; raises pydantic's ValidationError (a ValueError)."""
        return cls.model_validate(obj)
