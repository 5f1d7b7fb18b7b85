"""Perceptor declarations of an orchestration."""

from __future__ import annotations

from typing import Any

from pydantic import BaseModel, ConfigDict, Field


class PerceptorSchema(BaseModel):
    """One perceptor of a training run: its name, the kind of perceptor and that kind's configuration.

    The name is also the observation key of the perceptor's output. Further fields of a definition are kept
    (``extra="allow"``) so that a definition written by a newer platform round-trips through ``model_dump``.
    """

    model_config = ConfigDict(extra="allow")

    name: str = Field(min_length=1)
    type: str | None = None
    config: dict[str, Any] | None = None

    @classmethod
    def from_json(cls, obj: Any) -> "PerceptorSchema":
        """The definition that a JSON object describes; raises pydantic's ValidationError (a ValueError)."""
        return cls.model_validate(obj)
