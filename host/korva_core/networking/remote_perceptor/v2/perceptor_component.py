"""The perceptor component: one session's pipeline of perceptors behind the perceptor relay.

The relay keeps one component per session key (a sim id), so every perceptor's per-episode state belongs to one
simulation. ``perceptor_impls`` are perceptor definitions (``PerceptorSchema`` or its JSON object, built from the
fixed table of ``perceptors.PERCEPTOR_KINDS``) or ready perceptor objects (anything with a ``name`` and an async
``perceive``), which each component copies so that no state is shared between sessions.

``perceive(obs)`` returns a new mapping: the observation's sensors, then each perceptor's outputs in order.
``cleanup_podbrokers()`` releases remote perceptors; this component runs every perceptor in its own process, so
it calls the ``release()`` of the perceptors that offer one.
"""

from __future__ import annotations

import copy
import inspect
from collections.abc import Mapping
from typing import Any

from korva_core.networking.remote_perceptor.v2.perceptors import Perceptor, build_perceptor
from korva_core.orchestration.perceptor import PerceptorSchema
from korva_core.utils.logger import get_logger
from korva_core.utils.quoting import clipped, quoted

logger = get_logger(__name__)


async def _maybe_await(value: Any) -> Any:
    return await value if inspect.isawaitable(value) else value


def _make(impl: Any) -> Any:
    if isinstance(impl, (PerceptorSchema, Mapping)):
        return build_perceptor(impl)
    if isinstance(impl, Perceptor) or (getattr(impl, "name", None) and callable(getattr(impl, "perceive", None))):
        return copy.deepcopy(impl)
    raise TypeError(f"a perceptor implementation is a PerceptorSchema, its JSON object or a perceptor object, "
                    f"got {type(impl).__name__}")


class PerceptorComponent:
    """The perceptors of one session (see the module's docstring)."""

    def __init__(
        self,
        *,
        perceptor_impls: list[Any],
        sensors: list[Any],
        unique_id: str,
        connection_urls: dict[str, Any],
        scale_via_cluster: bool,
    ) -> None:
        self.perceptor_impls = perceptor_impls
        self.sensors = sensors
        self.unique_id = unique_id
        self.connection_urls = connection_urls
        self.scale_via_cluster = scale_via_cluster
        self.perceptors: list[Any] = []
        self.initialized = False
        self.resets = 0
        self.perceived = 0

    async def init(self) -> None:
        self.perceptors = [_make(impl) for impl in self.perceptor_impls or []]
        names = self.get_perceptor_names()
        if len(set(names)) != len(names):
            raise ValueError(f"perceptor names must differ, got {names}")
        self.initialized = True
        logger.debug("PerceptorComponent %s ready with %s", clipped(str(self.unique_id)), names)

    async def perceive(self, obs: Any) -> dict[str, Any]:
        if not isinstance(obs, Mapping):
            raise TypeError(f"an observation is an object of sensor values, got {type(obs).__name__}")
        perceived = dict(obs)
        for perceptor in self.perceptors:
            outputs = await _maybe_await(perceptor.perceive(obs))
            if not isinstance(outputs, Mapping):
                raise TypeError(f"perceptor {getattr(perceptor, 'name', None)!r} returned "
                                f"{type(outputs).__name__}, expected an object of outputs")
            perceived.update(outputs)
        self.perceived += 1
        return perceived

    async def reset(self) -> None:
        for perceptor in self.perceptors:
            reset = getattr(perceptor, "reset", None)
            if reset is not None:
                await _maybe_await(reset())
        self.resets += 1

    async def cleanup_podbrokers(self) -> None:
        for perceptor in self.perceptors:
            release = getattr(perceptor, "release", None)
            if release is not None:
                await _maybe_await(release())

    def get_perceptor_count(self) -> int:
        return len(self.perceptors)

    def get_perceptor_names(self) -> list[str]:
        return [getattr(perceptor, "name", None) for perceptor in self.perceptors]

    def __repr__(self) -> str:
        return f"PerceptorComponent(unique_id={quoted(self.unique_id)}, perceptors={self.get_perceptor_names()})"


__all__ = ["PerceptorComponent"]
