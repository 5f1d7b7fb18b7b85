"""Perceptors that derive features from an observation, and the fixed table of their kinds.

A perceptor has a ``name``, which is also the observation key of its one output, an ``output_space()`` (a
``Dict`` holding that key), an async ``perceive(obs)`` giving ``{name: [value]}`` and an async ``reset()`` that
starts a new episode. Observations are mappings of sensor keys to lists of floats, as the simulator component
publishes them; a perceptor reads the first value of the sensor its configuration names.

Kinds, chosen by a definition's ``type`` from the table below only (a definition never names code to load):

- ``sign``: the sign of a sensor (-1.0, 0.0 or 1.0). Default sensor "pole_angular_velocity": the sign of the
  pole's angular momentum, the side it is turning towards.
- ``normalise``: a sensor divided by ``scale`` and clipped to [-1, 1]. Default sensor "cart_position" with scale
  2.4, the distance from the track's centre at which a CartPole episode ends.
- ``change``: how much a sensor changed since the previous observation of the episode (0.0 on the first one),
  clipped to [-1, 1]. Default sensor "pole_angle". It keeps the previous value, so it needs ``reset()`` between
  episodes.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any, Callable

import numpy as np

from korva_core.orchestration.perceptor import PerceptorSchema
from korva_core.spaces import Box, Dict
from korva_core.utils.quoting import quoted


class Perceptor:
    """Base of the perceptors: one named output derived from one sensor."""

    kind = "perceptor"
    default_sensor = ""
    low, high = -1.0, 1.0

    def __init__(self, name: str, sensor: str | None = None) -> None:
        if not isinstance(name, str) or not name:
            raise ValueError(f"a perceptor's name must be non-empty text, got {name!r}")
        self.name = name
        self.sensor = sensor or self.default_sensor
        if not isinstance(self.sensor, str) or not self.sensor:
            raise ValueError(f"perceptor {name!r}: the sensor to read must be non-empty text, got {sensor!r}")

    def output_space(self) -> Dict:
        return Dict([(self.name, Box(low=self.low, high=self.high, shape=(1,), dtype=np.float32))])

    def _read(self, obs: Any) -> float:
        if not isinstance(obs, Mapping):
            raise TypeError(f"perceptor {self.name!r} takes an observation object, got {type(obs).__name__}")
        if self.sensor not in obs:
            raise KeyError(f"perceptor {self.name!r} needs the sensor {self.sensor!r}, which the observation "
                           f"lacks (has {quoted(list(obs))})")
        try:
            values = np.asarray(obs[self.sensor], dtype=np.float64).ravel()
        except (TypeError, ValueError):
            # numpy's own error would quote the value whole.
            raise ValueError(f"perceptor {self.name!r}: the sensor {self.sensor!r} holds {quoted(obs[self.sensor])}, "
                             f"not numbers") from None
        if values.size == 0:
            raise ValueError(f"perceptor {self.name!r}: the sensor {self.sensor!r} holds no value")
        value = float(values[0])
        if not math.isfinite(value):
            raise ValueError(f"perceptor {self.name!r}: the sensor {self.sensor!r} is {value}")
        return value

    def derive(self, value: float) -> float:
        raise NotImplementedError

    async def perceive(self, obs: Any) -> dict[str, list[float]]:
        return {self.name: [self.derive(self._read(obs))]}

    async def reset(self) -> None:
        pass

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r}, sensor={self.sensor!r})"


class SignPerceptor(Perceptor):
    kind = "sign"
    default_sensor = "pole_angular_velocity"

    def derive(self, value: float) -> float:
        return float(np.sign(value))


class NormalisePerceptor(Perceptor):
    kind = "normalise"
    default_sensor = "cart_position"

    def __init__(self, name: str, sensor: str | None = None, scale: float = 2.4) -> None:
        super().__init__(name, sensor)
        if isinstance(scale, bool) or not isinstance(scale, (int, float)) or not math.isfinite(scale) or scale <= 0:
            raise ValueError(f"perceptor {name!r}: scale must be a positive number, got {scale!r}")
        self.scale = float(scale)

    def derive(self, value: float) -> float:
        return min(1.0, max(-1.0, value / self.scale))


class ChangePerceptor(Perceptor):
    kind = "change"
    default_sensor = "pole_angle"

    def __init__(self, name: str, sensor: str | None = None) -> None:
        super().__init__(name, sensor)
        self.previous: float | None = None

    def derive(self, value: float) -> float:
        change = 0.0 if self.previous is None else value - self.previous
        self.previous = value
        return min(1.0, max(-1.0, change))

    async def reset(self) -> None:
        self.previous = None


PERCEPTOR_KINDS: dict[str, Callable[..., Perceptor]] = {
    cls.kind: cls for cls in (SignPerceptor, NormalisePerceptor, ChangePerceptor)
}

_OPTIONS = {"sign": ("sensor",), "normalise": ("sensor", "scale"), "change": ("sensor",)}


def build_perceptor(definition: Any) -> Perceptor:
    """A new perceptor for a ``PerceptorSchema`` (or its JSON object); ValueError for an unknown kind or option."""
    schema = definition if isinstance(definition, PerceptorSchema) else PerceptorSchema.from_json(definition)
    kind = schema.type
    if kind not in PERCEPTOR_KINDS:
        raise ValueError(f"perceptor {schema.name!r} has the unknown type {kind!r}; known: {sorted(PERCEPTOR_KINDS)}")
    config = dict(schema.config or {})
    unknown = sorted(set(config) - set(_OPTIONS[kind]))
    if unknown:
        raise ValueError(f"perceptor {schema.name!r} ({kind}) has unknown options {unknown}")
    return PERCEPTOR_KINDS[kind](schema.name, **config)


def cartpole_perceptors() -> list[PerceptorSchema]:
    """The CartPole perceptors of the demo: the pole's turning side, the cart's offset and the pole's trend."""
    return [
        PerceptorSchema(name="pole_momentum_sign", type="sign", config={"sensor": "pole_angular_velocity"}),
        PerceptorSchema(name="cart_offset", type="normalise", config={"sensor": "cart_position", "scale": 2.4}),
        PerceptorSchema(name="pole_angle_change", type="change", config={"sensor": "pole_angle"}),
    ]


__all__ = [
    "Perceptor",
    "SignPerceptor",
    "NormalisePerceptor",
    "ChangePerceptor",
    "PERCEPTOR_KINDS",
    "build_perceptor",
    "cartpole_perceptors",
]
