"""Building and cutting the enriched sensor space of an agent.

The enriched sensor space is a ``Dict`` of the simulator's sensor sub-spaces followed by the outputs of the
perceptors that run in this process. Perceptor contract: an object with a ``name`` and an ``output_space()``
method (plain or coroutine) that returns its outputs as a ``Dict`` space (a gymnasium Dict or space JSON is
converted). A perceptor without ``output_space`` adds nothing (for instance one that runs in its own relay).
"""

from __future__ import annotations

import inspect
from collections import OrderedDict
from collections.abc import Iterable, Mapping
from typing import Any

from gymnasium import spaces as gym_spaces

from korva_core.spaces import Dict, Space, convert_to_korva_space, from_json


def _as_dict_space(space: Any, what: str) -> Dict:
    # A gymnasium Dict is a Mapping too: only a non-space mapping is space JSON.
    if isinstance(space, Mapping) and not isinstance(space, gym_spaces.Space):
        space = from_json(space)
    space = convert_to_korva_space(space)
    if not isinstance(space, Dict):
        raise TypeError(f"{what} must be a Dict space, got {type(space).__name__}")
    return space


async def get_korva_space_info(
    sim_sensor_space: Any,
    sensors: Iterable[Any],
    perceptors: Iterable[Any],
    extra: Iterable[Any] = (),
) -> Dict:
    """The enriched sensor space: the simulator's sub-spaces, then each perceptor's outputs, then ``extra``.

    ``sensors`` (the sensor definitions) are accepted for the caller's sake; every simulator sub-space is kept.
    ``extra`` is a sequence of further Dict spaces (or their JSON) appended last. A key added later takes the
    place of an equal key already present, keeping that key's position, so re-augmenting a space is harmless.
    """
    merged: OrderedDict[str, Space] = OrderedDict(_as_dict_space(sim_sensor_space, "the sim sensor space").spaces)
    for perceptor in perceptors:
        output_space = getattr(perceptor, "output_space", None)
        if output_space is None:
            continue
        result = output_space()
        if inspect.isawaitable(result):
            result = await result
        name = getattr(perceptor, "name", None) or type(perceptor).__name__
        merged.update(_as_dict_space(result, f"the output space of perceptor {name!r}").spaces)
    for space in extra:
        merged.update(_as_dict_space(space, "an extra space").spaces)
    return Dict(merged)


def filter_space(space: Any, keys: Iterable[str]) -> Dict:
    """A Dict of only the sub-spaces named by ``keys``, in the order of ``keys``; KeyError for a missing key."""
    source = _as_dict_space(space, "the space to filter").spaces
    selected: OrderedDict[str, Space] = OrderedDict()
    for key in keys:
        if key not in source:
            raise KeyError(f"observation key {key!r} is not in the sensor space (keys: {list(source)})")
        selected[key] = source[key]
    return Dict(selected)
